// What the run's proxy settings show before any transfer, told once on the
// first check whatever its verdict: a stored proxy that could not be used
// leaves a run direct with no error, and authentication bits the tool does
// not pass leave libcurl to send what it defaults to.
#include "diagnosis/decide.h"
#include "velta_client/src/common/zel_records.h"

void decide_settings(const RunFacts& facts, ToldSoFar& told, Causes& out) {
  if (told.settings) return;
  told.settings = true;
  if (facts.stored_proxy_gap) {
    const auto& gap = *facts.stored_proxy_gap;
    SettingsEvidence e{.proxy_source = ProxyChoice::kStored};
    if (gap.type_name) {
      e.type_name = gap.type_name;
      e.known_types = gap.known_types;
    } else {
      e.missing = gap.key;
    }
    out.push_back(make_cause<CauseCode::kProxyStoredUnusable>(gap.key, std::move(e)));
  }
  if (facts.proxy_used && (facts.proxy_auth & ~ZEL_PASSED_PROXY_AUTH) != 0) {
    SettingsEvidence e{.proxy_source = facts.proxy_source};
    e.auth_set = facts.proxy_auth;
    e.auth_passed = facts.proxy_auth & ZEL_PASSED_PROXY_AUTH;
    e.has_credentials = facts.proxy_credentials;
    out.push_back(make_cause<CauseCode::kProxyAuthUnsent>(std::to_string(facts.proxy_auth), std::move(e)));
  }
}
