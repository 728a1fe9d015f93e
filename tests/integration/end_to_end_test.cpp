// The built tool run as a process in temporary agent directories against the
// test cloud: its report line by line, its exit code, and which way its
// requests went.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/agent_dir.h"
#include "tests/support/cloud.h"
#include "tests/support/process.h"
#include "tests/support/proxies.h"
#include "tests/support/report.h"

namespace {

using nlohmann::json;
using testsupport::AgentDir;
using testsupport::encode_password;
using testsupport::run_process;
using testsupport::split_lines;
using Lines = std::vector<std::string>;

const std::string kPass = "========> [pass] Connectivity check completed with no issues";
const std::string kError = "========> [error] Connectivity check completed with *ERRORS*";
const std::string kTokenWarning =
    "Registration without an installation token will fail if it's the first registration, however, continuing the "
    "attempt.";

Lines block(const std::string& name, const std::string& verdict, const std::string& curl_text,
            const std::string& curl_error, int status) {
  return testsupport::report_block(name, verdict, curl_text, curl_error, status);
}

Lines summary(unsigned ok, unsigned issues, unsigned failed, unsigned total) {
  return testsupport::report_summary(ok, issues, failed, total);
}

Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new testsupport::TestCloud;
    std::string error;
    ASSERT_TRUE(cloud_->start(&error)) << error;
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    ASSERT_TRUE(cloud_->reset());
    tool_ = dir_.copy_program("pathvane");
  }

  // A complete configuration whose checks point at the test cloud, trusting
  // it through the configured certificate list.
  json base_config() const {
    return json{
        {"version", "8.4.2.31122"},
        {"config/agent/uuid", "6f1c2b1e-8d1b-4b7e-9a55-0c8e3f6a9d21"},
        {"config/agent/affiliate/uuid", "11111111-2222-4333-8444-555555555555"},
        {"config/velta/business/uuid", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
        {"config/agent/urlscanner/urlreputationserver", cloud_->https_url("/url-reputation")},
        {"config/proxy/testurl", cloud_->https_url("/health")},
        {"config/velta/endpoint/mgmt", cloud_->http_url("/agent/v1/")},
        {"config/velta/endpoint/event", cloud_->https_url("/event/")},
        {"config/agent/directory/base", dir_.path()},
        {"config/velta/install/token", "install-token"},
        {"config/velta/policy/serial_number", 7},
        {"config/conn/varnholtssl/verifyhost", 1},
        {"config/conn/varnholtssl/verifypeer", 1},
        {"config/agent/cloud/trustedcerts/cert", json::array({read_file(cloud_->ca_cert_path())})},
    };
  }

  static std::string read_file(const std::string& path) {
    auto r = run_process({"/bin/cat", path});
    return r.out;
  }

  // Runs the tool with no proxy taken from the environment unless env says so.
  testsupport::ProcessResult run(const Lines& args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {tool_};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "NO_PROXY"}) {
      env.emplace(name, "");
    }
    auto r = run_process(argv, env, dir_.path());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0) << r.err;
    for (const char* finding : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      EXPECT_FALSE(contains(r.err, finding)) << r.err;
    }
    return r;
  }

  static testsupport::TestCloud* cloud_;
  AgentDir dir_;
  std::string tool_;
};

testsupport::TestCloud* EndToEnd::cloud_ = nullptr;

struct HealthCase {
  int status;
  std::string verdict;
  unsigned ok, issues, failed;
};

TEST_F(EndToEnd, HealthTestVerdictFollowsTheAnswer) {
  dir_.write_config(base_config());
  const HealthCase cases[] = {
      {200, kPass, 1, 0, 0}, {301, kPass, 0, 1, 0}, {404, kError, 0, 1, 0}, {500, kError, 0, 0, 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud_->reset());
    ASSERT_TRUE(cloud_->add_rule(json{{"path", "/health"}, {"status", c.status}}.dump()));
    auto r = run({"/T"});
    EXPECT_EQ(r.exit_code, 0) << c.status;
    EXPECT_EQ(split_lines(r.out), concat({block("Health Test", c.verdict, "No error", "No error", c.status),
                                          summary(c.ok, c.issues, c.failed, 1)}))
        << c.status << "\n"
        << r.err;
    EXPECT_EQ(contains(r.err, "Connectivity test failed for URL '" + cloud_->https_url("/health") + "' (HTTP code: "),
              c.status >= 400);
  }
}

TEST_F(EndToEnd, HealthAndUrlReputationTogether) {
  dir_.write_config(base_config());
  auto r = run({"/T", "/U"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(split_lines(r.out), concat({block("Health Test", kPass, "No error", "No error", 200),
                                        block("Url Reputation", kPass, "No error", "No error", 200),
                                        summary(2, 0, 0, 2)}))
      << r.err;
  EXPECT_EQ(cloud_->requests("/health").size(), 1u);
  EXPECT_EQ(cloud_->requests("/url-reputation").size(), 1u);
}

TEST_F(EndToEnd, SummaryOnlyOption) {
  dir_.write_config(base_config());
  auto r = run({"/C"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(split_lines(r.out), summary(0, 0, 0, 0));
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(EndToEnd, NoArgumentsRunsEightChecksInTableOrder) {
  dir_.write_config(base_config());
  auto r = run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Lines names;
  for (const auto& line : split_lines(r.out)) {
    const std::string prefix = "========>  Checking connectivity to: ";
    if (line.rfind(prefix, 0) == 0) names.push_back(line.substr(prefix.size()));
  }
  EXPECT_EQ(names, (Lines{"Health Test", "Velta Registration", "Policy D/L (company)", "Retro File Fetch",
                          "Submit Server Upload", "Crash Dump Upload", "Updater update host", "Event Intake"}));
  Lines out = split_lines(r.out);
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out[out.size() - 2], "====>  ** TOTAL CHECKS **\t\t8");
  EXPECT_TRUE(cloud_->requests("/url-reputation").empty());
}

TEST_F(EndToEnd, MissingTokenWarnsOnTheReport) {
  json config = base_config();
  config.erase("config/velta/install/token");
  dir_.write_config(config);
  auto r = run({"/C"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(split_lines(r.out), concat({{kTokenWarning}, summary(0, 0, 0, 0)}));
}

struct StopCase {
  const char* label;
  std::function<void(json&)> change;
  Lines messages;
};

TEST_F(EndToEnd, MissingRequiredSettingsStopTheRun) {
  const std::string key = "config/agent/urlscanner/urlreputationserver";
  const StopCase cases[] = {
      {"no url reputation server", [&](json& c) { c.erase(key); },
       {"[error] Failed to get config " + key + ".", "[error] Failed to get " + key,
        "[error] Failed to load url scanner reputation server"}},
      {"guid of 37 characters",
       [](json& c) { c["config/agent/uuid"] = "6f1c2b1e-8d1b-4b7e-9a55-0c8e3f6a9d21X"; },
       {"[error] Failed to load guids"}},
      {"guid holding a NUL",
       [](json& c) { c["config/agent/uuid"] = std::string("6f1c2b1e\0", 9) + std::string(51, 'a'); },
       {"[error] Failed to load guids"}},
      {"no version", [](json& c) { c.erase("version"); },
       {"[error] Failed to get agent version for velta configuration.", "[error] Failed to load guids"}},
  };
  for (const auto& c : cases) {
    json config = base_config();
    c.change(config);
    dir_.write_config(config);
    auto r = run({"/T"});
    EXPECT_EQ(r.exit_code, 1) << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    Lines err = split_lines(r.err);
    size_t at = 0;
    for (const auto& message : c.messages) {
      auto found = std::find(err.begin() + static_cast<long>(at), err.end(), message);
      EXPECT_NE(found, err.end()) << c.label << ": " << message << "\n" << r.err;
      if (found != err.end()) at = static_cast<size_t>(found - err.begin());
    }
  }
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(EndToEnd, NoConfigurationFileStopsTheRun) {
  dir_.remove("agent-config.json");
  auto r = run({"/C"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "zel::CConfigSingleton::GetInstance: failed to load config")) << r.err;
  EXPECT_TRUE(contains(r.err, "[error] Failed to load url scanner reputation server")) << r.err;
}

TEST_F(EndToEnd, DefaultHealthUrlIsUsedWhenNoneIsConfigured) {
  json config = base_config();
  config.erase("config/proxy/testurl");
  dir_.write_config(config);
  auto r = run({"/T"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(r.err, "[error] Failed to get proxy test URL")) << r.err;
  Lines out = split_lines(r.out);
  ASSERT_EQ(out.size(), 13u) << r.out;
  EXPECT_EQ(out[3], "====> Curl code  :\t\tCouldn't resolve host name");
  EXPECT_TRUE(contains(out[4], "health.orvix.example")) << out[4];
  EXPECT_EQ(out[5], "====> HTTP status:\t\t0");
  EXPECT_EQ(Lines(out.end() - 6, out.end()), summary(0, 0, 1, 1));
}

struct TrustCase {
  const char* label;
  bool in_list;
  bool as_est;
  bool verify_keys;
  bool passes;
};

TEST_F(EndToEnd, TrustComesFromTheConfiguration) {
  const TrustCase cases[] = {
      {"trusted list", true, false, true, true},
      {"est CA", false, true, true, true},
      {"untrusted, verifying", false, false, true, false},
      {"untrusted, no verify keys", false, false, false, true},
  };
  for (const auto& c : cases) {
    json config = base_config();
    if (!c.in_list) config.erase("config/agent/cloud/trustedcerts/cert");
    if (c.as_est) config["config/agent/cloud/est/cert"] = read_file(cloud_->ca_cert_path());
    if (!c.verify_keys) {
      config.erase("config/conn/varnholtssl/verifyhost");
      config.erase("config/conn/varnholtssl/verifypeer");
    }
    dir_.write_config(config);
    auto r = run({"/T"});
    EXPECT_EQ(r.exit_code, 0) << c.label;
    Lines out = split_lines(r.out);
    ASSERT_EQ(out.size(), 13u) << c.label << "\n" << r.out;
    EXPECT_EQ(out[2], c.passes ? kPass : kError) << c.label << "\n" << r.err;
    if (!c.passes) {
      EXPECT_NE(out[3], "====> Curl code  :\t\tNo error") << c.label;
    }
    EXPECT_EQ(contains(r.err, "Default is to not verify host, config value not found"), !c.verify_keys) << c.label;
  }
}

TEST_F(EndToEnd, SerialFromCommandLineIsNotReadFromTheConfiguration) {
  json config = base_config();
  config.erase("config/velta/policy/serial_number");
  dir_.write_config(config);
  const std::string message = "PathvaneWrapper::Initialize Failed to retrieve policy serial number";
  EXPECT_TRUE(contains(run({"/C"}).err, message));
  EXPECT_FALSE(contains(run({"/C", "/F20"}).err, message));
}

// Proxy modes: the test URL is plain HTTP so that every proxy carries the
// request itself, and the cloud sees the proxy's own address as the peer.
class ProxyModes : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    std::string error;
    ASSERT_TRUE(proxy_.start("pvuser", "pv-secret", &error)) << error;
  }
  json proxied_config() const {
    json config = base_config();
    config["config/proxy/testurl"] = cloud_->http_url("/health");
    config["config/proxy/type"] = "http_proxy";
    config["config/proxy/server"] = "127.0.0.1";
    config["config/proxy/port"] = proxy_.port();
    config["config/proxy/authtype"] = 1;
    config["config/proxy/username"] = "pvuser";
    config["config/proxy/password"] = json{{"base64", encode_password("pv-secret")}};
    return config;
  }
  // The password percent-encoded, as a proxy URL carries it.
  std::string env_proxy() const { return "http://pvuser:pv%2Dsecret@127.0.0.1:" + std::to_string(proxy_.port()); }

  void expect_health(const testsupport::ProcessResult& r, const std::string& peer) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(split_lines(r.out),
              concat({block("Health Test", kPass, "No error", "No error", 200), summary(1, 0, 0, 1)}))
        << r.err;
    auto seen = cloud_->requests("/health");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].peer_addr, peer);
  }

  testsupport::Tinyproxy proxy_;
};

TEST_F(ProxyModes, BypassGoesDirectEvenWithProxiesAround) {
  dir_.write_config(proxied_config());
  auto r = run({"/P-", "/T"}, {{"http_proxy", env_proxy()}});
  expect_health(r, "127.0.0.1");
  EXPECT_FALSE(contains(proxy_.log(), "Request")) << proxy_.log();
}

TEST_F(ProxyModes, FromPolicyUsesTheStoredEncodedPassword) {
  dir_.write_config(proxied_config());
  auto r = run({"/PP", "/T"});
  expect_health(r, testsupport::Tinyproxy::kOutgoingAddress);
  EXPECT_TRUE(contains(proxy_.log(), "Request")) << proxy_.log();
}

TEST_F(ProxyModes, FromPolicyWithAWrongPasswordIsRefusedByTheProxy) {
  json config = proxied_config();
  config["config/proxy/password"] = json{{"base64", encode_password("wrong")}};
  dir_.write_config(config);
  auto r = run({"/PP", "/T"});
  EXPECT_EQ(r.exit_code, 0);
  Lines out = split_lines(r.out);
  ASSERT_EQ(out.size(), 13u) << r.out;
  EXPECT_EQ(out[2], kError);
  EXPECT_EQ(out[5], "====> HTTP status:\t\t401");
  EXPECT_TRUE(cloud_->requests("/health").empty());
}

TEST_F(ProxyModes, DiscoveryTakesTheProxyFromTheEnvironment) {
  json config = proxied_config();
  for (const char* key : {"config/proxy/type", "config/proxy/server", "config/proxy/port", "config/proxy/authtype",
                          "config/proxy/username", "config/proxy/password"}) {
    config.erase(key);
  }
  dir_.write_config(config);
  auto r = run({"/PD", "/T"}, {{"http_proxy", env_proxy()}});
  expect_health(r, testsupport::Tinyproxy::kOutgoingAddress);
  // With nothing in the environment discovery finds no proxy and the check goes direct.
  ASSERT_TRUE(cloud_->reset());
  auto direct = run({"/T"});
  expect_health(direct, "127.0.0.1");
}

// The cloud services of the agent: registration echo, policy download and
// updater seed, run by the built tool.
class CloudServices : public EndToEnd {
 protected:
  json services_config(bool https) const {
    json config = base_config();
    auto url = [&](const std::string& path) { return https ? cloud_->https_url(path) : cloud_->http_url(path); };
    config["config/velta/endpoint/mgmt"] = url("/agent/v1/");
    for (const char* kind : {"affiliate", "company", "policy", "agent"}) {
      config[std::string("config/velta/endpoint/policy/") + kind] =
          url(std::string("/policy/") + kind + "/[%set:config/velta/business/uuid%]");
    }
    config["config/updater/server"] = "127.0.0.1:" + std::to_string(cloud_->http_port());
    config["config/updater/path"] = "/updater/seed";
    return config;
  }
  std::string policy_file() const { return dir_.path() + "/tmp/policy.xml"; }
  static std::string read_all(const std::string& path) { return read_file(path); }
  static bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
};

const std::string kCompanyPolicy = "/policy/company/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee-1073741831";
// The same as the tool writes it: the template's value percent-encoded.
const std::string kCompanyPolicyTarget = "/policy/company/aaaaaaaa%2Dbbbb%2D4ccc%2D8ddd%2Deeeeeeeeeeee-1073741831";

TEST_F(CloudServices, RegistrationEchoOverHttpAndHttps) {
  for (bool https : {false, true}) {
    ASSERT_TRUE(cloud_->reset());
    dir_.write_config(services_config(https));
    auto r = run({"/J"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(split_lines(r.out), concat({block("Velta Registration", kPass, "No error", "No error", 200),
                                          summary(1, 0, 0, 1)}))
        << "https " << https << "\n"
        << r.err;
    auto seen = cloud_->requests("/agent/v1/register");
    ASSERT_EQ(seen.size(), 1u) << https;
    EXPECT_EQ(seen[0].scheme, https ? "https" : "http");
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].headers["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].headers["user-agent"], "Corvanta/8.4.2.31122");
    // The cloud echoed what it received and the tool found it equal to what it built.
    const std::string& body = seen[0].body;
    EXPECT_EQ(body.rfind("affiliate_guid=11111111-2222-4333-8444-555555555555&agent_guid="
                         "6f1c2b1e-8d1b-4b7e-9a55-0c8e3f6a9d21&business_guid=aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"
                         "&hostname=",
                         0),
              0u)
        << body;
    EXPECT_TRUE(contains(body, "&itoken=install-token&loopback=1&")) << body;
    EXPECT_TRUE(contains(body, "&os%5Barchitecture%5D=")) << body;
    EXPECT_LE(body.size(), 1024u);
  }
}

TEST_F(CloudServices, RegistrationMgmtUrlWithAndWithoutSlash) {
  for (const char* base : {"/agent/v1/", "/agent/v1"}) {
    ASSERT_TRUE(cloud_->reset());
    json config = services_config(false);
    config["config/velta/endpoint/mgmt"] = cloud_->http_url(base);
    dir_.write_config(config);
    auto r = run({"/J"});
    Lines out = split_lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    EXPECT_EQ(out[2], kPass) << base << "\n" << r.err;
    EXPECT_EQ(cloud_->requests("/agent/v1/register").size(), 1u) << base;
  }
}

struct RegistrationCase {
  const char* label;
  json rule;
  int status;
  unsigned issues, failed;
  std::string error;
};

TEST_F(CloudServices, RegistrationFailuresReportTheirStatus) {
  const std::string fn = "[error] pathvane_velta_management_check: velta registration failed, ";
  const RegistrationCase cases[] = {
      {"altered echo", {{"alter", true}}, 200, 1, 0, "[error] _velta_register_client: Registration loopback failed"},
      {"echo plus extra", {{"append", "&extra=1"}}, 200, 1, 0, "Registration loopback failed"},
      {"empty answer", {{"body", ""}}, 200, 1, 0, "Registration loopback failed"},
      {"64 MB answer", {{"fill", 64 << 20}}, 200, 1, 0, "Registration loopback failed"},
      {"unauthorized", {{"status", 401}}, 401, 1, 0, fn + "response recieved from server (status: 401)"},
      {"forbidden", {{"status", 403}}, 403, 1, 0, fn + "response recieved from server (status: 403)"},
      {"server error", {{"status", 503}}, 503, 0, 1, fn + "response recieved from server (status: 503)"},
  };
  dir_.write_config(services_config(false));
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud_->reset());
    json rule = c.rule;
    rule["path"] = "/agent/v1/register";
    ASSERT_TRUE(cloud_->add_rule(rule.dump())) << c.label;
    auto r = run({"/J"});
    EXPECT_EQ(r.exit_code, 0) << c.label;
    EXPECT_EQ(split_lines(r.out), concat({block("Velta Registration", kError, "No error", "No error", c.status),
                                          summary(0, c.issues, c.failed, 1)}))
        << c.label << "\n"
        << r.err;
    EXPECT_TRUE(contains(r.err, c.error)) << c.label << "\n" << r.err;
  }
}

TEST_F(CloudServices, RegistrationToARefusedPort) {
  json config = services_config(false);
  const std::string port = std::to_string(testsupport::free_loopback_port());
  config["config/velta/endpoint/mgmt"] = "http://127.0.0.1:" + port + "/agent/v1/";
  dir_.write_config(config);
  auto r = run({"/J"});
  Lines out = split_lines(r.out);
  ASSERT_EQ(out.size(), 13u) << r.out;
  EXPECT_EQ(out[2], kError);
  EXPECT_EQ(out[3], "====> Curl code  :\t\tCouldn't connect to server");
  EXPECT_TRUE(contains(out[4], "port " + port)) << out[4];
  EXPECT_EQ(out[5], "====> HTTP status:\t\t0");
  EXPECT_EQ(Lines(out.end() - 6, out.end()), summary(0, 0, 1, 1));
  EXPECT_TRUE(contains(r.err, "velta registration failed, curl error: 7, err Can't connect to host")) << r.err;
}

TEST_F(CloudServices, PolicyIsStoredForItsOwnerOnly) {
  dir_.write_config(services_config(true));
  auto r = run({"/F"});
  EXPECT_EQ(split_lines(r.out), concat({block("Policy D/L (company)", kPass, "No error", "No error", 200),
                                        summary(1, 0, 0, 1)}))
      << r.err;
  auto seen = cloud_->requests(kCompanyPolicy);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(read_all(policy_file()), R"(<?xml version="1.0" encoding="UTF-8"?><policy serial="1073741831"/>)");
  struct stat st;
  ASSERT_EQ(stat(policy_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(contains(dir_.log_text(), "[trace] Fetching policy from " + cloud_->https_url(kCompanyPolicyTarget)))
      << dir_.log_text();

  // A serial on the command line replaces the stored one.
  ASSERT_TRUE(cloud_->reset());
  run({"/F20"});
  EXPECT_EQ(cloud_->requests("/policy/company/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee-1073741844").size(), 1u);
}

TEST_F(CloudServices, PolicyNotFoundLeavesNoFile) {
  dir_.write_config(services_config(false));
  ASSERT_TRUE(cloud_->add_rule(json{{"path", kCompanyPolicy}, {"status", 404}}.dump()));
  auto r = run({"/F"});
  EXPECT_EQ(split_lines(r.out), concat({block("Policy D/L (company)", kError, "No error", "No error", 404),
                                        summary(0, 1, 0, 1)}))
      << r.err;
  EXPECT_FALSE(exists(policy_file()));
  EXPECT_TRUE(contains(r.err, "[error] zel_velta_fetch_policy: Policy download failed for URL '" +
                                  cloud_->http_url(kCompanyPolicyTarget) + "' (HTTP code: 404)"))
      << r.err;
}

// A local failure is told on the "Curl err" line, and counts as an issue.
TEST_F(CloudServices, UnopenablePolicyFileIsNamedInTheReport) {
  dir_.write_config(services_config(false));
  std::filesystem::create_directories(policy_file());
  auto r = run({"/F"});
  EXPECT_EQ(split_lines(r.out),
            concat({block("Policy D/L (company)", kError, "No error",
                          "Can't open " + policy_file() + " for writing: Is a directory", 0),
                    summary(0, 1, 0, 1)}))
      << r.err;
  EXPECT_TRUE(cloud_->requests().empty());
}

struct UpdaterCase {
  const char* label;
  std::string server;  // empty: the cloud
  json rule;
  std::string verdict;
  std::string curl_text;
  std::string curl_error;  // the "Curl err" line's text; for a refused port a part of it
  int status;
  unsigned ok, issues, failed;
};

// The four counters of a report's summary.
std::vector<unsigned> summary_counts(const std::string& out) {
  const Lines lines = split_lines(out);
  std::vector<unsigned> counts;
  if (lines.size() < 6) return counts;
  for (auto line = lines.end() - 5; line != lines.end() - 1; ++line) {
    counts.push_back(static_cast<unsigned>(std::stoul(line->substr(line->rfind('\t') + 1))));
  }
  return counts;
}

// No option selects the updater check, so its block is read from a default
// run; what it adds to the summary shows against the run where it passes.
TEST_F(CloudServices, UpdaterBlockOfADefaultRun) {
  const int refused_port = testsupport::free_loopback_port();
  const UpdaterCase cases[] = {
      {"seed", "", json::object(), kPass, "No error", "No error", 200, 1, 0, 0},
      {"not modified", "", {{"status", 304}}, kError, "No error", "No error", 304, 0, 1, 0},
      {"not found", "", {{"status", 404}}, kError, "No error", "No error", 404, 0, 1, 0},
      {"empty seed", "", {{"fill", 0}}, kError, "No error", "updater seed is empty (HTTP 200)", 200, 0, 1, 0},
      {"64 MB seed", "", {{"fill", 64 << 20}}, kError, "No error", "updater seed is larger than 8192 bytes (HTTP 200)",
       200, 0, 1, 0},
      {"refused port", "127.0.0.1:" + std::to_string(refused_port), json::object(), kError,
       "Couldn't connect to server", "127.0.0.1 port " + std::to_string(refused_port), 0, 0, 0, 1},
      {"unresolvable host", "pathvane-updater.invalid", json::object(), kError, "Couldn't resolve host name",
       "Could not resolve host: pathvane-updater.invalid", 0, 0, 0, 1},
  };
  std::vector<unsigned> others;  // the counters without the updater
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud_->reset());
    json config = services_config(false);
    if (!c.server.empty()) config["config/updater/server"] = c.server;
    dir_.write_config(config);
    json rule = c.rule;
    rule["path"] = "/updater/seed";
    ASSERT_TRUE(cloud_->add_rule(rule.dump())) << c.label;
    auto r = run({});
    Lines expected = block("Updater update host", c.verdict, c.curl_text, c.curl_error, c.status);
    Lines shown = testsupport::block_in(r.out, "Updater update host");
    ASSERT_EQ(shown.size(), expected.size()) << c.label << "\n" << r.out;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i == 4 && c.server.find("127.0.0.1") == 0) {
        EXPECT_EQ(shown[i].rfind("====> Curl err   :\t\t", 0), 0u) << c.label << ": " << shown[i];
        EXPECT_TRUE(contains(shown[i], c.curl_error)) << c.label << ": " << shown[i];
      } else {
        EXPECT_EQ(shown[i], expected[i]) << c.label << "\n" << r.err;
      }
    }
    std::vector<unsigned> counts = summary_counts(r.out);
    ASSERT_EQ(counts.size(), 4u) << c.label << "\n" << r.out;
    if (others.empty()) {
      ASSERT_EQ(std::string(c.label), "seed") << "the passing run comes first";
      others = {counts[0] - 1, counts[1], counts[2], counts[3] - 1};
    }
    EXPECT_EQ(counts, (std::vector<unsigned>{others[0] + c.ok, others[1] + c.issues, others[2] + c.failed,
                                             others[3] + 1}))
        << c.label << "\n" << r.out;
    auto seen = cloud_->requests("/updater/seed");
    ASSERT_EQ(seen.size(), c.server.empty() ? 1u : 0u) << c.label;
    if (c.server.empty()) {
      EXPECT_EQ(seen[0].scheme, "http");
    }
  }
}

TEST_F(CloudServices, NoUpdaterServerMeansNoUpdate) {
  json config = services_config(false);
  config.erase("config/updater/server");
  dir_.write_config(config);
  auto r = run({});
  Lines out = split_lines(r.out);
  const Lines expected = {"********* START", "========>  Checking connectivity to: Updater update host",
                          "========> [warning] Test was not run, no host was specified",
                          "========> No connector update was available (not executed)",
                          "********* -END- *********"};
  EXPECT_NE(std::search(out.begin(), out.end(), expected.begin(), expected.end()), out.end()) << r.out;
  EXPECT_TRUE(contains(dir_.log_text(),
                       "[trace] pathvane_updater_host_check(): updater URL not present, no pending update"))
      << dir_.log_text();
  EXPECT_TRUE(cloud_->requests("/updater/seed").empty());
}

// A hostile answer of 64 MB costs the tool no more memory than a normal one.
TEST_F(CloudServices, HugeAnswersAreNotHeldInMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory figures under the sanitizers are not the tool's own";
#endif
  dir_.write_config(services_config(false));
  auto normal = run({"/J"});
  ASSERT_EQ(split_lines(normal.out)[2], kPass);
  ASSERT_TRUE(cloud_->reset());
  ASSERT_TRUE(cloud_->add_rule(json{{"path", "/agent/v1/register"}, {"fill", 64 << 20}}.dump()));
  ASSERT_TRUE(cloud_->add_rule(json{{"path", "/updater/seed"}, {"fill", 64 << 20}}.dump()));
  auto huge = run({});
  ASSERT_GT(normal.max_rss_kb, 0);
  EXPECT_LT(huge.max_rss_kb, normal.max_rss_kb + 16 * 1024)
      << "normal " << normal.max_rss_kb << " KiB, 64 MB answers " << huge.max_rss_kb << " KiB";
  EXPECT_EQ(cloud_->requests("/agent/v1/register").size(), 1u);
  EXPECT_EQ(cloud_->requests("/updater/seed").size(), 1u);
}

TEST_F(CloudServices, VerboseTracesLibcurlForCloudRequests) {
  dir_.write_config(services_config(false));
  const std::string connected = "[trace] _curl_debug: Connected to 127.0.0.1";
  for (const auto& args : {Lines{"/J"}, Lines{"/F"}}) {
    auto quiet = run(args);
    EXPECT_FALSE(contains(quiet.err, "_curl_debug")) << args[0] << "\n" << quiet.err;
    auto verbose = run({args[0], "/V"});
    EXPECT_TRUE(contains(verbose.err, connected)) << args[0] << "\n" << verbose.err;
    // Only libcurl's own text: no headers, no bodies.
    EXPECT_FALSE(contains(verbose.err, "User-Agent:")) << verbose.err;
    EXPECT_FALSE(contains(verbose.err, "affiliate_guid=")) << verbose.err;
  }
}

// The proxy decision is the tool's: with /P- proxies in the environment are
// ignored, and with /PP the stored proxy carries every cloud request even
// when no_proxy says otherwise.
class CloudServicesThroughProxies : public ProxyModes {
 protected:
  json config() const {
    json config = proxied_config();
    config["config/velta/endpoint/mgmt"] = cloud_->http_url("/agent/v1/");
    for (const char* kind : {"affiliate", "company", "policy", "agent"}) {
      config[std::string("config/velta/endpoint/policy/") + kind] =
          cloud_->http_url(std::string("/policy/") + kind + "/[%set:config/velta/business/uuid%]");
    }
    config["config/updater/server"] = "127.0.0.1:" + std::to_string(cloud_->http_port());
    config["config/updater/path"] = "/updater/seed";
    return config;
  }
  void expect_peers(const std::string& peer) {
    for (const std::string& path : {std::string("/agent/v1/register"), kCompanyPolicy, std::string("/updater/seed")}) {
      auto seen = cloud_->requests(path);
      ASSERT_EQ(seen.size(), 1u) << path;
      EXPECT_EQ(seen[0].peer_addr, peer) << path;
    }
  }
};

TEST_F(CloudServicesThroughProxies, BypassIgnoresTheEnvironment) {
  dir_.write_config(config());
  const std::string proxy = env_proxy();
  auto r = run({"/P-"}, {{"http_proxy", proxy}, {"https_proxy", proxy}, {"all_proxy", proxy}});
  EXPECT_EQ(r.exit_code, 0);
  expect_peers("127.0.0.1");
  EXPECT_FALSE(contains(proxy_.log(), "Request")) << proxy_.log();
}

TEST_F(CloudServicesThroughProxies, StoredProxyCarriesEveryCloudRequest) {
  dir_.write_config(config());
  auto r = run({"/PP"}, {{"no_proxy", "*"}, {"NO_PROXY", "*"}});
  EXPECT_EQ(r.exit_code, 0);
  expect_peers(testsupport::Tinyproxy::kOutgoingAddress);
  Lines out = split_lines(r.out);
  EXPECT_NE(std::find(out.begin(), out.end(), "========>  Checking connectivity to: Velta Registration"), out.end());
}

// The three uploads: retro with its echo, submission and crash dump.
class Uploads : public CloudServices {
 protected:
  json uploads_config(const std::string& protocol) const {
    json config = services_config(protocol == "https");
    const int port = protocol == "https" ? cloud_->https_port() : cloud_->http_port();
    config["config/agent/submission/retro/upload_server"] = "127.0.0.1:" + std::to_string(port);
    config["config/agent/submission/http_upload_server"] = "127.0.0.1:" + std::to_string(port);
    config["config/agent/submission/protocol"] = protocol;
    config["config/agent/submission/http_max_size"] = 10485760;
    config["config/agent/crashdump/url"] =
        (protocol == "https" ? cloud_->https_url("/crashdump") : cloud_->http_url("/crashdump"));
    return config;
  }

  static Lines block_of(const std::string& out, const std::string& name) { return testsupport::block_in(out, name); }

  static std::string pattern() {
    std::string bytes;
    for (unsigned word = 0; word < 65535; ++word) {
      bytes.push_back(static_cast<char>(word & 0xFF));
      bytes.push_back(static_cast<char>(word >> 8));
    }
    return bytes;
  }

  // The Basic credentials the uploads send: the GUID without dashes, no password.
  static std::string basic_header() {
    const std::string credentials = "6f1c2b1e8d1b4b7e9a550c8e3f6a9d21:";
    std::string out(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(credentials.data()),
                            static_cast<int>(credentials.size()));
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
  }

  struct Part {
    std::string name, filename, content;
    bool operator==(const Part&) const = default;
  };
  static std::vector<Part> parts_of(const testsupport::CloudRequest& request) {
    std::vector<Part> out;
    for (const auto& p : request.parts) out.push_back({p.name, p.filename, p.content});
    return out;
  }
};

const std::string kRetroPath = "/upload/4/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kSubmitPath = "/upload/4/71114ed9c1d899aec9fd4eb5c3e1b12afdfe3e72739e0d799f7e74ed43d646b7";
const std::string kAgentGuid = "6f1c2b1e-8d1b-4b7e-9a55-0c8e3f6a9d21";

// No option selects the retro upload: its block is read from a default run.
TEST_F(Uploads, RetroEchoOverHttpAndHttps) {
  for (const std::string protocol : {"http", "https"}) {
    ASSERT_TRUE(cloud_->reset());
    dir_.write_config(uploads_config(protocol));
    auto r = run({});
    EXPECT_EQ(block_of(r.out, "Retro File Fetch"), block("Retro File Fetch", kPass, "No error", "No error", 200))
        << protocol << "\n"
        << r.err;
    auto seen = cloud_->requests(kRetroPath);
    ASSERT_EQ(seen.size(), 1u) << protocol;
    EXPECT_EQ(seen[0].scheme, protocol);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].headers["authorization"], basic_header());
    EXPECT_EQ(parts_of(seen[0]), (std::vector<Part>{{"file", "C:\\test.bin", pattern()},
                                                     {"version", "", "4.0.0.0"},
                                                     {"agent-guid", "", kAgentGuid},
                                                     {"encrypted", "", "0"}}))
        << protocol;
  }
}

TEST_F(Uploads, SubmissionAndCrashDump) {
  dir_.write_config(uploads_config("https"));
  auto r = run({"/H", "/D"});
  EXPECT_EQ(split_lines(r.out), concat({block("Submit Server Upload", kPass, "No error", "No error", 200),
                                        block("Crash Dump Upload", kPass, "No error", "No error", 200),
                                        summary(2, 0, 0, 2)}))
      << r.err;
  auto submit = cloud_->requests(kSubmitPath);
  ASSERT_EQ(submit.size(), 1u);
  EXPECT_EQ(submit[0].headers["authorization"], basic_header());
  EXPECT_EQ(parts_of(submit[0]), (std::vector<Part>{{"file", "C:\\test.bin", pattern()},
                                                     {"version", "", "4.0.0.0"},
                                                     {"guid", "", kAgentGuid},
                                                     {"module", "", "agent"}}));
  auto dump = cloud_->requests("/crashdump");
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0].target, "/crashdump");
  EXPECT_EQ(dump[0].headers["authorization"], basic_header());
  EXPECT_EQ(parts_of(dump[0]), (std::vector<Part>{{"file", "C:\\pathvane_crash_dump_upload_test.bin", pattern()},
                                                   {"version", "", "9.9.9.9"},
                                                   {"guid", "", kAgentGuid},
                                                   {"module", "", "pathvane_test"}}));
}

// The answers of the submission and crash-dump servers never reach the report.
TEST_F(Uploads, AnswerBodiesStayOffTheReport) {
  dir_.write_config(uploads_config("http"));
  for (const std::string& path : {kSubmitPath, std::string("/crashdump")}) {
    ASSERT_TRUE(cloud_->add_rule(json{{"path", path}, {"body", "ANSWER-BODY\n"}, {"fill", 100000}}.dump()));
  }
  auto r = run({"/H", "/D"});
  EXPECT_EQ(split_lines(r.out), concat({block("Submit Server Upload", kPass, "No error", "No error", 200),
                                        block("Crash Dump Upload", kPass, "No error", "No error", 200),
                                        summary(2, 0, 0, 2)}));
  EXPECT_FALSE(contains(r.out + r.err, "ABCDEFGHIJ"));
}

struct EchoCase {
  const char* label;
  json rule;
  std::string verdict;
  std::string curl_error;
  unsigned ok, issues;
  std::string message;
};

TEST_F(Uploads, RetroEchoIsJudgedPieceByPiece) {
  const std::string loopback = "http send failed (file fetch loopback error - ";
  const EchoCase cases[] = {
      {"several pieces", {{"chunk", 4000}}, kPass, "No error", 1, 0, ""},
      {"one byte more",
       {{"append", "x"}},
       kError,
       loopback + "Data recieved != sent (bytes sent 131070/ received 131071))",
       0,
       1,
       "[error] _loopback_write_fn: Bytes received is greater than the number of bytes sent"},
      {"first 1000 bytes",
       {{"truncate", 1000}},
       kError,
       loopback + "Unknown error (Possible incomplete transfer or no data received) (bytes sent 131070/ received 1000))",
       0,
       1,
       "[error] _http_send_buffer: file fetch loopback error (comparison failed)"},
      {"one byte altered",
       {{"alter", true}},
       kError,
       loopback + "Data recieved != sent (bytes sent 131070/ received 131070))",
       0,
       1,
       "[error] _loopback_write_fn: Data received does not match data sent"},
  };
  dir_.write_config(uploads_config("http"));
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud_->reset());
    json rule = c.rule;
    rule["path"] = kRetroPath;
    ASSERT_TRUE(cloud_->add_rule(rule.dump())) << c.label;
    auto r = run({});
    EXPECT_EQ(block_of(r.out, "Retro File Fetch"), block("Retro File Fetch", c.verdict, "No error", c.curl_error, 200))
        << c.label << "\n"
        << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.label << "\n" << r.err;
  }
}

TEST_F(Uploads, HugeEchoIsComparedWithoutBuffering) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory figures under the sanitizers are not the tool's own";
#endif
  dir_.write_config(uploads_config("http"));
  auto normal = run({});
  ASSERT_EQ(block_of(normal.out, "Retro File Fetch"),
            block("Retro File Fetch", kPass, "No error", "No error", 200));
  ASSERT_TRUE(cloud_->reset());
  ASSERT_TRUE(cloud_->add_rule(json{{"path", kRetroPath}, {"fill", 64 << 20}}.dump()));
  auto huge = run({});
  Lines retro = block_of(huge.out, "Retro File Fetch");
  ASSERT_EQ(retro.size(), 7u) << huge.out;
  EXPECT_EQ(retro[2], kError);
  EXPECT_EQ(retro[5], "====> HTTP status:\t\t200");
  EXPECT_LT(huge.max_rss_kb, normal.max_rss_kb + 16 * 1024)
      << "normal " << normal.max_rss_kb << " KiB, 64 MB echo " << huge.max_rss_kb << " KiB";
}

struct FailureCase {
  const char* label;
  Lines args;
  std::function<void(json&)> change;
  json rule;  // on the submission path, when set
  Lines block;
  unsigned ok, issues, failed;
  std::string message;
};

TEST_F(Uploads, SettingsAndServerFailures) {
  const std::string long_server(1000, 'h');
  const Lines not_run = {"********* START", "========>  Checking connectivity to: Submit Server Upload",
                         "========> [warning] Test was not run, no host was specified", "********* -END- *********"};
  const FailureCase cases[] = {
      {"upper-case protocol", {"/H"}, [](json& c) { c["config/agent/submission/protocol"] = "HTTP"; }, nullptr,
       block("Submit Server Upload", kError, "No error", "Bad submit server protocol (HTTP)", 0), 0, 1, 0,
       "[error] _perform_file_fetch_upload(): Bad submit server protocol (HTTP) (zel_err 3240099853) (CURLcode 0)"},
      {"no protocol", {"/H"}, [](json& c) { c.erase("config/agent/submission/protocol"); }, nullptr,
       block("Submit Server Upload", kError, "No error", "No submit server protocol specified", 0), 0, 1, 0,
       "[error] Failed to get submission protocol"},
      {"no submission servers", {"/H"},
       [](json& c) { c.erase("config/agent/submission/retro/upload_server"); }, nullptr, not_run, 0, 0, 1,
       "[error] Failed to get check result details"},
      {"URL over 1024 bytes", {"/H"},
       [&](json& c) { c["config/agent/submission/http_upload_server"] = long_server; }, nullptr,
       block("Submit Server Upload", kError, "No error", "Failed to build URL for file fetch", 0), 0, 1, 0,
       "(zel_err 3240099855)"},
      {"unauthorized", {"/H"}, nullptr, {{"status", 401}},
       block("Submit Server Upload", kError, "No error",
             "http send failed (Upload failed, unauthorized access (HTTP code: 401). Are uploads authorized for this "
             "business?)",
             401),
       0, 1, 0, "[error] _perform_file_fetch_upload(): file fetch send failed"},
      {"server error", {"/H"}, nullptr, {{"status", 500}},
       block("Submit Server Upload", kError, "No error", "http send failed (Upload failed (HTTP code: 500))", 500), 0,
       0, 1, ""},
      {"localhost crash dump", {"/D"}, [](json& c) { c["config/agent/crashdump/url"] = "localhost"; }, nullptr,
       {"********* START", "========>  Checking connectivity to: Crash Dump Upload",
        "========> [warning] Test was not run, no host was specified",
        "========> Crash dump is disabled (not executed)", "********* -END- *********"},
       0, 1, 0, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud_->reset());
    json config = uploads_config("http");
    if (c.change) c.change(config);
    dir_.write_config(config);
    if (!c.rule.is_null()) {
      json rule = c.rule;
      rule["path"] = kSubmitPath;
      ASSERT_TRUE(cloud_->add_rule(rule.dump())) << c.label;
    }
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.label;
    EXPECT_EQ(split_lines(r.out), concat({c.block, summary(c.ok, c.issues, c.failed, 1)})) << c.label << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.label << "\n" << r.err;
  }
}

TEST_F(Uploads, RefusedPort) {
  json config = uploads_config("http");
  const std::string port = std::to_string(testsupport::free_loopback_port());
  config["config/agent/submission/http_upload_server"] = "127.0.0.1:" + port;
  dir_.write_config(config);
  auto r = run({"/H"});
  Lines out = split_lines(r.out);
  ASSERT_EQ(out.size(), 13u) << r.out;
  EXPECT_EQ(out[2], kError);
  EXPECT_EQ(out[3], "====> Curl code  :\t\tCouldn't connect to server");
  EXPECT_TRUE(contains(out[4], "http send failed (CURL perform failed: Couldn't connect to server (7)")) << out[4];
  EXPECT_EQ(Lines(out.end() - 6, out.end()), summary(0, 0, 1, 1));
}

// A server that takes the upload and never answers, or echoes without end,
// holds an upload for its 30-second time-out and no longer.
TEST_F(Uploads, SilentServerEndsAtTheTimeOut) {
  dir_.write_config(uploads_config("http"));
  ASSERT_TRUE(cloud_->add_rule(json{{"path", kSubmitPath}, {"delay_ms", 45000}}.dump()));
  auto r = run({"/H"});
  Lines out = split_lines(r.out);
  ASSERT_EQ(out.size(), 13u) << r.out;
  EXPECT_EQ(out[3], "====> Curl code  :\t\tTimeout was reached");
  EXPECT_EQ(Lines(out.end() - 6, out.end()), summary(0, 0, 1, 1));
}

TEST_F(Uploads, EndlessEchoEndsAtTheTimeOut) {
  dir_.write_config(uploads_config("http"));
  ASSERT_TRUE(cloud_->add_rule(json{{"path", kRetroPath}, {"endless", true}, {"chunk_delay_ms", 5}}.dump()));
  auto r = run({});
  Lines retro = block_of(r.out, "Retro File Fetch");
  ASSERT_EQ(retro.size(), 7u) << r.out;
  EXPECT_EQ(retro[3], "====> Curl code  :\t\tTimeout was reached");
  EXPECT_TRUE(contains(retro[4], "(28)")) << retro[4];
}

class UploadsThroughProxies : public CloudServicesThroughProxies {
 protected:
  json upload_config() const {
    json c = config();
    c["config/agent/submission/retro/upload_server"] = "127.0.0.1:" + std::to_string(cloud_->http_port());
    c["config/agent/submission/http_upload_server"] = "127.0.0.1:" + std::to_string(cloud_->http_port());
    c["config/agent/submission/protocol"] = "http";
    c["config/agent/crashdump/url"] = cloud_->http_url("/crashdump");
    return c;
  }
  void expect_upload_peers(const std::string& peer) {
    for (const std::string& path : {kRetroPath, kSubmitPath, std::string("/crashdump")}) {
      auto seen = cloud_->requests(path);
      ASSERT_EQ(seen.size(), 1u) << path;
      EXPECT_EQ(seen[0].peer_addr, peer) << path;
    }
  }
};

TEST_F(UploadsThroughProxies, StoredProxyCarriesEachUpload) {
  dir_.write_config(upload_config());
  auto r = run({"/PP"});
  EXPECT_EQ(r.exit_code, 0);
  expect_upload_peers(testsupport::Tinyproxy::kOutgoingAddress);
}

TEST_F(UploadsThroughProxies, BypassIgnoresTheEnvironment) {
  dir_.write_config(upload_config());
  const std::string proxy = env_proxy();
  auto r = run({"/P-"}, {{"http_proxy", proxy}, {"https_proxy", proxy}, {"all_proxy", proxy}});
  EXPECT_EQ(r.exit_code, 0);
  expect_upload_peers("127.0.0.1");
  EXPECT_FALSE(contains(proxy_.log(), "Request")) << proxy_.log();
}

// The event: the run's results posted as a form whose "data" is the JSON document.
class EventIntake : public Uploads {
 protected:
  struct Event {
    std::vector<std::pair<std::string, std::string>> fields;  // in order, "data" still encoded
    std::string json_text;
    json document;
  };

  static std::string percent_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }

  static Event decode(const std::string& body) {
    Event event;
    size_t at = 0;
    while (at <= body.size()) {
      size_t end = body.find('&', at);
      if (end == std::string::npos) end = body.size();
      std::string field = body.substr(at, end - at);
      size_t eq = field.find('=');
      event.fields.emplace_back(field.substr(0, eq), eq == std::string::npos ? "" : field.substr(eq + 1));
      at = end + 1;
    }
    for (const auto& [name, value] : event.fields) {
      if (name == "data") event.json_text = percent_decode(value);
    }
    event.document = json::parse(event.json_text, nullptr, false);
    return event;
  }

  // The one event the cloud received.
  Event received() {
    auto seen = cloud_->requests("/event/");
    EXPECT_EQ(seen.size(), 1u);
    if (seen.size() != 1) return {};
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].headers["content-type"], "application/x-www-form-urlencoded");
    return decode(seen[0].body);
  }

  static std::string value(const Event& event, const std::string& name) {
    for (const auto& [n, v] : event.fields) {
      if (n == name) return v;
    }
    return "(absent)";
  }

  // Now as the Windows system time: 100-ns units since 1601.
  static long long file_time_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<long long>(now.tv_sec) + 11644473600LL) * 10000000LL + now.tv_nsec / 100;
  }
};

TEST_F(EventIntake, AloneItReportsTheCommandLineAndNoResults) {
  dir_.write_config(uploads_config("https"));
  const long long before = file_time_now();
  auto r = run({"/I"});
  const long long after = file_time_now();
  EXPECT_EQ(split_lines(r.out), concat({block("Event Intake", kPass, "No error", "No error", 200), summary(1, 0, 0, 1)}))
      << r.err;
  Event event = received();
  Lines names;
  for (const auto& field : event.fields) names.push_back(field.first);
  EXPECT_EQ(names, (Lines{"fg", "ag", "bg", "tid", "id", "ts", "tsn", "data"}));
  EXPECT_EQ(value(event, "fg"), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(value(event, "ag"), kAgentGuid);
  EXPECT_EQ(value(event, "bg"), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(value(event, "tid"), "553648187");
  const long long id = std::stoll(value(event, "id"));
  const long long ts = std::stoll(value(event, "ts"));
  const long long tsn = std::stoll(value(event, "tsn"));
  EXPECT_LE(tsn, ts);
  EXPECT_LE(ts, id);
  // The random part is below 1000; a scheduler's pause may separate two readings.
  EXPECT_LT(id - ts, 1000 + 10000000LL);
  for (long long reading : {tsn, ts, id}) {
    EXPECT_GE(reading, before - 10000000LL);
    EXPECT_LE(reading, after + 10000000LL);
  }
  EXPECT_EQ(value(event, "data").rfind("%7B%22cmdline%22%3A%22", 0), 0u) << value(event, "data");
  EXPECT_EQ(event.json_text, "{\"cmdline\":\"" + tool_ + " /I\",\"results\":[]}");
}

TEST_F(EventIntake, HealthResultIsListed) {
  dir_.write_config(uploads_config("https"));
  auto r = run({"/T", "/I"});
  EXPECT_EQ(split_lines(r.out), concat({block("Health Test", kPass, "No error", "No error", 200),
                                        block("Event Intake", kPass, "No error", "No error", 200),
                                        summary(2, 0, 0, 2)}))
      << r.err;
  EXPECT_EQ(received().json_text, "{\"cmdline\":\"" + tool_ +
                                      " /T /I\",\"results\":[{\"name\":\"health_test\",\"result\":\"pass\","
                                      "\"CURLcode\":0,\"curlerr\":\"\",\"httpstatus\":200}]}");
}

// The program path is the only part of the command line the parser lets
// through unchecked: an agent directory with odd characters in its name.
TEST_F(EventIntake, CommandLineIsEscaped) {
  dir_.write_config(uploads_config("https"));
  const std::string odd = dir_.path() + "/a\"b\\c\td";
  ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
  ASSERT_EQ(symlink(tool_.c_str(), (odd + "/pathvane").c_str()), 0);
  tool_ = odd + "/pathvane";
  auto r = run({"/I"});
  EXPECT_EQ(split_lines(r.out)[2], kPass) << r.err;
  Event event = received();
  EXPECT_TRUE(contains(event.json_text, "/a\\\"b\\\\c\\u0009d/pathvane /I")) << event.json_text;
  ASSERT_TRUE(event.document.is_object()) << event.json_text;
  EXPECT_EQ(event.document["cmdline"], tool_ + " /I");
}

// Every check of a default run that ran before the event, in slot order,
// says in the event what the report said of it.
TEST_F(EventIntake, DefaultRunListsEveryEarlierCheck) {
  dir_.write_config(uploads_config("https"));
  ASSERT_TRUE(cloud_->add_rule(json{{"path", "/agent/v1/register"}, {"status", 401}}.dump()));
  auto r = run({});
  EXPECT_EQ(r.exit_code, 0);
  Event event = received();
  ASSERT_TRUE(event.document.is_object()) << event.json_text;
  const json& results = event.document["results"];
  struct Expected {
    const char* slot_name;
    const char* check;
    const char* result;
    int status;
  } expected[] = {
      {"health_test", "Health Test", "pass", 200},
      {"velta_registration", "Velta Registration", "failed (registration error)", 401},
      {"crash_dump_test", "Crash Dump Upload", "pass", 200},
      {"retro_fetch_test", "Retro File Fetch", "pass", 200},
      {"http_upload_test", "Submit Server Upload", "pass", 200},
      {"policy_fetch_test", "Policy D/L (company)", "pass", 200},
      {"update_seed_test", "Updater update host", "pass", 200},
  };
  ASSERT_EQ(results.size(), std::size(expected)) << event.json_text;
  for (size_t i = 0; i < std::size(expected); ++i) {
    const json& item = results[i];
    const auto& e = expected[i];
    EXPECT_EQ(item["name"], e.slot_name);
    EXPECT_EQ(item["result"], e.result) << e.slot_name;
    EXPECT_EQ(item["CURLcode"], 0) << e.slot_name;
    EXPECT_EQ(item["httpstatus"], e.status) << e.slot_name;
    Lines shown = block_of(r.out, e.check);
    ASSERT_EQ(shown.size(), 7u) << e.check;
    EXPECT_EQ(shown[5], "====> HTTP status:\t\t" + std::to_string(item["httpstatus"].get<int>())) << e.check;
    const std::string curlerr = item["curlerr"].get<std::string>();
    EXPECT_EQ(shown[4], "====> Curl err   :\t\t" + (curlerr.empty() ? std::string("No error") : curlerr)) << e.check;
    EXPECT_EQ(shown[2], std::string(e.result) == "pass" ? kPass : kError) << e.check;
  }
  EXPECT_EQ(block_of(r.out, "Event Intake"), block("Event Intake", kPass, "No error", "No error", 200));
}

struct EventAnswerCase {
  const char* label;
  std::string url;  // empty: the cloud's event endpoint
  json rule;
  std::string verdict;
  std::string curl_text;
  int status;
  unsigned ok, issues, failed;
};

TEST_F(EventIntake, VerdictFollowsTheAnswer) {
  const EventAnswerCase cases[] = {
      {"200", "", json::object(), kPass, "No error", 200, 1, 0, 0},
      {"301", "", {{"status", 301}}, kPass, "No error", 301, 0, 1, 0},
      {"302", "", {{"status", 302}}, kPass, "No error", 302, 0, 1, 0},
      {"404", "", {{"status", 404}}, kError, "No error", 404, 0, 1, 0},
      {"500", "", {{"status", 500}}, kError, "No error", 500, 0, 0, 1},
      {"unresolvable host", "https://pathvane-events.invalid/event/", json::object(), kError,
       "Couldn't resolve host name", 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud_->reset());
    json config = uploads_config("https");
    if (!c.url.empty()) config["config/velta/endpoint/event"] = c.url;
    dir_.write_config(config);
    json rule = c.rule;
    rule["path"] = "/event/";
    ASSERT_TRUE(cloud_->add_rule(rule.dump())) << c.label;
    auto r = run({"/I"});
    Lines out = split_lines(r.out);
    ASSERT_EQ(out.size(), 13u) << c.label << "\n" << r.out;
    EXPECT_EQ(out[2], c.verdict) << c.label;
    EXPECT_EQ(out[3], "====> Curl code  :\t\t" + c.curl_text) << c.label;
    EXPECT_EQ(out[5], "====> HTTP status:\t\t" + std::to_string(c.status)) << c.label;
    EXPECT_EQ(Lines(out.end() - 6, out.end()), summary(c.ok, c.issues, c.failed, 1)) << c.label;
  }
}

// The event's body stays on the shared transfer handle; the next check's
// request must still be the plain GET it is meant to be.
TEST_F(EventIntake, UrlReputationAfterTheEventIsAGet) {
  dir_.write_config(uploads_config("https"));
  auto r = run({"/I", "/U"});
  EXPECT_EQ(split_lines(r.out), concat({block("Event Intake", kPass, "No error", "No error", 200),
                                        block("Url Reputation", kPass, "No error", "No error", 200),
                                        summary(2, 0, 0, 2)}))
      << r.err;
  auto seen = cloud_->requests("/url-reputation");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].headers.count("content-length"), 0u);
}

// The whole default run, every check passing, through the stored proxy and
// again direct with proxies in the environment; the proxy password is used
// for the proxy's authentication and shows up nowhere else.
class FullRun : public UploadsThroughProxies {
 protected:
  json full_config() const {
    json c = upload_config();
    auto https = [&](const std::string& path) { return cloud_->https_url(path); };
    c["config/proxy/testurl"] = https("/health");
    c["config/velta/endpoint/mgmt"] = https("/agent/v1/");
    c["config/velta/endpoint/event"] = https("/event/");
    for (const char* kind : {"affiliate", "company", "policy", "agent"}) {
      c[std::string("config/velta/endpoint/policy/") + kind] =
          https(std::string("/policy/") + kind + "/[%set:config/velta/business/uuid%]");
    }
    c["config/agent/submission/retro/upload_server"] = "127.0.0.1:" + std::to_string(cloud_->https_port());
    c["config/agent/submission/http_upload_server"] = "127.0.0.1:" + std::to_string(cloud_->https_port());
    c["config/agent/submission/protocol"] = "https";
    c["config/agent/crashdump/url"] = https("/crashdump");
    return c;
  }
  void expect_all_passed(const testsupport::ProcessResult& r) {
    EXPECT_EQ(r.exit_code, 0);
    Lines out = split_lines(r.out);
    EXPECT_EQ(std::count(out.begin(), out.end(), kPass), 8) << r.out << "\n" << r.err;
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(Lines(out.end() - 6, out.end()), summary(8, 0, 0, 8)) << r.out;
  }
  void expect_peers(const std::string& peer) {
    auto seen = cloud_->requests();
    EXPECT_EQ(seen.size(), 8u);
    for (const auto& request : seen) EXPECT_EQ(request.peer_addr, peer) << request.path;
  }
  // Neither the password nor the proxy credentials in any form the cloud could see.
  void expect_no_password(const testsupport::ProcessResult& r) {
    const std::string basic = "cHZ1c2VyOnB2LXNlY3JldA==";  // pvuser:pv-secret
    for (const std::string& secret : {std::string("pv-secret"), std::string("pv%2Dsecret"), basic}) {
      EXPECT_FALSE(contains(r.out, secret)) << secret;
      EXPECT_FALSE(contains(r.err, secret)) << secret;
      EXPECT_FALSE(contains(dir_.log_text(), secret)) << secret;
      for (const auto& request : cloud_->requests()) {
        EXPECT_FALSE(contains(request.body, secret)) << request.path;
        for (const auto& [name, value] : request.headers) EXPECT_FALSE(contains(value, secret)) << name;
        for (const auto& part : request.parts) EXPECT_FALSE(contains(part.content, secret)) << request.path;
      }
    }
  }
};

TEST_F(FullRun, EveryCheckPassesThroughTheStoredProxy) {
  dir_.write_config(full_config());
  auto r = run({"/PP", "/V"});
  expect_all_passed(r);
  expect_peers(testsupport::Tinyproxy::kOutgoingAddress);
  EXPECT_TRUE(contains(r.err, "[trace] _curl_debug:")) << "verbose output expected";
  EXPECT_TRUE(contains(dir_.log_text(), "[trace] _curl_debug:")) << "verbose output expected in the log";
  expect_no_password(r);
  // The installation token goes to the registration only, never to a trace.
  const std::string token = full_config()["config/velta/install/token"];
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(contains(r.err, token));
  EXPECT_FALSE(contains(dir_.log_text(), token));
}

TEST_F(FullRun, EveryCheckPassesDirectWithProxiesAround) {
  dir_.write_config(full_config());
  const std::string proxy = env_proxy();
  auto r = run({"/P-"}, {{"http_proxy", proxy}, {"https_proxy", proxy}, {"all_proxy", proxy}});
  expect_all_passed(r);
  expect_peers("127.0.0.1");
  EXPECT_FALSE(contains(proxy_.log(), "Request")) << proxy_.log();
}

}  // namespace
