// The evidence of a cause: the facts its words may name, one struct per
// family. A field that is empty, -1 or unset is one the facts did not hold,
// and the results file leaves it out.
#pragma once
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diagnosis/run_facts.h"
#include "velta_client/src/xfer_facts/xfer_facts.h"

// Where a transfer went and how far it got: every cause of a transfer
// carries it.
struct PathEvidence {
  std::string host{};  // the URL's; "" unknown
  long port = 0;     // the URL's; 0 unknown
  std::string proxy{};  // "http://host:port"; "" direct
  std::string proxy_address{};  // the proxy's host:port
  ProxyChoice proxy_source = ProxyChoice::kNone;
  bool stored_proxy_set = false;  // told under discovery only
  std::string address{};  // where the TCP connection went
  uint32_t reached = 0;  // XFER_REACHED_* bits
  struct Times {
    int64_t name_lookup = -1, connect = -1, tls_start = -1, tls = -1, first_byte = -1, total = -1;
    bool operator==(const Times&) const = default;
  } times_us{};
  long curl_code = 0;
  // Of a transfer that sent a body: its size (when known) and how much of
  // it went out.
  std::optional<int64_t> upload_sent{}, upload_size{};

  bool proxied() const { return !proxy.empty(); }
  bool operator==(const PathEvidence&) const = default;
};

// An address the first hop's name led to and how its connect ended:
// "connected", the system's words for the last one's failure, or "failed"
// for an earlier one whose reason the system did not keep.
struct AttemptEvidence {
  std::string address{};
  long port = 0;
  std::string result{};
  bool operator==(const AttemptEvidence&) const = default;
};

// Lookups, connections, silences, and a failure no other cause fits.
struct TransferEvidence {
  PathEvidence path{};
  std::optional<std::string> proxy_host{};   // a proxy name that did not resolve
  std::optional<bool> tls_server_spoke{};    // after a tunnel opened
  bool scheme_unknown = false;             // a plain or tunnelled request could not be told
  std::optional<long> status{};              // the check's HTTP status, of a failure
  std::optional<std::string> error_text{};   // the check's error text, of a failure
  // Of a connect that failed or was dropped: every address tried (past the
  // kept ones, their count), the system's error number and its kind.
  std::optional<std::vector<AttemptEvidence>> attempts{};
  std::optional<uint32_t> attempts_tried{};
  std::optional<long> os_errno{};
  int32_t os_error_kind = XFER_CONNECT_ERROR_OTHER;
  std::optional<std::string> small_requests_passed{};  // the check that passed with small requests
  bool operator==(const TransferEvidence&) const = default;
};

struct CertificateEvidence {
  std::string subject{}, issuer{}, not_before{}, not_after{};
  unsigned depth = 0;
  std::string role{};  // "leaf", "intermediate", "root"; "trusted" when the server did not send it
  // Of a trusted one: the configuration keys that hold it, or "system".
  std::optional<std::string> source{};
  bool operator==(const CertificateEvidence&) const = default;
};

struct TlsEvidence {
  PathEvidence path{};
  long verify_error = 0;
  std::optional<std::string> verify_error_text{};
  uint32_t chain_count = 0;
  // A resumed session: the chain is the session's leaf, no chain was sent.
  std::optional<bool> session_resumed{};
  std::optional<std::vector<std::string>> trusted{};  // the configured certificates and the EST CA
  std::optional<std::string> ca{};
  std::optional<bool> ca_sent{};
  std::optional<std::string> leaf{}, issuer{}, leaf_names{};
  std::optional<CertificateEvidence> certificate{};
  std::optional<std::time_t> local_clock{};
  bool operator==(const TlsEvidence&) const = default;
};

// A TLS handshake the server refused, or an answer refusing a connection
// that brought no client certificate.
struct HandshakeEvidence {
  PathEvidence path{};
  std::optional<std::string> alert{};         // the server's fatal alert, OpenSSL's words ("handshake failure")
  std::optional<long> alert_number{};
  std::optional<std::string> reason{};        // OpenSSL's reason ("legacy sigalg disallowed or unsupported")
  std::optional<std::string> offered{};       // "TLSv1 to TLSv1.3"
  std::optional<std::string> server_version{};  // what the server's hello chose
  bool certificate_requested = false;
  std::optional<bool> client_certificate{};   // one was configured to answer the request
  std::optional<long> status{};               // an HTTP answer's
  std::optional<std::string> answer_says{};   // what of its body was recognised
  std::optional<std::string> error_text{};    // libcurl's
  std::optional<std::string> settings{};      // the keys the check reads
  bool operator==(const HandshakeEvidence&) const = default;
};

// What a proxy's own answer said of itself (Server, a proxy error header, Via).
struct ProxyQuote {
  std::optional<std::string> server{}, proxy_error{}, via{};
  bool operator==(const ProxyQuote&) const = default;
};

struct AuthEvidence {
  PathEvidence path{};
  std::optional<std::string> asked_by{};  // "CONNECT" or "request"; unset when whose 401 is unclear
  long status = 0;
  bool has_credentials = false;
  int64_t auth_offered = 0;  // CURLAUTH_* bits
  int64_t auth_used = 0;
  ProxyQuote quote{};
  std::optional<std::string> www_authenticate{}, proxy_authenticate{};
  bool operator==(const AuthEvidence&) const = default;
};

struct ProxyEvidence {
  PathEvidence path{};
  std::optional<long> connect_code{};
  std::optional<long> status{};  // of a plain request's answer
  ProxyQuote quote{};
  std::optional<std::string> error_text{};
  // A SOCKS proxy's reply refusing the destination: its number (RFC 1928's,
  // or SOCKS4's 91 to 93) and the destination asked for.
  std::optional<long> socks_reply{};
  std::optional<std::string> destination{};
  // A CONNECT refused once the proxy had credentials: the method they were
  // sent with, and whether the proxy had asked for them first (a 407).
  std::optional<int64_t> auth_used{};
  std::optional<bool> asked_first{};
  bool operator==(const ProxyEvidence&) const = default;
};

struct AnswerEvidence {
  PathEvidence path{};
  long status = 0;
  std::string check{};     // "registration", "upload", "crash_dump", "request"
  std::string settings{};  // the keys the check reads
  // A plain request through a proxy: the proxy or the cloud may have made
  // the answer, which cannot be told apart.
  bool through_proxy = false;
  std::optional<std::string> via{}, server{};  // only through a proxy
  std::optional<std::string> location{};     // a redirect's, its control bytes escaped
  std::optional<std::string> location_host{};  // the host it points at
  std::optional<std::string> retry_after{};  // a 429's Retry-After
  // What the answer carried: its Content-Type, the bytes of its body and
  // how the body began (escaped), of a web page where a policy was asked for.
  std::optional<std::string> content_type{}, body_start{};
  std::optional<uint64_t> body_bytes{};
  bool operator==(const AnswerEvidence&) const = default;
};

struct EchoEvidence {
  PathEvidence path{};
  uint64_t sent = 0, received = 0;
  std::optional<int64_t> first_difference{};
  bool passing_may_be_proxy = false;
  bool operator==(const EchoEvidence&) const = default;
};

struct ClockEvidence {
  std::string host{};
  std::string server_date{};
  std::time_t local_clock = 0;
  long long ahead_s = 0;
  bool operator==(const ClockEvidence&) const = default;
};

// A check that did not run or stopped before any transfer.
struct CheckEvidence {
  std::optional<std::string> settings{}, host{}, error_text{};
  std::optional<long> curl_code{}, status{};
  bool operator==(const CheckEvidence&) const = default;
};

// What the run's proxy settings show before any transfer: a stored proxy
// left unused, or authentication bits the tool never passes.
struct SettingsEvidence {
  ProxyChoice proxy_source = ProxyChoice::kNone;
  std::optional<std::string> missing{};    // the key that was not set
  std::optional<std::string> type_name{};  // a stored type no proxy type answers to
  std::optional<std::vector<std::string>> known_types{};
  std::optional<uint32_t> auth_set{};  // CURLAUTH_* bits as stored or discovered
  std::optional<uint32_t> auth_passed{};  // of those, the ones passed to libcurl
  std::optional<bool> has_credentials{};
  bool operator==(const SettingsEvidence&) const = default;
};

// In the order of CauseFamily.
using Evidence = std::variant<TransferEvidence, TlsEvidence, HandshakeEvidence, AuthEvidence, ProxyEvidence,
                              AnswerEvidence, EchoEvidence, ClockEvidence, CheckEvidence, SettingsEvidence>;

// The evidence of every cause of a transfer.
PathEvidence path_evidence(const xfer_facts& t, const RunFacts& facts);

// The results file's form of each family, and of any evidence.
void to_json(nlohmann::json& j, const PathEvidence& e);
void to_json(nlohmann::json& j, const AttemptEvidence& e);
void to_json(nlohmann::json& j, const TransferEvidence& e);
void to_json(nlohmann::json& j, const CertificateEvidence& e);
void to_json(nlohmann::json& j, const TlsEvidence& e);
void to_json(nlohmann::json& j, const HandshakeEvidence& e);
void to_json(nlohmann::json& j, const AuthEvidence& e);
void to_json(nlohmann::json& j, const ProxyEvidence& e);
void to_json(nlohmann::json& j, const AnswerEvidence& e);
void to_json(nlohmann::json& j, const EchoEvidence& e);
void to_json(nlohmann::json& j, const ClockEvidence& e);
void to_json(nlohmann::json& j, const CheckEvidence& e);
void to_json(nlohmann::json& j, const SettingsEvidence& e);
nlohmann::json evidence_json(const Evidence& evidence);
