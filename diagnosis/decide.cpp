/*
 * Turns one check's record into cause values. decide_causes takes the not-run route or, for a
 * nonzero return or a count other than success, the failure route, then appends web-page,
 * large-request, settings and clock causes. The failure route asks the proxy, connection,
 * handshake and TLS families in turn about one telling transfer, and the first that claims it
 * stops the search.
 */
#include "diagnosis/decide.h"

#include "diagnosis/transfer_reading.h"
#include "platform/fixed_text.h"

namespace {

// The transfer that explains the check: the first that failed, else the last.
const xfer_facts* telling_transfer(const CheckRecord& r) {
  for (const auto& t : r.transfers) {
    if (t.curl_code != CURLE_OK) return &t;
  }
  return r.transfers.empty() ? nullptr : &r.transfers.back();
}

// Empty when the slot was never read or its error text starts with a zero byte, so callers leave
// the evidence unset.
std::optional<std::string> slot_error_text(const CheckRecord& r) {
  if (!r.slot_read || !r.slot.curl_error[0]) return std::nullopt;
  return platform::fixed_text(r.slot.curl_error);
}

void not_run(const CheckRecord& r, Causes& out) {
  // No transfer ran, so the check's settings are both the key and the evidence.
  if (r.transfers.empty()) {
    CheckEvidence e;
    e.settings = check_keys(r.bit);
    out.push_back(make_cause<CauseCode::kSettingsNotRun>(check_keys(r.bit), std::move(e)));
    return;
  }
  const xfer_facts& t = r.transfers.back();
  CheckEvidence e;
  e.host = platform::fixed_text(t.host);
  e.curl_code = t.curl_code;
  if (r.slot_read && r.slot.http_status) e.status = r.slot.http_status;
  out.push_back(make_cause<CauseCode::kCheckNothingToDo>(target_of(t), std::move(e)));
}

void failure(const CheckRecord& r, const RunFacts& facts, ToldSoFar& told, Causes& out) {
  const xfer_facts* telling = telling_transfer(r);
  // No transfers at all means the check stopped before sending anything.
  if (!telling) {
    CheckEvidence e;
    e.settings = check_keys(r.bit);
    e.error_text = slot_error_text(r);
    out.push_back(make_cause<CauseCode::kCheckStopped>(check_keys(r.bit), std::move(e)));
    return;
  }
  const xfer_facts& t = *telling;
  if (decide_proxy(r, t, facts, out) || decide_connection(r, t, facts, out) || decide_handshake(r, t, facts, out) ||
      decide_tls(t, facts, out)) {
    return;
  }
  // The answer is read only when curl reported success; a transfer error falls through to
  // kTransferFailed.
  if (t.curl_code == CURLE_OK && decide_answer(r, t, facts, told, out)) return;
  TransferEvidence e{.path = path_evidence(t, facts)};
  e.status = r.slot_read ? r.slot.http_status : 0;
  e.error_text = slot_error_text(r);
  if (t.curl_code == CURLE_OK) {
    out.push_back(make_cause<CauseCode::kCheckFailed>(peer_of(t), std::move(e)));
  } else {
    out.push_back(make_cause<CauseCode::kTransferFailed>(peer_of(t), std::move(e)));
  }
}

}  // namespace

Causes decide_causes(const CheckRecord& record, const RunFacts& facts, ToldSoFar& told) {
  Causes out;
  // Either the return code or the slot's own outcome can mark the check as not run.
  const bool not_run_check =
      record.rc == OUTCOME_NOT_RUN || (record.slot_read && record.slot.outcome == OUTCOME_NOT_RUN);
  if (not_run_check) {
    not_run(record, out);
  } else if (record.rc != 0 || record.counted != Counted::kSuccess) {
    failure(record, facts, told, out);
  }
  // Runs for passing checks too, since a web page can come back with 200.
  if (!not_run_check) decide_web_page(record, facts, out);
  decide_large_requests(record, facts, told, out);
  // The check's own causes first: the run's settings only explain around them.
  decide_settings(facts, told, out);
  decide_clock(record, facts, told, out);
  return out;
}
