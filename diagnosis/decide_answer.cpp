// What the cloud's answer shows once a transfer ended well: a refusal, a
// failure, a missing URL, a redirect, or an echo that came back other than
// it was sent.
#include "diagnosis/decide.h"
#include "diagnosis/transfer_reading.h"
#include "pathvane/check_ids.h"
#include "platform/fixed_text.h"

namespace {

using platform::fixed_text;

const char* check_kind(uint32_t bit) {
  switch (bit) {
    case PATHVANE_CHECK_REGISTRATION:
      return "registration";
    case PATHVANE_CHECK_RETRO_FETCH:
    case PATHVANE_CHECK_SUBMIT_UPLOAD:
      return "upload";
    case PATHVANE_CHECK_CRASH_DUMP:
      return "crash_dump";
    default:
      return "request";
  }
}

AnswerEvidence answer_evidence(const CheckRecord& r, const xfer_facts& t, const RunFacts& facts, int status) {
  AnswerEvidence e{.path = path_evidence(t, facts), .status = status, .check = check_kind(r.bit),
                   .settings = check_keys(r.bit)};
  // A plain request through a proxy is answered by the proxy, for itself
  // or on the cloud's behalf; only a tunnel's answer is the cloud's own.
  if (t.proxy[0] && !reached(t, XFER_REACHED_TUNNEL)) {
    e.through_proxy = true;
    if (t.via[0]) e.via = fixed_text(t.via);
    if (t.server_software[0]) e.server = fixed_text(t.server_software);
  }
  return e;
}

bool echo(const xfer_facts& t, const RunFacts& facts, ToldSoFar& told, Causes& out) {
  if (!t.echo_compared) return false;
  const bool altered = t.echo_first_difference >= 0;
  if (!altered && t.echo_received == t.echo_sent) return false;
  EchoEvidence e{.path = path_evidence(t, facts), .sent = t.echo_sent, .received = t.echo_received};
  if (!altered) {
    out.push_back(make_cause<CauseCode::kEchoShort>(target_of(t), std::move(e)));
    return true;
  }
  e.first_difference = t.echo_first_difference;
  if (t.proxy[0] && !told.proxy_echo) {
    // What passed through the same proxy may be the proxy's own answer.
    e.passing_may_be_proxy = true;
    told.proxy_echo = true;
  }
  out.push_back(make_cause<CauseCode::kEchoAltered>(target_of(t), std::move(e)));
  return true;
}

}  // namespace

bool decide_answer(const CheckRecord& r, const xfer_facts& t, const RunFacts& facts, ToldSoFar& told,
                   Causes& out) {
  const int status = r.slot_read ? r.slot.http_status : 0;
  const std::string target = target_of(t);
  if (status == 401 || status == 403) {
    out.push_back(make_cause<CauseCode::kCloudRefused>(target, answer_evidence(r, t, facts, status)));
    return true;
  }
  if (status >= 500 && status < 600) {
    out.push_back(make_cause<CauseCode::kCloudServerError>(target, answer_evidence(r, t, facts, status)));
    return true;
  }
  if (status == 404) {
    out.push_back(make_cause<CauseCode::kCloudNotFound>(target, answer_evidence(r, t, facts, status)));
    return true;
  }
  if (echo(t, facts, told, out)) return true;
  if (status >= 300 && status < 400 && t.redirect_url[0]) {
    AnswerEvidence e = answer_evidence(r, t, facts, status);
    e.location = fixed_text(t.redirect_url);
    out.push_back(make_cause<CauseCode::kCloudRedirect>(target, std::move(e)));
    return true;
  }
  if (status != 0 && status != 200) {
    out.push_back(make_cause<CauseCode::kCloudAnswerStatus>(target, answer_evidence(r, t, facts, status)));
    return true;
  }
  return false;
}
