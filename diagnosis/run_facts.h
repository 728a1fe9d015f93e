// What the deciding of causes knows of the whole run beside one check's
// record (fixed for the run: the runner only moves the clock on before each
// check), and what the run has told so far (fresh for every run).
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class ProxyChoice { kNone, kDiscovered, kStored };

struct RunFacts {
  std::time_t now = 0;
  ProxyChoice proxy_source = ProxyChoice::kNone;
  bool stored_proxy_set = false;  // config/proxy/server holds a proxy (/PP would use it)
  // One-line subjects of the configured trusted certificates and the EST
  // CA, each once; and where each came from.
  std::vector<std::string> trusted_subjects;
  std::vector<std::string> configured_subjects;  // config/agent/cloud/trustedcerts/cert
  std::string est_subject;                       // config/agent/cloud/est/cert; "" none
  // /PP read no usable stored proxy, so the run went direct: the first key
  // found missing, or the stored type name no proxy type answers to.
  struct StoredProxyGap {
    std::string key;
    std::optional<std::string> type_name;
    std::vector<std::string> known_types;  // the names a stored type may hold
  };
  std::optional<StoredProxyGap> stored_proxy_gap;
  // The proxy the run used (stored or discovered): its authentication bits
  // as set, and whether a user name and password go with it.
  bool proxy_used = false;
  uint32_t proxy_auth = 0;
  bool proxy_credentials = false;
};

struct ToldSoFar {
  // Each cause told so far ("code key") and the check that told it first.
  std::vector<std::pair<std::string, std::string>> causes;
  bool skew = false;
  bool settings = false;  // what the run's settings show, told on the first check
  // A check whose requests were small (no body past one packet) that passed,
  // and whether a large request's loss has been told.
  std::string small_requests_passed;
  bool large_requests_lost = false;
  bool proxy_echo = false;  // the passing checks through an altering proxy
};

// A clock and a Date header further apart than this are worth a hint.
constexpr long kClockSkewSeconds = 5 * 60;
