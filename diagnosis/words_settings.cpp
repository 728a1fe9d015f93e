// The words of what the run's proxy settings show.
#include <curl/curl.h>

#include "diagnosis/text.h"
#include "diagnosis/words.h"

namespace {

// Joins the names with ", " between them and nothing before the first: {"a", "b"} gives "a, b",
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// What libcurl sends with the bits the tool passed: Basic when none is set.
std::string sent(const SettingsEvidence& e) {
  if (!e.has_credentials.value_or(false)) return "no user name and password are set, so none were sent";
  // Only these three exact bit sets get their own text; any other value, including 0 when nothing
  // was recorded, falls to the default.
  switch (e.auth_passed.value_or(0)) {
    case CURLAUTH_BASIC:
      return "the credentials were sent with Basic";
    case CURLAUTH_NTLM:
      return "the credentials were sent with NTLM";
    case CURLAUTH_BASIC | CURLAUTH_NTLM:
      return "the credentials were sent with NTLM or Basic, whichever the proxy offered (NTLM first)";
    default:
      return "with no method of its own set, the credentials were sent with Basic, libcurl's default";
  }
}

}  // namespace

Lines settings_words(CauseCode code, const SettingsEvidence& e) {
  // An unusable stored proxy gets a single line. It names the unknown type with the list of known
  // types when type_name is set, and otherwise the setting that is missing.
  if (code == CauseCode::kProxyStoredUnusable) {
    const std::string why =
        e.type_name ? text("\"config/proxy/type\" holds \"%s\", which is no proxy type the agent knows (%s)",
                           e.type_name->c_str(), joined(e.known_types.value_or(std::vector<std::string>{})).c_str())
                    : text("\"%s\" is not set", e.missing.value_or("").c_str());
    return {text("Proxy: %s, so the stored proxy was not used: this run connected directly, with no proxy. The agent "
                 "reads the same settings the same way.",
                 why.c_str())};
  }
  const uint32_t set = e.auth_set.value_or(0);
  // These are the set bits the tool did not pass. With
  // CURLAUTH_BASIC|CURLAUTH_DIGEST|CURLAUTH_NTLM (11) set and Basic|NTLM (9) passed, unsent is 2,
  // which is Digest alone.
  const uint32_t unsent = set & ~e.auth_passed.value_or(0);
  const bool stored = e.proxy_source == ProxyChoice::kStored;
  return {text("Proxy: the %s authentication type %u%s holds %s, which this tool never sends (it sends Basic and NTLM "
               "only); %s.",
               stored ? "stored" : "discovered", set, stored ? " (config/proxy/authtype)" : "",
               methods(unsent).c_str(), sent(e).c_str())};
}
