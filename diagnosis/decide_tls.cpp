// Certificate verification: which certificate of the presented chain the
// error concerns, and what the chain's shape shows (a leaf sent alone whose
// issuer is not self-signed is a missing intermediate first).
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

#include "diagnosis/decide.h"
#include "diagnosis/transfer_reading.h"
#include "platform/ascii_case.h"
#include "platform/fixed_text.h"

namespace {

// Clamps the count to the chain array's capacity so that indexing never passes XFER_CHAIN_MAX,
// while tls_evidence still reports the full chain_count.
unsigned kept(const xfer_facts& t) { return t.chain_count < XFER_CHAIN_MAX ? t.chain_count : XFER_CHAIN_MAX; }

using platform::fixed_text;

// Role by position: depth 0 is the leaf, and the last entry is the root only when its subject
// equals its issuer. In a chain of 3, depth 2 self-signed is "root", and depth 2 with a different
// issuer is "intermediate". When count is 0, no depth is ever "root".
CertificateEvidence certificate(const xfer_chain_cert& c, unsigned depth, unsigned count) {
  return {fixed_text(c.subject), fixed_text(c.issuer), fixed_text(c.not_before), fixed_text(c.not_after), depth,
          depth == 0                                                          ? "leaf"
          : depth + 1 == count && std::strcmp(c.subject, c.issuer) == 0 ? "root"
                                                                              : "intermediate"};
}

// Where the trusted set took a certificate from: the configuration keys
// that hold its subject, else the system's store.
std::string trusted_source(const std::string& subject, const RunFacts& facts) {
  // Both checks are exact string matches on the subject; an empty EST subject never matches, and
  // when both match, both keys are joined.
  const auto& configured = facts.configured_subjects;
  const bool in_configured = std::find(configured.begin(), configured.end(), subject) != configured.end();
  const bool est = !facts.est_subject.empty() && subject == facts.est_subject;
  if (in_configured && est) return "config/agent/cloud/trustedcerts/cert, config/agent/cloud/est/cert";
  if (in_configured) return "config/agent/cloud/trustedcerts/cert";
  if (est) return "config/agent/cloud/est/cert";
  return "system";
}

// A negative depth becomes 0, and count 0 stops the role from becoming "root"; either way the role
// is then overwritten to "trusted".
CertificateEvidence trusted_certificate(const xfer_facts& t, const RunFacts& facts) {
  CertificateEvidence c = certificate(t.verify_cert, t.verify_depth > 0 ? static_cast<unsigned>(t.verify_depth) : 0,
                                      0);
  c.role = "trusted";
  c.source = trusted_source(c.subject, facts);
  return c;
}

// A certificate name matches the host: equal, or a "*." wildcard over one label.
bool name_matches(const std::string& name, const char* host) {
  // The wildcard case compares the name minus its "*" with the host from its first dot on: "*.b.c"
  // matches "a.b.c" but not "x.a.b.c", and it matches no host without a dot.
  if (platform::equal_ignoring_ascii_case(name, host)) return true;
  if (name.rfind("*.", 0) != 0) return false;
  const char* dot = std::strchr(host, '.');
  return dot && platform::equal_ignoring_ascii_case(std::string_view(name).substr(1), dot);
}

// leaf_names is read as entries separated by ", ", with each name taken from after the entry's
// first colon; an entry with no colon is skipped. After the last entry, at becomes size + 2, which
// ends the loop.
bool leaf_holds(const xfer_facts& t) {
  const std::string names = fixed_text(t.leaf_names);
  size_t at = 0;
  while (at < names.size()) {
    size_t end = names.find(", ", at);
    if (end == std::string::npos) end = names.size();
    const std::string entry = names.substr(at, end - at);
    const size_t colon = entry.find(':');
    if (colon != std::string::npos && name_matches(entry.substr(colon + 1), t.host)) return true;
    at = end + 2;
  }
  return false;
}

TlsEvidence tls_evidence(const xfer_facts& t, const RunFacts& facts) {
  TlsEvidence e{.path = path_evidence(t, facts), .verify_error = t.verify_error};
  if (t.verify_error_text[0]) e.verify_error_text = fixed_text(t.verify_error_text);
  e.chain_count = t.chain_count;
  if (t.tls_resumed) e.session_resumed = true;
  return e;
}

}  // namespace

// Once past the first test, every path pushes exactly one cause and returns true; cases that break
// out fall to the name check and then to kTlsVerifyFailed.
bool decide_tls(const xfer_facts& t, const RunFacts& facts, Causes& out) {
  const int error = t.verify_error;
  if (t.curl_code != CURLE_PEER_FAILED_VERIFICATION && error == 0) return false;
  const unsigned count = kept(t);
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: {
      // With no chain kept there is nothing to blame, and the later name check also needs a chain,
      // so this ends as kTlsVerifyFailed.
      if (count == 0) break;
      const xfer_chain_cert& last = t.chain[count - 1];
      const bool self_signed = std::strcmp(last.subject, last.issuer) == 0;
      TlsEvidence e = tls_evidence(t, facts);
      e.trusted = facts.trusted_subjects;
      // Uses the unclamped chain_count: only a single, non-self-signed leaf from a session that
      // was not resumed counts as a missing intermediate.
      if (t.chain_count == 1 && !self_signed && !t.tls_resumed) {
        // The server sent its leaf alone: the issuer it names is an
        // intermediate the server should have sent.
        e.leaf = fixed_text(t.chain[0].subject);
        e.issuer = fixed_text(t.chain[0].issuer);
        out.push_back(make_cause<CauseCode::kTlsMissingIntermediate>(fixed_text(t.chain[0].issuer), std::move(e)));
        return true;
      }
      // A self-signed last certificate is the CA itself and was sent; otherwise the CA is the last
      // one's issuer, which the server did not send.
      const std::string ca = self_signed ? fixed_text(last.subject) : fixed_text(last.issuer);
      e.ca = ca;
      e.ca_sent = self_signed;
      out.push_back(make_cause<CauseCode::kTlsUntrustedCa>(ca, std::move(e)));
      return true;
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      TlsEvidence e = tls_evidence(t, facts);
      if (t.verify_cert.subject[0] && !t.verify_cert_sent) {
        // Not the server's: a certificate of the trusted set the chain led to.
        e.certificate = trusted_certificate(t, facts);
      } else {
        // An empty chain discards e and falls through to kTlsVerifyFailed, since this error is
        // neither 0 nor a hostname mismatch.
        if (count == 0) break;
        // The certificate the error concerns; the leaf when no depth says.
        unsigned depth = 0;
        for (unsigned i = 0; i < count; ++i) {
          if (t.chain[i].verify_error == error) {
            depth = i;
            break;
          }
        }
        e.certificate = certificate(t.chain[depth], depth, count);
      }
      e.local_clock = facts.now;
      // The subject is copied out before e is moved, because the order in which make_cause's two
      // arguments are evaluated is unspecified.
      std::string subject = e.certificate->subject;
      out.push_back(error == X509_V_ERR_CERT_HAS_EXPIRED
                        ? make_cause<CauseCode::kTlsExpired>(std::move(subject), std::move(e))
                        : make_cause<CauseCode::kTlsNotYetValid>(std::move(subject), std::move(e)));
      return true;
    }
    default:
      break;
  }
  // A verification failure whose leaf does carry a matching name is not called a name mismatch and
  // goes to the generic cause.
  if ((error == 0 || error == X509_V_ERR_HOSTNAME_MISMATCH) && t.curl_code == CURLE_PEER_FAILED_VERIFICATION &&
      t.host[0] && count > 0 && !leaf_holds(t)) {
    TlsEvidence e = tls_evidence(t, facts);
    e.leaf = fixed_text(t.chain[0].subject);
    e.leaf_names = fixed_text(t.leaf_names);
    out.push_back(make_cause<CauseCode::kTlsNameMismatch>(fixed_text(t.host), std::move(e)));
    return true;
  }
  out.push_back(make_cause<CauseCode::kTlsVerifyFailed>(target_of(t), tls_evidence(t, facts)));
  return true;
}
