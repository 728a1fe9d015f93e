// Proxy selection: the type names, the stored policy keys of a real
// agent-config.json and the wiping of the stored password's copies, and
// discovery through the real libproxfind.so and libproxy (or a stand-in for
// answers the system's cannot give), each configuration in its own child
// process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/kit/kit.h"
#include "agent/kit/password_constants.h"
#include "agent/kit/password_util.h"
#include "pathvane/pathvane.h"
#include "shared_agent/util/config_singleton.h"
#include "tests/support/agent_dir.h"
#include "tests/support/freed_watch/freed_secret_watch.h"
#include "tool/pathvane_wrapper.h"
#include "tool/proxy_loader.h"

namespace {

using nlohmann::json;
using testsupport::AgentDir;
using testsupport::free_unwiped_copies;
using testsupport::freed_secret_watch;
using testsupport::run_in_agent_dir;
using Text = std::optional<std::string>;  // nullopt: a null pointer

constexpr uint32_t kNone = PATHVANE_NO_PROXY;

TEST(ProxyTypeTest, OnlyTheExactNamesOfTheTable) {
  struct Case {
    const char* name;
    uint32_t type;
  } cases[] = {
      {"http_proxy", 0}, {"https", 0},          {"socks4", 4},      {"socks4a", 6},     {"socks5", 5},
      {"socks5_hostname", 7}, {"HTTP_PROXY", kNone}, {"Https", kNone}, {"socks", kNone}, {"http", kNone},
      {"", kNone},       {"socks5 ", kNone},    {"socks5_hostnam", kNone},
  };
  for (const auto& c : cases) {
    const HRESULT expected = c.type == kNone ? ZEL_E_PROXY_TYPE : S_OK;
    uint32_t type = 12345;
    EXPECT_EQ(ProxyTypeFromName(c.name, &type), expected) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    std::u16string wide(c.name, c.name + std::strlen(c.name));
    type = 12345;
    EXPECT_EQ(ProxyTypeFromNameW(wide.c_str(), &type), expected) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  uint32_t type = 12345;
  EXPECT_EQ(ProxyTypeFromName(nullptr, &type), ZEL_E_PROXY_TYPE);
  EXPECT_EQ(type, kNone);
}

struct Proxy {
  HRESULT result = S_OK;
  uint32_t type = 0;
  Text server, user, password;
  int32_t port = 0;
  uint32_t auth = 0;
  std::string errors;
};

Text text_of(const char* p) { return p ? Text(p) : std::nullopt; }

void expect_proxy(const Proxy& got, const Proxy& want, const std::string& label) {
  EXPECT_EQ(got.result, want.result) << label;
  EXPECT_EQ(got.type, want.type) << label;
  EXPECT_EQ(got.server, want.server) << label;
  EXPECT_EQ(got.user, want.user) << label;
  EXPECT_EQ(got.password, want.password) << label;
  EXPECT_EQ(got.port, want.port) << label;
  EXPECT_EQ(got.auth, want.auth) << label;
  EXPECT_EQ(got.errors, want.errors) << label;
}

// Runs a loader on a fresh settings record (no proxy) and frees what it set.
Proxy run_loader(HRESULT (PathvaneWrapper::*loader)(pathvane_settings*)) {
  auto settings = std::make_unique<pathvane_settings>();
  std::memset(settings.get(), 0, sizeof(*settings));
  settings->proxy.proxy_type = kNone;
  PathvaneWrapper wrapper;
  Proxy proxy;
  ::testing::internal::CaptureStderr();
  proxy.result = (wrapper.*loader)(settings.get());
  proxy.errors = ::testing::internal::GetCapturedStderr();
  const proxy_info& p = settings->proxy;
  proxy.type = p.proxy_type;
  proxy.server = text_of(p.proxy_server);
  proxy.user = text_of(p.proxy_username);
  proxy.password = text_of(p.proxy_password);
  proxy.port = p.proxy_port;
  proxy.auth = p.proxy_auth;
  std::free(p.proxy_server);
  std::free(p.proxy_username);
  std::free(p.proxy_password);
  return proxy;
}

json stored_password(std::string_view password) {
  namespace pw = agent_password;
  std::string plain = "0d7c9a52-5b1e-4f0e-8c1d-2a9b3c4d5e6f";
  plain += password;
  IPasswordUtil* util = Util::CreatePClassInstance();
  uint8_t key[256] = {};
  std::memcpy(key, pw::kKey, pw::kKeyLength);
  util->Prepare(pw::kSalt, pw::kSaltLength, key, pw::kKeyLength);
  uint8_t stored[1100];
  uint32_t length = sizeof(stored);
  EXPECT_EQ(util->Encode(key, pw::kKeyLength, reinterpret_cast<const uint8_t*>(plain.data()),
                         static_cast<uint32_t>(plain.size()), stored, &length),
            0);
  Util::ReleasePClassInstance(util);
  // No stale copy left in the heap for a later scan of freed blocks to find.
  explicit_bzero(plain.data(), plain.size());
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), stored,
                                                  static_cast<int>(length))));
  return {{"base64", text}};
}

TEST(ProxyFromPolicyTest, ReadsTheStoredProxyOrNone) {
  const json full = {{"config/proxy/type", "https"},
                     {"config/proxy/authtype", 1},
                     {"config/proxy/port", 3128},
                     {"config/proxy/server", "proxy.corp.test"},
                     {"config/proxy/username", "alice"},
                     {"config/proxy/password", stored_password("s3cret")}};
  const Proxy complete{S_OK, 0, "proxy.corp.test", "alice", "s3cret", 3128, 1, ""};
  auto with = [&](std::map<std::string, json> changes) {
    json config = full;
    for (auto& [key, value] : changes) {
      if (value.is_null()) {
        config.erase(key);
      } else {
        config[key] = value;
      }
    }
    return config;
  };
  // A refused configuration: no proxy, no strings; port and auth as read.
  auto refused = [](HRESULT hr, int32_t port, uint32_t auth, std::string errors = "") {
    return Proxy{hr, kNone, std::nullopt, std::nullopt, std::nullopt, port, auth, std::move(errors)};
  };
  struct Case {
    const char* name;
    json config;
    Proxy expected;
  } cases[] = {
      {"complete, https", full, complete},
      {"http_proxy", with({{"config/proxy/type", "http_proxy"}}), complete},
      {"socks5_hostname", with({{"config/proxy/type", "socks5_hostname"}}),
       Proxy{S_OK, 7, "proxy.corp.test", "alice", "s3cret", 3128, 1, ""}},
      {"capitals", with({{"config/proxy/type", "HTTP_PROXY"}}), refused(ZEL_E_PROXY_TYPE, 0, 0)},
      {"bare socks", with({{"config/proxy/type", "socks"}}), refused(ZEL_E_PROXY_TYPE, 0, 0)},
      {"no type", with({{"config/proxy/type", nullptr}}),
       refused(E_NOT_FOUND, 0, 0, "[error] Failed to get config config/proxy/type.\n")},
      {"no authtype", with({{"config/proxy/authtype", nullptr}}), refused(E_NOT_FOUND, 0, 0)},
      {"no port", with({{"config/proxy/port", nullptr}}), refused(E_NOT_FOUND, 0, 1)},
      {"port 0xFFFFFFFF", with({{"config/proxy/port", 4294967295u}}), refused(E_NOT_FOUND, 0, 1)},
      {"no server", with({{"config/proxy/server", nullptr}}),
       refused(E_NOT_FOUND, 3128, 1, "[error] Failed to get config config/proxy/server.\n")},
      {"no user name", with({{"config/proxy/username", nullptr}}),
       Proxy{S_OK, 0, "proxy.corp.test", std::nullopt, "s3cret", 3128, 1,
             "[error] Failed to get config config/proxy/username.\n"}},
      {"no stored password", with({{"config/proxy/password", nullptr}}),
       Proxy{S_OK, 0, "proxy.corp.test", "alice", std::nullopt, 3128, 1, ""}},
      {"stored value without a password", with({{"config/proxy/password", stored_password("")}}),
       Proxy{S_OK, 0, "proxy.corp.test", "alice", std::nullopt, 3128, 1, ""}},
      {"port stored as read", with({{"config/proxy/port", 70000}, {"config/proxy/authtype", 255}}),
       Proxy{S_OK, 0, "proxy.corp.test", "alice", "s3cret", 70000, 255, ""}},
  };
  for (const auto& c : cases) {
    AgentDir dir;
    dir.write_config(c.config);
    run_in_agent_dir(dir, [&c] {
      zel::CConfigSingleton::GetInstance();  // its own notes stay out of the comparison
      expect_proxy(run_loader(&PathvaneWrapper::LoadProxyConfigFromPolicy), c.expected, c.name);
    });
  }
}

// From the stored value to the end of the run, through the wide text of the
// stored password, its UTF-8 copy in the settings record and the handle's
// own: no block goes back to the allocator still holding the password.
TEST(ProxyFromPolicyTest, PasswordCopiesAreWipedBeforeTheyAreFreed) {
  constexpr std::string_view kSecret = "Qx7-policy-proxy-secret";
  constexpr std::u16string_view kWideSecret = u"Qx7-policy-proxy-secret";
  AgentDir dir;
  dir.write_config({{"version", "1.2.3"},
                    {"config/agent/uuid", "6f1c2b1e-8d1b-4b7e-9a55-0c8e3f6a9d21"},
                    {"config/agent/affiliate/uuid", "11111111-2222-4333-8444-555555555555"},
                    {"config/velta/business/uuid", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
                    {"config/agent/urlscanner/urlreputationserver", "https://reputation.test.invalid/check"},
                    {"config/proxy/type", "http_proxy"},
                    {"config/proxy/authtype", 1},
                    {"config/proxy/port", 3128},
                    {"config/proxy/server", "proxy.corp.test"},
                    {"config/proxy/username", "alice"},
                    {"config/proxy/password", stored_password(kSecret)}});
  run_in_agent_dir(dir, [&] {
    freed_secret_watch.utf8 = kSecret;
    freed_secret_watch.utf16 = kWideSecret;
    freed_secret_watch.on = true;
    free_unwiped_copies(kSecret, kWideSecret);
    EXPECT_EQ(freed_secret_watch.holding, 2) << "the watch misses unwiped blocks";
    freed_secret_watch.holding = 0;

    PathvaneWrapper wrapper;
    ASSERT_EQ(wrapper.Initialize(false, false, false, "pathvane /PP", 0), S_OK);
    EXPECT_EQ(std::string_view(wrapper.handle()->settings.proxy.proxy_password), kSecret);
    pathvane_free(&wrapper.handle());
    freed_secret_watch.on = false;
    EXPECT_EQ(freed_secret_watch.holding, 0) << "blocks freed still holding the proxy password";
  });
}

// Discovery in a child whose environment holds only the proxy variables the
// case sets (libproxy reads them), and whose debug level shows the 0x4000
// discovery note.
void discover(const AgentDir& dir, const std::map<std::string, std::string>& env,
              const std::function<void(const Proxy&)>& check) {
  run_in_agent_dir(dir, [&] {
    // Only the case's variables: nothing of the caller's environment (proxy
    // settings, libproxy's own debug and module switches) reaches libproxy,
    // and no installed libproxy plugin adds answers of its own.
    clearenv();
    std::string no_modules = dir.path() + "/no-libproxy-modules";
    mkdir(no_modules.c_str(), 0755);
    setenv("PX_MODULE_PATH", no_modules.c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    setDebugLevel(0x7FFFFFF000LL);
    zel::CConfigSingleton::GetInstance();
    check(run_loader(&PathvaneWrapper::LoadProxyConfigUsingDiscovery));
    void* still_loaded = dlopen(dir.file("libproxfind.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still_loaded, nullptr) << "libproxfind.so stays loaded after discovery";
    if (still_loaded) dlclose(still_loaded);
  });
}

const std::string kRan = "[trace] ProxyLoader::ProxyDiscover : invoked. return: 0x0\n";

TEST(ProxyDiscoveryTest, TheFirstProxyForTheTestUrl) {
  AgentDir dir;
  dir.write_config({{"config/proxy/testurl", "https://health.example.test/health"}});
  struct Case {
    std::map<std::string, std::string> env;
    Proxy expected;
  } cases[] = {
      {{{"https_proxy", "http://user:p%40ss@127.0.0.1:39123"}},
       Proxy{S_OK, 0, "127.0.0.1", "user", "p@ss", 39123, 1, kRan}},
      {{{"https_proxy", "socks5://127.0.0.1"}}, Proxy{S_OK, 5, "127.0.0.1", "", "", 1080, 0, kRan}},
      {{{"https_proxy", "socks4a://proxy.test:1081"}}, Proxy{S_OK, 6, "proxy.test", "", "", 1081, 0, kRan}},
      {{{"https_proxy", "socks5h://proxy.test:9050"}}, Proxy{S_OK, 7, "proxy.test", "", "", 9050, 0, kRan}},
      {{{"https_proxy", "https://secure.test"}}, Proxy{S_OK, 0, "secure.test", "", "", 443, 0, kRan}},
      {{{"https_proxy", "http://plain.test"}}, Proxy{S_OK, 0, "plain.test", "", "", 80, 0, kRan}},
      // The variable follows the test URL's scheme; libproxy falls back to
      // http_proxy when there is no https_proxy.
      {{{"https_proxy", "http://secure.test:3129"}, {"http_proxy", "http://other.test:8080"}},
       Proxy{S_OK, 0, "secure.test", "", "", 3129, 0, kRan}},
      {{{"http_proxy", "http://other.test:8080"}}, Proxy{S_OK, 0, "other.test", "", "", 8080, 0, kRan}},
      {{{"https_proxy", "http://127.0.0.1:39123"}, {"no_proxy", "health.example.test"}},
       Proxy{S_OK, kNone, "", "", "", 0, 0, kRan}},
      {{}, Proxy{S_OK, kNone, "", "", "", 0, 0, kRan}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& [variable, value] : c.env) name += variable + "=" + value + " ";
    discover(dir, c.env, [&](const Proxy& got) {
      expect_proxy(got, c.expected, name);
    });
  }
}

// The system libproxy answers one proxy at most here; a stand-in placed
// beside libproxfind.so (found through its RUNPATH $ORIGIN) answers two.
TEST(ProxyDiscoveryTest, OfTwoAnsweredProxiesTheFirstIsTaken) {
  AgentDir dir;
  dir.write_config({{"config/proxy/testurl", "https://health.example.test/health"}});
  dir.link("libproxy.so.1", PATHVANE_TEST_BIN_DIR "/libproxy-stand-in/libproxy.so.1");
  struct Case {
    std::string answers;
    Proxy expected;
  } cases[] = {
      {"http://first:p%40ss@first.test:3128 socks5://second.test:1081",
       Proxy{S_OK, 0, "first.test", "first", "p@ss", 3128, 1, kRan}},
      {"socks5://second.test:1081 http://first:p%40ss@first.test:3128",
       Proxy{S_OK, 5, "second.test", "", "", 1081, 0, kRan}},
  };
  for (const auto& c : cases) {
    discover(dir, {{"LIBPROXY_STAND_IN_ANSWERS", c.answers}}, [&](const Proxy& got) {
      expect_proxy(got, c.expected, c.answers);
    });
  }
}

TEST(ProxyDiscoveryTest, AnHttpTestUrlUsesHttpProxy) {
  AgentDir dir;
  dir.write_config({{"config/proxy/testurl", "http://health.example.test/health"}});
  discover(dir, {{"http_proxy", "http://web.test:3128"}, {"https_proxy", "http://secure.test:3129"}},
           [](const Proxy& got) {
             EXPECT_EQ(got.type, 0u);
             EXPECT_EQ(got.server, "web.test");
             EXPECT_EQ(got.port, 3128);
           });
}

TEST(ProxyDiscoveryTest, WithoutTheLibraryOrConfigurationNoProxy) {
  const std::string failed = "[error] PathvaneWrapper::LoadProxyConfigUsingDiscovery: Proxy discovery failed\n";
  struct Case {
    const char* name;
    std::vector<std::string> without;
    bool config;
    std::string errors;
  } cases[] = {
      {"no libproxfind.so", {"libproxfind.so"}, true,
       "[error] ProxyLoader::Init: unable to get proxy function load addresses\n" + failed},
      {"no configuration", {}, false, "[error] zel::CConfigSingleton::GetInstance: failed to load config\n" + failed},
  };
  for (const auto& c : cases) {
    AgentDir dir(c.without);
    if (c.config) dir.write_config({{"config/proxy/testurl", "https://health.example.test/health"}});
    discover(dir, {{"https_proxy", "http://127.0.0.1:39123"}}, [&](const Proxy& got) {
      EXPECT_EQ(got.result, E_FAIL) << c.name;
      EXPECT_EQ(got.type, kNone) << c.name;
      EXPECT_EQ(got.server, std::nullopt) << c.name;
      EXPECT_EQ(got.password, std::nullopt) << c.name;
      EXPECT_EQ(got.errors, c.errors) << c.name;
    });
  }
}

}  // namespace
