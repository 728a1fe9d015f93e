// A TLS handshake the server refused, told by the stage reached, the alert
// the server sent and OpenSSL's reason: a server that wants a client
// certificate (an alert after it asked for one, or an HTTP 400 saying none
// came) apart from one whose TLS versions or ciphers this build refuses.
#include <openssl/ssl.h>
#include <openssl/sslerr.h>

#include <cstring>

#include "diagnosis/decide.h"
#include "diagnosis/transfer_reading.h"
#include "platform/ascii_case.h"
#include "platform/fixed_text.h"

namespace {

using platform::fixed_text;

bool contains_case_blind(const char* text, const char* part) {
  for (; *text; ++text) {
    if (platform::starts_with_ignoring_ascii_case(text, part)) return true;
  }
  return false;
}

// What nginx's error page says when ssl_verify_client is on and no
// certificate came.
constexpr const char* kNoCertificatePage = "No required SSL certificate was sent";

bool alert_is(const xfer_facts& t, int alert) { return t.tls_alert_received && t.tls_alert == alert; }

// OpenSSL's reasons for a version or cipher this build will not use.
bool refused_by_reason(int reason) {
  switch (reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_LEGACY_SIGALG_DISALLOWED_OR_UNSUPPORTED:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
      return true;
    default:
      return false;
  }
}

// The same in libcurl's text, for facts that lack the handshake's own.
constexpr const char* kRefusalTexts[] = {"alert handshake failure", "alert protocol version", "unsupported protocol",
                                         "legacy sigalg",           "no shared cipher",       "no protocols available",
                                         "version too low",         "insufficient security"};

bool refused_by_text(const char* error) {
  for (const char* said : kRefusalTexts) {
    if (contains_case_blind(error, said)) return true;
  }
  return false;
}

std::string offered_text(const xfer_facts& t) {
  if (!t.tls_offered_max[0]) return "";
  if (!t.tls_offered_min[0] || std::strcmp(t.tls_offered_min, t.tls_offered_max) == 0) {
    return fixed_text(t.tls_offered_max);
  }
  return fixed_text(t.tls_offered_min) + " to " + fixed_text(t.tls_offered_max);
}

HandshakeEvidence handshake_evidence(const CheckRecord& r, const xfer_facts& t, const RunFacts& facts) {
  HandshakeEvidence e{.path = path_evidence(t, facts)};
  if (t.tls_alert_received) {
    e.alert = fixed_text(t.tls_alert_text);
    e.alert_number = t.tls_alert;
  }
  if (t.tls_error_reason_text[0]) e.reason = fixed_text(t.tls_error_reason_text);
  const std::string offered = offered_text(t);
  if (!offered.empty()) e.offered = offered;
  if (t.tls_server_version[0]) e.server_version = fixed_text(t.tls_server_version);
  e.certificate_requested = t.tls_cert_requested != 0;
  if (t.tls_cert_requested) e.client_certificate = t.tls_client_cert != 0;
  if (t.answer_status > 0) e.status = t.answer_status;
  if (r.slot_read && r.slot.curl_error[0]) e.error_text = fixed_text(r.slot.curl_error);
  e.settings = check_keys(r.bit);
  return e;
}

}  // namespace

bool decide_handshake(const CheckRecord& r, const xfer_facts& t, const RunFacts& facts, Causes& out) {
  // Before an https proxy's tunnel opens, the handshake is the proxy's own:
  // no refusal of it is the server's.
  if (platform::starts_with_ignoring_ascii_case(t.proxy, "https://") && !reached(t, XFER_REACHED_TUNNEL)) return false;
  const char* error = r.slot_read ? r.slot.curl_error : "";
  // TLS 1.3 finishes the client's side before the server reads its
  // certificate: the refusal comes with the first read of the answer.
  const bool tls_failed = t.curl_code == CURLE_SSL_CONNECT_ERROR || t.curl_code == CURLE_RECV_ERROR ||
                          t.curl_code == CURLE_SEND_ERROR;
  const bool no_certificate_page = t.curl_code == CURLE_OK && t.answer_status == 400 &&
                                   contains_case_blind(t.answer_start, kNoCertificatePage);
  // TLS 1.2 has no alert of its own for it: a failure after the request
  // for a certificate, which none answered.
  const bool refused_after_request =
      t.tls_cert_requested && !t.tls_client_cert &&
      (alert_is(t, SSL_AD_HANDSHAKE_FAILURE) || alert_is(t, SSL_AD_BAD_CERTIFICATE) ||
       alert_is(t, SSL_AD_CERTIFICATE_UNKNOWN) || alert_is(t, SSL_AD_ACCESS_DENIED));
  if (no_certificate_page ||
      (tls_failed && (alert_is(t, SSL_AD_CERTIFICATE_REQUIRED) || refused_after_request ||
                      contains_case_blind(error, "alert certificate required")))) {
    HandshakeEvidence e = handshake_evidence(r, t, facts);
    if (no_certificate_page) e.answer_says = kNoCertificatePage;
    out.push_back(make_cause<CauseCode::kTlsClientCertRequired>(target_of(t), std::move(e)));
    return true;
  }
  // A server that went on to ask for a certificate had agreed the version
  // and cipher: whatever failed then is no mismatch of them.
  if (t.curl_code != CURLE_SSL_CONNECT_ERROR || reached(t, XFER_REACHED_TLS) || t.tls_cert_requested) return false;
  const bool version_or_cipher = alert_is(t, SSL_AD_HANDSHAKE_FAILURE) || alert_is(t, SSL_AD_PROTOCOL_VERSION) ||
                                 alert_is(t, SSL_AD_INSUFFICIENT_SECURITY) || refused_by_reason(t.tls_error_reason) ||
                                 refused_by_text(error);
  if (!version_or_cipher) return false;
  out.push_back(make_cause<CauseCode::kTlsProtocolMismatch>(target_of(t), handshake_evidence(r, t, facts)));
  return true;
}
