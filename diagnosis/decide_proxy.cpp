// What a proxy answered of its own: a demand for credentials, a CONNECT it
// could not or would not carry out, a tunnel that carried no TLS, and an
// error answer that shows it was made by the proxy rather than the cloud.

#include <cstdlib>
#include <cstring>

#include "diagnosis/decide.h"
#include "diagnosis/transfer_reading.h"
#include "platform/ascii_case.h"
#include "platform/fixed_text.h"

namespace {

int64_t challenge_bits(const char* challenge) {
  static const struct {
    const char* name;
    int64_t bit;
  } kNames[] = {{"Basic", CURLAUTH_BASIC}, {"Digest", CURLAUTH_DIGEST}, {"NTLM", CURLAUTH_NTLM},
                {"Negotiate", CURLAUTH_NEGOTIATE}, {"Bearer", CURLAUTH_BEARER}};
  const size_t length = std::strcspn(challenge, " ,");
  for (const auto& n : kNames) {
    if (platform::equal_ignoring_ascii_case(std::string_view(challenge, length), n.name)) return n.bit;
  }
  return 0;
}

// What the proxy offered: libcurl's methods after a 407, else its challenge.
int64_t offered_bits(const xfer_facts& t) {
  if (t.proxy_auth_offered) return t.proxy_auth_offered;
  return challenge_bits(t.proxy_challenge[0] ? t.proxy_challenge : t.server_challenge);
}

using platform::fixed_text;

// Whether text holds word, ASCII letters compared case-blind.
bool contains_case_blind(const char* text, const char* word) {
  for (; *text; ++text) {
    if (platform::starts_with_ignoring_ascii_case(text, word)) return true;
  }
  return false;
}

// The Server header names proxy software (checked case-blind).
bool names_a_proxy(const char* server) {
  static const char* const kProxies[] = {"squid",  "tinyproxy", "privoxy",  "polipo",   "3proxy", "ccproxy",
                                         "wingate", "bluecoat", "proxysg",  "zscaler",  "web gateway",
                                         "trafficserver", "apache traffic server", "forcepoint"};
  for (const char* name : kProxies) {
    if (contains_case_blind(server, name)) return true;
  }
  return false;
}

Cause auth_cause(const xfer_facts& t, int code, bool tunnel, const RunFacts& facts) {
  AuthEvidence e{.path = path_evidence(t, facts)};
  const int64_t offered = offered_bits(t);
  e.asked_by = tunnel ? "CONNECT" : "request";
  e.status = code;
  e.has_credentials = t.proxy_has_credentials != 0;
  e.auth_offered = offered;
  e.auth_used = t.proxy_auth_used;
  std::string key = proxy_host_port(t) + " " + std::to_string(code);
  if (!t.proxy_has_credentials) return make_cause<CauseCode::kProxyAuthMissing>(std::move(key), std::move(e));
  if (offered && !(offered & t.proxy_auth_used)) {
    return make_cause<CauseCode::kProxyAuthMethod>(std::move(key), std::move(e));
  }
  return make_cause<CauseCode::kProxyAuthRefused>(std::move(key), std::move(e));
}

ProxyQuote quote_answer(const xfer_facts& t, bool connect) {
  ProxyQuote quote;
  const std::string server = connect ? fixed_text(t.connect_server) : fixed_text(t.server_software);
  const std::string error = connect ? fixed_text(t.connect_error) : fixed_text(t.proxy_error);
  if (!server.empty()) quote.server = server;
  if (!error.empty()) quote.proxy_error = error;
  if (!connect && t.via[0]) quote.via = fixed_text(t.via);
  return quote;
}

// The reply a SOCKS proxy refused the destination with, from libcurl's
// proxy code; else from its text ("... connection to host. (5)"); 0 when
// neither tells one.
long socks_reply(const xfer_facts& t, const char* error) {
  switch (t.proxy_code) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      return 1;
    case CURLPX_REPLY_NOT_ALLOWED:
      return 2;
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
      return 3;
    case CURLPX_REPLY_HOST_UNREACHABLE:
      return 4;
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return 5;
    case CURLPX_REPLY_TTL_EXPIRED:
      return 6;
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
      return 7;
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
      return 8;
    case CURLPX_REQUEST_FAILED:
      return 91;
    case CURLPX_IDENTD:
      return 92;
    case CURLPX_IDENTD_DIFFER:
      return 93;
    default:
      break;
  }
  if (!std::strstr(error, "SOCKS")) return 0;
  const char* open = std::strstr(error, ". (");
  if (!open) return 0;
  char* end = nullptr;
  const long reply = std::strtol(open + 3, &end, 10);
  return end && *end == ')' && reply > 0 && reply < 256 ? reply : 0;
}

}  // namespace

bool decide_proxy(const CheckRecord& r, const xfer_facts& t, const RunFacts& facts, Causes& out) {
  if (!t.proxy[0]) return false;
  const int status = r.slot_read ? r.slot.http_status : 0;
  const std::string proxy = proxy_host_port(t);
  if (t.curl_code == CURLE_PROXY && platform::starts_with_ignoring_ascii_case(t.proxy, "socks")) {
    const long reply = socks_reply(t, r.slot_read ? r.slot.curl_error : "");
    if (reply > 0) {
      ProxyEvidence e{.path = path_evidence(t, facts)};
      if (r.slot_read && r.slot.curl_error[0]) e.error_text = fixed_text(r.slot.curl_error);
      e.socks_reply = reply;
      e.destination = target_of(t);
      out.push_back(make_cause<CauseCode::kProxySocksRefused>(proxy, std::move(e)));
      return true;
    }
  }
  if (t.connect_code == 403 && t.proxy_has_credentials) {
    // The proxy had the credentials (sent at once, or after it asked with
    // 407) and answered 403, not 407: it took them and its policy denies
    // this user the destination, unlike a CONNECT rule denying everyone.
    ProxyEvidence e{.path = path_evidence(t, facts), .connect_code = t.connect_code};
    e.quote = quote_answer(t, true);
    e.auth_used = t.proxy_auth_used;
    e.asked_first = t.proxy_auth_offered != 0;
    out.push_back(make_cause<CauseCode::kProxyUserDenied>(proxy + " 403", std::move(e)));
    return true;
  }
  if (t.connect_code == 407 || t.connect_code == 401 || status == 407 || t.proxy_auth_offered) {
    const bool tunnel = t.connect_code != 0;
    out.push_back(auth_cause(t, tunnel ? t.connect_code : status, tunnel, facts));
    return true;
  }
  if (t.connect_code == 0 && t.curl_code == CURLE_OK && status == 401) {
    // Some proxies answer 401 where 407 is the rule; the server may ask too.
    AuthEvidence e{.path = path_evidence(t, facts)};
    e.status = 401;
    e.has_credentials = t.proxy_has_credentials != 0;
    e.auth_offered = offered_bits(t);
    e.auth_used = t.proxy_auth_used;
    e.quote = quote_answer(t, false);
    if (t.server_challenge[0]) e.www_authenticate = fixed_text(t.server_challenge);
    if (t.proxy_challenge[0]) e.proxy_authenticate = fixed_text(t.proxy_challenge);
    out.push_back(make_cause<CauseCode::kProxyOrCloudAuth>(proxy + " 401", std::move(e)));
    return true;
  }
  if (t.connect_code >= 300) {
    ProxyEvidence e{.path = path_evidence(t, facts), .connect_code = t.connect_code};
    e.quote = quote_answer(t, true);
    std::string key = proxy + " " + std::to_string(t.connect_code);
    if (t.connect_code >= 500) {
      out.push_back(make_cause<CauseCode::kProxyConnectFailed>(std::move(key), std::move(e)));
    } else if (t.connect_code == 403) {
      out.push_back(make_cause<CauseCode::kProxyConnectDenied>(std::move(key), std::move(e)));
    } else {
      out.push_back(make_cause<CauseCode::kProxyConnectRefused>(std::move(key), std::move(e)));
    }
    return true;
  }
  if (reached(t, XFER_REACHED_TUNNEL) && !t.tls_server_spoke && !reached(t, XFER_REACHED_TLS)) {
    ProxyEvidence e{.path = path_evidence(t, facts), .connect_code = t.connect_code};
    if (r.slot_read && r.slot.curl_error[0]) e.error_text = fixed_text(r.slot.curl_error);
    std::string key = proxy + " " + std::to_string(t.connect_code);
    // Plain text back is a device answering in the tunnel's place; nothing
    // back but a close or a reset is a tunnel cut after the client hello.
    if (t.curl_code == CURLE_SSL_CONNECT_ERROR && t.tls_server_not_tls) {
      out.push_back(make_cause<CauseCode::kTlsNotTunnelled>(std::move(key), std::move(e)));
      return true;
    }
    const bool cut = t.curl_code == CURLE_SSL_CONNECT_ERROR || t.curl_code == CURLE_RECV_ERROR ||
                     t.curl_code == CURLE_SEND_ERROR;
    if (cut && t.tls_start_us > 0) {
      out.push_back(make_cause<CauseCode::kProxyTunnelClosed>(std::move(key), std::move(e)));
      return true;
    }
  }
  if (t.curl_code == CURLE_OK && t.connect_code == 0 && status >= 400 &&
      (t.proxy_error[0] || names_a_proxy(t.server_software))) {
    ProxyEvidence e{.path = path_evidence(t, facts), .status = status};
    e.quote = quote_answer(t, false);
    out.push_back(make_cause<CauseCode::kProxyErrorAnswer>(proxy + " " + std::to_string(status), std::move(e)));
    return true;
  }
  if (t.connect_code == 0 && t.curl_code == CURLE_OK && status == 403) {
    // A plain request's 403 that does not show it is the proxy's: its
    // policy (a web filter) or the cloud may have refused it.
    AuthEvidence e{.path = path_evidence(t, facts)};
    e.status = 403;
    e.has_credentials = t.proxy_has_credentials != 0;
    e.auth_used = t.proxy_auth_used;
    e.quote = quote_answer(t, false);
    out.push_back(make_cause<CauseCode::kProxyOrCloudRefused>(proxy + " 403", std::move(e)));
    return true;
  }
  return false;
}
