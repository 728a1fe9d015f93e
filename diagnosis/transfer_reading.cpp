/*
 * Reads a transfer's raw xfer_facts into the strings and stage bits that deciders and the results
 * file share: stages reached, the connected address, the proxy's host and port parsed from its
 * URL, and the URL's target and scheme. A C-string field whose first byte is NUL reads as empty.
 */
#include "diagnosis/transfer_reading.h"

#include <cstring>

namespace {

std::string host_port(const std::string& host, long port) {
  // A host holding ':' and not already bracketed is taken as a bare IPv6 address; "2001:db8::1"
  // with port 443 gives "[2001:db8::1]:443".
  const bool v6 = host.find(':') != std::string::npos && host[0] != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

nlohmann::json stage_names(uint32_t bits) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kStages[] = {{XFER_REACHED_LOOKUP, "lookup"},
                 {XFER_REACHED_CONNECT, "connect"},
                 {XFER_REACHED_TUNNEL, "tunnel"},
                 {XFER_REACHED_TLS, "tls"},
                 {XFER_REACHED_ANSWER, "answer"}};
  nlohmann::json names = nlohmann::json::array();
  for (const auto& stage : kStages) {
    if (bits & stage.bit) names.push_back(stage.name);
  }
  return names;
}

// The reading of a finished transfer decides the stages once; every
// cause and the results file copy them.
bool reached(const xfer_facts& t, uint32_t stage) { return (t.reached & stage) != 0; }

std::string address_of(const xfer_facts& t) {
  if (!t.remote_ip[0]) return "";
  return host_port(t.remote_ip, t.remote_port);
}

std::string proxy_host_port(const xfer_facts& t) {
  const char* start = std::strstr(t.proxy, "://");
  start = start ? start + 3 : t.proxy;
  if (const char* at = std::strchr(start, '@')) start = at + 1;
  return std::string(start, std::strcspn(start, "/"));
}

std::string proxy_host(const xfer_facts& t) {
  const std::string both = proxy_host_port(t);
  // A bracketed IPv6 proxy keeps its brackets through ']'; otherwise the host ends at the first
  // ':', so "proxy:8080" gives "proxy".
  if (!both.empty() && both[0] == '[') return both.substr(0, both.find(']') + 1);
  return both.substr(0, both.find(':'));
}

std::string target_of(const xfer_facts& t) {
  if (!t.host[0]) return "the server";
  return t.url_port > 0 ? host_port(t.host, t.url_port) : std::string(t.host);
}

std::string peer_of(const xfer_facts& t) {
  const std::string address = address_of(t);
  if (!address.empty()) return address;
  if (t.proxy[0]) return proxy_host_port(t);
  return target_of(t);
}

std::string scheme_of(const xfer_facts& t) {
  if (t.url_scheme[0]) return t.url_scheme;
  // A handshake or a tunnel shows TLS was asked for.
  if (t.tls_start_us > 0) return "https";
  if (reached(t, XFER_REACHED_TUNNEL)) return "https";
  return "";
}

uint32_t reached_stages(const xfer_facts& t) {
  uint32_t stages = 0;
  // Only bits from XFER_REACHED_LOOKUP up to XFER_REACHED_ANSWER, stepping by doubling, are
  // copied; any other bit of t.reached is dropped.
  for (uint32_t bit = XFER_REACHED_LOOKUP; bit <= XFER_REACHED_ANSWER; bit <<= 1) {
    if (reached(t, bit)) stages |= bit;
  }
  return stages;
}
