// The words of the cloud's answer and of an echo that came back otherwise.
#include "diagnosis/text.h"
#include "diagnosis/words.h"

namespace {

// Starts with a space, as it follows a sentence's full stop; it is empty unless the answer came to
// a plain request through a proxy.
std::string through_proxy_caveat(const AnswerEvidence& a) {
  if (!a.through_proxy) return "";
  std::string out = " It came through the proxy " + a.path.proxy + ", which carries a plain request itself";
  // Via is quoted, but it cannot settle which side wrote the answer, so the sentence still ends
  // undecided.
  if (a.via) out += " (Via: " + *a.via + " shows only that it passed through a proxy)";
  return out + ", so whether the proxy or the cloud made it cannot be told.";
}

// The sentence has no full stop of its own: answer_words ends it with "." or with the 403 note.
std::string refusal(const AnswerEvidence& a) {
  const PathEvidence& e = a.path;
  const long long status = a.status;
  // Each known check names the identity or setting its refusals most often come from; any other
  // check names the keys in a.settings instead.
  if (a.check == "registration") {
    return text("%s refused this agent's registration (HTTP %lld). Usually the agent's identity (its GUIDs) or the "
                "installation token (config/velta/install/token) was not accepted",
                host(e).c_str(), status);
  }
  if (a.check == "upload") {
    return text("%s refused this agent's upload (HTTP %lld). Usually the agent's identity (its GUID, sent as the "
                "upload's user) was not accepted for uploads",
                host(e).c_str(), status);
  }
  if (a.check == "crash_dump") {
    return text("the crash-dump server %s refused the upload (HTTP %lld). Usually the configured URL "
                "(config/agent/crashdump/url) points at a server that does not take this agent's crash dumps",
                host(e).c_str(), status);
  }
  return text("%s refused the request (HTTP %lld). Usually the service does not accept this agent or the URL "
              "asked for (%s)",
              host(e).c_str(), status, a.settings.c_str());
}

// 502, 503 and 504 each get their own reading; any other status, such as 500, gets the general
// one.
const char* server_failure(long status) {
  switch (status) {
    case 502:
      return "a gateway or load balancer in front of the service got no valid answer from the service behind it";
    case 504:
      return "a gateway or load balancer in front of the service got no answer in time from the service behind it";
    case 503:
      return "the service is unavailable (overloaded or down for maintenance)";
    default:
      return "the fault is on the server's side";
  }
}

// "it asks to wait 2 min 0 s before asking again (Retry-After: 120)", or that
// it named no time.
std::string retry_words(const AnswerEvidence& a) {
  // An empty value is caught here: it holds no non-digit, so it would pass the seconds test below,
  // and std::stoll would throw on it.
  if (!a.retry_after || a.retry_after->empty()) {
    return "its answer does not say when to try again (no Retry-After header)";
  }
  const std::string& value = *a.retry_after;
  // Retry-After holds either seconds or an HTTP date. Only all digits, at most nine of them, are
  // read as seconds, which keeps std::stoll in range; "120" goes through duration_text. Anything
  // else is quoted as given.
  const bool seconds = value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos;
  if (seconds) {
    return text("it asks to wait %s before asking again (Retry-After: %s)", duration_text(std::stoll(value)).c_str(),
                value.c_str());
  }
  return text("it asks to wait until %s before asking again (Retry-After)", value.c_str());
}

Lines portal_redirect(const AnswerEvidence& a) {
  const PathEvidence& e = a.path;
  Lines out;
  // An unset location or location_host prints as empty text.
  out.push_back(text("Redirect: the request for %s was answered HTTP %lld and sent to another host, %s (%s): a "
                     "captive portal or web gateway on the path (%s) redirected it, most often to its sign-in or "
                     "notice page. It is no sign that the configured URL (%s) is out of date.",
                     target(e).c_str(), static_cast<long long>(a.status), a.location_host.value_or("").c_str(),
                     a.location.value_or("").c_str(), route(e).c_str(), a.settings.c_str()));
  // Only a plain request through a proxy adds the line saying the proxy, or a gateway behind it,
  // made the redirect.
  if (a.through_proxy) {
    out.push_back(text("Redirect: it came through the proxy %s%s, which carries a plain request itself: the proxy "
                       "or a gateway behind it made the redirect.",
                       e.proxy.c_str(), a.via ? (" (Via: " + *a.via + ")").c_str() : ""));
  }
  out.push_back(text("Redirect: sign this host in where the gateway asks (%s), or have the network's "
                     "administrators let it reach %s without the portal.",
                     a.location_host.value_or("").c_str(), host(e).c_str()));
  return out;
}

Lines web_page(const AnswerEvidence& a) {
  const PathEvidence& e = a.path;
  std::string shown;
  // Builds the quoted part from what was kept: Content-Type "text/html" and a body beginning
  // "<html>" give 'Content-Type: text/html; it begins "<html>"'. With neither, the parentheses
  // stay empty.
  if (a.content_type) shown = "Content-Type: " + *a.content_type;
  if (a.body_start) shown += (shown.empty() ? "" : "; ") + ("it begins \"" + *a.body_start + "\"");
  // An unset body_bytes prints as 0 bytes.
  return {text("Policy: the policy download from %s (%s) was answered with a web page, not a policy (%s): "
               "typically the login or block page of a device on the path, a captive portal or web filter. "
               "The check judges the download by its HTTP status alone; what came as the policy (%llu bytes) "
               "is that page.",
               host(e).c_str(), route(e).c_str(), shown.c_str(),
               static_cast<unsigned long long>(a.body_bytes.value_or(0)))};
}

}  // namespace

Lines answer_words(CauseCode code, const AnswerEvidence& a) {
  const PathEvidence& e = a.path;
  const long long status = a.status;
  const std::string caveat = through_proxy_caveat(a);
  switch (code) {
    case CauseCode::kCloudRefused:
      // A 403 adds the note on a firewall or web filter; any other refused status ends with a
      // plain full stop, and the proxy caveat follows in both cases.
      return {"Cloud: " + refusal(a) +
              (status == 403 ? "; a firewall or web filter in front of the cloud may answer 403 too." : ".") + caveat};
    case CauseCode::kCloudServerError:
      // With no URL host known, "the cloud" names the service.
      return {text("Cloud: the service at %s failed (HTTP %lld): %s.%s", host(e, "the cloud").c_str(), status,
                   server_failure(a.status), caveat.c_str())};
    case CauseCode::kCloudNotFound:
      return {text("Cloud: %s answered HTTP 404 (Not Found, %s): the URL asked for is not there; the setting that "
                   "holds it (%s) may be out of date.%s",
                   server(e).c_str(), route(e).c_str(), a.settings.c_str(), caveat.c_str())};
    case CauseCode::kPortalRedirect:
      return portal_redirect(a);
    case CauseCode::kPolicyWebPage:
      return web_page(a);
    case CauseCode::kCloudRateLimited:
      return {text("Cloud: %s answered HTTP 429 (Too Many Requests, %s): the service limits how often it may be "
                   "asked, counting this agent or the address it sees (a proxy's or a NAT's, which many hosts may "
                   "share); %s.%s",
                   host(e).c_str(), route(e).c_str(), retry_words(a).c_str(), caveat.c_str())};
    case CauseCode::kCloudRedirect:
      // The location prints as empty when the answer carried none.
      return {text("Redirect: %s answered HTTP %lld and sends the request to %s, which the check does not follow; "
                   "the configured URL (%s) may be out of date.",
                   host(e).c_str(), status, a.location.value_or("").c_str(), a.settings.c_str())};
    // Every code not listed above gets the bare status, server and route.
    default:  // cloud.answer_status
      return {text("Answer: %s answered HTTP %lld (%s).%s", server(e).c_str(), status, route(e).c_str(),
                   caveat.c_str())};
  }
}

Lines echo_words(CauseCode code, const EchoEvidence& echo) {
  const PathEvidence& e = echo.path;
  const auto sent = static_cast<unsigned long long>(echo.sent);
  const auto received = static_cast<unsigned long long>(echo.received);
  // A short echo matched as far as it went, so only the two counts are said and first_difference
  // is not used.
  if (code == CauseCode::kEchoShort) {
    return {text("Echo: the echo from %s came back short: %llu of %llu bytes, matching as far as it went.",
                 host(e).c_str(), received, sent)};
  }
  // An unset first_difference prints as offset 0.
  Lines out = {text("Echo: the echo from %s came back altered: the first differing byte is at offset %lld; %llu "
                    "bytes sent, %llu received. The data changed on the way (a proxy or filter that rewrites "
                    "content, %s) or at the server.",
                    host(e).c_str(), static_cast<long long>(echo.first_difference.value_or(0)), sent, received,
                    route(e).c_str())};
  // Set by the decider when checks that passed went through the same proxy: a device answering
  // every request itself would pass them as well.
  if (echo.passing_may_be_proxy) {
    out.push_back("Echo: the checks that passed through the same proxy (" + e.proxy +
                  ") may have been answered by the proxy itself, not the cloud: a device that answers every "
                  "request with its own page (a captive portal or login page) passes them and alters every echo.");
  }
  return out;
}
