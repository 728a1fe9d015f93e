/*
 * Builds the phrases every family's words share from a transfer's PathEvidence: times, the route,
 * the target and server as a reader would name them, the proxy, libcurl authentication method
 * names, and where the proxy and its credentials are set. A negative time reads as unknown, and an
 * empty host or address falls back to the next thing known.
 */
#include "diagnosis/words.h"

#include <curl/curl.h>

#include "diagnosis/text.h"
#include "platform/system_words.h"

std::string seconds(int64_t us) { return us < 0 ? std::string("unknown") : seconds_text(us); }

std::string after(int64_t us) { return us < 0 ? "" : " (after " + seconds(us) + ")"; }

std::string route(const PathEvidence& e) {
  return e.proxied() ? "through the proxy " + e.proxy : std::string("directly, no proxy");
}

std::string host(const PathEvidence& e, const char* otherwise) { return e.host.empty() ? otherwise : e.host; }

std::string target(const PathEvidence& e) {
  const std::string h = host(e);
  // No host, or a port of zero or less, gives the host alone, or "the server" when there is no
  // host.
  if (e.port <= 0 || e.host.empty()) return h;
  // The URL's own brackets stay; a bare IPv6 address gets them once.
  const bool bare_v6 = h.find(':') != std::string::npos && h[0] != '[';
  return (bare_v6 ? "[" + h + "]" : h) + ":" + std::to_string(e.port);
}

std::string server(const PathEvidence& e) {
  // Through a proxy the connected address is the proxy's, so the URL's target is named instead.
  if (e.proxied() || e.address.empty()) return target(e);
  if (e.host.empty() || e.address.rfind(e.host, 0) == 0 || e.address.rfind("[" + e.host + "]", 0) == 0) {
    return e.address;
  }
  return e.host + " (" + e.address + ")";
}

std::string the_proxy(const PathEvidence& e) {
  // The address is added only when it differs from the proxy's own host:port, that is, when its
  // name led elsewhere.
  return "the proxy " + e.proxy + (e.address.empty() || e.address == e.proxy_address ? "" : " (" + e.address + ")");
}

bool host_is_address(const std::string& host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string::npos || host[0] == '[') return true;
  // A name of digits and dots alone counts as an IPv4 address.
  return host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string methods(int64_t bits) {
  static const struct {
    int64_t bit;
    const char* name;
  } kMethods[] = {{CURLAUTH_BASIC, "Basic"},           {CURLAUTH_DIGEST, "Digest"},
                  {CURLAUTH_NTLM, "NTLM"},             {CURLAUTH_NEGOTIATE, "Negotiate"},
                  {CURLAUTH_DIGEST_IE, "Digest (IE)"}, {CURLAUTH_NTLM_WB, "NTLM through winbind"},
                  {CURLAUTH_BEARER, "Bearer"},         {CURLAUTH_AWS_SIGV4, "AWS SigV4"}};
  std::string out;
  int64_t named = 0;
  for (const auto& m : kMethods) {
    if (bits & m.bit) out += (out.empty() ? "" : ", ") + std::string(m.name);
    // Every listed bit is collected whether set or not, so bits & ~named keeps only the bits no
    // name covers; CURLAUTH_BASIC | CURLAUTH_NTLM gives "Basic, NTLM".
    named |= m.bit;
  }
  // Bits libcurl gives no method: their value, never silence.
  if (bits & ~named) out += (out.empty() ? "" : ", ") + text("bits 0x%llx", static_cast<long long>(bits & ~named));
  // With no method set for the credentials libcurl sends Basic.
  return out.empty() ? "Basic (none set; libcurl's default)" : out;
}

std::string source_line(const PathEvidence& e) {
  if (!e.proxied()) return "";
  switch (e.proxy_source) {
    case ProxyChoice::kStored:
      return "Proxy: " + e.proxy +
             " is the agent's stored proxy (/PP: config/proxy/type, config/proxy/server, config/proxy/port).";
    case ProxyChoice::kDiscovered:
      return "Proxy: " + e.proxy + " was found by proxy discovery, which reads " +
             platform::proxy_discovery_words() + "; that is where it is set." +
             (e.stored_proxy_set ? " /PP would use the agent's stored proxy (config/proxy/server) and its "
                                   "stored credentials instead."
                                 : "");
    default:
      return "";
  }
}

std::string credentials_where(const PathEvidence& e) {
  if (!e.proxied()) return "";
  switch (e.proxy_source) {
    case ProxyChoice::kStored:
      return "(config/proxy/username, config/proxy/password)";
    case ProxyChoice::kDiscovered:
      return "(given with the proxy where discovery found it)";
    default:
      return "";
  }
}
