// The words of a check that did not run, stopped early, or failed with no
// cause that fits.
#include "diagnosis/text.h"
#include "diagnosis/words.h"

Lines check_words(CauseCode code, const CheckEvidence& e) {
  // An absent settings value becomes an empty string, so every message below can print it with %s
  // whether or not it was recorded.
  const std::string settings = e.settings.value_or("");
  switch (code) {
    case CauseCode::kSettingsNotRun:
      return {text("Settings: the check was not run: a setting it needs is missing or switches it off (it reads "
                   "%s).",
                   settings.c_str())};
    case CauseCode::kCheckNothingToDo: {
      // A status or curl code of zero counts as absent, and its clause is left out. For example,
      // status 404 with no curl code gives "...after asking host (HTTP 404)."
      const long long status = e.status.value_or(0);
      const long long curl = e.curl_code.value_or(0);
      // The temporaries that text() returns inside the argument list live until the end of the
      // whole expression, so their c_str() pointers stay valid while the outer text() formats
      // them.
      return {text("The check found nothing to do after asking %s%s%s.", e.host.value_or("its server").c_str(),
                   status ? text(" (HTTP %lld)", status).c_str() : "",
                   curl ? text(", whose transfer ended with curl code %lld", curl).c_str() : "")};
    }
    // Any code not named above lands here. The error text is cut to 200 characters by %.200s, and
    // the settings are read out either way.
    default:  // check.stopped
      return {e.error_text ? text("The check stopped before any transfer: %.200s. It reads %s.",
                                  e.error_text->c_str(), settings.c_str())
                           : text("The check stopped before any transfer and left no cause; it reads %s.",
                                  settings.c_str())};
  }
}

Lines failure_words(const TransferEvidence& t) {
  const PathEvidence& e = t.path;
  const std::string said = t.error_text.value_or("");
  // Curl code 0 means the transfer itself ended without a curl error, so the failure lies in the
  // check. A missing status prints as HTTP 0, and the ": " before the error text appears only when
  // there is text.
  const long long curl = e.curl_code;
  return {curl == 0 ? text("The transfer to %s (%s) ended well (HTTP %lld), but the check failed%s%.200s.",
                           server(e).c_str(), route(e).c_str(), static_cast<long long>(t.status.value_or(0)),
                           said.empty() ? "" : ": ", said.c_str())
                    : text("The transfer to %s (%s) ended with curl code %lld%s%.200s.", server(e).c_str(),
                           route(e).c_str(), curl, said.empty() ? "" : ": ", said.c_str())};
}
