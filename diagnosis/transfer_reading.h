// What a transfer's facts show, read the one way every decider reads them:
// the stages it reached and where it went.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "velta_client/src/xfer_facts/xfer_facts.h"

// The names of XFER_REACHED_* bits, in the order a transfer reaches them.
nlohmann::json stage_names(uint32_t bits);
// A stage reached, as the transfer's own record says.
bool reached(const xfer_facts& t, uint32_t stage);
// Every XFER_REACHED_* bit reached() grants.
uint32_t reached_stages(const xfer_facts& t);
// "192.0.2.1:443", "[2001:db8::1]:443"; "" when no connection was made.
std::string address_of(const xfer_facts& t);
// The proxy's "host:port" from "scheme://[user@]host:port"; "" when direct.
std::string proxy_host_port(const xfer_facts& t);
// The proxy's host name alone.
std::string proxy_host(const xfer_facts& t);
// The URL's "host:port" (brackets around an IPv6 address).
std::string target_of(const xfer_facts& t);
// Where the TCP connection went or was meant to go: the address when one
// was made, else the proxy's host:port, else the URL's.
std::string peer_of(const xfer_facts& t);
// "https", "http", or "" when the facts do not say.
std::string scheme_of(const xfer_facts& t);
