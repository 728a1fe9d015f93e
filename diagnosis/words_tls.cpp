// The words of certificate verification.
#include "diagnosis/text.h"
#include "diagnosis/words.h"
#include "platform/system_words.h"

namespace {

// Describes what the trusted set holds. With no list, or an empty one, it names only the system's
// trust and the platform's note on its store. Otherwise each name is quoted, so {"A", "B"} reads
// "A", "B" after the system's trust.
std::string trusted_text(const TlsEvidence& e) {
  if (!e.trusted || e.trusted->empty()) {
    return std::string("It holds no configured certificate (config/agent/cloud/trustedcerts/cert) and no EST CA, "
                       "only ") +
           platform::system_trust_words() + "." + platform::system_store_gap_words();
  }
  std::string names;
  for (const auto& s : *e.trusted) names += (names.empty() ? "\"" : ", \"") + s + "\"";
  return std::string("Besides ") + platform::system_trust_words() + " it holds " + names +
         " (config/agent/cloud/trustedcerts/cert and the EST CA).";
}

// A trusted certificate out of its dates fails every chain that leads to
// it, whatever the server sends.
Lines trusted_out_of_date(const TlsEvidence& e, const CertificateEvidence& cert, bool expired) {
  // A certificate with no recorded source counts as the system's. That picks both the "from"
  // wording and the advice to update the system store instead of replacing the certificate where
  // it was set.
  const std::string source = cert.source.value_or("system");
  const std::string from = source == "system" ? std::string("from ") + platform::system_trust_words()
                                              : "set in " + source;
  return {text("TLS: the trusted CA certificate \"%s\" (%s), which the chain %s presented leads to (depth %u), is "
               "%s: valid from %s to %s, and the local clock says %s. The server's own certificates are not what "
               "failed. If the clock is right, %s",
               cert.subject.c_str(), from.c_str(), host(e.path).c_str(), cert.depth,
               expired ? "expired" : "not valid yet", cert.not_before.c_str(), cert.not_after.c_str(),
               utc_text(e.local_clock.value_or(0)).c_str(),
               source == "system" ? "the system's store must be brought up to date."
                                  : "replace it there with a renewed certificate of the same CA.")};
}

}  // namespace

Lines tls_words(CauseCode code, const std::string& key, const TlsEvidence& e) {
  const PathEvidence& path = e.path;
  // With no verifier text the parenthesis reads "no issuer"; only the two untrusted-chain cases
  // quote it.
  const std::string why = e.verify_error_text.value_or("no issuer");
  switch (code) {
    // The missing-intermediate case returns two lines: what was seen, then the likely causes in
    // order. The issuer named is the leaf's issuer.
    case CauseCode::kTlsMissingIntermediate:
      return {text("TLS: %s presented its certificate \"%s\" alone (%s), issued by \"%s\", which the trusted set "
                   "does not hold (%s). %s",
                   host(path).c_str(), e.leaf.value_or("").c_str(), route(path).c_str(),
                   e.issuer.value_or("").c_str(), why.c_str(), trusted_text(e).c_str()),
              "TLS: causes that fit, the first most likely: the server does not send its intermediate certificate "
              "(the issuer named above), which it must; or a TLS-inspecting proxy or firewall on the path signs "
              "with its own CA; or the trusted set (config/agent/cloud/trustedcerts/cert) lacks the cloud's CA."};
    case CauseCode::kTlsUntrustedCa: {
      const long long count = e.chain_count;
      // Here key is the name of the CA the chain ends in. The count picks the plural, so 1 reads
      // "1 certificate" and 3 reads "3 certificates". When ca_sent is false, the second line also
      // lists a missing intermediate as a cause.
      return {text("TLS: the certificate chain %s presented (%lld certificate%s, %s) ends in the CA \"%s\", which "
                   "the trusted set does not hold (%s). %s",
                   host(path).c_str(), count, count == 1 ? "" : "s", route(path).c_str(), key.c_str(), why.c_str(),
                   trusted_text(e).c_str()),
              text("TLS: causes that fit: a TLS-inspecting proxy or firewall on the path (it signs with its own CA, "
                   "whose name often names the product)%s; or the trusted set "
                   "(config/agent/cloud/trustedcerts/cert) lacks the cloud's CA.",
                   e.ca_sent.value_or(false) ? "" : "; the server does not send its intermediate certificate")};
    }
    case CauseCode::kTlsExpired:
    case CauseCode::kTlsNotYetValid: {
      // With no certificate recorded the leaf is assumed, so the line speaks of the server's
      // certificate. A certificate in the trusted role goes to trusted_out_of_date instead.
      const CertificateEvidence cert = e.certificate.value_or(CertificateEvidence{.role = "leaf"});
      const bool expired = code == CauseCode::kTlsExpired;
      if (cert.role == "trusted") return trusted_out_of_date(e, cert, expired);
      const long long depth = cert.depth;
      const std::string& role = cert.role;
      // Roles other than leaf are printed by name. The advice is renewal for an expired leaf, a
      // renewed replacement for any other expired certificate, and issue-for-later for one not yet
      // valid.
      return {text("TLS: the %s certificate \"%s\" (depth %lld of the chain %s presented) is %s: valid from %s to "
                   "%s, and the local clock says %s. If the clock is right, %s",
                   role == "leaf" ? "server's" : role.c_str(), cert.subject.c_str(), depth, host(path).c_str(),
                   expired ? "expired" : "not valid yet", cert.not_before.c_str(), cert.not_after.c_str(),
                   utc_text(e.local_clock.value_or(0)).c_str(),
                   expired ? (role == "leaf" ? "the server's certificate must be renewed."
                                             : "the server must send a renewed certificate in its place.")
                           : "the certificate was issued for later.")};
    }
    case CauseCode::kTlsNameMismatch: {
      // Here key is the host name looked for; when no alternative names are recorded, the line
      // says "no alternative names".
      const std::string names = e.leaf_names.value_or("");
      return {text("TLS: the certificate %s presented (\"%s\") does not hold the name \"%s\"; it holds %s. The "
                   "configured URL names another host than the certificate, or another server answered.",
                   host(path).c_str(), e.leaf.value_or("").c_str(), key.c_str(),
                   names.empty() ? "no alternative names" : names.c_str())};
    }
    default:  // tls.verify_failed
      // A nonzero verifier code is quoted with its text; zero means no depth reported one, and the
      // line says so.
      if (e.verify_error != 0) {
        return {text("TLS: verifying the certificate of %s failed: %s (OpenSSL error %lld).", host(path).c_str(),
                     e.verify_error_text.value_or("").c_str(), static_cast<long long>(e.verify_error))};
      }
      return {text("TLS: verifying the certificate of %s failed; OpenSSL named no error at any depth.",
                   host(path).c_str())};
  }
}
