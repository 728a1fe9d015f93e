// The causes and hints on made-up check records: which cause each kind of
// failure is decided as (code and key), which words it gets, and that a
// passing check gets none.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diagnosis/hints.h"
#include "pathvane/check_ids.h"
#include "diagnosis/hint_words.h"

namespace {

// A fixed local clock given to every RunFacts, so the expiry and skew wording is the same on every
// run.
constexpr std::time_t kNow = 1797000000;  // 2026-12-11 14:40:00 UTC

// Zero-fills the field and copies at most size-1 bytes, so the field always ends in a zero. A
// 3-byte field given "abcd" holds "ab".
void put(char* field, size_t size, const std::string& value) {
  std::memset(field, 0, size);
  std::memcpy(field, value.data(), std::min(value.size(), size - 1));
}
// sizeof gives the array's size only when PUT names the array field itself, not a pointer to it.
#define PUT(field, value) put(field, sizeof(field), value)

// A transfer that got past name lookup. An empty ip means no TCP connection was made. Timings
// start at -1 (not reached) except the 1 ms lookup and a 15 s total, which the hints print as
// "15.0 s".
xfer_facts transfer(const std::string& host, const std::string& ip = "", int port = 0) {
  xfer_facts t{};
  PUT(t.host, host);
  PUT(t.remote_ip, ip);
  t.remote_port = port;
  // As the reading of a transfer decides: an address once TCP connected.
  t.reached = XFER_REACHED_LOOKUP | (ip.empty() ? 0 : XFER_REACHED_CONNECT);
  t.name_lookup_us = 1000;
  t.connect_us = -1;
  t.tls_us = -1;
  t.first_byte_us = -1;
  t.total_us = 15000000;
  return t;
}

// A chain entry valid only in November 2026, so it has already ended by kNow. error marks the
// certificate OpenSSL blamed, with 0 for none.
xfer_chain_cert cert(const std::string& subject, const std::string& issuer, int error = 0) {
  xfer_chain_cert c{};
  PUT(c.subject, subject);
  PUT(c.issuer, issuer);
  PUT(c.not_before, "2026-11-01 00:00:00 UTC");
  PUT(c.not_after, "2026-12-01 00:00:00 UTC");
  c.verify_error = error;
  return c;
}

// rc sets the slot's outcome: 0 passes, 6 is not run, and anything else failed. status is the HTTP
// status the check saw.
CheckRecord record(uint32_t bit, int rc, Counted counted, int status, std::vector<xfer_facts> transfers) {
  CheckRecord r;
  r.name = "made up";
  r.bit = bit;
  r.rc = rc;
  r.slot_read = true;
  r.slot.outcome = rc == 0 ? OUTCOME_PASS : rc == 6 ? OUTCOME_NOT_RUN : OUTCOME_FAILED;
  r.slot.http_status = status;
  r.counted = counted;
  r.transfers = std::move(transfers);
  return r;
}

// Each hint is followed by a newline, so one find searches the whole diagnosis.
std::string joined(const std::vector<std::string>& hints) {
  std::string all;
  for (const auto& h : hints) all += h + "\n";
  return all;
}

// One scenario: make builds a fresh record for each run. Every expected piece must appear in the
// hints and no absent one may. code and key, when set, are checked against the first cause. source
// and stored_proxy_set go into RunFacts.
struct RuleCase {
  const char* label;
  std::function<CheckRecord()> make;
  std::vector<std::string> expected;  // each in the hints; none at all when empty
  std::vector<std::string> absent = {};
  const char* code = nullptr;  // the first cause's, when set
  const char* key = nullptr;
  ProxyChoice source = ProxyChoice::kNone;
  bool stored_proxy_set = false;
};

xfer_facts proxied(const std::string& host, const std::string& scheme, int connect_code = 0) {
  auto t = transfer(host, "10.0.0.8", 3128);
  PUT(t.proxy, "http://10.0.0.8:3128");
  PUT(t.url_scheme, scheme);
  t.url_port = scheme == "https" ? 443 : 80;
  t.connect_code = connect_code;
  if (connect_code >= 200 && connect_code < 300) t.reached |= XFER_REACHED_TUNNEL;
  return t;
}

TEST(HintRules, EachFailureNamesItsStageAndEvidence) {
  // The first row passes cleanly. Its empty expected list demands that no hints and no causes are
  // produced.
  const RuleCase cases[] = {
      {"pass", [] { return record(0x1, 0, Counted::kSuccess, 200, {transfer("cloud.example", "192.0.2.1", 443)}); },
       {}},
      {"not run, no transfer",
       [] { return record(0x20, 6, Counted::kFailed, 0, {}); },
       {"not run", "config/agent/submission/http_upload_server"}},
      {"stopped before a transfer",
       [] {
         // rc -1 with no transfers, so the slot's curl_error is all there is to quote, after
         // "before any transfer".
         auto r = record(0x20, -1, Counted::kIssues, 0, {});
         PUT(r.slot.curl_error, "Bad submit server protocol (HTTP)");
         return r;
       },
       {"before any transfer: Bad submit server protocol (HTTP)"}},
      {"cloud host does not resolve",
       [] {
         auto t = transfer("nowhere.invalid");
         // No proxy is set, so the failed lookup is the cloud host's and the words say it went
         // directly.
         t.curl_code = CURLE_COULDNT_RESOLVE_HOST;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"Name lookup", "cloud host name \"nowhere.invalid\" did not resolve", "directly"}},
      {"proxy host does not resolve",
       [] {
         auto t = transfer("cloud.example");
         PUT(t.proxy, "http://proxy.invalid:3128");
         // With CURLE_COULDNT_RESOLVE_PROXY the proxy's host is named and the cloud host must not
         // be, hence "cloud host name" in absent.
         t.curl_code = CURLE_COULDNT_RESOLVE_PROXY;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"proxy's host name \"proxy.invalid\"", "http://proxy.invalid:3128"},
       {"cloud host name"}},
      {"refused directly",
       [] {
         auto t = transfer("127.0.0.1", "127.0.0.1", 9);
         t.curl_code = CURLE_COULDNT_CONNECT;
         return record(0x4, -1, Counted::kFailed, 0, {t});
       },
       {"Connect", "127.0.0.1:9", "refused", "directly"}},
      {"refused at the proxy",
       [] {
         auto t = transfer("cloud.example", "10.0.0.8", 3128);
         PUT(t.proxy, "http://10.0.0.8:3128");
         t.curl_code = CURLE_COULDNT_CONNECT;
         return record(0x4, -1, Counted::kFailed, 0, {t});
       },
       {"proxy http://10.0.0.8:3128 at 10.0.0.8:3128 was refused"}},
      {"proxy's name led to addresses past those kept, none connected in time",
       [] {
         auto t = transfer("cloud.example");
         PUT(t.proxy, "http://proxy.corp.example:3128");
         t.curl_code = CURLE_OPERATION_TIMEDOUT;
         // Fills every kept attempt slot and counts two more than kept. The expected text lists
         // four addresses and "2 more tried", so it holds only when XFER_ATTEMPTS_MAX is 4.
         for (unsigned i = 0; i < XFER_ATTEMPTS_MAX; ++i) {
           PUT(t.attempts[i].address, "10.0.0." + std::to_string(i + 1));
           t.attempts[i].port = 3128;
         }
         t.attempt_count = XFER_ATTEMPTS_MAX + 2;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"proxy.corp.example resolved to 10.0.0.1, 10.0.0.2, 10.0.0.3 and 10.0.0.4; tried on port 3128: 10.0.0.1: not "
        "connected; 10.0.0.2: not connected; 10.0.0.3: not connected; 10.0.0.4: not connected; 2 more tried."},
       {"cloud.example resolved"}, "tcp.dropped"},
      {"an address URL with no route to it",
       [] {
         auto t = transfer("192.0.2.7");
         t.url_port = 443;
         t.curl_code = CURLE_COULDNT_CONNECT;
         PUT(t.attempts[0].address, "192.0.2.7");
         t.attempts[0].port = 443;
         t.attempt_count = 1;
         // os_error_kind classes the failure as unreachable. The code stays tcp.refused, but the
         // words must speak of a missing route and quote os_error, never of nothing listening.
         t.os_errno = 101;
         PUT(t.os_error, "Network is unreachable");
         t.os_error_kind = XFER_CONNECT_ERROR_UNREACHABLE;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"192.0.2.7:443 could not be reached (directly, no proxy): this machine has no route",
        "Connect: tried 192.0.2.7 on port 443: Network is unreachable."},
       {"resolved to", "nothing listens"}, "tcp.refused"},
      {"no connection within the time-out: no address was ever connected",
       [] {
         // No ip, so reached lacks the connect bit. With url_port 443 the key becomes
         // "cloud.example:443", and the 15 s total is quoted as "15.0 s".
         auto t = transfer("cloud.example");
         t.url_port = 443;
         t.curl_code = CURLE_OPERATION_TIMEDOUT;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"no connection to cloud.example:443 was made", "15.0 s", "dropped"}, {}, "tcp.dropped", "cloud.example:443"},
      {"connected, then silence",
       [] {
         auto t = transfer("127.0.0.1", "127.0.0.1", 4000);
         t.curl_code = CURLE_OPERATION_TIMEDOUT;
         // connect_us 300 shows the connection was made, so the time-out reads as a silent server
         // and never as a drop.
         t.connect_us = 300;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"127.0.0.1:4000 accepted the connection", "stayed silent"},
       {"dropped"}, "cloud.silent", "127.0.0.1:4000"},
      {"proxy 407 in the CONNECT, wrong password",
       [] {
         auto t = transfer("cloud.example", "127.0.0.1", 3128);
         PUT(t.proxy, "http://127.0.0.1:3128");
         // CONNECT got 407 with Basic both offered and used, and credentials were present. The
         // words are left with a wrong password and quote curl's 56 as an answer that never came.
         t.curl_code = CURLE_RECV_ERROR;
         t.connect_code = 407;
         t.proxy_auth_offered = CURLAUTH_BASIC;
         t.proxy_auth_used = CURLAUTH_BASIC;
         t.proxy_has_credentials = 1;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"answered CONNECT with HTTP 407", "curl code 56 and no answer", "sent with Basic, which it offered",
        "is wrong"}},
      {"proxy 401 to CONNECT with a challenge",
       [] {
         auto t = transfer("cloud.example");
         PUT(t.proxy, "http://127.0.0.1:3128");
         PUT(t.server_challenge, "Basic realm=\"Filter\"");
         t.curl_code = CURLE_RECV_ERROR;
         t.connect_code = 401;
         t.proxy_auth_used = CURLAUTH_NTLM;
         t.proxy_has_credentials = 1;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"answered CONNECT with HTTP 401 (Unauthorized", "it offered Basic, but the credentials are sent with NTLM"},
       {}, "proxy.auth_method", "127.0.0.1:3128 401"},
      {"401 through a proxy that carried the request",
       [] {
         // A 401 to a plain request through a proxy could come from either side. The words allow
         // both, quote the Server header and say which method the credentials went with.
         auto t = transfer("cloud.example");
         PUT(t.proxy, "http://127.0.0.1:3128");
         PUT(t.server_software, "FilterBox/2");
         t.proxy_auth_used = CURLAUTH_BASIC;
         t.proxy_has_credentials = 1;
         return record(0x1, -1, Counted::kIssues, 401, {t});
       },
       {"HTTP 401 came back through the proxy http://127.0.0.1:3128", "Server: FilterBox/2", "or the server asked",
        "sent with Basic"}},
      {"proxy offers another method",
       [] {
         auto t = transfer("cloud.example");
         PUT(t.proxy, "http://127.0.0.1:3128");
         // offered is a bit set. The words list its methods as "NTLM, Negotiate", and the stored
         // authtype key is named because the source is kStored.
         t.proxy_auth_offered = CURLAUTH_NTLM | CURLAUTH_NEGOTIATE;
         t.proxy_auth_used = CURLAUTH_BASIC;
         t.proxy_has_credentials = 1;
         return record(0x1, -1, Counted::kIssues, 407, {t});
       },
       {"HTTP 407", "offered NTLM, Negotiate", "sent with Basic", "(config/proxy/authtype)"},
       {"is wrong"}, "proxy.auth_method", "127.0.0.1:3128 407", ProxyChoice::kStored},
      {"proxy asks, nothing stored",
       [] {
         // Nothing was stored and nothing was used, so the cause is proxy.auth_missing. With
         // kStored the words name the stored credential keys and never discovery.
         auto t = transfer("cloud.example");
         PUT(t.proxy, "http://127.0.0.1:3128");
         t.proxy_auth_offered = CURLAUTH_BASIC;
         return record(0x1, -1, Counted::kIssues, 407, {t});
       },
       {"no credentials were given", "offered Basic", "(config/proxy/username, config/proxy/password)",
        "the agent's stored proxy"},
       {"discovery"}, "proxy.auth_missing", "127.0.0.1:3128 407", ProxyChoice::kStored},
      {"CONNECT refused",
       [] {
         // A 403 to CONNECT with no credentials involved is read as a port or destination rule,
         // hence the words about allowed CONNECT ports.
         auto t = transfer("cloud.example");
         PUT(t.proxy, "http://127.0.0.1:3128");
         t.curl_code = CURLE_RECV_ERROR;
         t.connect_code = 403;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"refused to open a tunnel to cloud.example", "CONNECT with HTTP 403", "allowed CONNECT ports"},
       {}, "proxy.connect_denied", "127.0.0.1:3128 403"},
      {"leaf sent alone, its issuer not self-signed: the missing intermediate comes first",
       [] {
         auto t = transfer("cloud.example");
         t.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         // One certificate was sent and its issuer differs from its subject. The missing
         // intermediate is therefore told as the first likely reason, with an inspecting proxy
         // after it, keyed by the issuer.
         t.verify_error = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
         PUT(t.verify_error_text, "unable to get local issuer certificate");
         t.chain_count = 1;
         t.chain[0] = cert("/CN=cloud.example", "/CN=FilterBox Inspection CA", t.verify_error);
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"presented its certificate \"/CN=cloud.example\" alone", "issued by \"/CN=FilterBox Inspection CA\"",
        "the first most likely: the server does not send its intermediate certificate", "TLS-inspecting proxy",
        "config/agent/cloud/trustedcerts/cert"},
       {}, "tls.missing_intermediate", "/CN=FilterBox Inspection CA"},
      {"chain ends in an unknown root it sent",
       [] {
         auto t = transfer("cloud.example");
         t.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         t.verify_error = X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
         t.chain_count = 2;
         t.chain[0] = cert("/CN=cloud.example", "/CN=Other Root");
         // The last certificate is self-signed and carries the error, so the chain is complete but
         // ends in an unknown root. No intermediate may be mentioned.
         t.chain[1] = cert("/CN=Other Root", "/CN=Other Root", t.verify_error);
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"ends in the CA \"/CN=Other Root\"", "TLS-inspecting proxy"},
       {"intermediate"}, "tls.untrusted_ca", "/CN=Other Root"},
      {"expired",
       [] {
         auto t = transfer("cloud.example");
         t.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         t.verify_error = X509_V_ERR_CERT_HAS_EXPIRED;
         t.chain_count = 1;
         // An expired leaf: its end of 2026-12-01 is quoted beside the local clock at kNow, ten
         // days later.
         t.chain[0] = cert("/CN=localhost", "/CN=Cloud CA", t.verify_error);
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"\"/CN=localhost\"", "is expired", "2026-12-01 00:00:00 UTC", "local clock says 2026-12-11 14:40:00 UTC"}},
      {"name not in the certificate",
       [] {
         auto t = transfer("127.0.0.1");
         t.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         t.chain_count = 1;
         t.chain[0] = cert("/CN=other-host.example", "/CN=Cloud CA");
         // leaf_names lacks the URL host and verify_error is 0, so the name mismatch is inferred
         // from the names alone.
         PUT(t.leaf_names, "DNS:other-host.example");
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"does not hold the name \"127.0.0.1\"", "it holds DNS:other-host.example"}},
      {"name covered by a wildcard: no mismatch claimed",
       [] {
         auto t = transfer("api.cloud.example");
         t.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         t.chain_count = 1;
         t.chain[0] = cert("/CN=cloud", "/CN=Cloud CA");
         // *.cloud.example covers api.cloud.example with one label, so no mismatch may be claimed
         // and the words fall back to "no error".
         PUT(t.leaf_names, "DNS:*.cloud.example");
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"OpenSSL named no error"},
       {"does not hold"}},
      {"registration refused",
       [] { return record(0x4, -1, Counted::kIssues, 401, {transfer("cloud.example")}); },
       {"refused this agent's registration (HTTP 401)", "config/velta/install/token"}},
      {"upload refused",
       [] { return record(0x20, -1, Counted::kIssues, 403, {transfer("cloud.example")}); },
       {"refused this agent's upload (HTTP 403)", "GUID"}},
      {"service failed",
       [] { return record(0x800, -1, Counted::kFailed, 503, {transfer("cloud.example")}); },
       {"service at cloud.example failed (HTTP 503)"}},
      {"echo altered",
       [] {
         auto t = transfer("cloud.example");
         t.echo_compared = 1;
         // Both sizes are equal, so the difference lies in the content. first_difference 131069 is
         // the offset of the last byte.
         t.echo_sent = 131070;
         t.echo_received = 131070;
         t.echo_first_difference = 131069;
         return record(0x10, -1, Counted::kIssues, 200, {t});
       },
       {"came back altered", "offset 131069", "131070 bytes sent, 131070 received"}},
      {"echo short",
       [] {
         auto t = transfer("cloud.example");
         t.echo_compared = 1;
         t.echo_sent = 131070;
         t.echo_received = 1000;
         // first_difference -1 means no differing byte among those received, so only the shortness
         // is told: 1000 of 131070.
         t.echo_first_difference = -1;
         return record(0x10, -1, Counted::kIssues, 200, {t});
       },
       {"came back short: 1000 of 131070 bytes"},
       {"altered"}},
      // The cloud's own host, another path: the URL moved.
      {"passed with a redirect to the same host",
       [] {
         auto t = transfer("cloud.example");
         // The Location differs only in case, port and path from the cloud host, so it is read as
         // a moved URL and never as a portal.
         PUT(t.redirect_url, "https://Cloud.Example:8443/v2/health");
         return record(0x1, 0, Counted::kIssues, 301, {t});
       },
       {"HTTP 301", "sends the request to https://Cloud.Example:8443/v2/health", "config/proxy/testurl",
        "may be out of date"},
       {"captive portal"}, "cloud.redirect"},
      {"relative redirect: the same host",
       [] {
         auto t = transfer("cloud.example");
         // A relative Location carries no host of its own, so it counts as the same host.
         PUT(t.redirect_url, "/v2/health");
         return record(0x1, 0, Counted::kIssues, 302, {t});
       },
       {"sends the request to /v2/health"}, {"captive portal"}, "cloud.redirect"},
      {"redirect to another host's login page",
       [] {
         auto t = proxied("cloud.example", "http");
         // Another host with a login path: portal.redirect keyed by that host. The words state
         // there is no sign the configured URL is stale, and they quote Via.
         PUT(t.redirect_url, "http://portal.example:8080/login?orig=http%3A%2F%2Fcloud.example%2Fhealth");
         PUT(t.via, "1.1 gw (squid/5.7)");
         return record(0x1, -1, Counted::kIssues, 302, {t});
       },
       {"sent to another host, portal.example", "captive portal or web gateway", "sign-in",
        "no sign that the configured URL (config/proxy/testurl) is out of date", "Via: 1.1 gw (squid/5.7)"},
       {"may be out of date", "sends the request to"}, "portal.redirect", "portal.example"},
      {"scheme-relative redirect to another host, user part ignored",
       [] {
         auto t = transfer("cloud.example");
         // Scheme-relative with a user part: the host is taken after the @ and lower-cased to
         // "gw.example". With no proxy, nothing is said about going through one.
         PUT(t.redirect_url, "//user@GW.Example/block");
         return record(0x1, -1, Counted::kIssues, 303, {t});
       },
       {"sent to another host, gw.example"}, {"through the proxy"}, "portal.redirect", "gw.example"},
      {"Location with control bytes: escaped, never carried raw",
       [] {
         auto t = transfer("cloud.example");
         // The control bytes in the Location are shown as \xNN, \r and \n escapes. The absent list
         // checks that no raw ESC, BEL or CR reaches the hints.
         PUT(t.redirect_url, "http://portal.example/login\x1b[2J\x07?x=1\r\nX-Forged: 1");
         return record(0x1, -1, Counted::kIssues, 302, {t});
       },
       {"http://portal.example/login\\x1B[2J\\x07?x=1\\r\\nX-Forged: 1"}, {"\x1b", "\x07", "\r"},
       "portal.redirect", "portal.example"},
      {"429 with Retry-After in seconds",
       [] {
         auto t = transfer("cloud.example");
         // Retry-After in seconds is told in minutes, so 120 reads "wait 2 min". The date form in
         // the next case is quoted as given.
         PUT(t.retry_after, "120");
         return record(0x800, -1, Counted::kFailed, 429, {t});
       },
       {"answered HTTP 429 (Too Many Requests", "wait 2 min", "Retry-After: 120"}, {"no Retry-After"},
       "cloud.rate_limited", "cloud.example"},
      {"429 with Retry-After as a date",
       [] {
         auto t = transfer("cloud.example");
         PUT(t.retry_after, "Fri, 11 Dec 2026 15:00:00 GMT");
         return record(0x800, -1, Counted::kFailed, 429, {t});
       },
       {"wait until Fri, 11 Dec 2026 15:00:00 GMT"}, {}, "cloud.rate_limited"},
      {"429 without Retry-After",
       [] { return record(0x800, -1, Counted::kFailed, 429, {transfer("cloud.example")}); },
       {"HTTP 429", "does not say when to try again (no Retry-After header)"}, {"wait"}, "cloud.rate_limited",
       "cloud.example"},
      {"plain 403 through a proxy that does not show it is its own",
       [] {
         // A plain 403 through a proxy with only Via to go on could be either side's. The cause is
         // proxy_or_cloud.refused, keyed by the proxy's address and the status.
         auto t = proxied("cloud.example", "http");
         PUT(t.via, "1.1 gw (squid/5.7)");
         PUT(t.server_software, "nginx");
         return record(0x4, -1, Counted::kIssues, 403, {t});
       },
       {"HTTP 403 (Forbidden) came back through the proxy http://10.0.0.8:3128 for cloud.example",
        "Via: 1.1 gw (squid/5.7)", "cannot be told", "proxy's log"},
       {"refused this agent's registration"}, "proxy_or_cloud.refused", "10.0.0.8:3128 403"},
      {"403 through a tunnel stays the cloud's",
       [] {
         // Through a 200 tunnel the proxy does not see the request, so the 403 stays the cloud's
         // registration refusal.
         auto t = proxied("cloud.example", "https", 200);
         return record(0x4, -1, Counted::kIssues, 403, {t});
       },
       {"refused this agent's registration (HTTP 403)"}, {"Proxy or server"}, "cloud.refused"},
      {"CONNECT 403 once the credentials were sent",
       [] {
         // Credentials were sent and CONNECT came back 403, not 407, so the proxy knows the user
         // and its policy denies them. connect_error's X-Squid-Error line is quoted.
         auto t = proxied("cloud.example", "https", 403);
         t.curl_code = CURLE_RECV_ERROR;
         t.proxy_has_credentials = 1;
         t.proxy_auth_used = CURLAUTH_BASIC;
         PUT(t.connect_error, "X-Squid-Error: ERR_ACCESS_DENIED 0");
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"was given credentials (sent with Basic)", "HTTP 403, not 407", "policy denies this user",
        "X-Squid-Error: ERR_ACCESS_DENIED 0", "(config/proxy/username, config/proxy/password)"},
       {"after it asked", "allowed CONNECT ports", "is wrong"}, "proxy.user_denied", "10.0.0.8:3128 403",
       ProxyChoice::kStored},
      {"CONNECT 403 after a 407 and the credentials",
       [] {
         auto t = proxied("cloud.example", "https", 403);
         t.curl_code = CURLE_RECV_ERROR;
         t.proxy_has_credentials = 1;
         // A non-zero offered shows the proxy asked first, so the words say the 403 came after a
         // 407.
         t.proxy_auth_used = CURLAUTH_BASIC | CURLAUTH_DIGEST;
         t.proxy_auth_offered = CURLAUTH_DIGEST;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"after it asked for them with 407"}, {"asked for authentication"}, "proxy.user_denied",
       "10.0.0.8:3128 403"},
      {"policy download passed with a web page",
       [] {
         auto t = transfer("policy.example");
         PUT(t.content_type, "text/html; charset=utf-8");
         PUT(t.body_start, "<!DOCTYPE html><title>Sign in</title>");
         // body_start_length 37 is the length of the text put. A passing policy check (0x100)
         // whose body is a web page is still told, with its 512 bytes.
         t.body_start_length = 37;
         t.body_bytes = 512;
         return record(0x100, 0, Counted::kSuccess, 200, {t});
       },
       {"Policy: the policy download from policy.example", "web page, not a policy",
        "Content-Type: text/html; charset=utf-8", "it begins \"<!DOCTYPE html><title>Sign in</title>\"",
        "login or block page", "(512 bytes)"},
       {}, "policy.web_page", "policy.example"},
      {"policy download of a page sent as text/plain: its first bytes tell",
       [] {
         auto t = transfer("policy.example");
         // The Content-Type alone would not mark a web page; the body starting with <HTML> does.
         PUT(t.content_type, "application/octet-stream");
         PUT(t.body_start, "<HTML><body>blocked</body>");
         t.body_start_length = 26;
         return record(0x100, 0, Counted::kSuccess, 200, {t});
       },
       {"web page, not a policy", "application/octet-stream"}, {}, "policy.web_page"},
      {"a policy is no web page",
       [] {
         auto t = transfer("policy.example");
         PUT(t.content_type, "application/xml");
         // An XML declaration comes first, so an <html/> element later in the body does not make
         // it a page.
         PUT(t.body_start, "<?xml version=\"1.0\"?><policy><html/></policy>");
         t.body_start_length = 45;
         return record(0x100, 0, Counted::kSuccess, 200, {t});
       },
       {}},
      {"another check's web page is not told as a policy's",
       [] {
         auto t = transfer("cloud.example");
         // Only the policy check's bit gets this reading. A text/html answer to check 0x1 that
         // passed says nothing.
         PUT(t.content_type, "text/html");
         return record(0x1, 0, Counted::kSuccess, 200, {t});
       },
       {}},
      {"other status",
       [] { return record(0x1, -1, Counted::kIssues, 404, {transfer("cloud.example", "192.0.2.1", 443)}); },
       {"cloud.example (192.0.2.1:443) answered HTTP 404"}},
      {"TLS hello sent, nothing came back",
       [] {
         auto t = transfer("cloud.example", "192.0.2.1", 443);
         t.curl_code = CURLE_OPERATION_TIMEDOUT;
         t.connect_us = 0;  // libcurl's 0 while the handshake is unfinished
         // tls_start_us 2500 without the TLS bit means the hello went out and nothing came back.
         // 2500 µs prints as "0.0 s".
         t.tls_start_us = 2500;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"cloud.example (192.0.2.1:443) accepted the TCP connection", "client hello went out at 0.0 s",
        "filters TLS by the server name"},
       {"dropped", "after 0.0 s"}, "tls.handshake_unanswered", "192.0.2.1:443"},
      {"IPv6 peer silent after the hello: the address in brackets",
       [] {
         // An IPv6 remote address is bracketed before the port, in the words and in the key alike.
         auto t = transfer("cloud.example", "2001:db8::1", 443);
         t.curl_code = CURLE_OPERATION_TIMEDOUT;
         t.tls_start_us = 2500;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"cloud.example ([2001:db8::1]:443)"}, {}, "tls.handshake_unanswered", "[2001:db8::1]:443"},
      {"answer began and did not end",
       [] {
         auto t = transfer("cloud.example", "192.0.2.1", 443);
         t.curl_code = CURLE_OPERATION_TIMEDOUT;
         // first_byte_us 4000000 prints as "after 4.0 s". With the answer bit set, the time-out is
         // an unfinished answer and not silence.
         t.first_byte_us = 4000000;
         t.reached |= XFER_REACHED_TLS | XFER_REACHED_ANSWER;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"began to answer (after 4.0 s)", "did not end"}, {"silent"}, "cloud.answer_unfinished", "cloud.example"},
      {"proxy accepted, never answered CONNECT",
       [] {
         // A time-out with no CONNECT code: the proxy took the TCP connection but never answered
         // the tunnel request, and the key ends in status 0.
         auto t = proxied("cloud.example", "https");
         t.curl_code = CURLE_OPERATION_TIMEDOUT;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"the proxy http://10.0.0.8:3128 accepted the connection but never answered the request to open a tunnel to "
        "cloud.example:443"},
       {"dropped", "cannot be told"}, "proxy.silent", "10.0.0.8:3128 0"},
      {"tunnel opened, then silence",
       [] {
         auto t = proxied("cloud.example", "https", 200);
         t.curl_code = CURLE_OPERATION_TIMEDOUT;
         // connect_code 200 set the tunnel bit in proxied, so silence after the hello lies behind
         // the tunnel.
         t.tls_start_us = 3000;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"opened the tunnel to cloud.example:443 (CONNECT answered 200), but nothing came back"},
       {"dropped", "never answered the request"}, "proxy.tunnel_silent", "10.0.0.8:3128 200"},
      {"plain request through a silent proxy",
       [] {
         // For a plain http request the proxy forwards the request itself, so its silence cannot
         // be told from the cloud's.
         auto t = proxied("cloud.example", "http");
         t.curl_code = CURLE_OPERATION_TIMEDOUT;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"took the request for cloud.example", "cannot be told from a silent cloud.example"}, {"dropped"},
       "proxy_or_cloud.silent", "10.0.0.8:3128 0"},
      {"IPv6 refused",
       [] {
         auto t = transfer("2001:db8::1", "2001:db8::1", 443);
         t.curl_code = CURLE_COULDNT_CONNECT;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"connection to [2001:db8::1]:443 was refused"}, {}, "tcp.refused", "[2001:db8::1]:443"},
      {"proxy could not reach the cloud's port",
       [] {
         // A 5xx to CONNECT means the proxy's own onward connection failed. connect_server and
         // connect_error are quoted, joined by "; ".
         auto t = proxied("cloud.example", "https", 503);
         t.curl_code = CURLE_RECV_ERROR;
         PUT(t.connect_server, "squid/5.7");
         PUT(t.connect_error, "X-Squid-Error: ERR_CONNECT_FAIL 111");
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"could not open its own connection to cloud.example:443", "CONNECT with HTTP 503",
        "Its answer says: Server: squid/5.7; X-Squid-Error: ERR_CONNECT_FAIL 111"},
       {"refused"}, "proxy.connect_failed", "10.0.0.8:3128 503"},
      {"proxy could not reach the cloud, no reason given",
       [] {
         auto t = proxied("cloud.example", "https", 502);
         // With neither connect_server nor connect_error, the words say that no reason was given.
         t.curl_code = CURLE_RECV_ERROR;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"could not open its own connection", "Its answer gives no reason."}, {"refused"}, "proxy.connect_failed",
       "10.0.0.8:3128 502"},
      {"plain request: the proxy's own error answer",
       [] {
         auto t = proxied("cloud.example", "http");
         PUT(t.server_software, "squid/5.7");
         // proxy_error marks the 500 as the proxy's own answer, keyed by the proxy's address and
         // the status.
         PUT(t.proxy_error, "X-Squid-Error: ERR_CANNOT_FORWARD 0");
         return record(0x1, -1, Counted::kFailed, 500, {t});
       },
       {"answered the request for cloud.example:80 itself with HTTP 500", "X-Squid-Error: ERR_CANNOT_FORWARD 0",
        "the proxy's own answer"},
       {"server's side"}, "proxy.error_answer", "10.0.0.8:3128 500"},
      {"plain request: 502 with Via alone cannot be told apart",
       [] {
         auto t = proxied("cloud.example", "http");
         // Via alone shows only that the answer passed through a proxy, so a 502 stays
         // cloud.server_error keyed by host:80.
         PUT(t.via, "1.1 gw.example (squid/5.7)");
         return record(0x1, -1, Counted::kFailed, 502, {t});
       },
       {"HTTP 502", "Via: 1.1 gw.example (squid/5.7) shows only that it passed through a proxy", "cannot be told"},
       {}, "cloud.server_error", "cloud.example:80"},
      {"direct 500 is the server's fault",
       [] { return record(0x800, -1, Counted::kFailed, 500, {transfer("cloud.example")}); },
       {"failed (HTTP 500): the fault is on the server's side"}, {"gateway"}, "cloud.server_error", "cloud.example"},
      {"direct 502 is a gateway's",
       [] { return record(0x800, -1, Counted::kFailed, 502, {transfer("cloud.example")}); },
       {"HTTP 502", "a gateway or load balancer in front of the service"}, {"fault is on the server's side"}},
      {"CONNECT answered 200, then plain text",
       [] {
         auto t = proxied("cloud.example", "https", 200);
         t.curl_code = CURLE_SSL_CONNECT_ERROR;
         t.tls_start_us = 2000;
         t.tls_server_not_tls = 1;  // what the TLS watch sees of "wrong version number"
         auto r = record(0x1, -1, Counted::kFailed, 0, {t});
         // libcurl's text is quoted too. Plain text after a 200 CONNECT points at a captive
         // portal.
         PUT(r.slot.curl_error, "error:0A00010B:SSL routines::wrong version number");
         return r;
       },
       {"answered CONNECT to cloud.example:443 with HTTP 200", "wrong version number", "captive portal",
        "answered in plain text"},
       {"closed or reset"}, "tls.not_tunnelled", "10.0.0.8:3128 200"},
      {"CONNECT answered 200, then the tunnel cut with nothing back",
       [] {
         auto t = proxied("cloud.example", "https", 200);
         t.curl_code = CURLE_RECV_ERROR;
         t.tls_start_us = 2000;
         auto r = record(0x1, -1, Counted::kFailed, 0, {t});
         // Without tls_server_not_tls, a reset while TLS starts is told as the tunnel closing, not
         // as plain text.
         PUT(r.slot.curl_error, "Recv failure: Connection reset by peer");
         return r;
       },
       {"opened the tunnel to cloud.example:443 (CONNECT answered 200)", "closed or reset with nothing back",
        "Connection reset by peer"},
       {"plain text", "captive portal"}, "proxy.tunnel_closed", "10.0.0.8:3128 200"},
      {"expired intermediate is named as such",
       [] {
         auto t = transfer("cloud.example");
         t.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         t.verify_error = X509_V_ERR_CERT_HAS_EXPIRED;
         t.chain_count = 3;
         t.chain[0] = cert("/CN=cloud.example", "/CN=Cloud Intermediate");
         // The error sits on depth 1, so the intermediate is named with its depth and the leaf is
         // not.
         t.chain[1] = cert("/CN=Cloud Intermediate", "/CN=Cloud Root", t.verify_error);
         t.chain[2] = cert("/CN=Cloud Root", "/CN=Cloud Root");
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"the intermediate certificate \"/CN=Cloud Intermediate\" (depth 1", "is expired"},
       {"\"/CN=cloud.example\""}, "tls.expired", "/CN=Cloud Intermediate"},
      {"an IPv6 URL host is bracketed once",
       [] {
         // A host already in brackets keeps its one pair, so "[[" must never appear.
         auto t = transfer("[2001:db8::1]");
         t.url_port = 443;
         t.curl_code = CURLE_OPERATION_TIMEDOUT;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"no connection to [2001:db8::1]:443 was made"}, {"[["}, "tcp.dropped", "[2001:db8::1]:443"},
      {"an expired trust anchor the server did not send is named, not its leaf",
       [] {
         auto t = transfer("cloud.example");
         t.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         t.verify_error = X509_V_ERR_CERT_HAS_EXPIRED;
         t.chain_count = 1;
         t.chain[0] = cert("/CN=cloud.example", "/CN=Old Root");
         // The leaf runs to 2027, and the error belongs to verify_cert, a root at depth 1 that the
         // server did not send. The words name that trust anchor and its November dates, and must
         // say the leaf is not what failed.
         PUT(t.chain[0].not_after, "2027-06-01 00:00:00 UTC");
         t.verify_cert = cert("/CN=Old Root", "/CN=Old Root", t.verify_error);
         t.verify_depth = 1;
         t.verify_cert_sent = 0;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"the trusted CA certificate \"/CN=Old Root\" (from the system's", "(depth 1), is expired",
        "valid from 2026-11-01 00:00:00 UTC to 2026-12-01 00:00:00 UTC", "local clock says 2026-12-11 14:40:00 UTC",
        "not what failed"},
       {"\"/CN=cloud.example\" (depth", "2027-06-01", "server's certificate must be renewed"}, "tls.expired",
       "/CN=Old Root"},
      {"not yet valid",
       [] {
         auto t = transfer("cloud.example");
         t.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         // A certificate not yet valid is not expired, so "expired" is kept out.
         t.verify_error = X509_V_ERR_CERT_NOT_YET_VALID;
         t.chain_count = 1;
         t.chain[0] = cert("/CN=cloud.example", "/CN=Cloud CA", t.verify_error);
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"\"/CN=cloud.example\"", "is not valid yet", "issued for later"}, {"expired"}, "tls.not_yet_valid",
       "/CN=cloud.example"},
      {"the certificate's second name matches the host: no mismatch claimed",
       [] {
         auto t = transfer("cloud.example");
         t.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         t.chain_count = 1;
         t.chain[0] = cert("/CN=other.example", "/CN=Cloud CA");
         // The second name in leaf_names matches the host, so the case falls back to
         // tls.verify_failed with no mismatch.
         PUT(t.leaf_names, "DNS:other.example, DNS:cloud.example");
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"OpenSSL named no error"}, {"does not hold"}, "tls.verify_failed"},
      {"crash-dump upload refused with 403: no identity claimed",
       [] { return record(0x8, -1, Counted::kIssues, 403, {transfer("dumps.example")}); },
       {"crash-dump server dumps.example refused the upload (HTTP 403)", "config/agent/crashdump/url",
        "a firewall or web filter in front of the cloud may answer 403 too"},
       {"GUID"}, "cloud.refused", "dumps.example"},
      {"health test 404 names the setting holding the URL",
       [] { return record(0x1, -1, Counted::kIssues, 404, {transfer("cloud.example")}); },
       {"HTTP 404", "config/proxy/testurl"}, {}, "cloud.not_found", "cloud.example"},
      {"echo through a proxy: the passing checks may be the proxy's",
       [] {
         // 500 bytes sent and 812 received, differing from offset 0. Through a proxy, the words
         // warn that the passing checks may be the proxy's own answers.
         auto t = proxied("cloud.example", "http");
         t.echo_compared = 1;
         t.echo_sent = 500;
         t.echo_received = 812;
         t.echo_first_difference = 0;
         return record(0x4, -1, Counted::kIssues, 200, {t});
       },
       {"offset 0; 500 bytes sent, 812 received", "may have been answered by the proxy itself, not the cloud"}, {},
       "echo.altered", "cloud.example:80"},
      {"discovered proxy asks: discovery's sources, no stored keys",
       [] {
         // A discovered proxy answered 407 and nothing was sent. stored_proxy_set lets the words
         // offer /PP and config/proxy/server, but never the credential keys.
         auto t = proxied("cloud.example", "https", 407);
         t.curl_code = CURLE_RECV_ERROR;
         t.proxy_auth_offered = CURLAUTH_BASIC;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"found by proxy discovery", "environment variables, the desktop's proxy settings and an auto-configuration",
        "/PP would use the agent's stored proxy (config/proxy/server)"},
       {"config/proxy/username", "config/proxy/password"}, "proxy.auth_missing", "10.0.0.8:3128 407",
       ProxyChoice::kDiscovered, true},
      {"discovered proxy, no stored proxy: /PP not offered",
       [] {
         // Credentials were sent and refused, and no proxy is stored, so neither /PP nor any
         // config/proxy/ key is offered.
         auto t = proxied("cloud.example", "https", 407);
         t.curl_code = CURLE_RECV_ERROR;
         t.proxy_auth_offered = CURLAUTH_BASIC;
         t.proxy_auth_used = CURLAUTH_BASIC;
         t.proxy_has_credentials = 1;
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"found by proxy discovery", "is wrong"}, {"/PP", "config/proxy/"}, "proxy.auth_refused",
       "10.0.0.8:3128 407", ProxyChoice::kDiscovered, false},
      // TLS 1.3: the client's side finished, the refusal came with the first read.
      {"client certificate required, TLS 1.3, by name",
       [] {
         auto t = transfer("cloud.example", "192.0.2.1", 443);
         t.url_port = 443;
         t.curl_code = CURLE_RECV_ERROR;
         t.reached |= XFER_REACHED_TLS;
         t.tls_start_us = 2000;
         // The server spoke, asked for a certificate and sent an alert with its text. The SSL_read
         // wording in curl_error must not reach the hints.
         t.tls_server_spoke = 1;
         t.tls_cert_requested = 1;
         t.tls_alert_received = 1;
         t.tls_alert = 116;
         PUT(t.tls_alert_text, "certificate required");
         auto r = record(0x1, -1, Counted::kFailed, 0, {t});
         PUT(r.slot.curl_error, "OpenSSL SSL_read: error:0A00045C:SSL routines::tlsv13 alert certificate required");
         return r;
       },
       {"cloud.example (192.0.2.1:443) asks for a client certificate", "TLS alert: certificate required",
        "config/proxy/testurl"},
       {"no server name", "cipher", "SSL_read"}, "tls.client_cert_required", "cloud.example:443"},
      // TLS 1.2 has no alert of its own: a handshake failure after the request.
      {"client certificate required, TLS 1.2, by address: no server name was sent",
       [] {
         // The host is an address, so the hello carried no server name, and the words say so.
         auto t = transfer("192.0.2.1", "192.0.2.1", 8443);
         t.url_port = 8443;
         t.curl_code = CURLE_SSL_CONNECT_ERROR;
         t.tls_start_us = 2000;
         t.tls_server_spoke = 1;
         t.tls_cert_requested = 1;
         t.tls_alert_received = 1;
         t.tls_alert = 40;
         PUT(t.tls_alert_text, "handshake failure");
         PUT(t.tls_server_version, "TLSv1.2");
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"asked for one during the TLS handshake, none was sent, and the server sent a TLS alert: handshake failure",
        "the hello carried no server name"},
       {"cipher", "TLS versions"}, "tls.client_cert_required", "192.0.2.1:8443"},
      {"handshake failure before any request for a certificate: versions or ciphers",
       [] {
         auto t = transfer("cloud.example", "192.0.2.1", 443);
         t.url_port = 443;
         t.curl_code = CURLE_SSL_CONNECT_ERROR;
         t.tls_start_us = 2000;
         t.tls_server_spoke = 1;
         // The handshake-failure alert came with no certificate request before it, so versions or
         // ciphers are blamed and the offered range is quoted.
         t.tls_alert_received = 1;
         t.tls_alert = 40;
         PUT(t.tls_alert_text, "handshake failure");
         PUT(t.tls_offered_min, "TLSv1.2");
         PUT(t.tls_offered_max, "TLSv1.3");
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"the server sent a TLS alert: handshake failure", "This client offered TLSv1.2 to TLSv1.3",
        "answered with no hello of its own", "TLS 1.2 or later"},
       {"certificate", "no server name"}, "tls.protocol_mismatch", "cloud.example:443"},
      {"an https proxy's own handshake refused: not the server's",
       [] {
         auto t = transfer("cloud.example", "10.0.0.8", 3128);
         // The proxy itself speaks https, so the alert came from the proxy's handshake. No server
         // refusal is claimed, and transfer.failed is kept.
         PUT(t.proxy, "https://10.0.0.8:3128");
         PUT(t.url_scheme, "https");
         t.url_port = 443;
         t.curl_code = CURLE_SSL_CONNECT_ERROR;
         t.tls_start_us = 2000;
         t.tls_server_spoke = 1;
         t.tls_alert_received = 1;
         t.tls_alert = 70;
         PUT(t.tls_alert_text, "protocol version");
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"curl code 35"}, {"refused the TLS handshake"}, "transfer.failed"},
      {"a certificate sent and refused is neither a missing one nor a mismatch",
       [] {
         auto t = transfer("cloud.example", "192.0.2.1", 443);
         t.url_port = 443;
         t.curl_code = CURLE_SSL_CONNECT_ERROR;
         t.tls_start_us = 2000;
         t.tls_server_spoke = 1;
         t.tls_cert_requested = 1;
         // A certificate was sent and still refused, so neither a missing certificate nor a
         // version mismatch is claimed.
         t.tls_client_cert = 1;
         t.tls_alert_received = 1;
         t.tls_alert = 40;
         PUT(t.tls_alert_text, "handshake failure");
         return record(0x1, -1, Counted::kFailed, 0, {t});
       },
       {"curl code 35"}, {"sends none", "TLS versions"}, "transfer.failed"},
      // Facts without the handshake's own: libcurl's text names the alert.
      {"protocol version alert in libcurl's text only",
       [] {
         auto t = transfer("cloud.example", "192.0.2.1", 443);
         t.url_port = 443;
         t.curl_code = CURLE_SSL_CONNECT_ERROR;
         t.tls_start_us = 2000;
         t.tls_server_spoke = 1;
         auto r = record(0x1, -1, Counted::kFailed, 0, {t});
         // With no alert fields set, the protocol-version alert is found in libcurl's text. The
         // OpenSSL error code must not be repeated.
         PUT(r.slot.curl_error, "OpenSSL/3.0.19: error:0A00042E:SSL routines::tlsv1 alert protocol version");
         return r;
       },
       {"refused the TLS handshake"}, {"certificate", "0A00042E"}, "tls.protocol_mismatch", "cloud.example:443"},
      {"upload cut half-way",
       [] {
         auto t = transfer("dumps.example", "192.0.2.7", 80);
         t.url_port = 80;
         t.curl_code = CURLE_SEND_ERROR;
         t.upload_size = 131072;
         // 40960 of 131072 bytes went out before the send error, so the upload is told as cut
         // half-way, keyed by host:80.
         t.upload_sent = 40960;
         return record(0x8, -1, Counted::kFailed, 0, {t});
       },
       {"Upload: dumps.example (192.0.2.7:80) reset or closed", "40960 of its 131072 bytes"}, {},
       "cloud.upload_reset", "dumps.example:80"},
      // All of it went out: the reset came while waiting for the answer.
      {"reset after the whole upload went out",
       [] {
         auto t = transfer("dumps.example", "192.0.2.7", 80);
         t.url_port = 80;
         t.curl_code = CURLE_RECV_ERROR;
         t.upload_size = 131072;
         // upload_sent equals upload_size and the error came on receive, so no Upload: words
         // appear. Generic transfer.failed quotes code 56.
         t.upload_sent = 131072;
         return record(0x8, -1, Counted::kFailed, 0, {t});
       },
       {"curl code 56"}, {"Upload:"}, "transfer.failed"},
      {"SOCKS refusal read from libcurl's text",
       [] {
         auto t = transfer("cloud.example", "10.0.0.9", 1080);
         PUT(t.proxy, "socks5://10.0.0.9:1080");
         PUT(t.url_scheme, "https");
         t.url_port = 443;
         t.curl_code = CURLE_PROXY;
         auto r = record(0x1, -1, Counted::kFailed, 0, {t});
         // The SOCKS reply 2 is taken from the number in parentheses. libcurl's "Can't complete"
         // phrase must not be quoted.
         PUT(r.slot.curl_error, "Can't complete SOCKS5 connection to cloud.example. (2)");
         return r;
       },
       {"the proxy socks5://10.0.0.9:1080 refused to connect to cloud.example:443", "its SOCKS reply was 2",
        "not allowed by its rules"},
       {"Can't complete"}, "proxy.socks_refused", "10.0.0.9:1080"},
  };
  // Each case gets a fresh ToldSoFar, so no hint is shortened as already told.
  for (const auto& c : cases) {
    RunFacts facts;
    facts.now = kNow;
    facts.proxy_source = c.source;
    facts.stored_proxy_set = c.stored_proxy_set;
    ToldSoFar told;
    CheckRecord r = c.make();
    diagnose_check(r, facts, told);
    const auto& hints = r.hints;
    const std::string all = joined(hints);
    // An empty expected list requires both no hints and no causes.
    if (c.expected.empty()) {
      EXPECT_TRUE(hints.empty()) << c.label << "\n" << all;
      EXPECT_TRUE(r.causes.empty()) << c.label;
    } else {
      EXPECT_FALSE(hints.empty()) << c.label;
    }
    if (c.code) {
      ASSERT_FALSE(r.causes.empty()) << c.label;
      EXPECT_EQ(cause_code_name(r.causes[0].code), c.code) << c.label << "\n" << all;
      if (c.key) {
        EXPECT_EQ(r.causes[0].key, c.key) << c.label;
      }
    }
    for (const auto& part : c.expected) EXPECT_NE(all.find(part), std::string::npos) << c.label << ": " << part << "\n" << all;
    for (const auto& part : c.absent) EXPECT_EQ(all.find(part), std::string::npos) << c.label << ": " << part << "\n" << all;
    // No case may give a "Clock:" line, since none of these transfers carries a server date.
    EXPECT_EQ(all.find("Clock:"), std::string::npos) << c.label;
  }
}

// The record is taken by value, so the caller's copy keeps no hints.
std::vector<std::string> hints_of(CheckRecord r, const RunFacts& facts, ToldSoFar& told) {
  diagnose_check(r, facts, told);
  return r.hints;
}

// A passing health check whose only extra fact is the server's Date header.
CheckRecord dated(const std::string& date) {
  auto t = transfer("cloud.example");
  PUT(t.server_date, date);
  return record(0x1, 0, Counted::kSuccess, 200, {t});
}

TEST(HintRules, ClockSkewIsToldOnceEvenWhenEveryCheckPasses) {
  RunFacts facts;
  facts.now = kNow;
  ToldSoFar told;
  // Four minutes off is within bounds.
  EXPECT_TRUE(hints_of(dated("Fri, 11 Dec 2026 14:36:00 GMT"), facts, told).empty());
  // The header reads 14:36:00 against kNow's 14:40:00, four minutes off, which is within bounds,
  // so skew stays untold.
  EXPECT_FALSE(told.skew);
  // Two hours behind the local clock, on a check that passed.
  CheckRecord passed = dated("Fri, 11 Dec 2026 12:40:00 GMT");
  diagnose_check(passed, facts, told);
  ASSERT_EQ(passed.hints.size(), 1u);
  // 12:40 against 14:40 is "2 h 0 min", with the local clock ahead.
  EXPECT_NE(passed.hints[0].find("2 h 0 min ahead of the Date header of cloud.example"), std::string::npos)
      << passed.hints[0];
  ASSERT_EQ(passed.causes.size(), 1u);
  EXPECT_EQ(cause_code_name(passed.causes[0].code), "clock.skew");
  EXPECT_EQ(passed.causes[0].key, "cloud.example");
  EXPECT_TRUE(told.skew);
  // The same skew with the same told says nothing, because skew is told once a run.
  EXPECT_TRUE(hints_of(dated("Fri, 11 Dec 2026 12:40:00 GMT"), facts, told).empty());
  // A date that does not parse says nothing.
  ToldSoFar fresh;
  // fresh has nothing told, so only the unparseable date can keep this silent.
  EXPECT_TRUE(hints_of(dated("yesterday"), facts, fresh).empty());
}

TEST(HintRules, SkewPastFiveMinutesAndItsDuration) {
  const struct {
    const char* date;
    const char* words;  // "" when within bounds
  } cases[] = {
      {"Fri, 11 Dec 2026 14:35:00 GMT", ""},                       // exactly five minutes
      {"Fri, 11 Dec 2026 14:34:00 GMT", "6 min 0 s ahead of"},     // six minutes
      {"Fri, 11 Dec 2026 14:46:40 GMT", "6 min 40 s behind"},      // the other way
      {"Fri, 11 Dec 2026 12:10:00 GMT", "2 h 30 min ahead of"},
  };
  for (const auto& c : cases) {
    RunFacts facts;
    facts.now = kNow;
    ToldSoFar told;
    const auto hints = hints_of(dated(c.date), facts, told);
    // 14:35:00 is 300 s off, still within bounds. 14:34:00 is 360 s off, "6 min 0 s". 14:46:40 is
    // 400 s past kNow, so the local clock is "6 min 40 s behind".
    if (!c.words[0]) {
      EXPECT_TRUE(hints.empty()) << c.date << "\n" << joined(hints);
      continue;
    }
    ASSERT_EQ(hints.size(), 1u) << c.date;
    EXPECT_NE(hints[0].find(c.words), std::string::npos) << c.date << "\n" << hints[0];
  }
}

// Authentication bits the tool never passes: what libcurl sent instead, told
// once a run and only when a proxy was used.
TEST(HintRules, UnsentAuthenticationTypeSaysWhatWasSent) {
  // auth is a bit set. 1 and 9 say nothing. 4 names Negotiate, 2|8 names Digest with NTLM sent,
  // and 1|4|8 names Negotiate with NTLM or Basic sent. 0x100 is shown as raw bits.
  const struct {
    uint32_t auth;
    bool credentials;
    const char* said;  // "" when nothing is to be said
  } cases[] = {
      {1, true, ""},
      {9, true, ""},
      {4, true, "type 4 (config/proxy/authtype) holds Negotiate, which this tool never sends (it sends Basic and NTLM "
                "only); with no method of its own set, the credentials were sent with Basic, libcurl's default."},
      {4, false, "no user name and password are set, so none were sent"},
      {2 | 8, true, "holds Digest, which this tool never sends (it sends Basic and NTLM only); the credentials were "
                    "sent with NTLM."},
      {1 | 4 | 8, true, "holds Negotiate, which this tool never sends (it sends Basic and NTLM only); the "
                        "credentials were sent with NTLM or Basic, whichever the proxy offered (NTLM first)."},
      {0x100, true, "holds bits 0x100, which"},
  };
  for (const auto& c : cases) {
    RunFacts facts;
    facts.now = kNow;
    facts.proxy_source = ProxyChoice::kStored;
    // proxy_used must be true for anything to be said; the direct case at the end shows stored
    // bits alone stay silent.
    facts.proxy_used = true;
    facts.proxy_auth = c.auth;
    facts.proxy_credentials = c.credentials;
    ToldSoFar told;
    CheckRecord passed = dated("Fri, 11 Dec 2026 14:40:00 GMT");
    diagnose_check(passed, facts, told);
    if (!c.said[0]) {
      EXPECT_TRUE(passed.hints.empty()) << c.auth << "\n" << joined(passed.hints);
      continue;
    }
    ASSERT_EQ(passed.causes.size(), 1u) << c.auth;
    EXPECT_EQ(cause_code_name(passed.causes[0].code), "proxy.auth_type_unsent");
    // The key is the stored value in decimal, so 2 | 8 gives "10".
    EXPECT_EQ(passed.causes[0].key, std::to_string(c.auth));
    ASSERT_EQ(passed.hints.size(), 1u) << c.auth;
    EXPECT_NE(passed.hints[0].find(c.said), std::string::npos) << passed.hints[0];
    // Once a run.
    EXPECT_TRUE(hints_of(dated("Fri, 11 Dec 2026 14:40:00 GMT"), facts, told).empty());
  }
  // No proxy used: the stored bits do not matter.
  RunFacts direct;
  direct.now = kNow;
  direct.proxy_auth = 4;
  ToldSoFar told;
  EXPECT_TRUE(hints_of(dated("Fri, 11 Dec 2026 14:40:00 GMT"), direct, told).empty());
}

// A large request lost after small ones passed: told once, beside the
// check's own cause, and only with a small request's pass before it.
TEST(HintRules, LargeRequestLostAfterSmallOnesPassed) {
  // A crash-dump upload of size bytes, of which sent went out, ending with code, to plain port 80.
  const auto upload = [](int64_t size, int64_t sent, CURLcode code) {
    auto t = transfer("cloud.example", "192.0.2.1", 80);
    t.url_port = 80;
    t.curl_code = code;
    t.upload_size = size;
    t.upload_sent = sent;
    auto r = record(PATHVANE_CHECK_CRASH_DUMP, -1, Counted::kFailed, 0, {t});
    r.name = "Crash Dump Upload";
    return r;
  };
  const struct {
    const char* label;
    bool small_passed;
    int64_t size, sent;
    CURLcode code;
    bool told;
  } cases[] = {
      {"body past one packet, part sent, timed out", true, 131640, 26200, CURLE_OPERATION_TIMEDOUT, true},
      {"all handed to the network, timed out", true, 131640, 131640, CURLE_OPERATION_TIMEDOUT, true},
      {"no small request passed before", false, 131640, 26200, CURLE_OPERATION_TIMEDOUT, false},
      {"a body that fits in one packet", true, 900, 900, CURLE_OPERATION_TIMEDOUT, false},
      {"nothing of the body went out", true, 131640, 0, CURLE_OPERATION_TIMEDOUT, false},
      {"refused, not lost", true, 131640, 0, CURLE_COULDNT_CONNECT, false},
  };
  // Each case starts from a fresh told. With small_passed, a passing Health Test comes first,
  // which is what allows the loss to be told.
  for (const auto& c : cases) {
    RunFacts facts;
    facts.now = kNow;
    ToldSoFar told;
    if (c.small_passed) {
      CheckRecord passed = dated("Fri, 11 Dec 2026 14:40:00 GMT");
      passed.name = "Health Test";
      diagnose_check(passed, facts, told);
    }
    CheckRecord lost = upload(c.size, c.sent, c.code);
    diagnose_check(lost, facts, told);
    const bool found = std::any_of(lost.causes.begin(), lost.causes.end(), [](const Cause& cause) {
      return cause.code == CauseCode::kPathLargeRequestsLost;
    });
    EXPECT_EQ(found, c.told) << c.label << "\n" << joined(lost.hints);
    if (!c.told) continue;
    // The path cause is added beside the check's own cause and never ahead of it.
    EXPECT_NE(lost.causes[0].code, CauseCode::kPathLargeRequestsLost) << "the check's own cause comes first";
    EXPECT_NE(joined(lost.hints).find("\"Health Test\" passed earlier in this run with small requests"),
              std::string::npos)
        << joined(lost.hints);
    // Once a run.
    CheckRecord again = upload(c.size, c.sent, c.code);
    diagnose_check(again, facts, told);
    EXPECT_TRUE(std::none_of(again.causes.begin(), again.causes.end(), [](const Cause& cause) {
      return cause.code == CauseCode::kPathLargeRequestsLost;
    })) << c.label;
  }
}

// Two certificates ending in a self-signed CA that carries the error, so the cause is
// tls.untrusted_ca keyed by that CA.
CheckRecord untrusted(const char* name) {
  auto t = transfer("cloud.example");
  t.curl_code = CURLE_PEER_FAILED_VERIFICATION;
  t.verify_error = X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
  t.chain_count = 2;
  t.chain[0] = cert("/CN=cloud.example", "/CN=FilterBox CA");
  t.chain[1] = cert("/CN=FilterBox CA", "/CN=FilterBox CA", t.verify_error);
  auto r = record(0x1, -1, Counted::kFailed, 0, {t});
  r.name = name;
  return r;
}

TEST(HintRules, ACauseToldBeforeIsOneLineNamingTheFirstCheckAndKeepsItsCauses) {
  RunFacts facts;
  facts.now = kNow;
  // The first hint lists these trusted subjects, each quoted and separated by ", ".
  facts.trusted_subjects = {"/O=Orvix/CN=Orvix Cloud CA", "/CN=Orvix EST CA"};
  ToldSoFar told;
  CheckRecord first = untrusted("Health Test");
  diagnose_check(first, facts, told);
  ASSERT_EQ(first.hints.size(), 2u) << joined(first.hints);
  EXPECT_NE(first.hints[0].find("\"/O=Orvix/CN=Orvix Cloud CA\", \"/CN=Orvix EST CA\""), std::string::npos)
      << first.hints[0];
  CheckRecord later = untrusted("Event Intake");
  diagnose_check(later, facts, told);
  ASSERT_EQ(later.hints.size(), 1u) << joined(later.hints);
  // A second check with the same code and key gets one line naming the first check, but keeps the
  // full cause with equal evidence.
  EXPECT_EQ(later.hints[0], "TLS: the same cause as told for \"Health Test\" (tls.untrusted_ca, /CN=FilterBox CA).");
  ASSERT_EQ(later.causes.size(), 1u);
  EXPECT_EQ(later.causes[0].code, first.causes[0].code);
  EXPECT_EQ(later.causes[0].key, first.causes[0].key);
  EXPECT_EQ(later.causes[0].evidence, first.causes[0].evidence);
  // Another cause still gets its full words.
  CheckRecord other = record(0x4, -1, Counted::kFailed, 503, {transfer("cloud.example")});
  diagnose_check(other, facts, told);
  EXPECT_NE(joined(other.hints).find("failed (HTTP 503)"), std::string::npos) << joined(other.hints);
}

// The policy's writer notes the body as it arrives: the count of every
// byte, and a bounded start past leading white space, however it is split.
TEST(HintRules, ABodysStartIsKeptPastWhiteSpaceAndBounded) {
  int handle = 0;
  CURL* curl = reinterpret_cast<CURL*>(&handle);
  // begin_check then before sets up a transfer in flight for this handle, which note_body writes
  // into and take_in_flight hands back.
  xfer_facts_begin_check();
  xfer_facts_before(curl);
  // The 5000 spaces and then CR, LF, tab and space are skipped, so the kept start begins at
  // "<!doc". It joins with "TYPE HTML>" from the next call.
  const std::string spaces(5000, ' ');
  xfer_facts_note_body(spaces.data(), spaces.size());
  xfer_facts_note_body("\r\n\t <!doc", 9);
  const std::string rest = "TYPE HTML>" + std::string(100000, 'x');
  xfer_facts_note_body(rest.data(), rest.size());
  const xfer_facts* t = xfer_facts_take_in_flight();
  ASSERT_NE(t, nullptr);
  // Every byte counts, white space included: 5000 + 9 + 10 + 100000 = 105019.
  EXPECT_EQ(t->body_bytes, 5000u + 9u + rest.size());
  // The kept start stops at XFER_BODY_START_MAX however much follows.
  EXPECT_EQ(t->body_start_length, XFER_BODY_START_MAX);
  EXPECT_EQ(std::string(t->body_start, 15), "<!docTYPE HTML>");
  EXPECT_TRUE(xfer_facts_body_is_html(*t));
  // Nothing in flight: nothing noted, nothing broken.
  xfer_facts_note_body("<html>", 6);

  xfer_facts page{};
  // HTML is recognised in any letter case and after a lead-in before <!DOCTYPE html>. An XML
  // declaration, a cut-off "<htm", a tag without its "<" and an SVG doctype are not.
  for (const char* start : {"<html lang=en>", "\xEF\xBB\xBF\n<!DOCTYPE html>", "<HTML>"}) {
    PUT(page.body_start, start);
    page.body_start_length = static_cast<uint32_t>(std::strlen(start));
    EXPECT_TRUE(xfer_facts_body_is_html(page)) << start;
  }
  for (const char* start : {"<?xml version=\"1.0\"?>", "<htm", "html>", "<!DOCTYPE svg>"}) {
    PUT(page.body_start, start);
    page.body_start_length = static_cast<uint32_t>(std::strlen(start));
    EXPECT_FALSE(xfer_facts_body_is_html(page)) << start;
  }
}

// A Location's control bytes are escaped in the evidence, and its host (the
// key) lower-cased.
TEST(HintRules, ARedirectsLocationIsCleanedInItsEvidence) {
  auto t = transfer("cloud.example");
  // The host has upper case and a port, and the Location ends in ESC and BEL bytes.
  PUT(t.redirect_url, "http://Portal.Example:81/login\x1b]0;x\x07");
  CheckRecord r = record(0x1, -1, Counted::kIssues, 302, {t});
  RunFacts facts;
  ToldSoFar told;
  diagnose_check(r, facts, told);
  ASSERT_FALSE(r.causes.empty());
  EXPECT_EQ(cause_code_name(r.causes[0].code), "portal.redirect");
  EXPECT_EQ(r.causes[0].key, "portal.example");
  const AnswerEvidence& e = evidence_of<AnswerEvidence>(r.causes[0]);
  // The evidence keeps the Location's case but writes ESC and BEL as \x1B and \x07.
  EXPECT_EQ(e.location.value_or(""), "http://Portal.Example:81/login\\x1B]0;x\\x07");
  EXPECT_EQ(e.location_host.value_or(""), "portal.example");
  const std::string json = evidence_json(r.causes[0].evidence).dump();
  // An escaped ESC in the JSON dump would mean a raw one reached the evidence.
  EXPECT_EQ(json.find("\\u001b"), std::string::npos) << json;
}

// The words come from the cause alone: what its evidence lacks, they never name.
TEST(HintRules, WordsNameOnlyWhatTheEvidenceHolds) {
  const Cause bare = make_cause<CauseCode::kTcpRefused>(
      "192.0.2.1:443", TransferEvidence{.path = {.address = "192.0.2.1:443"}});
  const auto lines = hint_words(bare);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("192.0.2.1:443"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("proxy http"), std::string::npos) << lines[0];
  const Cause skew = make_cause<CauseCode::kClockSkew>(
      "cloud.example", ClockEvidence{"cloud.example", "Fri, 11 Dec 2026 12:40:00 GMT", kNow, 9000});
  EXPECT_NE(hint_words(skew)[0].find("2026-12-11 14:40:00 UTC) is 2 h 30 min ahead of"), std::string::npos)
      << hint_words(skew)[0];
}

}  // namespace
