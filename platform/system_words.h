// This system's own sources of trust and of proxy settings, named as the
// tool's hints name them to the admin.
#pragma once

namespace platform {

// What the trusted set holds besides the agent's certificates ("the system's CA bundle").
const char* system_trust_words();
// What the system's own store may lack though the system would trust a
// chain, said where trust comes from that store alone; "" when nothing.
const char* system_store_gap_words();
// Where proxy discovery looks, after "which reads ".
const char* proxy_discovery_words();

}  // namespace platform
