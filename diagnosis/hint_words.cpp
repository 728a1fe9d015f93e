/*
 * Turns a decided cause into its hint lines. family_words sends each cause code to the words of
 * its evidence family, reading that family's struct out of the cause's variant. hint_words then
 * adds a line on where the proxy came from when the cause's info asks for one. repeat_words gives
 * the single line said instead for a cause an earlier check already told.
 */
#include "diagnosis/hint_words.h"

#include "diagnosis/text.h"
#include "diagnosis/words.h"

namespace {

// Every cause has words: the compiler names a cause this switch lacks.
Lines family_words(const Cause& c) {
  // Each group of codes reads the one evidence family the deciders store for those codes, so a
  // code moved to another family needs its case moved too.
  switch (c.code) {
    case CauseCode::kDnsCloudHost:
    case CauseCode::kDnsProxyHost:
    case CauseCode::kTcpRefused:
    case CauseCode::kTcpDropped:
    case CauseCode::kTlsHandshakeUnanswered:
    case CauseCode::kTlsHandshakeUnfinished:
    case CauseCode::kTlsClosedAfterHello:
    case CauseCode::kProxySilent:
    case CauseCode::kProxyTunnelSilent:
    case CauseCode::kProxyOrCloudSilent:
    case CauseCode::kCloudSilent:
    case CauseCode::kCloudAnswerUnfinished:
    case CauseCode::kPathLargeRequestsLost:
    case CauseCode::kCloudUploadReset:
      return connection_words(c.code, c.key, evidence_of<TransferEvidence>(c));
    case CauseCode::kTlsUntrustedCa:
    case CauseCode::kTlsMissingIntermediate:
    case CauseCode::kTlsExpired:
    case CauseCode::kTlsNotYetValid:
    case CauseCode::kTlsNameMismatch:
    case CauseCode::kTlsVerifyFailed:
      return tls_words(c.code, c.key, evidence_of<TlsEvidence>(c));
    case CauseCode::kTlsProtocolMismatch:
    case CauseCode::kTlsClientCertRequired:
      return handshake_words(c.code, evidence_of<HandshakeEvidence>(c));
    case CauseCode::kProxyAuthMissing:
    case CauseCode::kProxyAuthRefused:
    case CauseCode::kProxyAuthMethod:
    case CauseCode::kProxyOrCloudAuth:
    case CauseCode::kProxyOrCloudRefused:
      return auth_words(c.code, evidence_of<AuthEvidence>(c));
    case CauseCode::kProxyConnectFailed:
    case CauseCode::kProxyConnectDenied:
    case CauseCode::kProxyUserDenied:
    case CauseCode::kProxyConnectRefused:
    case CauseCode::kTlsNotTunnelled:
    case CauseCode::kProxyTunnelClosed:
    case CauseCode::kProxyErrorAnswer:
    case CauseCode::kProxySocksRefused:
      return proxy_words(c.code, evidence_of<ProxyEvidence>(c));
    case CauseCode::kCloudRefused:
    case CauseCode::kCloudServerError:
    case CauseCode::kCloudNotFound:
    case CauseCode::kCloudRedirect:
    case CauseCode::kCloudRateLimited:
    case CauseCode::kPortalRedirect:
    case CauseCode::kPolicyWebPage:
    case CauseCode::kCloudAnswerStatus:
      return answer_words(c.code, evidence_of<AnswerEvidence>(c));
    case CauseCode::kEchoAltered:
    case CauseCode::kEchoShort:
      return echo_words(c.code, evidence_of<EchoEvidence>(c));
    case CauseCode::kClockSkew:
      return clock_words(evidence_of<ClockEvidence>(c));
    case CauseCode::kProxyStoredUnusable:
    case CauseCode::kProxyAuthUnsent:
      return settings_words(c.code, evidence_of<SettingsEvidence>(c));
    case CauseCode::kSettingsNotRun:
    case CauseCode::kCheckNothingToDo:
    case CauseCode::kCheckStopped:
      return check_words(c.code, evidence_of<CheckEvidence>(c));
    // The two general failures are worded from the transfer evidence alone; the code and key are
    // not passed.
    case CauseCode::kCheckFailed:
    case CauseCode::kTransferFailed:
      return failure_words(evidence_of<TransferEvidence>(c));
  }
  // Reached only when c.code matches no case above; such a cause gets no family lines.
  return {};
}

// The path evidence of a cause of a transfer; null for the others.
const PathEvidence* path_of(const Cause& c) {
  return std::visit(
      [](const auto& e) -> const PathEvidence* {
        // Chosen per alternative at compile time: every family but ClockEvidence, CheckEvidence
        // and SettingsEvidence has a path member.
        if constexpr (requires { e.path; }) {
          return &e.path;
        } else {
          return nullptr;
        }
      },
      c.evidence);
}

}  // namespace

std::vector<std::string> hint_words(const Cause& c) {
  Lines out = family_words(c);
  const PathEvidence* path = path_of(c);
  // The line is added only for a proxied transfer whose cause's info says its words name the proxy
  // source; source_line still gives "" for an unknown source, which is dropped.
  if (path && path->proxied() && cause_info(c.code).names_proxy_source) {
    const std::string source = source_line(*path);
    if (!source.empty()) out.push_back(source);
  }
  return out;
}

std::string repeat_words(const Cause& c, const std::string& first_check) {
  const std::string_view stage = cause_info(c.code).stage;
  // %.*s prints the stage and the code name, which are string_views that need not end in a NUL.
  // With stage "S", first check "upload" and key "k" it gives 'S: the same cause as told for
  // "upload" (<code name>, k).'; an empty stage drops the ": ".
  return text("%.*s%sthe same cause as told for \"%s\" (%.*s, %s).", static_cast<int>(stage.size()), stage.data(),
              stage.empty() ? "" : ": ", first_check.c_str(), static_cast<int>(cause_code_name(c.code).size()),
              cause_code_name(c.code).data(), c.key.c_str());
}
