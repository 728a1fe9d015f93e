// Name lookups, TCP connections and the silences after them: which hop
// stayed quiet is read from the stages the transfer reached, never from
// libcurl's connect time, which stays 0 while a handshake or tunnel is
// unfinished.
#include <algorithm>

#include "diagnosis/decide.h"
#include "diagnosis/transfer_reading.h"
#include "platform/fixed_text.h"

namespace {

// Each address the first hop's name led to and how its connect ended; the
// system keeps the error of the last one only.
void note_attempts(const xfer_facts& t, TransferEvidence& e) {
  const unsigned kept = t.attempt_count < XFER_ATTEMPTS_MAX ? t.attempt_count : XFER_ATTEMPTS_MAX;
  if (kept == 0) return;
  std::vector<AttemptEvidence> attempts;
  for (unsigned i = 0; i < kept; ++i) {
    const xfer_attempt& a = t.attempts[i];
    std::string result = a.connected ? "connected" : "not connected";
    if (!a.connected && i + 1 == kept && t.os_error[0]) result = platform::fixed_text(t.os_error);
    attempts.push_back({platform::fixed_text(a.address), a.port, std::move(result)});
  }
  e.attempts = std::move(attempts);
  e.attempts_tried = t.attempt_count;
  if (t.os_errno) e.os_errno = t.os_errno;
  e.os_error_kind = t.os_error_kind;
}

void silence(const xfer_facts& t, const RunFacts& facts, Causes& out) {
  TransferEvidence e{.path = path_evidence(t, facts)};
  const std::string scheme = scheme_of(t);
  if (!reached(t, XFER_REACHED_CONNECT)) {
    note_attempts(t, e);
    out.push_back(make_cause<CauseCode::kTcpDropped>(peer_of(t), std::move(e)));
    return;
  }
  if (reached(t, XFER_REACHED_ANSWER)) {
    out.push_back(make_cause<CauseCode::kCloudAnswerUnfinished>(target_of(t), std::move(e)));
    return;
  }
  const bool handshake_started = t.tls_start_us > 0;
  if (t.proxy[0]) {
    if (reached(t, XFER_REACHED_TUNNEL)) {
      if (reached(t, XFER_REACHED_TLS)) {
        out.push_back(make_cause<CauseCode::kCloudSilent>(target_of(t), std::move(e)));
      } else {
        e.tls_server_spoke = t.tls_server_spoke != 0;
        out.push_back(make_cause<CauseCode::kProxyTunnelSilent>(
            proxy_host_port(t) + " " + std::to_string(t.connect_code), std::move(e)));
      }
      return;
    }
    if (scheme == "https") {
      // Asked to open a tunnel, the proxy never answered CONNECT.
      out.push_back(make_cause<CauseCode::kProxySilent>(proxy_host_port(t) + " 0", std::move(e)));
      return;
    }
    // A plain request is carried by the proxy itself: which of the two is
    // silent cannot be told (nor can it when the scheme is not known).
    e.scheme_unknown = scheme.empty();
    out.push_back(make_cause<CauseCode::kProxyOrCloudSilent>(proxy_host_port(t) + " 0", std::move(e)));
    return;
  }
  if (reached(t, XFER_REACHED_TLS)) {
    out.push_back(make_cause<CauseCode::kCloudSilent>(address_of(t), std::move(e)));
    return;
  }
  if (handshake_started && !t.tls_server_spoke) {
    out.push_back(make_cause<CauseCode::kTlsHandshakeUnanswered>(address_of(t), std::move(e)));
    return;
  }
  if (handshake_started) {
    out.push_back(make_cause<CauseCode::kTlsHandshakeUnfinished>(address_of(t), std::move(e)));
    return;
  }
  out.push_back(make_cause<CauseCode::kCloudSilent>(address_of(t), std::move(e)));
}

// Directly, the client hello went out and the connection ended with no
// byte of TLS back: closed or reset.
bool closed_after_hello(const CheckRecord& r, const xfer_facts& t, const RunFacts& facts, Causes& out) {
  if (t.proxy[0] || t.tls_start_us <= 0 || t.tls_server_spoke || t.tls_server_not_tls ||
      reached(t, XFER_REACHED_TLS)) {
    return false;
  }
  TransferEvidence e{.path = path_evidence(t, facts)};
  if (r.slot_read && r.slot.curl_error[0]) e.error_text = platform::fixed_text(r.slot.curl_error);
  out.push_back(make_cause<CauseCode::kTlsClosedAfterHello>(address_of(t), std::move(e)));
  return true;
}

// The connection reset or closed while the request's body was going out,
// before any answer: part of it sent, not all.
bool upload_cut(const CheckRecord& r, const xfer_facts& t, const RunFacts& facts, Causes& out) {
  if (reached(t, XFER_REACHED_ANSWER) || t.upload_size <= 0 || t.upload_sent <= 0 || t.upload_sent >= t.upload_size) {
    return false;
  }
  TransferEvidence e{.path = path_evidence(t, facts)};
  if (r.slot_read && r.slot.curl_error[0]) e.error_text = platform::fixed_text(r.slot.curl_error);
  out.push_back(make_cause<CauseCode::kCloudUploadReset>(target_of(t), std::move(e)));
  return true;
}

}  // namespace

bool decide_connection(const CheckRecord& r, const xfer_facts& t, const RunFacts& facts, Causes& out) {
  switch (t.curl_code) {
    case CURLE_COULDNT_RESOLVE_PROXY: {
      TransferEvidence e{.path = path_evidence(t, facts)};
      e.proxy_host = proxy_host(t);
      out.push_back(make_cause<CauseCode::kDnsProxyHost>(proxy_host(t), std::move(e)));
      return true;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      out.push_back(make_cause<CauseCode::kDnsCloudHost>(platform::fixed_text(t.host), TransferEvidence{.path = path_evidence(t, facts)}));
      return true;
    case CURLE_COULDNT_CONNECT: {
      TransferEvidence e{.path = path_evidence(t, facts)};
      note_attempts(t, e);
      out.push_back(make_cause<CauseCode::kTcpRefused>(peer_of(t), std::move(e)));
      return true;
    }
    case CURLE_OPERATION_TIMEDOUT:
      silence(t, facts, out);
      return true;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return upload_cut(r, t, facts, out) || closed_after_hello(r, t, facts, out);
    case CURLE_SSL_CONNECT_ERROR:
      return closed_after_hello(r, t, facts, out);
    default:
      return false;
  }
}

namespace {

// A body past this does not fit in one packet of a common path.
constexpr int64_t kOnePacket = 1200;

}  // namespace

void decide_large_requests(const CheckRecord& r, const RunFacts& facts, ToldSoFar& told, Causes& out) {
  if (r.transfers.empty()) return;
  if (r.counted == Counted::kSuccess && r.rc == 0) {
    const bool small = std::all_of(r.transfers.begin(), r.transfers.end(),
                                   [](const xfer_facts& t) { return t.upload_size <= kOnePacket; });
    if (small && told.small_requests_passed.empty()) told.small_requests_passed = r.name;
    return;
  }
  if (told.large_requests_lost || told.small_requests_passed.empty()) return;
  for (const xfer_facts& t : r.transfers) {
    // A large body went out, or began to, and nothing came back in time.
    const bool lost = t.upload_size > kOnePacket && t.upload_sent > 0 && !reached(t, XFER_REACHED_ANSWER) &&
                      (t.curl_code == CURLE_OPERATION_TIMEDOUT || t.curl_code == CURLE_SEND_ERROR ||
                       t.curl_code == CURLE_RECV_ERROR);
    if (!lost) continue;
    TransferEvidence e{.path = path_evidence(t, facts)};
    e.small_requests_passed = told.small_requests_passed;
    out.push_back(make_cause<CauseCode::kPathLargeRequestsLost>(target_of(t), std::move(e)));
    told.large_requests_lost = true;
    return;
  }
}
