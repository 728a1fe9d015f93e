// The health and URL-reputation checks with the real libcurl, against the
// test cloud, directly and through real proxies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/kit/kit.h"
#include "pathvane/xfer_table.h"
#include "platform/loader.h"
#include "tests/support/check_run.h"
#include "tests/support/cloud.h"
#include "tests/support/cloud_suite.h"
#include "tests/support/process.h"
#include "tests/support/proxies.h"
#include "tests/support/test_certs.h"
#include "tool/pathvane_wrapper.h"
#include "velta_client/src/common/zel_log.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::CloudRequest;

constexpr const char* kUserAgent = "Corvanta/8.4.2.31122";

using testsupport::CheckRun;
using testsupport::run_check;

class CheckTest : public testsupport::CloudSuite {
 protected:
  void SetUp() override {
    CloudSuite::SetUp();
    if (HasFatalFailure()) return;
    platform::set_library_directory(testsupport::bin_dir(), true);
    std::memset(&settings_, 0, sizeof(settings_));
    settings_.proxy.proxy_type = PATHVANE_NO_PROXY;
    std::snprintf(settings_.velta.user_agent, sizeof(settings_.velta.user_agent), "%s", kUserAgent);
  }
  void TearDown() override {
    pathvane_free(&handle_);
    platform::set_library_directory("");
  }

  void set_health_url(const std::string& url) {
    std::snprintf(settings_.health_url, sizeof(settings_.health_url), "%s", url.c_str());
  }
  void set_reputation_url(const std::string& url) {
    std::snprintf(settings_.url_reputation_url, sizeof(settings_.url_reputation_url), "%s", url.c_str());
  }
  // The handle takes over one reference, as it does from settings loading.
  void trust_cloud_ca() {
    settings_.velta.trust_cert = testsupport::read_certificate(cloud->ca_cert_path());
    ASSERT_NE(settings_.velta.trust_cert, nullptr);
    settings_.velta.trust_callback = testsupport::add_to_store;
  }

  // A fresh handle from the settings, one check on it, its slot.
  CheckRun run(int (*check)(pathvane_handle*), int slot, int debug = 0) {
    pathvane_free(&handle_);
    handle_ = pathvane_init(&settings_, nullptr, 1, 1, debug);
    settings_.velta.trust_cert = nullptr;  // now the handle's
    if (!handle_) {
      ADD_FAILURE() << "pathvane_init failed";
      return {};
    }
    return run_check(handle_, check, slot);
  }

  pathvane_settings settings_{};
  pathvane_handle* handle_ = nullptr;
};

class PlainChecks : public CheckTest {};

TEST_F(PlainChecks, HealthVerdictFollowsTheStatus) {
  struct Case {
    int status;
    int outcome;
    bool error_line;
  } cases[] = {{200, 0, false}, {301, 0, false}, {302, 0, false}, {404, 9, true}, {500, 12, true}, {503, 12, true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud->reset());
    std::string url = cloud->http_url("/health?_status=" + std::to_string(c.status));
    set_health_url(url);
    CheckRun r = run(pathvane_health_check, 0);
    EXPECT_EQ(r.rc, c.outcome) << c.status;
    EXPECT_EQ(r.slot.outcome, static_cast<uint32_t>(c.outcome)) << c.status;
    EXPECT_EQ(r.slot.curl_code, 0) << c.status;
    EXPECT_EQ(r.slot.http_status, c.status);
    std::string line =
        "[error] Connectivity test failed for URL '" + url + "' (HTTP code: " + std::to_string(c.status) + ")\n";
    EXPECT_EQ(r.errors, c.error_line ? line : "") << c.status;

    auto seen = cloud->requests("/health");
    ASSERT_EQ(seen.size(), 1u) << c.status;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].headers["user-agent"], kUserAgent);
    EXPECT_EQ(seen[0].peer_addr, "127.0.0.1");
  }
}

TEST_F(PlainChecks, UrlReputationCountsA400AsReachable) {
  struct Case {
    std::string query;
    int outcome;
    int slot_status;
  } cases[] = {{"", 0, 200},
               {"?_status=200", 0, 200},
               {"?_status=302", 0, 302},
               {"?_status=404", 9, 404},
               {"?_status=500", 12, 500}};
  for (const auto& c : cases) {
    set_reputation_url(cloud->http_url("/url-reputation" + c.query));
    CheckRun r = run(pathvane_url_reputation_check, 12);
    EXPECT_EQ(r.rc, c.outcome) << c.query;
    EXPECT_EQ(r.slot.outcome, static_cast<uint32_t>(c.outcome)) << c.query;
    EXPECT_EQ(r.slot.http_status, c.slot_status) << c.query;
  }
}

// A rule set through the cloud's control API answers in place of the
// endpoint, for as many requests as it is given.
TEST_F(PlainChecks, ScriptedAnswerOverridesTheEndpointOnce) {
  ASSERT_TRUE(cloud->add_rule(R"({"path": "/url-reputation", "status": 503, "times": 1})"));
  set_reputation_url(cloud->http_url("/url-reputation"));
  CheckRun first = run(pathvane_url_reputation_check, 12);
  EXPECT_EQ(first.rc, 12);
  EXPECT_EQ(first.slot.http_status, 503);
  CheckRun second = run(pathvane_url_reputation_check, 12);
  EXPECT_EQ(second.rc, 0);
  EXPECT_EQ(second.slot.http_status, 200);
  EXPECT_EQ(cloud->requests("/url-reputation").size(), 2u);
  EXPECT_FALSE(cloud->add_rule(R"({"status": 500})")) << "a rule needs a path";
}

TEST_F(PlainChecks, EmptyAddressesAreNotRun) {
  CheckRun health = run(pathvane_health_check, 0);
  EXPECT_EQ(health.rc, 6);
  EXPECT_EQ(health.slot.outcome, 16u);
  CheckRun reputation = run(pathvane_url_reputation_check, 12);
  EXPECT_EQ(reputation.rc, 6);
  EXPECT_EQ(reputation.slot.outcome, 16u);
  EXPECT_TRUE(cloud->requests().empty());
  EXPECT_EQ(pathvane_health_check(nullptr), 2);
  EXPECT_EQ(pathvane_url_reputation_check(nullptr), 2);
}

TEST_F(PlainChecks, FailedTransfersMapToOutcomes) {
  struct Case {
    std::string name;
    std::string url;
    int outcome;
    std::vector<int> codes;
  } cases[] = {
      {"unresolvable host", "http://pathvane-cloud.invalid/health", 7, {CURLE_COULDNT_RESOLVE_HOST}},
      {"nothing listening",
       "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/health",
       8,
       {CURLE_COULDNT_CONNECT}},
      {"connection dropped",
       "http://127.0.0.1:" + std::to_string(cloud->drop_port()) + "/health",
       1,
       {CURLE_GOT_NOTHING, CURLE_RECV_ERROR}},
      {"body cut short", cloud->http_url("/health?_fault=partial"), 1, {CURLE_PARTIAL_FILE}},
  };
  for (const auto& c : cases) {
    set_health_url(c.url);
    CheckRun r = run(pathvane_health_check, 0);
    EXPECT_EQ(r.rc, c.outcome) << c.name;
    EXPECT_EQ(r.slot.outcome, static_cast<uint32_t>(c.outcome)) << c.name;
    EXPECT_THAT(c.codes, ::testing::Contains(r.slot.curl_code)) << c.name;
    if (c.name != "body cut short") {
      EXPECT_EQ(r.slot.http_status, 0) << c.name;
    }
    EXPECT_STRNE(r.slot.curl_error, "") << c.name;
    EXPECT_THAT(r.errors, HasSubstr("[error] connectivity test failed for URL '" + c.url +
                                    "': " + std::to_string(r.slot.curl_code) + " ("))
        << c.name;
  }
}

TEST_F(PlainChecks, HttpsTrustDecidesTheVerdict) {
  struct Case {
    std::string name;
    bool trust_ca;
    uint32_t ssl_flags;
    int outcome;
    int curl_code;
  } cases[] = {
      {"CA added by the trust callback", true, 0, 0, CURLE_OK},
      {"CA outside the trust set", false, 0, 11, CURLE_PEER_FAILED_VERIFICATION},
      {"verification off", false, 3, 0, CURLE_OK},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud->reset());
    set_health_url(cloud->https_url("/health"));
    settings_.velta.ssl_flags = c.ssl_flags;
    if (c.trust_ca) trust_cloud_ca();
    CheckRun r = run(pathvane_health_check, 0);
    EXPECT_EQ(r.rc, c.outcome) << c.name;
    EXPECT_EQ(r.slot.curl_code, c.curl_code) << c.name;
    auto seen = cloud->requests("/health");
    EXPECT_EQ(seen.size(), c.outcome == 0 ? 1u : 0u) << c.name;
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].scheme, "https");
    }
  }
}

TEST_F(PlainChecks, VerboseTracesLibcurlsTextOnly) {
  int64_t saved_level = getDebugLevel();
  int64_t saved_mask = zel_trace_mask;
  setDebugLevel(0x7FFFFFF000LL);
  zel_trace_mask = 0x7FFFFFF000LL;
  set_health_url(cloud->http_url("/health?_body=BODY-MARKER"));
  CheckRun r = run(pathvane_health_check, 0, /*debug=*/1);
  setDebugLevel(saved_level);
  zel_trace_mask = saved_mask;

  EXPECT_EQ(r.rc, 0);
  EXPECT_THAT(r.errors, HasSubstr("[trace] _curl_debug: Connected to 127.0.0.1"));
  EXPECT_THAT(r.errors, Not(HasSubstr("User-Agent")));
  EXPECT_THAT(r.errors, Not(HasSubstr("HTTP/1.1 200")));
  EXPECT_THAT(r.errors, Not(HasSubstr("BODY-MARKER")));
  EXPECT_THAT(r.errors, Not(HasSubstr("curl debug function installed")));
}

TEST_F(PlainChecks, ReportShowsBothChecks) {
  set_health_url(cloud->http_url("/health?_status=301"));
  set_reputation_url(cloud->http_url("/url-reputation"));
  PathvaneWrapper wrapper;
  wrapper.handle() = pathvane_init(&settings_, nullptr, 1, 1, 0);
  ASSERT_NE(wrapper.handle(), nullptr);
  int64_t saved_level = getDebugLevel();
  setDebugLevel(0x7FFFFFF000LL | 0x80000000LL);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  wrapper.RunChecks(0x1 | 0x1000);
  std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  setDebugLevel(saved_level);
  pathvane_free(&wrapper.handle());

  EXPECT_THAT(out, HasSubstr("========>  Checking connectivity to: Health Test\n"
                             "========> [pass] Connectivity check completed with no issues\n"
                             "====> Curl code  :\t\tNo error\n"
                             "====> Curl err   :\t\tNo error\n"
                             "====> HTTP status:\t\t301\n"));
  EXPECT_THAT(out, HasSubstr("========>  Checking connectivity to: Url Reputation\n"
                             "========> [pass] Connectivity check completed with no issues\n"
                             "====> Curl code  :\t\tNo error\n"
                             "====> Curl err   :\t\tNo error\n"
                             "====> HTTP status:\t\t200\n"));
  EXPECT_THAT(out, HasSubstr("====>  * Completed successfully\t1\n"
                             "====>  * Completed with issues\t1\n"
                             "====>  * Failed checks\t\t0\n"
                             "====>  ** TOTAL CHECKS **\t\t2\n"));
}

// Proxies: the cloud's record of the peer shows who carried each request
// (tinyproxy connects onward from 127.0.0.3, microsocks from 127.0.0.2).
class ProxiedChecks : public CheckTest {
 protected:
  void use_proxy(uint32_t type, int port, uint32_t auth, const char* user, const char* password) {
    std::snprintf(server_, sizeof(server_), "127.0.0.1");
    std::snprintf(user_, sizeof(user_), "%s", user);
    std::snprintf(password_, sizeof(password_), "%s", password);
    settings_.proxy = proxy_info{type, server_, port, auth, user_, password_};
  }
  static size_t count_requests(const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find("Request (file descriptor"); at != std::string::npos;
         at = log.find("Request (file descriptor", at + 1)) {
      ++n;
    }
    return n;
  }
  void SetUp() override {
    CheckTest::SetUp();
    set_health_url(cloud->http_url("/health"));
  }
  void TearDown() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    CheckTest::TearDown();
  }

  char server_[64] = {};
  char user_[64] = {};
  char password_[64] = {};
};

TEST_F(ProxiedChecks, TinyproxyWithBasicAuthentication) {
  testsupport::Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start("alice", "s3cret", &error)) << error;

  use_proxy(CURLPROXY_HTTP, proxy.port(), CURLAUTH_BASIC, "alice", "s3cret");
  CheckRun r = run(pathvane_health_check, 0);
  EXPECT_EQ(r.rc, 0) << r.errors;
  EXPECT_EQ(r.slot.http_status, 200);
  auto seen = cloud->requests("/health");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer_addr, testsupport::Tinyproxy::kOutgoingAddress);
  EXPECT_THAT(seen[0].headers["via"], HasSubstr("tinyproxy"));
  EXPECT_THAT(proxy.log(), HasSubstr("Request (file descriptor"));

  ASSERT_TRUE(cloud->reset());
  use_proxy(CURLPROXY_HTTP, proxy.port(), CURLAUTH_BASIC, "alice", "wrong");
  r = run(pathvane_health_check, 0);
  EXPECT_EQ(r.rc, 9);
  EXPECT_EQ(r.slot.outcome, 9u);
  EXPECT_EQ(r.slot.curl_code, 0);
  EXPECT_EQ(r.slot.http_status, 401);
  EXPECT_TRUE(cloud->requests().empty());
}

TEST_F(ProxiedChecks, MicrosocksWithUserAndPassword) {
  testsupport::Microsocks proxy;
  std::string error;
  ASSERT_TRUE(proxy.start("bob", "pa55", &error)) << error;

  for (uint32_t type : {CURLPROXY_SOCKS5, CURLPROXY_SOCKS5_HOSTNAME}) {
    ASSERT_TRUE(cloud->reset());
    use_proxy(type, proxy.port(), 0, "bob", "pa55");
    CheckRun r = run(pathvane_health_check, 0);
    EXPECT_EQ(r.rc, 0) << "type " << type << ": " << r.errors;
    auto seen = cloud->requests("/health");
    ASSERT_EQ(seen.size(), 1u) << "type " << type;
    EXPECT_EQ(seen[0].peer_addr, testsupport::Microsocks::kOutgoingAddress) << "type " << type;
  }

  ASSERT_TRUE(cloud->reset());
  use_proxy(CURLPROXY_SOCKS5, proxy.port(), 0, "bob", "wrong");
  CheckRun r = run(pathvane_health_check, 0);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.slot.outcome, 1u);
  EXPECT_EQ(r.slot.curl_code, CURLE_PROXY);
  EXPECT_EQ(r.slot.http_status, 0);
  EXPECT_TRUE(cloud->requests().empty());
}

TEST_F(ProxiedChecks, EnvironmentProxyIsNotUsedForADirectCheck) {
  testsupport::Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start("alice", "s3cret", &error)) << error;
  std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) setenv(name, url.c_str(), 1);

  CheckRun r = run(pathvane_health_check, 0);
  EXPECT_EQ(r.rc, 0) << r.errors;
  auto seen = cloud->requests("/health");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer_addr, "127.0.0.1");
  EXPECT_EQ(seen[0].headers.count("via"), 0u);
  EXPECT_EQ(count_requests(proxy.log()), 0u);
}

TEST_F(ProxiedChecks, NoProxyInTheEnvironmentDoesNotBypassOurProxy) {
  testsupport::Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start("alice", "s3cret", &error)) << error;
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);

  use_proxy(CURLPROXY_HTTP, proxy.port(), CURLAUTH_BASIC, "alice", "s3cret");
  CheckRun r = run(pathvane_health_check, 0);
  EXPECT_EQ(r.rc, 0) << r.errors;
  auto seen = cloud->requests("/health");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer_addr, testsupport::Tinyproxy::kOutgoingAddress);
  EXPECT_EQ(count_requests(proxy.log()), 1u);
}

}  // namespace
