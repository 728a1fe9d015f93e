/*
 * Turns the facts of one transfer into PathEvidence and writes every kind of evidence as a JSON
 * object through nlohmann::json. The evidence kinds tied to a transfer start by writing their
 * PathEvidence keys, then add their own keys to the same flat object. Optional fields are written
 * only when they hold a value, so an unset field leaves no key behind. evidence_json is the single
 * entry point: it finds the alternative a cause's Evidence holds and calls the matching to_json
 * overload.
 */
#include "diagnosis/evidence.h"

#include "diagnosis/transfer_reading.h"
#include "platform/fixed_text.h"

using nlohmann::json;

namespace {

// An empty optional writes nothing, not a null, so readers see a field only when the decision code
// set it.
template <class T>
void put(json& j, const char* name, const std::optional<T>& value) {
  if (value) j[name] = *value;
}

// The quote's three fields go into the enclosing object rather than a nested one, next to the
// fields of whatever evidence holds the quote.
void put(json& j, const ProxyQuote& quote) {
  put(j, "server", quote.server);
  put(j, "proxy_error", quote.proxy_error);
  put(j, "via", quote.via);
}

// Every value other than discovered or stored is written as "unknown".
const char* source_word(ProxyChoice source) {
  switch (source) {
    case ProxyChoice::kDiscovered:
      return "discovered";
    case ProxyChoice::kStored:
      return "stored";
    default:
      return "unknown";
  }
}

}  // namespace

// The proxy fields are filled only for a proxied transfer, and the port only when the URL gave a
// positive one.
PathEvidence path_evidence(const xfer_facts& t, const RunFacts& facts) {
  PathEvidence e;
  e.host = platform::fixed_text(t.host);
  if (t.url_port > 0) e.port = t.url_port;
  e.proxy = platform::fixed_text(t.proxy);
  if (e.proxied()) {
    e.proxy_address = proxy_host_port(t);
    e.proxy_source = facts.proxy_source;
    e.stored_proxy_set = facts.stored_proxy_set;
  }
  e.address = address_of(t);
  e.reached = reached_stages(t);
  e.times_us.name_lookup = t.name_lookup_us;
  // libcurl's 0 stands for "not known" when the connection is unfinished.
  if (t.connect_us > 0 || (t.connect_us == 0 && reached(t, XFER_REACHED_TLS))) e.times_us.connect = t.connect_us;
  // Only a positive start is kept, because tls_start_us > 0 is what the decision code also treats
  // as a handshake having begun.
  if (t.tls_start_us > 0) e.times_us.tls_start = t.tls_start_us;
  e.times_us.tls = t.tls_us;
  e.times_us.first_byte = t.first_byte_us;
  e.times_us.total = t.total_us;
  e.curl_code = t.curl_code;
  // Upload fields appear only when a body was due or bytes went out; a negative size, for example
  // -1 with 500 sent, records upload_sent 500 and no size.
  if (t.upload_size > 0 || t.upload_sent > 0) {
    e.upload_sent = t.upload_sent;
    if (t.upload_size >= 0) e.upload_size = t.upload_size;
  }
  return e;
}

// stored_proxy_set is written only for a discovered proxy, where it shows whether a stored one
// also existed.
void to_json(json& j, const PathEvidence& e) {
  j = json::object();
  if (!e.host.empty()) j["host"] = e.host;
  if (e.port > 0) j["port"] = e.port;
  j["route"] = e.proxied() ? "proxy" : "direct";
  if (e.proxied()) {
    j["proxy"] = e.proxy;
    j["proxy_address"] = e.proxy_address;
    j["proxy_source"] = source_word(e.proxy_source);
    if (e.proxy_source == ProxyChoice::kDiscovered) j["stored_proxy_set"] = e.stored_proxy_set;
  }
  if (!e.address.empty()) j["address"] = e.address;
  j["reached"] = stage_names(e.reached);
  json times = json::object();
  // Any time of 0 or more is written and a negative one is left out, so a time path_evidence never
  // set must be negative to stay out.
  const auto time = [&](const char* name, int64_t us) {
    if (us >= 0) times[name] = us;
  };
  time("name_lookup", e.times_us.name_lookup);
  time("connect", e.times_us.connect);
  time("tls_start", e.times_us.tls_start);
  time("tls", e.times_us.tls);
  time("first_byte", e.times_us.first_byte);
  time("total", e.times_us.total);
  j["times_us"] = std::move(times);
  j["curl_code"] = e.curl_code;
  put(j, "upload_sent", e.upload_sent);
  put(j, "upload_size", e.upload_size);
}

void to_json(json& j, const AttemptEvidence& e) {
  j = {{"address", e.address}, {"port", e.port}, {"result", e.result}};
}

void to_json(json& j, const TransferEvidence& e) {
  to_json(j, e.path);
  put(j, "proxy_host", e.proxy_host);
  put(j, "tls_server_spoke", e.tls_server_spoke);
  if (e.scheme_unknown) j["scheme_unknown"] = true;
  put(j, "status", e.status);
  put(j, "error_text", e.error_text);
  put(j, "attempts", e.attempts);
  // The count tried is written only when it exceeds the attempts listed: for example, 9 tried with
  // 5 listed writes 9, while 5 tried with 5 listed writes nothing.
  if (e.attempts_tried && e.attempts && *e.attempts_tried > e.attempts->size()) j["attempts_tried"] = *e.attempts_tried;
  put(j, "os_errno", e.os_errno);
  put(j, "small_requests_passed", e.small_requests_passed);
}

void to_json(json& j, const CertificateEvidence& e) {
  j = {{"subject", e.subject}, {"issuer", e.issuer}, {"not_before", e.not_before},
       {"not_after", e.not_after}, {"depth", e.depth}, {"role", e.role}};
  put(j, "source", e.source);
}

void to_json(json& j, const TlsEvidence& e) {
  to_json(j, e.path);
  j["verify_error"] = e.verify_error;
  put(j, "verify_error_text", e.verify_error_text);
  j["chain_count"] = e.chain_count;
  put(j, "session_resumed", e.session_resumed);
  put(j, "trusted", e.trusted);
  put(j, "ca", e.ca);
  put(j, "ca_sent", e.ca_sent);
  put(j, "leaf", e.leaf);
  put(j, "issuer", e.issuer);
  put(j, "leaf_names", e.leaf_names);
  // The certificate is nested under its own key because its subject and issuer keys would
  // otherwise clash with the top-level issuer field.
  if (e.certificate) to_json(j["certificate"], *e.certificate);
  put(j, "local_clock", e.local_clock);
}

void to_json(json& j, const HandshakeEvidence& e) {
  to_json(j, e.path);
  put(j, "alert", e.alert);
  put(j, "alert_number", e.alert_number);
  put(j, "reason", e.reason);
  put(j, "offered", e.offered);
  put(j, "server_version", e.server_version);
  // Always written, false included, unlike the optional fields around it.
  j["certificate_requested"] = e.certificate_requested;
  put(j, "client_certificate", e.client_certificate);
  put(j, "status", e.status);
  put(j, "answer_says", e.answer_says);
  put(j, "error_text", e.error_text);
  put(j, "settings", e.settings);
}

void to_json(json& j, const AuthEvidence& e) {
  to_json(j, e.path);
  put(j, "asked_by", e.asked_by);
  j["status"] = e.status;
  j["has_credentials"] = e.has_credentials;
  j["auth_offered"] = e.auth_offered;
  j["auth_used"] = e.auth_used;
  put(j, e.quote);
  put(j, "www_authenticate", e.www_authenticate);
  put(j, "proxy_authenticate", e.proxy_authenticate);
}

void to_json(json& j, const ProxyEvidence& e) {
  to_json(j, e.path);
  put(j, "connect_code", e.connect_code);
  put(j, "status", e.status);
  put(j, e.quote);
  put(j, "error_text", e.error_text);
  put(j, "socks_reply", e.socks_reply);
  put(j, "destination", e.destination);
  // has_credentials appears, as true, only when auth_used is present; decide_proxy sets auth_used
  // only for a 403 given while the proxy had credentials.
  if (e.auth_used) j["has_credentials"] = true;
  put(j, "auth_used", e.auth_used);
  put(j, "asked_first", e.asked_first);
}

void to_json(json& j, const AnswerEvidence& e) {
  to_json(j, e.path);
  j["status"] = e.status;
  j["check"] = e.check;
  j["settings"] = e.settings;
  // An answer that came through a proxy is marked as not told apart between the proxy and the
  // cloud.
  if (e.through_proxy) j["told_apart"] = false;
  put(j, "via", e.via);
  put(j, "server", e.server);
  put(j, "location", e.location);
  put(j, "location_host", e.location_host);
  put(j, "retry_after", e.retry_after);
  put(j, "content_type", e.content_type);
  put(j, "body_start", e.body_start);
  put(j, "body_bytes", e.body_bytes);
}

void to_json(json& j, const EchoEvidence& e) {
  to_json(j, e.path);
  j["sent"] = e.sent;
  j["received"] = e.received;
  put(j, "first_difference", e.first_difference);
  if (e.passing_may_be_proxy) j["passing_may_be_proxy"] = true;
}

void to_json(json& j, const ClockEvidence& e) {
  j = {{"host", e.host}, {"server_date", e.server_date}, {"local_clock", e.local_clock}, {"ahead_s", e.ahead_s}};
}

// No path is written here, so check-level evidence carries only the fields it sets.
void to_json(json& j, const CheckEvidence& e) {
  j = json::object();
  put(j, "settings", e.settings);
  put(j, "host", e.host);
  put(j, "curl_code", e.curl_code);
  put(j, "status", e.status);
  put(j, "error_text", e.error_text);
}

void to_json(json& j, const SettingsEvidence& e) {
  j = {{"proxy_source", source_word(e.proxy_source)}};
  put(j, "missing", e.missing);
  put(j, "type_name", e.type_name);
  put(j, "known_types", e.known_types);
  put(j, "auth_set", e.auth_set);
  put(j, "auth_passed", e.auth_passed);
  put(j, "has_credentials", e.has_credentials);
}

// std::visit picks the to_json overload for the alternative held, so each alternative of Evidence
// needs an overload in this file.
json evidence_json(const Evidence& evidence) {
  json j;
  std::visit([&j](const auto& e) { to_json(j, e); }, evidence);
  return j;
}
