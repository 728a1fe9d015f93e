// What the cloud's answer shows once a transfer ended well: a refusal, a
// failure, a missing URL, a redirect, or an echo that came back other than
// it was sent.
#include <algorithm>
#include <string_view>

#include "diagnosis/decide.h"
#include "diagnosis/transfer_reading.h"
#include "pathvane/check_ids.h"
#include "platform/ascii_case.h"
#include "platform/fixed_text.h"
#include "platform/line_escape.h"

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

// The host a Location names, lower-cased: past "scheme://" or "//" and any
// user, before the port and the path; "" for a relative one (the same host).
std::string location_host(std::string_view location) {
  const size_t scheme = location.find("://");
  size_t start = std::string_view::npos;
  if (location.substr(0, 2) == "//") {
    start = 2;
  } else if (scheme != std::string_view::npos && location.find_first_of("/?#") > scheme) {
    start = scheme + 3;
  }
  if (start == std::string_view::npos) return "";
  std::string_view authority = location.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    authority = authority.substr(0, authority.find(']') + 1);
  } else {
    authority = authority.substr(0, authority.find(':'));
  }
  std::string host(authority);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

// The URL's host as the facts hold it, bracketed when it is an IPv6 address.
std::string url_host(const xfer_facts& t) {
  const std::string host = fixed_text(t.host);
  if (host.find(':') != std::string::npos && host[0] != '[') return "[" + host + "]";
  return host;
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
  if (status == 429) {
    AnswerEvidence e = answer_evidence(r, t, facts, status);
    if (t.retry_after[0]) e.retry_after = platform::escape_line(fixed_text(t.retry_after));
    out.push_back(make_cause<CauseCode::kCloudRateLimited>(target, std::move(e)));
    return true;
  }
  if (echo(t, facts, told, out)) return true;
  if (status >= 300 && status < 400 && t.redirect_url[0]) {
    AnswerEvidence e = answer_evidence(r, t, facts, status);
    const std::string location = fixed_text(t.redirect_url);
    e.location = platform::escape_line(location);
    const std::string elsewhere = location_host(location);
    // Sent to a host of another's: a portal or gateway on the path took the
    // request; to the URL's own host, the cloud moved it.
    if (!elsewhere.empty() && !platform::equal_ignoring_ascii_case(elsewhere, url_host(t))) {
      e.location_host = platform::escape_line(elsewhere);
      std::string key = *e.location_host;
      out.push_back(make_cause<CauseCode::kPortalRedirect>(std::move(key), std::move(e)));
    } else {
      out.push_back(make_cause<CauseCode::kCloudRedirect>(target, std::move(e)));
    }
    return true;
  }
  if (status != 0 && status != 200) {
    out.push_back(make_cause<CauseCode::kCloudAnswerStatus>(target, answer_evidence(r, t, facts, status)));
    return true;
  }
  return false;
}

bool decide_web_page(const CheckRecord& r, const RunFacts& facts, Causes& out) {
  if (r.bit != PATHVANE_CHECK_POLICY || r.transfers.empty()) return false;
  // What was written and kept: the transfer that ended well with 200.
  const xfer_facts& t = r.transfers.back();
  const int status = r.slot_read ? r.slot.http_status : 0;
  if (t.curl_code != CURLE_OK || status != 200) return false;
  const std::string type = fixed_text(t.content_type);
  const std::string_view media = std::string_view(type).substr(0, type.find(';'));
  const bool html_type = platform::starts_with_ignoring_ascii_case(media, "text/html") &&
                         media.find_first_not_of(" \t", 9) == std::string_view::npos;
  if (!html_type && !xfer_facts_body_is_html(t)) return false;
  AnswerEvidence e = answer_evidence(r, t, facts, status);
  if (!type.empty()) e.content_type = platform::escape_line(type);
  const uint32_t kept = std::min<uint32_t>(t.body_start_length, XFER_BODY_START_MAX);
  if (kept) e.body_start = platform::escape_line(std::string_view(t.body_start, kept));
  e.body_bytes = t.body_bytes;
  out.push_back(make_cause<CauseCode::kPolicyWebPage>(target_of(t), std::move(e)));
  return true;
}
