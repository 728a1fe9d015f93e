// The words of a TLS handshake the server refused: each alert by its kind,
// never libcurl's text alone.
#include "diagnosis/text.h"
#include "diagnosis/words.h"

namespace {

// What OpenSSL's reason means, for the reasons a refusal has.
std::string reason_words(const std::string& reason) {
  // Substrings are matched in this order and the first match wins. For example, "no shared cipher"
  // takes the cipher branch, while "wrong version number" reaches the version branch. Any other
  // reason is quoted as a plain refusal.
  if (reason.find("legacy sigalg") != std::string::npos) {
    return "OpenSSL refused the server's handshake signature, made with a legacy algorithm (SHA-1 or MD5) that "
           "only old TLS versions use (\"" + reason + "\")";
  }
  if (reason.find("shared cipher") != std::string::npos || reason.find("no ciphers") != std::string::npos) {
    return "no cipher both sides accept (\"" + reason + "\")";
  }
  if (reason.find("protocol") != std::string::npos || reason.find("version") != std::string::npos) {
    return "OpenSSL refused the TLS version the server chose (\"" + reason + "\")";
  }
  return "OpenSSL refused it (\"" + reason + "\")";
}

// An address in the URL sends no server name: the server cannot pick the
// site by it.
std::string unnamed(const PathEvidence& e) {
  // Only a literal address in the URL gets the note; a host name gives an empty string.
  if (!host_is_address(e.host)) return "";
  return " The URL names an address, so the hello carried no server name: a server hosting several sites answers "
         "with its default one, which may not be the one meant.";
}

Lines protocol_mismatch(const HandshakeEvidence& h) {
  const PathEvidence& e = h.path;
  // A received alert is preferred over the local reason. A missing reason prints as "?".
  const std::string how = h.alert ? "the server sent a TLS alert: " + *h.alert
                                  : "the handshake failed on this side: " + reason_words(h.reason.value_or("?"));
  std::string versions;
  // The versions sentence is built from the parts that are known. With offered "TLSv1.3", an alert
  // and no server hello it reads " This client offered TLSv1.3; the server answered with no hello
  // of its own."
  if (h.offered) versions = " This client offered " + *h.offered;
  if (h.server_version) {
    // Without an offered version, the server's choice starts its own sentence instead of following
    // a "; ".
    versions += (versions.empty() ? " The server's hello chose " : "; the server's hello chose ") + *h.server_version;
  } else if (h.alert && !versions.empty()) {
    versions += "; the server answered with no hello of its own";
  }
  // The closing period is added only when some version text was built.
  if (!versions.empty()) versions += ".";
  // Two lines are returned: what happened, then what must change.
  return {text("TLS: %s refused the TLS handshake (%s): %s.%s", server(e).c_str(), route(e).c_str(), how.c_str(),
               versions.c_str()),
          text("TLS: the server accepts only TLS versions or ciphers this build refuses (TLS 1.0 or 1.1, weak ciphers "
               "or signatures): it must offer TLS 1.2 or later with current ciphers, or the URL names another "
               "server than the agent's.%s",
               unnamed(e).c_str())};
}

Lines client_certificate(const HandshakeEvidence& h) {
  const PathEvidence& e = h.path;
  std::string how;
  // An HTTP answer takes precedence over alerts. A missing status prints as 400.
  if (h.answer_says) {
    how = text("it finished the handshake without one and answered HTTP %lld saying \"%s\"",
               static_cast<long long>(h.status.value_or(400)), h.answer_says->c_str());
  } else if (h.certificate_requested && h.alert) {
    how = "it asked for one during the TLS handshake, none was sent, and the server sent a TLS alert: " + *h.alert;
  } else if (h.alert) {
    how = "the server sent a TLS alert: " + *h.alert;
  } else {
    how = "the server refused the connection without one";
  }
  return {text("TLS: %s asks for a client certificate (mutual TLS) and this agent sends none: %s (%s).",
               server(e).c_str(), how.c_str(), route(e).c_str()),
          text("TLS: the agent's cloud endpoints do not ask for a client certificate, so the URL (read from %s) is "
               "likely not the agent's endpoint, or a device on the path answers in its place.%s",
               h.settings.value_or("the check's settings").c_str(), unnamed(e).c_str())};
}

}  // namespace

Lines handshake_words(CauseCode code, const HandshakeEvidence& h) {
  // Every code other than the client-certificate one is worded as a version or cipher mismatch.
  if (code == CauseCode::kTlsClientCertRequired) return client_certificate(h);
  return protocol_mismatch(h);
}
