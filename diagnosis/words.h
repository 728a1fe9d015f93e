// The forms every family's words share, read from a transfer's evidence,
// and each family's words (one file beside each decider).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "diagnosis/cause.h"

using Lines = std::vector<std::string>;

// "1.5 s", or "unknown" for a time not known.
std::string seconds(int64_t us);
// " (after 1.5 s)", or "" for a time not known.
std::string after(int64_t us);
// "through the proxy http://...", "directly, no proxy".
std::string route(const PathEvidence& e);
// The URL's host, or otherwise when not known.
std::string host(const PathEvidence& e, const char* otherwise = "the server");
// "host:port" of the URL.
std::string target(const PathEvidence& e);
// "cloud.example (192.0.2.1:443)", or the address or target alone.
std::string server(const PathEvidence& e);
// "the proxy http://... (address)".
std::string the_proxy(const PathEvidence& e);
// "192.0.2.1", "[2001:db8::1]", "2001:db8::1": a URL host that is an
// address, with which no server name goes in the TLS hello.
bool host_is_address(const std::string& host);
// "Basic, NTLM" for CURLAUTH_* bits.
std::string methods(int64_t bits);
// How the proxy was chosen, and the settings of that source only; "" when
// the source is not known.
std::string source_line(const PathEvidence& e);
// Where the proxy's credentials are set, in parentheses; "" when not known.
std::string credentials_where(const PathEvidence& e);

Lines connection_words(CauseCode code, const std::string& key, const TransferEvidence& e);
Lines tls_words(CauseCode code, const std::string& key, const TlsEvidence& e);
Lines handshake_words(CauseCode code, const HandshakeEvidence& e);
Lines auth_words(CauseCode code, const AuthEvidence& e);
Lines proxy_words(CauseCode code, const ProxyEvidence& e);
Lines answer_words(CauseCode code, const AnswerEvidence& e);
Lines echo_words(CauseCode code, const EchoEvidence& e);
Lines clock_words(const ClockEvidence& e);
Lines check_words(CauseCode code, const CheckEvidence& e);
Lines settings_words(CauseCode code, const SettingsEvidence& e);
Lines failure_words(const TransferEvidence& e);
