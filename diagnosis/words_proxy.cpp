// The words of what a proxy answered of its own: a demand for credentials,
// a CONNECT it did not carry out, a tunnel with no TLS, an error answer.
#include "diagnosis/text.h"
#include "diagnosis/words.h"

namespace {

// "Server: squid/5.7; X-Squid-Error: ERR_CONNECT_FAIL 111", or "".
std::string quoted(const ProxyQuote& q) {
  std::string out;
  // The "; " separator appears only when both the server and the proxy error are present.
  // Otherwise the single part stands alone, or the result is empty.
  if (q.server) out = "Server: " + *q.server;
  if (q.proxy_error) out += (out.empty() ? "" : "; ") + *q.proxy_error;
  return out;
}

Lines proxy_or_cloud_auth(const AuthEvidence& a) {
  const PathEvidence& e = a.path;
  std::string seen;
  // Each header part begins with "; " so that it can follow "for <host>" directly in the first
  // line.
  if (a.quote.server) seen += "; Server: " + *a.quote.server;
  if (a.www_authenticate) seen += "; WWW-Authenticate: " + *a.www_authenticate;
  if (a.proxy_authenticate) seen += "; Proxy-Authenticate: " + *a.proxy_authenticate;
  Lines out;
  out.push_back(text("Proxy or server: HTTP 401 came back through the proxy %s for %s%s. Either the proxy refused "
                     "the credentials (some proxies answer 401 where 407 is the rule) or the server asked for its "
                     "own.",
                     e.proxy.c_str(), host(e).c_str(), seen.c_str()));
  const std::string where = credentials_where(e);
  // The location of the credentials, when known, follows after a single space; when it is empty
  // nothing is added.
  if (!a.has_credentials) {
    out.push_back(text("Proxy: no credentials were given for the proxy%s%s.", where.empty() ? "" : " ", where.c_str()));
  } else {
    out.push_back(text("Proxy: credentials were sent with %s; if the 401 is the proxy's, the user name or "
                       "password%s%s is wrong.",
                       methods(a.auth_used).c_str(), where.empty() ? "" : " ", where.c_str()));
  }
  return out;
}

// The SOCKS replies' meanings (RFC 1928; SOCKS4's 91 to 93).
const char* socks_reply_words(long reply) {
  // Codes not listed, including 0 when the reply is absent, get the default wording.
  switch (reply) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by its rules";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused by the destination";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    case 91:
      return "request rejected or failed";
    case 92:
    case 93:
      return "its identd check failed";
    default:
      return "a reply with no meaning assigned";
  }
}

Lines socks_refused(const ProxyEvidence& p) {
  const PathEvidence& e = p.path;
  // An absent reply counts as 0.
  const long reply = p.socks_reply.value_or(0);
  // When no destination was recorded, the URL's target stands in.
  const std::string destination = p.destination.value_or(target(e));
  // The verdict groups the replies: 2 and 91 are the proxy's own rules, 5 is a refusal beyond the
  // proxy, and 3 or 4 is no route. Every other reply, such as 1 or 92, gets the general wording.
  const char* why = reply == 2 || reply == 91 ? "its rules do not let this client reach that destination"
                    : reply == 5 ? "the proxy reached the destination's host and nothing listens on that port, or "
                                   "a firewall beyond the proxy rejects it"
                    : reply == 3 || reply == 4 ? "the proxy has no route to the destination"
                                               : "the step from the proxy to the destination failed";
  return {text("Proxy: %s refused to connect to %s: its SOCKS reply was %ld (%s). The proxy itself was "
               "reached; %s.",
               the_proxy(e).c_str(), destination.c_str(), reply, socks_reply_words(reply), why)};
}

// A plain request's 403 that carries no mark of the proxy's own.
Lines proxy_or_cloud_refused(const AuthEvidence& a) {
  const PathEvidence& e = a.path;
  std::string seen;
  if (a.quote.server) seen += "; Server: " + *a.quote.server;
  if (a.quote.via) seen += "; Via: " + *a.quote.via;
  Lines out;
  out.push_back(text("Proxy or server: HTTP 403 (Forbidden) came back through the proxy %s for %s%s. The answer "
                     "carries no proxy error header, so whether the proxy's policy (a web filter denying this "
                     "destination or this user) or the server refused the request cannot be told.",
                     e.proxy.c_str(), host(e).c_str(), seen.c_str()));
  // The user clause is added only when credentials were given.
  out.push_back(text("Proxy: the proxy's log tells whether it forwarded the request to %s; if it did not, its "
                     "policy denies it%s.",
                     target(e).c_str(), a.has_credentials ? " for the user it was given" : ""));
  return out;
}

}  // namespace

Lines auth_words(CauseCode code, const AuthEvidence& a) {
  // These two codes have their own wording and return early; the remaining codes share the opening
  // line below.
  if (code == CauseCode::kProxyOrCloudAuth) return proxy_or_cloud_auth(a);
  if (code == CauseCode::kProxyOrCloudRefused) return proxy_or_cloud_refused(a);
  const PathEvidence& e = a.path;
  // Only an asked_by of exactly "CONNECT" counts; an absent value counts as a plain request.
  const bool connect = a.asked_by.value_or("") == "CONNECT";
  const long long status = a.status;
  const long long curl = e.curl_code;
  Lines out;
  // The curl-code clause appears only for a CONNECT and a nonzero code.
  out.push_back(text("Proxy: %s asked for authentication: it answered %s with HTTP %lld%s%s.", the_proxy(e).c_str(),
                     connect ? "CONNECT" : "the request", status,
                     status == 401 ? " (Unauthorized, where a proxy usually answers 407)" : "",
                     connect && curl ? text("; the transfer itself ended with curl code %lld and no answer", curl).c_str()
                                     : ""));
  const int64_t offered = a.auth_offered;
  const int64_t used = a.auth_used;
  const std::string where = credentials_where(e);
  // The second line depends on the code: missing credentials, a method the proxy did not offer,
  // or, for any other code, refused credentials.
  if (code == CauseCode::kProxyAuthMissing) {
    out.push_back(text("Proxy: no credentials were given for it%s%s. Give a user name and password%s%s.",
                       offered ? "; it offered " : "", offered ? methods(offered).c_str() : "",
                       where.empty() ? "" : " ", where.c_str()));
  } else if (code == CauseCode::kProxyAuthMethod) {
    out.push_back(text("Proxy: it offered %s, but the credentials are sent with %s%s.", methods(offered).c_str(),
                       methods(used).c_str(),
                       e.proxied() && e.proxy_source == ProxyChoice::kStored ? " (config/proxy/authtype)" : ""));
  } else {
    out.push_back(text("Proxy: credentials were sent with %s%s; they were refused: the user name or password%s%s is "
                       "wrong, or the account is not allowed through.",
                       methods(used).c_str(), offered ? ", which it offered" : "", where.empty() ? "" : " ",
                       where.c_str()));
  }
  return out;
}

Lines proxy_words(CauseCode code, const ProxyEvidence& p) {
  const PathEvidence& e = p.path;
  // An absent CONNECT code prints as -1.
  const long long connect_code = p.connect_code.value_or(-1);
  switch (code) {
    case CauseCode::kTlsNotTunnelled: {
      const std::string error = p.error_text.value_or("");
      // The error text is wrapped in (" ") only when there is some.
      return {text("TLS: %s answered CONNECT to %s with HTTP %lld, but what came back then was no TLS%s%s%s: the "
                   "proxy, or a device behind it such as a captive portal or login page, answered in plain text "
                   "instead of opening the tunnel.",
                   the_proxy(e).c_str(), target(e).c_str(), connect_code, error.empty() ? "" : " (\"",
                   error.c_str(), error.empty() ? "" : "\")")};
    }
    case CauseCode::kProxyTunnelClosed: {
      const std::string error = p.error_text.value_or("");
      return {text("Proxy: %s opened the tunnel to %s (CONNECT answered %lld), but right after the TLS client hello "
                   "went through it the tunnel was closed or reset with nothing back%s%s%s: the proxy or a filter "
                   "behind it cut it (one that filters TLS by the server name in the hello does this), or the "
                   "server refused the name.",
                   the_proxy(e).c_str(), target(e).c_str(), connect_code, error.empty() ? "" : " (\"",
                   error.c_str(), error.empty() ? "" : "\")")};
    }
    case CauseCode::kProxySocksRefused:
      return socks_refused(p);
    case CauseCode::kProxyErrorAnswer:
      return {text("Proxy: %s answered the request for %s itself with HTTP %lld (%s): the error is the proxy's "
                   "own answer, not the cloud's.",
                   the_proxy(e).c_str(), target(e).c_str(), static_cast<long long>(p.status.value_or(-1)),
                   quoted(p.quote).c_str())};
    // The remaining codes break out of the switch so they can share the reason text built below.
    default:
      break;
  }
  const std::string said = quoted(p.quote);
  // The reason starts with a space so that it follows the preceding sentence.
  const std::string why = said.empty() ? " Its answer gives no reason." : " Its answer says: " + said + ".";
  if (code == CauseCode::kProxyConnectFailed) {
    return {text("Proxy: %s could not open its own connection to %s: it answered CONNECT with HTTP %lld.%s The "
                 "proxy reached, the step from the proxy to the cloud failed.",
                 the_proxy(e).c_str(), target(e).c_str(), connect_code, why.c_str())};
  }
  if (code == CauseCode::kProxyUserDenied) {
    const std::string where = credentials_where(e);
    // The 407 clause appears only when the proxy is recorded as having asked first.
    return {text("Proxy: %s was given credentials (sent with %s%s) and answered CONNECT to %s with HTTP 403, not "
                 "407: it did not ask for other credentials, so it took these and its policy denies this user "
                 "this destination.%s The proxy's administrators must allow the account%s%s to reach %s; another "
                 "password will not change it.",
                 the_proxy(e).c_str(), methods(p.auth_used.value_or(0)).c_str(),
                 p.asked_first.value_or(false) ? ", after it asked for them with 407" : "", target(e).c_str(),
                 why.c_str(), where.empty() ? "" : " ", where.c_str(), target(e).c_str())};
  }
  if (code == CauseCode::kProxyConnectDenied) {
    // A port of zero or below is printed as 443.
    return {text("Proxy: %s refused to open a tunnel to %s: it answered CONNECT with HTTP 403.%s Usual causes: "
                 "port %lld is not among the proxy's allowed CONNECT ports, or its policy denies this destination.",
                 the_proxy(e).c_str(), target(e).c_str(), why.c_str(), static_cast<long long>(e.port > 0 ? e.port : 443))};
  }
  // Any CONNECT code not handled above gets this general wording.
  return {text("Proxy: %s did not open a tunnel to %s: it answered CONNECT with HTTP %lld.%s", the_proxy(e).c_str(),
               target(e).c_str(), connect_code, why.c_str())};
}
