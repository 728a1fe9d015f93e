#include "platform/system_words.h"

namespace platform {

const char* system_trust_words() { return "the Windows ROOT certificate store"; }

// Automatic root update: Windows fetches most public roots the first time
// it needs one, so a store that never needed the cloud's root lacks it.
const char* system_store_gap_words() {
  return " Windows adds most public roots to that store only when it first needs them (automatic root update), so "
         "the CA may be missing from this machine's store though Windows itself would trust the chain: add it to "
         "the machine's ROOT store or to config/agent/cloud/trustedcerts/cert.";
}

const char* proxy_discovery_words() {
  return "WinHTTP on this machine: the user's Internet settings (automatic detection, an auto-configuration "
         "script or a fixed proxy), else the machine's WinHTTP proxy setting (netsh winhttp)";
}

}  // namespace platform
