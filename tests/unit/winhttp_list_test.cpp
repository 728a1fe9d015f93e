// WinHTTP's proxy and bypass lists read into discovered records, as
// proxfind.dll reads what the user's and the machine's settings give.
#include "agent/proxfind/winhttp_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// "type server:port" per record, in the order given.
std::vector<std::string> described(const std::vector<DiscoveredProxy>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(narrow(r.type_name) + " " + narrow(r.server) + ":" + std::to_string(r.port));
  return out;
}

struct Case {
  const char* what;
  const char* list;
  const char* bypass;
  const char* url;
  std::vector<std::string> proxies;
};

const char* const kHttps = "https://health.orvix.example/health";
const char* const kHttp = "http://health.orvix.example/health";

const Case kCases[] = {
    // What the list names.
    {"one proxy for everything", "proxy.corp:3128", "", kHttps, {"http_proxy proxy.corp:3128"}},
    {"nothing", "", "", kHttps, {}},
    {"only separators", " ;; \t ", "", kHttps, {}},
    {"no port is port 80", "proxy.corp", "", kHttps, {"http_proxy proxy.corp:80"}},
    {"with the http scheme", "http://proxy.corp:8080", "", kHttps, {"http_proxy proxy.corp:8080"}},
    {"a scoped entry with a scheme", "https=https://tls.corp:8443", "", kHttps, {"https tls.corp:8443"}},
    {"IPv6 address", "[fd00::1]:3128", "", kHttps, {"http_proxy [fd00::1]:3128"}},
    {"order kept, both separators", "a.corp:1 b.corp:2;c.corp:3", "", kHttps,
     {"http_proxy a.corp:1", "http_proxy b.corp:2", "http_proxy c.corp:3"}},
    {"an unreadable entry is left out, the rest close up", "a.corp:99999;direct://;b.corp:2", "", kHttps,
     {"http_proxy b.corp:2"}},
    {"credentials in an address are not taken", "http://user:secret@a.corp:1", "", kHttps, {"http_proxy a.corp:1"}},

    // Which entries serve the URL's scheme.
    {"https URL takes https=", "http=h.corp:80;https=s.corp:443", "", kHttps, {"http_proxy s.corp:443"}},
    {"http URL takes http=", "http=h.corp:80;https=s.corp:443", "", kHttp, {"http_proxy h.corp:80"}},
    {"scope letter case", "HTTPS=s.corp:443", "", kHttps, {"http_proxy s.corp:443"}},
    {"scoped wins over unscoped", "any.corp:8080 https=s.corp:443 https=t.corp:444", "", kHttps,
     {"http_proxy s.corp:443", "http_proxy t.corp:444"}},
    {"unscoped serves what has no scoped entry", "any.corp:8080 https=s.corp:443", "", kHttp,
     {"http_proxy any.corp:8080"}},
    {"other schemes' entries serve nothing", "ftp=f.corp:21;http=h.corp:80", "", kHttps, {}},
    {"SOCKS when nothing else serves", "http=h.corp:80;socks=k.corp:1080", "", kHttps, {"socks4 k.corp:1080"}},
    {"SOCKS after unscoped", "socks=k.corp:1080;any.corp:8080", "", kHttps, {"http_proxy any.corp:8080"}},
    {"SOCKS version from its address", "socks=socks5://k.corp:1080", "", kHttps, {"socks5 k.corp:1080"}},
    {"SOCKS without port", "socks=k.corp", "", kHttps, {"socks4 k.corp:1080"}},

    // The bypass list.
    {"<local>: a name without dots", "p.corp:1", "<local>", "https://intranet/health", {}},
    {"<local>: a dotted name still goes through", "p.corp:1", "<local>", kHttps, {"http_proxy p.corp:1"}},
    {"suffix pattern", "p.corp:1", "*.orvix.example", kHttps, {}},
    {"suffix pattern is not the bare domain", "p.corp:1", "*.orvix.example", "https://orvix.example/", {"http_proxy p.corp:1"}},
    {"exact name, letter case aside", "p.corp:1", "Health.Orvix.EXAMPLE", kHttps, {}},
    {"exact name only", "p.corp:1", "orvix.example", kHttps, {"http_proxy p.corp:1"}},
    {"address prefix pattern", "p.corp:1", "10.*", "http://10.1.2.3:8080/x", {}},
    {"later entry of a mixed list", "p.corp:1", "<local>, *.lan;  health.orvix.example", kHttps, {}},
    {"host taken past user and port", "p.corp:1", "health.orvix.example", "https://me@health.orvix.example:8443/x", {}},
    {"unrelated entries", "p.corp:1", "<local>;*.lan;other.example", kHttps, {"http_proxy p.corp:1"}},
};

TEST(WinHttpList, PicksTheProxiesThatServeTheTestUrl) {
  for (const auto& c : kCases) {
    std::vector<DiscoveredProxy> found = winhttp_proxies_for(c.list, c.bypass, c.url);
    EXPECT_EQ(described(found), c.proxies) << c.what;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].rank, i) << c.what;
      EXPECT_EQ(found[i].source, PROXY_SOURCE_WINHTTP) << c.what;
      EXPECT_EQ(narrow(found[i].url), c.url) << c.what;
      EXPECT_EQ(found[i].auth_type, 0u) << c.what;
      EXPECT_TRUE(found[i].user_name.empty() && found[i].password.empty()) << c.what;
    }
  }
}

}  // namespace
