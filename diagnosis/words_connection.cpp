// The words of name lookups, connections and silences.
#include "diagnosis/text.h"
#include "diagnosis/words.h"

namespace {

// The name of the first hop: the proxy's host, or the URL's.
std::string hop_name(const PathEvidence& e) {
  // Without a proxy the first hop is the URL's own host.
  if (!e.proxied()) return host(e, "");
  const std::string& at = e.proxy_address;
  // The port is cut at the last colon and brackets are stripped from the rest. For example,
  // "[::1]:3128" gives "[::1]" and then "::1". With no colon the whole address is taken as the
  // name.
  const size_t colon = at.rfind(':');
  std::string name = colon == std::string::npos ? at : at.substr(0, colon);
  if (name.size() > 1 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

// "cloud.example resolved to 10.0.0.1; tried on port 443: Network is
// unreachable." The addresses tried reveal a stale DNS or hosts entry.
std::string attempts_line(const TransferEvidence& t) {
  // With no attempts recorded, or an empty list, the line is empty and with_attempts adds nothing.
  if (!t.attempts || t.attempts->empty()) return "";
  const auto& list = *t.attempts;
  std::string addresses, results;
  for (size_t i = 0; i < list.size(); ++i) {
    // The joining word is nothing before the first address, " and " before the last and ", "
    // otherwise. For example, three addresses read "A, B and C".
    const char* joint = i == 0 ? "" : i + 1 == list.size() ? " and " : ", ";
    addresses += joint + list[i].address;
    // Each result is prefixed with its address only when there is more than one attempt. Results
    // are separated by "; ".
    results += (i ? "; " : "") + (list.size() > 1 ? list[i].address + ": " : std::string()) + list[i].result;
  }
  // attempts_tried can exceed the listed attempts, and the surplus is counted. For example, 2
  // listed and 5 tried append "; 3 more tried". An absent count is 0 and adds nothing.
  const uint32_t tried = t.attempts_tried.value_or(0);
  if (tried > list.size()) results += text("; %u more tried", static_cast<unsigned>(tried - list.size()));
  const std::string hop = hop_name(t.path);
  // The port is taken from the first attempt alone.
  const long port = list.front().port;
  // When the hop is empty or is already an address, no lookup happened that could be named, so the
  // "resolved to" wording is dropped.
  if (hop.empty() || host_is_address(hop)) {
    return text("Connect: tried %s on port %ld: %s.", addresses.c_str(), port, results.c_str());
  }
  return text("Connect: %s resolved to %s; tried on port %ld: %s.", hop.c_str(), addresses.c_str(), port,
              results.c_str());
}

// The lines are taken by value, extended with the attempts line when there is one, and returned.
Lines with_attempts(Lines lines, const TransferEvidence& t) {
  const std::string line = attempts_line(t);
  if (!line.empty()) lines.push_back(line);
  return lines;
}

Lines silence(CauseCode code, const TransferEvidence& t) {
  const PathEvidence& e = t.path;
  // The total time is formatted once for the cases below that print it.
  const std::string total = seconds(e.times_us.total);
  switch (code) {
    case CauseCode::kTcpDropped: {
      // Through a proxy the unreached peer is the proxy, not the URL's target.
      const std::string peer = e.proxied() ? "the proxy " + e.proxy : target(e);
      return with_attempts({text("Connect: no connection to %s was made within the time-out (%s, %s): packets are "
                                 "dropped on the way (a firewall) or the host is down.",
                                 peer.c_str(), total.c_str(), route(e).c_str())},
                           t);
    }
    case CauseCode::kTlsHandshakeUnanswered:
      return {text("TLS: %s accepted the TCP connection%s and the TLS client hello went out%s, but no answer to it "
                   "came back before the time-out (%s, %s). A firewall that filters TLS by the server name it reads "
                   "in the hello does exactly this; so does a server that takes connections and does not speak TLS.",
                   server(e).c_str(), after(e.times_us.connect).c_str(),
                   e.times_us.tls_start < 0 ? "" : (" at " + seconds(e.times_us.tls_start)).c_str(), total.c_str(),
                   route(e).c_str())};
    case CauseCode::kTlsClosedAfterHello: {
      const std::string said = t.error_text.value_or("");
      // An address in the URL sends no server name, so none can be refused.
      const bool named = !e.host.empty() && !host_is_address(e.host);
      // With no error text the parenthesis reads "after <total>". Otherwise it quotes the error
      // text. Either way the route follows.
      return {text("TLS: %s accepted the TCP connection%s, and right after the TLS client hello went out the "
                   "connection was closed or reset with nothing back (%s%s%s, %s). %s",
                   server(e).c_str(), after(e.times_us.connect).c_str(), said.empty() ? "after " : "\"",
                   said.empty() ? total.c_str() : said.c_str(), said.empty() ? "" : "\"", route(e).c_str(),
                   named ? text("A device on the path that filters TLS by the server name it reads in the hello "
                                "(\"%s\") does this; so does a server that refuses that name.",
                                e.host.c_str())
                                .c_str()
                         : "A device on the path that cuts TLS connections does this; so does a server that "
                           "refuses them.")};
    }
    case CauseCode::kPathLargeRequestsLost: {
      // Absent sizes count as 0. "sent" is chosen only when fewer bytes went out than the body
      // holds, so 0 of 0 reads as "handed to the network".
      const long long sent = e.upload_sent.value_or(0);
      const long long size = e.upload_size.value_or(0);
      // small_requests_passed is quoted as what passed earlier; if it is absent the quotes stay
      // empty.
      return {text("Path: \"%s\" passed earlier in this run with small requests, while this check's request to %s "
                   "with a body of %lld bytes (%lld of them %s) got no answer (%s, %s). A path that loses large "
                   "packets does this: an MTU black hole (a link with a smaller MTU whose ICMP \"fragmentation "
                   "needed\" messages are filtered) or a device that drops large packets; a server slow to take "
                   "large uploads looks the same from here.",
                   t.small_requests_passed.value_or("").c_str(), server(e).c_str(), size, sent,
                   sent < size ? "sent" : "handed to the network", seconds(e.times_us.total).c_str(),
                   route(e).c_str())};
    }
    case CauseCode::kCloudUploadReset: {
      const long long sent = e.upload_sent.value_or(0);
      const long long size = e.upload_size.value_or(0);
      return {text("Upload: %s reset or closed the connection while the upload was going out: %lld of its %lld "
                   "bytes had been sent and no answer had come (%s, %s). A server or a device on the path that "
                   "refuses uploads of this size or kind (a body size limit, a filter inspecting uploads) does "
                   "this; an answer would have said why, and none came.",
                   server(e).c_str(), sent, size, seconds(e.times_us.total).c_str(), route(e).c_str())};
    }
    case CauseCode::kTlsHandshakeUnfinished:
      return {text("TLS: %s began the TLS handshake but did not finish it before the time-out (%s, %s).",
                   server(e).c_str(), total.c_str(), route(e).c_str())};
    case CauseCode::kProxySilent:
      return {text("Proxy: %s accepted the connection%s but never answered the request to open a tunnel to %s "
                   "before the time-out (%s): the proxy is hung or overloaded, or what listens there is no HTTP "
                   "proxy.",
                   the_proxy(e).c_str(), after(e.times_us.connect).c_str(), target(e).c_str(), total.c_str())};
    case CauseCode::kProxyTunnelSilent:
      // tls_server_spoke set to true picks the unfinished-handshake wording; false or absent gives
      // "nothing".
      return {text("Proxy: %s opened the tunnel to %s (CONNECT answered 200), but %s came back through it before "
                   "the time-out (%s): the proxy's own connection to the cloud or the server behind it is silent; "
                   "a firewall beyond the proxy that filters TLS by server name does this.",
                   the_proxy(e).c_str(), target(e).c_str(),
                   t.tls_server_spoke.value_or(false) ? "the TLS handshake did not finish: too little" : "nothing",
                   total.c_str())};
    case CauseCode::kProxyOrCloudSilent:
      return {text("Answer: %s took the request for %s%s and no answer came before the time-out (%s). Over plain "
                   "http the proxy carries the request itself, so a silent proxy cannot be told from a silent %s "
                   "behind it.",
                   the_proxy(e).c_str(), host(e).c_str(), after(e.times_us.connect).c_str(), total.c_str(),
                   host(e).c_str())};
    case CauseCode::kCloudAnswerUnfinished:
      return {text("Answer: %s began to answer (after %s) but the answer did not end within the time-out (%s, %s).",
                   server(e).c_str(), seconds(e.times_us.first_byte).c_str(), total.c_str(), route(e).c_str())};
    // Every code not listed above falls here as a silent server.
    default:  // cloud.silent
      return {text("Answer: %s accepted the connection%s and stayed silent until the time-out (%s, %s): a server "
                   "or a device on the path that takes connections and does not answer.",
                   server(e).c_str(), after(e.times_us.connect).c_str(), total.c_str(), route(e).c_str())};
  }
}

}  // namespace

// The key's meaning depends on the code. The DNS cases print it as the name that did not resolve,
// and the proxied refusal prints it as the proxy's address.
Lines connection_words(CauseCode code, const std::string& key, const TransferEvidence& t) {
  const PathEvidence& e = t.path;
  switch (code) {
    case CauseCode::kDnsProxyHost:
      return {text("Name lookup: the proxy's host name \"%s\" (proxy %s) did not resolve; check the proxy setting "
                   "and this machine's DNS server.",
                   key.c_str(), e.proxy.c_str())};
    case CauseCode::kDnsCloudHost:
      return {text("Name lookup: the cloud host name \"%s\" did not resolve (%s); check the configured URL and "
                   "this machine's DNS server.",
                   key.c_str(), route(e).c_str())};
    case CauseCode::kTcpRefused:
      // The unreachable case is checked first, so it wins whether or not a proxy is in use.
      if (t.os_error_kind == XFER_CONNECT_ERROR_UNREACHABLE) {
        const std::string peer = e.proxied() ? "the proxy " + e.proxy : target(e);
        return with_attempts(
            {text("Connect: %s could not be reached (%s): this machine has no route to the address its name led to. "
                  "The name may lead to a wrong address (a stale DNS or hosts entry), or this machine's network has "
                  "no route there (a missing gateway or VPN).",
                  peer.c_str(), route(e).c_str())},
            t);
      }
      // Through a proxy a refusal concerns the proxy, so it is named together with the key.
      if (e.proxied()) {
        return with_attempts({text("Connect: the connection to the proxy %s at %s was refused or could not be made: "
                                   "nothing listens there, or a firewall rejects it.",
                                   e.proxy.c_str(), key.c_str())},
                             t);
      }
      return with_attempts({text("Connect: the connection to %s was refused or could not be made (directly, no "
                                 "proxy): nothing listens on that port, or a firewall rejects it.",
                                 server(e).c_str())},
                           t);
    // Every other code goes to silence, which has its own default wording.
    default:
      return silence(code, t);
  }
}
