// The built tool against real software and stand-ins for what sits in a
// network's way: dropped packets, silent servers and proxies, a captive
// portal, squid (its own error answers, authentication, its CONNECT rule and
// TLS interception), nginx presenting an incomplete chain, and servers and a
// SOCKS proxy refusing the handshake, an upload or a destination. Each row names
// the cause the results file must give, with its key and the facts its hint
// names, and the claims no hint of that run may make. Runs that wait for a
// time-out go side by side.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/agent_dir.h"
#include "tests/support/cloud.h"
#include "tests/support/cloud_suite.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/proxies.h"
#include "tests/support/squid.h"
#include "tests/support/stand_ins.h"
#include "tests/support/test_certs.h"
#include "tests/support/tls_server.h"

namespace {

using nlohmann::json;
using testsupport::AgentDir;
using testsupport::ProcessResult;
using testsupport::SquidSetup;
using Lines = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string port_text(int port) { return "127.0.0.1:" + std::to_string(port); }

// Claims a hint may never make while a run's facts show otherwise.
const std::string kNoConnection = "no connection was made";
const std::string kDropped = "dropped";
const std::string kNoTunnel = "refused to open a tunnel";
const std::string kServerSide = "the fault is on the server's side";
const std::string kStoreCredentials = "Store a user name and password (config/proxy/username";

struct Row {
  std::string label;
  Lines args;                           // the checks, and the proxy choice
  std::function<void(json&)> change;    // of the base configuration
  std::map<std::string, std::string> env;
  std::string check;                    // whose cause is asserted
  std::string code;
  std::string key;                      // "" when the code has no fixed key
  Lines evidence;                       // each in the cause's evidence
  Lines hinted;                         // each in that run's hints
  Lines never;                          // none in any hint of the run
};

// squid's one Basic account, which the rows' credentials name.
SquidSetup basic_account() {
  SquidSetup setup;
  setup.auth = SquidSetup::Auth::basic;
  setup.user = "pvuser";
  setup.password = "pv-secret";
  return setup;
}

// The stored proxy of /PP.
std::function<void(json&)> through(const std::string& url, const std::string& server, int port,
                                   const std::string& user = "", const std::string& password = "") {
  return [=](json& c) {
    c["config/proxy/testurl"] = url;
    c["config/proxy/type"] = "http_proxy";
    c["config/proxy/server"] = server;
    c["config/proxy/port"] = port;
    c["config/proxy/authtype"] = 1;
    if (!user.empty()) {
      c["config/proxy/username"] = user;
      c["config/proxy/password"] = json{{"base64", testsupport::encode_password(password)}};
    }
  };
}

std::function<void(json&)> health_at(const std::string& url) {
  return [=](json& c) { c["config/proxy/testurl"] = url; };
}

class DiagnosisTable : public testsupport::CloudSuite {
 protected:
  json base_config(const AgentDir& dir) const {
    return json{
        {"version", "8.4.2.31122"},
        {"config/agent/uuid", "6f1c2b1e-8d1b-4b7e-9a55-0c8e3f6a9d21"},
        {"config/agent/affiliate/uuid", "11111111-2222-4333-8444-555555555555"},
        {"config/velta/business/uuid", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
        {"config/agent/urlscanner/urlreputationserver", cloud->https_url("/url-reputation")},
        {"config/proxy/testurl", cloud->https_url("/health")},
        {"config/velta/endpoint/mgmt", cloud->http_url("/agent/v1/")},
        {"config/velta/endpoint/event", cloud->https_url("/event/")},
        {"config/agent/directory/base", dir.path()},
        {"config/velta/install/token", "install-token"},
        {"config/velta/policy/serial_number", 7},
        {"config/conn/varnholtssl/verifyhost", 1},
        {"config/conn/varnholtssl/verifypeer", 1},
        {"config/agent/cloud/trustedcerts/cert", json::array({testsupport::file_text(cloud->ca_cert_path())})},
    };
  }

  struct Ran {
    std::unique_ptr<AgentDir> dir;
    ProcessResult result;
    json results;  // the results file
  };

  // Runs every row side by side, each in an agent directory of its own, and
  // checks each against its results file and hints.
  std::vector<Ran> run_rows(const std::vector<Row>& rows) {
    std::vector<std::unique_ptr<AgentDir>> dirs;
    std::vector<testsupport::ProcessSpec> specs;
    for (const Row& row : rows) {
      dirs.push_back(std::make_unique<AgentDir>());
      AgentDir& dir = *dirs.back();
      json config = base_config(dir);
      if (row.change) row.change(config);
      dir.write_config(config);
      testsupport::ProcessSpec spec;
      spec.argv = wrap_;
      spec.argv.push_back(dir.copy_program("pathvane"));
      spec.argv.insert(spec.argv.end(), row.args.begin(), row.args.end());
      for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                               "ALL_PROXY", "NO_PROXY"}) {
        spec.env.emplace(name, "");
      }
      for (const auto& [name, value] : row.env) spec.env[name] = value;
      spec.cwd = dir.path();
      specs.push_back(spec);
    }
    const std::vector<ProcessResult> results = testsupport::run_processes(specs, 120);
    std::vector<Ran> ran;
    for (size_t i = 0; i < rows.size(); ++i) {
      check_row(rows[i], results[i], *dirs[i]);
      json file = json::parse(testsupport::file_text(dirs[i]->file("log/pathvane-results.json")), nullptr, false);
      ran.push_back({std::move(dirs[i]), results[i], file});
    }
    return ran;
  }

  // A command each run is started under (a namespace of its own); none when empty.
  std::vector<std::string> wrap_;

  static void check_row(const Row& row, const ProcessResult& r, const AgentDir& dir) {
    SCOPED_TRACE(row.label);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json results = json::parse(testsupport::file_text(dir.file("log/pathvane-results.json")), nullptr, false);
    ASSERT_TRUE(results.is_object()) << r.err;
    std::string hints;
    for (const auto& check : results["checks"]) {
      for (const auto& hint : check.value("hints", json::array())) hints += hint.get<std::string>() + "\n";
    }
    const json* found = nullptr;
    for (const auto& check : results["checks"]) {
      if (check.value("name", "") == row.check) found = &check;
    }
    ASSERT_NE(found, nullptr) << results.dump(1);
    const json& check = *found;
    const json causes = check.value("causes", json::array());
    EXPECT_FALSE(causes.empty()) << "no cause\n" << check.dump(1) << "\n" << r.err;
    if (!causes.empty()) {
      const json& cause = causes[0];
      EXPECT_EQ(cause.value("code", ""), row.code) << cause.dump(1) << "\n" << r.err;
      if (!row.key.empty()) {
        EXPECT_EQ(cause.value("key", ""), row.key) << cause.dump(1);
      }
      const std::string evidence = cause.value("evidence", json::object()).dump();
      for (const auto& part : row.evidence) EXPECT_TRUE(contains(evidence, part)) << part << "\n" << evidence;
    }
    // A '|' parts wordings of which one must be there.
    for (const auto& part : row.hinted) {
      bool any = false;
      for (size_t from = 0; from <= part.size() && !any;) {
        const size_t bar = std::min(part.find('|', from), part.size());
        any = contains(hints, part.substr(from, bar - from));
        from = bar + 1;
      }
      EXPECT_TRUE(any) << part << "\n" << hints;
    }

    // What the facts rule out, whatever the row.
    Lines never = row.never;
    bool address = false, proxy_answered = false, unavailable = false;
    for (const auto& c : results["checks"]) {
      for (const auto& t : c.value("transfers", json::array())) {
        address = address || t.value("remote_ip", json()).is_string();
        proxy_answered = proxy_answered || (t.value("proxy", json()).is_string() && t.value("connect_code", 0) > 0);
        unavailable = unavailable || t.value("connect_code", 0) == 503;
      }
    }
    if (address) never.insert(never.end(), {kNoConnection, kDropped});
    if (proxy_answered) never.push_back(kServerSide);
    if (unavailable) never.push_back(kNoTunnel);
    if (results.value("proxy_mode", "") == "discover") never.push_back(kStoreCredentials);
    for (const auto& claim : never) EXPECT_FALSE(contains(hints, claim)) << claim << "\n" << hints;
    // The results file and the printed hints agree.
    for (const auto& line : testsupport::split_lines(hints)) {
      EXPECT_TRUE(contains(r.err, "[hint] " + line)) << line << "\n" << r.err;
    }
  }
};

// Faults any machine can make: no software beyond the test cloud's.
TEST_F(DiagnosisTable, NetworkFaultsAndStandIns) {
  testsupport::FullAcceptQueue full;
  testsupport::StandIn tunnel(testsupport::StandIn::Kind::tunnel_then_silent);
  testsupport::StandIn portal(testsupport::StandIn::Kind::captive_portal);
  testsupport::StandIn closer(testsupport::StandIn::Kind::tunnel_then_close);
  testsupport::StandIn resetter(testsupport::StandIn::Kind::reset_after_hello);
  std::string error;
  ASSERT_TRUE(full.start(&error)) << error;
  ASSERT_TRUE(tunnel.start(&error)) << error;
  ASSERT_TRUE(portal.start(&error)) << error;
  ASSERT_TRUE(closer.start(&error)) << error;
  ASSERT_TRUE(resetter.start(&error)) << error;
  const std::string reset = port_text(resetter.port());
  const int refused = testsupport::free_loopback_port();
  const int silent = cloud->silent_port();
  const std::string health = cloud->https_url("/health");
  const std::string plain_health = cloud->http_url("/health");
  const std::vector<Row> rows = {
      // The SYN goes unanswered: libcurl gives up with code 28, no address.
      {"dropped", {"/T"}, health_at("http://" + port_text(full.port()) + "/health"), {}, "Health Test",
       "tcp.dropped", port_text(full.port()), {}, {}, {"accepted", "refused"}},
      {"refused port", {"/T"}, health_at("https://" + port_text(refused) + "/health"), {}, "Health Test",
       "tcp.refused", port_text(refused), {}, {}, {"silent"}},
      {"unresolvable cloud name", {"/T"}, health_at("https://pathvane-table.invalid/health"), {}, "Health Test",
       "dns.cloud_host", "pathvane-table.invalid", {}, {"pathvane-table.invalid"}, {}},
      {"unresolvable proxy name", {"/PP", "/T"}, through(health, "pathvane-proxy.invalid", 3128), {}, "Health Test",
       "dns.proxy_host", "pathvane-proxy.invalid", {}, {"pathvane-proxy.invalid"}, {}},
      {"silent TLS server", {"/T"}, health_at("https://" + port_text(silent) + "/health"), {}, "Health Test",
       "tls.handshake_unanswered", port_text(silent), {}, {}, {}},
      {"silent plain server", {"/T"}, health_at("http://" + port_text(silent) + "/health"), {}, "Health Test",
       "cloud.silent", port_text(silent), {}, {}, {}},
      {"silent proxy, https", {"/PP", "/T"}, through(health, "127.0.0.1", silent), {}, "Health Test",
       "proxy.silent", port_text(silent) + " 0", {}, {}, {"TLS"}},
      {"silent proxy, http", {"/PP", "/T"}, through(plain_health, "127.0.0.1", silent), {}, "Health Test",
       "proxy_or_cloud.silent", port_text(silent) + " 0", {}, {}, {}},
      {"tunnel opened, then silence", {"/PP", "/T"}, through(health, "127.0.0.1", tunnel.port()), {},
       "Health Test", "proxy.tunnel_silent", port_text(tunnel.port()) + " 200", {}, {}, {kNoTunnel}},
      {"captive portal, https", {"/PP", "/T"}, through(health, "127.0.0.1", portal.port()), {}, "Health Test",
       "tls.not_tunnelled", port_text(portal.port()) + " 200", {"\"error_text\""}, {"wrong version number"},
       {kNoTunnel, "closed or reset"}},
      // libcurl marks the first byte when a POST's upload begins: no byte came back.
      {"upload to a server that reads and never answers", {"/D"},
       [&](json& c) {
         c["config/agent/submission/retro/upload_server"] = port_text(silent);
         c["config/agent/submission/http_upload_server"] = port_text(silent);
         c["config/agent/submission/protocol"] = "http";
         c["config/agent/submission/http_max_size"] = 10485760;
         c["config/agent/crashdump/url"] = "http://" + port_text(silent) + "/crashdump";
       },
       {},
       "Crash Dump Upload", "cloud.silent", port_text(silent), {"\"reached\":[\"lookup\",\"connect\"]"},
       {"stayed silent"}, {"began to answer"}},
      // A tunnel cut after the client hello is no plain-text answer.
      {"tunnel closed after the client hello", {"/PP", "/T"}, through(health, "127.0.0.1", closer.port()), {},
       "Health Test", "proxy.tunnel_closed", port_text(closer.port()) + " 200", {"\"tunnel\""},
       {"closed or reset with nothing back"}, {"plain text", "captive portal", kNoTunnel}},
      // An address in the URL sends no server name: no name can be blamed.
      {"reset after the client hello, by address", {"/T"}, health_at("https://" + reset + "/health"), {},
       "Health Test", "tls.closed_after_hello", reset, {"\"address\":\"" + reset + "\""},
       {"closed or reset with nothing back", "cuts TLS connections"}, {"server name", "curl code"}},
      {"reset after the client hello, by name", {"/T"},
       health_at("https://localhost:" + std::to_string(resetter.port()) + "/health"), {}, "Health Test",
       "tls.closed_after_hello", reset, {}, {"server name it reads in the hello (\"localhost\")"}, {"curl code"}},
  };
  run_rows(rows);
}

// A portal answering plain HTTP itself: the echo shows it, and the check
// that passed may have been answered by the portal too, which one hint says.
TEST_F(DiagnosisTable, CaptivePortalOverPlainHttp) {
  testsupport::StandIn portal(testsupport::StandIn::Kind::captive_portal);
  std::string error;
  ASSERT_TRUE(portal.start(&error)) << error;
  const Row row{"captive portal, http", {"/PP", "/T", "/J"},
                [&](json& c) {
                  through(cloud->http_url("/health"), "127.0.0.1", portal.port())(c);
                  c["config/velta/endpoint/mgmt"] = cloud->http_url("/agent/v1/");
                },
                {}, "Velta Registration", "echo.altered", "", {}, {}, {}};
  const auto ran = run_rows({row});
  Lines answered_by_proxy;
  for (const auto& line : testsupport::split_lines(ran[0].result.err)) {
    if (line.rfind("[hint] ", 0) == 0 && contains(line, "answered by the proxy")) answered_by_proxy.push_back(line);
  }
  EXPECT_EQ(answered_by_proxy.size(), 1u) << ran[0].result.err;
}

class RealSoftware : public DiagnosisTable {
 protected:
  void SetUp() override {
    DiagnosisTable::SetUp();
    if (HasFatalFailure()) return;
    char pattern[] = "/tmp/pathvane-table-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ignored);
  }

  // A CA certificate and key as PEM files under the test's folder; its one-line subject.
  std::string make_ca(const std::string& name, EVP_PKEY** key_out, X509** cert_out) {
    EVP_PKEY* key = testsupport::make_key();
    testsupport::CertSpec spec;
    spec.common_name = name;
    X509* cert = testsupport::make_cert(spec, key);
    testsupport::write_pem_file(tmp_ + "/" + name + ".pem", {cert});
    testsupport::write_key_file(tmp_ + "/" + name + ".key", key);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    *key_out = key;
    *cert_out = cert;
    return subject;
  }

  // A leaf of spec signed by the CA, as <name>.pem and <name>.key in the test's folder.
  void write_leaf(const testsupport::CertSpec& spec, X509* ca, EVP_PKEY* ca_key, const std::string& name) {
    EVP_PKEY* key = testsupport::make_key();
    X509* leaf = testsupport::make_cert(spec, key, ca, ca_key);
    testsupport::write_pem_file(tmp_ + "/" + name + ".pem", {leaf});
    testsupport::write_key_file(tmp_ + "/" + name + ".key", key);
    X509_free(leaf);
    EVP_PKEY_free(key);
  }

  std::string tmp_;
};

TEST_F(RealSoftware, SquidAndNginx) {
  // A chain root -> intermediate -> leaf; nginx presents the leaf alone.
  EVP_PKEY* root_key = nullptr;
  X509* root = nullptr;
  make_ca("Pathvane Table Root", &root_key, &root);
  EVP_PKEY* middle_key = testsupport::make_key();
  testsupport::CertSpec middle_spec;
  middle_spec.common_name = "Pathvane Table Intermediate";
  X509* middle = testsupport::make_cert(middle_spec, middle_key, root, root_key);
  EVP_PKEY* leaf_key = testsupport::make_key();
  X509* leaf = testsupport::make_cert({"localhost", false, -3600, 3600L * 24 * 30, "IP:127.0.0.1,DNS:localhost", {}},
                                      leaf_key, middle, middle_key);
  testsupport::write_pem_file(tmp_ + "/leaf-only.pem", {leaf});
  testsupport::write_key_file(tmp_ + "/leaf.key", leaf_key);
  char middle_subject[256];
  X509_NAME_oneline(X509_get_subject_name(middle), middle_subject, sizeof(middle_subject));
  const std::string root_pem = testsupport::to_pem(root);
  for (X509* c : {root, middle, leaf}) X509_free(c);
  for (EVP_PKEY* k : {root_key, middle_key, leaf_key}) EVP_PKEY_free(k);

  testsupport::Squid plain, basic, ntlm, ssl_ports;
  testsupport::Nginx nginx;
  std::string error;
  ASSERT_TRUE(plain.start({}, &error)) << error;
  SquidSetup basic_setup = basic_account();
  ASSERT_TRUE(basic.start(basic_setup, &error)) << error;
  SquidSetup ntlm_setup;
  ntlm_setup.auth = SquidSetup::Auth::ntlm;
  ASSERT_TRUE(ntlm.start(ntlm_setup, &error)) << error;
  SquidSetup ports_setup;
  ports_setup.ssl_ports_only = true;
  ASSERT_TRUE(ssl_ports.start(ports_setup, &error)) << error;
  ASSERT_TRUE(nginx.start(tmp_ + "/leaf-only.pem", tmp_ + "/leaf.key", &error)) << error;
  ASSERT_TRUE(cloud->add_rule(R"({"path": "/failing", "status": 503})"));
  testsupport::StandIn resetter(testsupport::StandIn::Kind::reset_after_hello);
  ASSERT_TRUE(resetter.start(&error)) << error;

  const int refused = testsupport::free_loopback_port();
  const std::string health = cloud->https_url("/health");
  const std::string refused_https = "https://" + port_text(refused) + "/health";
  const std::string squid_connect_fail = "X-Squid-Error: ERR_CONNECT_FAIL 111";
  const std::vector<Row> rows = {
      {"squid: CONNECT to a refused port", {"/PP", "/T"}, through(refused_https, "127.0.0.1", plain.port()), {},
       "Health Test", "proxy.connect_failed", port_text(plain.port()) + " 503", {squid_connect_fail},
       {squid_connect_fail}, {}},
      // squid carries the server's reset back as the tunnel's end.
      {"squid: tunnel to a server that resets after the hello", {"/PP", "/T"},
       through("https://" + port_text(resetter.port()) + "/health", "127.0.0.1", plain.port()), {}, "Health Test",
       "proxy.tunnel_closed", port_text(plain.port()) + " 200", {}, {"closed or reset with nothing back"},
       {"plain text", "captive portal"}},
      {"squid: CONNECT to a name it cannot resolve", {"/PP", "/T"},
       through("https://pathvane-table.invalid/health", "127.0.0.1", plain.port()), {}, "Health Test",
       "proxy.connect_failed", port_text(plain.port()) + " 500", {"ERR_CANNOT_FORWARD"}, {"ERR_CANNOT_FORWARD"},
       {"(directly, no proxy)"}},
      {"squid: CONNECT only to 443", {"/PP", "/T"}, through(health, "127.0.0.1", ssl_ports.port()), {},
       "Health Test", "proxy.connect_denied", port_text(ssl_ports.port()) + " 403", {"ERR_ACCESS_DENIED"},
       {"ERR_ACCESS_DENIED"}, {}},
      {"squid: Basic, wrong password", {"/PP", "/T"},
       through(health, "127.0.0.1", basic.port(), "pvuser", "wrong"), {}, "Health Test", "proxy.auth_refused",
       port_text(basic.port()) + " 407", {}, {}, {}},
      // Discovery reads https_proxy; nothing stored would be used here.
      {"squid: Basic, no credentials, discovered", {"/PD", "/T"}, health_at(health),
       {{"https_proxy", "http://" + port_text(basic.port())}}, "Health Test", "proxy.auth_missing",
       port_text(basic.port()) + " 407", {}, {"https_proxy|discover"}, {}},
      {"squid: NTLM offered, Basic stored", {"/PP", "/T"},
       through(health, "127.0.0.1", ntlm.port(), "pvuser", "pv-secret"), {}, "Health Test", "proxy.auth_method",
       port_text(ntlm.port()) + " 407", {"\"auth_offered\":8", "\"auth_used\":1"}, {"NTLM"}, {}},
      {"squid: plain answer of its own", {"/PP", "/T"},
       through("http://" + port_text(refused) + "/health", "127.0.0.1", plain.port()), {}, "Health Test",
       "proxy.error_answer", port_text(plain.port()) + " 503", {squid_connect_fail}, {squid_connect_fail},
       {"the service at 127.0.0.1 failed"}},
      {"squid: the cloud's own 503 carried", {"/PP", "/T"},
       through(cloud->http_url("/failing"), "127.0.0.1", plain.port()), {}, "Health Test", "cloud.server_error",
       "", {"pathvane-squid (squid/5.7)"}, {"http://" + port_text(plain.port())}, {}},
      {"nginx: leaf without its intermediate", {"/T"},
       [&](json& c) {
         c["config/proxy/testurl"] = "https://" + port_text(nginx.port()) + "/health";
         c["config/agent/cloud/trustedcerts/cert"] = json::array({root_pem});
       },
       // The intermediate is no CA the trusted set should hold: the server must send it.
       {}, "Health Test", "tls.missing_intermediate", middle_subject, {}, {middle_subject},
       {"ends in the CA \"" + std::string(middle_subject)}},
  };
  run_rows(rows);
}

// Servers that refuse the handshake or the connection, each the way real
// software does it: a TLS 1.0-only openssl, openssl and nginx demanding a
// client certificate, a listener resetting an upload half-way, and microsocks
// refusing a destination. Every server's certificate is trusted, so what
// failed is never its verification.
TEST_F(RealSoftware, RefusedHandshakesUploadsAndSocks) {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  make_ca("Pathvane Refusal CA", &ca_key, &ca);
  write_leaf({"localhost", false, -3600, 3600L * 24 * 30, "IP:127.0.0.1,DNS:localhost", {}}, ca, ca_key, "leaf");
  const std::string leaf_path = tmp_ + "/leaf.pem";
  const std::string key_path = tmp_ + "/leaf.key";
  const std::string ca_path = tmp_ + "/Pathvane Refusal CA.pem";
  const std::string ca_pem = testsupport::to_pem(ca);
  X509_free(ca);
  EVP_PKEY_free(ca_key);

  testsupport::TlsServer tls10, verify13, verify12;
  testsupport::Nginx nginx;
  testsupport::Microsocks socks;
  testsupport::StandIn resetter(testsupport::StandIn::Kind::reset_mid_upload);
  testsupport::Squid squid;
  std::string error;
  ASSERT_TRUE(squid.start({}, &error)) << error;
  ASSERT_TRUE(tls10.start(leaf_path, key_path, "", &error, {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"})) << error;
  ASSERT_TRUE(verify13.start(leaf_path, key_path, "", &error, {"-Verify", "1", "-tls1_3"})) << error;
  ASSERT_TRUE(verify12.start(leaf_path, key_path, "", &error, {"-Verify", "1", "-tls1_2"})) << error;
  ASSERT_TRUE(nginx.start(leaf_path, key_path, &error, ca_path)) << error;
  ASSERT_TRUE(socks.start("pvuser", "pv-secret", &error)) << error;
  ASSERT_TRUE(resetter.start(&error)) << error;
  const int refused = testsupport::free_loopback_port();
  const auto health = [&](const std::string& url) {
    return [=](json& c) {
      c["config/proxy/testurl"] = url;
      c["config/agent/cloud/trustedcerts/cert"] = json::array({ca_pem});
    };
  };
  const std::string upload_at = port_text(resetter.port());
  const std::string tls10_at = port_text(tls10.port());
  const std::string verify13_at = port_text(verify13.port());
  const std::string verify12_at = port_text(verify12.port());
  const std::string nginx_at = port_text(nginx.port());
  const std::string refused_at = port_text(refused);
  // Whatever the server refused, neither a certificate's verification nor
  // libcurl's words alone are the story.
  const std::string raw = "curl code";
  const std::string openssl_raw = "SSL routines";
  const std::vector<Row> rows = {
      {"openssl: TLS 1.0 only", {"/T"}, health("https://" + tls10_at + "/health"), {}, "Health Test",
       "tls.protocol_mismatch", tls10_at, {"\"server_version\":\"TLSv1\"", "\"offered\":\"TLSv1 to TLSv1.3\""},
       {"refused the TLS handshake", "the server's hello chose TLSv1", "TLS 1.2 or later"},
       {"certificate", raw, openssl_raw, "closed or reset"}},
      // Through a tunnel the refusal is the server's, not the proxy's.
      {"squid: tunnel to openssl with TLS 1.0 only", {"/PP", "/T"},
       [&](json& c) {
         through("https://" + tls10_at + "/health", "127.0.0.1", squid.port())(c);
         c["config/agent/cloud/trustedcerts/cert"] = json::array({ca_pem});
       },
       {}, "Health Test", "tls.protocol_mismatch", tls10_at, {"\"tunnel\"", "\"server_version\":\"TLSv1\""},
       {"refused the TLS handshake (through the proxy http://" + port_text(squid.port())},
       {"certificate", raw, openssl_raw, kNoTunnel, "closed or reset"}},
      {"openssl: client certificate demanded, TLS 1.3", {"/T"}, health("https://" + verify13_at + "/health"), {},
       "Health Test", "tls.client_cert_required", verify13_at,
       {"\"alert\":\"certificate required\"", "\"certificate_requested\":true"},
       {"the server sent a TLS alert: certificate required", "not the agent's endpoint", "config/proxy/testurl",
        "no server name"},
       {"cipher", raw, openssl_raw}},
      {"openssl: client certificate demanded, TLS 1.2", {"/T"},
       health("https://localhost:" + std::to_string(verify12.port()) + "/health"), {}, "Health Test",
       "tls.client_cert_required", "localhost:" + std::to_string(verify12.port()),
       {"\"alert\":\"handshake failure\"", "\"certificate_requested\":true", "\"server_version\":\"TLSv1.2\""},
       {"asked for one during the TLS handshake", "TLS alert: handshake failure"},
       {"cipher", "TLS versions", "no server name", raw, openssl_raw}},
      {"nginx: ssl_verify_client on", {"/T"}, health("https://" + nginx_at + "/health"), {}, "Health Test",
       "tls.client_cert_required", nginx_at, {"\"status\":400", "\"answer_says\""},
       {"answered HTTP 400 saying \"No required SSL certificate was sent\""}, {"TLS alert", "cipher", raw}},
      {"upload reset half-way", {"/D"},
       [&](json& c) {
         c["config/agent/submission/retro/upload_server"] = upload_at;
         c["config/agent/submission/http_upload_server"] = upload_at;
         c["config/agent/submission/protocol"] = "http";
         c["config/agent/submission/http_max_size"] = 10485760;
         c["config/agent/crashdump/url"] = "http://" + upload_at + "/crashdump";
       },
       {}, "Crash Dump Upload", "cloud.upload_reset", upload_at, {"\"upload_sent\":", "\"upload_size\":"},
       {"reset or closed the connection while the upload was going out"}, {"TLS", "stayed silent", raw}},
      {"microsocks: destination refused", {"/PP", "/T"},
       [&](json& c) {
         through("https://" + refused_at + "/health", "127.0.0.1", socks.port(), "pvuser", "pv-secret")(c);
         c["config/proxy/type"] = "socks5";
       },
       {}, "Health Test", "proxy.socks_refused", port_text(socks.port()),
       {"\"socks_reply\":5", "\"destination\":\"" + refused_at + "\""},
       {"refused to connect to " + refused_at, "connection refused by the destination"},
       {"Can't complete", raw, kNoTunnel}},
  };
  const auto ran = run_rows(rows);
  // Part of the upload went out, not all of it, and at least what the
  // listener read.
  json upload;
  const size_t upload_row =
      std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.label == "upload reset half-way"; }) -
      rows.begin();
  for (const auto& check : ran[upload_row].results["checks"]) {
    if (check.value("name", "") == "Crash Dump Upload") upload = check["causes"][0]["evidence"];
  }
  ASSERT_TRUE(upload.contains("upload_sent") && upload.contains("upload_size")) << upload.dump(1);
  EXPECT_GE(upload["upload_sent"].get<int64_t>(),
            static_cast<int64_t>(testsupport::StandIn::kUploadReadBeforeReset));
  EXPECT_LT(upload["upload_sent"].get<int64_t>(), upload["upload_size"].get<int64_t>());
}

// Answers a device on the path gives in the cloud's place, and a proxy's
// policy for a user it knows: each through real software, and squid's own
// log shows what it carried and what it denied, to whom.
TEST_F(RealSoftware, AnswersThroughProxiesAndWebPages) {
  testsupport::Squid plain, guarded;
  std::string error;
  ASSERT_TRUE(plain.start({}, &error)) << error;
  SquidSetup guarded_setup = basic_account();
  guarded_setup.deny_connect_port = cloud->https_port();
  ASSERT_TRUE(guarded.start(guarded_setup, &error)) << error;
  // The test cloud stands for the device's answers: a gateway's redirect to
  // its sign-in page, an origin's 403, a rate limit, a block page served
  // where the policy is.
  const std::string login = "http://login.portal.test:8080/login?orig=http%3A%2F%2F127.0.0.1%2Fportal%2Fhealth";
  ASSERT_TRUE(cloud->add_rule(json{{"path", "/portal/health"},
                                   {"status", 302},
                                   {"headers", {{"Location", login}}},
                                   {"content_type", "text/html"},
                                   {"body", "<html><body>Sign in first</body></html>"}}
                                  .dump()));
  ASSERT_TRUE(cloud->add_rule(json{{"path", "/forbidden/health"}, {"status", 403}, {"body", "forbidden"}}.dump()));
  ASSERT_TRUE(
      cloud->add_rule(json{{"path", "/busy/health"}, {"status", 429}, {"headers", {{"Retry-After", "120"}}}}.dump()));
  const std::string page = "\n  <!DOCTYPE html><html><head><title>Access blocked</title></head><body>" +
                           std::string(4000, '.') + "</body></html>";
  ASSERT_TRUE(cloud->add_rule(json{{"path", "/policy/company/table-1073741831"},
                                   {"status", 200},
                                   {"content_type", "text/html; charset=utf-8"},
                                   {"body", page}}
                                  .dump()));
  const std::string squid_via = "pathvane-squid (squid/";
  const std::vector<Row> rows = {
      {"squid: 302 to another host's sign-in page", {"/PP", "/T"},
       through(cloud->http_url("/portal/health"), "127.0.0.1", plain.port()), {}, "Health Test", "portal.redirect",
       "login.portal.test", {"\"location_host\":\"login.portal.test\"", "\"location\":\"" + login + "\"", squid_via},
       {"sent to another host, login.portal.test", "captive portal or web gateway", "is out of date.",
        "through the proxy http://" + port_text(plain.port())},
       {"may be out of date", "sends the request to"}},
      {"squid: the origin's 403 carried over plain http", {"/PP", "/T"},
       through(cloud->http_url("/forbidden/health"), "127.0.0.1", plain.port()), {}, "Health Test",
       "proxy_or_cloud.refused", port_text(plain.port()) + " 403", {"\"status\":403", squid_via},
       {"HTTP 403 (Forbidden) came back through the proxy http://" + port_text(plain.port()), "cannot be told",
        "Via: 1.1 " + squid_via},
       {"refused the request (HTTP 403)", "X-Squid-Error", "own answer"}},
      {"429 with Retry-After", {"/T"}, health_at(cloud->https_url("/busy/health")), {}, "Health Test",
       "cloud.rate_limited", port_text(cloud->https_port()), {"\"retry_after\":\"120\"", "\"status\":429"},
       {"HTTP 429 (Too Many Requests", "wait 2 min 0 s before asking again (Retry-After: 120)"},
       {"no Retry-After", "answered HTTP 429 (directly"}},
      {"squid: CONNECT denied to a signed-in user", {"/PP", "/T"},
       through(cloud->https_url("/health"), "127.0.0.1", guarded.port(), "pvuser", "pv-secret"), {}, "Health Test",
       "proxy.user_denied", port_text(guarded.port()) + " 403",
       {"\"has_credentials\":true", "\"auth_used\":1", "\"connect_code\":403", "ERR_ACCESS_DENIED"},
       {"was given credentials (sent with Basic)", "HTTP 403, not 407", "policy denies this user this destination",
        "ERR_ACCESS_DENIED"},
       {"allowed CONNECT ports", "is wrong", "asked for authentication"}},
      {"policy download answered with a web page", {"/F"},
       [&](json& c) {
         // The check reads all four; it fetches the company's.
         for (const char* kind : {"affiliate", "company", "policy", "agent"}) {
           c[std::string("config/velta/endpoint/policy/") + kind] = cloud->https_url("/policy/" + std::string(kind) + "/table");
         }
       },
       {},
       "Policy D/L (company)", "policy.web_page", port_text(cloud->https_port()),
       {"\"content_type\":\"text/html; charset=utf-8\"", "\"body_start\":\"<!DOCTYPE html><html><head>",
        "\"body_bytes\":" + std::to_string(page.size())},
       {"web page, not a policy", "Content-Type: text/html; charset=utf-8", "login or block page",
        "(" + std::to_string(page.size()) + " bytes)"},
       {}},
  };
  const auto ran = run_rows(rows);
  // The policy check keeps its verdict: the page came with 200.
  for (const auto& check : ran[4].results["checks"]) {
    EXPECT_EQ(check.value("verdict", ""), "pass") << check.dump(1);
  }
  // squid carried the redirect and the 403 from the origin, which answered
  // them, and denied the CONNECT itself to the user it had signed in.
  EXPECT_EQ(cloud->requests("/portal/health").size(), 1u);
  EXPECT_EQ(cloud->requests("/forbidden/health").size(), 1u);
  const auto logged = [](const std::string& log, const Lines& parts) {
    for (const auto& line : testsupport::split_lines(log)) {
      if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return contains(line, p); })) {
        return true;
      }
    }
    return false;
  };
  const std::string carried = plain.access_log();
  EXPECT_TRUE(logged(carried, {"TCP_MISS/302 ", "GET " + cloud->http_url("/portal/health") + " "})) << carried;
  EXPECT_TRUE(logged(carried, {"TCP_MISS/403 ", "GET " + cloud->http_url("/forbidden/health") + " "})) << carried;
  const std::string denied = guarded.access_log();
  EXPECT_TRUE(logged(denied, {"TCP_DENIED/403 ", "CONNECT " + port_text(cloud->https_port()) + " pvuser "}))
      << denied;
}

// A trust anchor out of date fails a chain whose server certificates are
// all good: the anchor is named, with where it was set, never the leaf.
TEST_F(RealSoftware, ExpiredTrustedCa) {
  EVP_PKEY* ca_key = testsupport::make_key();
  testsupport::CertSpec ca_spec;
  ca_spec.common_name = "Pathvane Expired Root";
  ca_spec.valid_from = -3600L * 24 * 60;
  ca_spec.valid_until = -3600L * 24;
  X509* ca = testsupport::make_cert(ca_spec, ca_key);
  write_leaf({"localhost", false, -3600, 3600L * 24 * 30, "IP:127.0.0.1,DNS:localhost", {}}, ca, ca_key, "leaf");
  char ca_subject[256];
  X509_NAME_oneline(X509_get_subject_name(ca), ca_subject, sizeof(ca_subject));
  const std::string ca_pem = testsupport::to_pem(ca);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  testsupport::Nginx nginx;
  std::string error;
  ASSERT_TRUE(nginx.start(tmp_ + "/leaf.pem", tmp_ + "/leaf.key", &error)) << error;
  const Row row{"expired CA in the configuration, valid leaf", {"/T"},
                [&](json& c) {
                  c["config/proxy/testurl"] = "https://" + port_text(nginx.port()) + "/health";
                  c["config/agent/cloud/trustedcerts/cert"] = json::array({ca_pem});
                },
                {}, "Health Test", "tls.expired", ca_subject,
                {"\"role\":\"trusted\"", "\"source\":\"config/agent/cloud/trustedcerts/cert\"", "\"depth\":1"},
                {"the trusted CA certificate \"" + std::string(ca_subject) + "\" (set in config/agent/cloud/trustedcerts/cert)",
                 "is expired"},
                {"server's certificate must be renewed", "\"/CN=localhost\" (depth 0"}};
  run_rows({row});
}

// A name the hosts file maps to addresses where no connection can be made,
// in a network namespace of the test's own with loopback alone: the hint
// names each address the name led to and how its connect ended.
TEST_F(RealSoftware, AddressesANameLedTo) {
  if (testsupport::run_process({"/usr/bin/unshare", "-mn", "/bin/true"}).exit_code != 0) {
    GTEST_SKIP() << "unshare -mn needs root (CAP_SYS_ADMIN): no network namespace for the test";
  }
  const std::string hosts = tmp_ + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n10.255.255.1 cloud.pathvane-stale.test\n";
  wrap_ = {"/usr/bin/unshare", "-mn", "--", "/bin/sh", "-c",
           "/usr/sbin/ip link set lo up && mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
  const int closed = testsupport::free_loopback_port();
  const std::string closed_text = std::to_string(closed);
  const std::vector<Row> rows = {
      {"stale hosts entry: no route to the address", {"/T"},
       health_at("https://cloud.pathvane-stale.test/health"), {}, "Health Test", "tcp.refused",
       "cloud.pathvane-stale.test:443",
       {"\"attempts\":[{\"address\":\"10.255.255.1\",\"port\":443,\"result\":\"Network is unreachable\"}]",
        "\"os_errno\""},
       {"cloud.pathvane-stale.test resolved to 10.255.255.1; tried on port 443: Network is unreachable.",
        "no route to the address its name led to", "stale DNS or hosts entry"},
       {"nothing listens"}},
      {"a name with two addresses, nothing listening on either", {"/T"},
       health_at("https://localhost:" + closed_text + "/health"), {}, "Health Test", "tcp.refused",
       "localhost:" + closed_text, {"\"address\":\"127.0.0.1\"", "\"address\":\"::1\"", "Connection refused"},
       {"localhost resolved to ", "127.0.0.1", "::1", "tried on port " + closed_text, "nothing listens"},
       {"no route"}},
  };
  run_rows(rows);
}

// In a network namespace of the test's own, the kernel drops every packet
// to the server longer than 1000 bytes (iptables' length match): the
// health test's small GET passes, the crash dump's upload is lost on the
// way. The server is Python's own HTTP server, which reads a body whole
// before it answers.
TEST_F(RealSoftware, LargeRequestsLostOnThePath) {
  if (testsupport::run_process({"/usr/bin/unshare", "-n", "/usr/sbin/iptables", "-S"}).exit_code != 0) {
    GTEST_SKIP() << "no network namespace with iptables here (needs root and the iptables package)";
  }
  const std::string server = tmp_ + "/server.py";
  std::ofstream(server) << R"(import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def do_GET(self):
        self.answer()
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer()
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
)";
  const int port = testsupport::free_loopback_port();
  const std::string at = port_text(port);
  const std::string p = std::to_string(port);
  wrap_ = {"/usr/bin/unshare", "-n", "--", "/bin/bash", "-c",
           "/usr/sbin/ip link set lo up && /usr/sbin/iptables -A OUTPUT -o lo -p tcp --dport " + p +
               " -m length --length 1000:65535 -j DROP || exit 1; /usr/bin/python3 \"$0\" " + p +
               " </dev/null >/dev/null 2>&1 & server=$!; for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/" + p +
               ") 2>/dev/null && break; sleep 0.1; done; \"$@\"; rc=$?; kill $server; exit $rc",
           server};
  const Row row{"large packets dropped on the path", {"/T", "/D"},
                [&](json& c) {
                  c["config/proxy/testurl"] = "http://" + at + "/health";
                  c["config/agent/submission/retro/upload_server"] = at;
                  c["config/agent/submission/http_upload_server"] = at;
                  c["config/agent/submission/protocol"] = "http";
                  c["config/agent/submission/http_max_size"] = 10485760;
                  c["config/agent/crashdump/url"] = "http://" + at + "/crashdump";
                },
                {}, "Crash Dump Upload", "cloud.silent", at, {}, {"\"Health Test\" passed earlier in this run with small requests", "A path that loses large packets does this: an MTU black hole"},
                {"began to answer"}};
  const auto ran = run_rows({row});
  const json* lost = nullptr;
  for (const auto& check : ran[0].results["checks"]) {
    if (check.value("name", "") == "Health Test") {
      EXPECT_EQ(check.value("verdict", ""), "pass");
    }
    if (check.value("name", "") != "Crash Dump Upload") continue;
    for (const auto& cause : check["causes"]) {
      if (cause.value("code", "") == "path.large_requests_lost") lost = &cause;
    }
  }
  ASSERT_NE(lost, nullptr) << ran[0].results.dump(1);
  EXPECT_EQ(lost->value("key", ""), at);
  const json& e = (*lost)["evidence"];
  EXPECT_EQ(e.value("small_requests_passed", ""), "Health Test");
  EXPECT_GT(e.value("upload_size", 0), 1200);
  EXPECT_GT(e.value("upload_sent", 0), 0);
}

// A later connection to the same server resumes the first one's TLS
// session and skips verification: its facts must still hold the leaf, so
// that every run tells the same failure in the same words.
TEST_F(RealSoftware, ResumedSessionIsToldAlikeEveryRun) {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  make_ca("Pathvane Resume Root", &ca_key, &ca);
  write_leaf({"other.example", false, -3600, 3600L * 24 * 30, "DNS:other.example", {}}, ca, ca_key, "other");
  const std::string ca_pem = testsupport::to_pem(ca);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  testsupport::Nginx nginx;
  std::string error;
  ASSERT_TRUE(nginx.start(tmp_ + "/other.pem", tmp_ + "/other.key", &error)) << error;
  const std::string base = "https://" + port_text(nginx.port());
  // Whether a TLS 1.3 session ticket arrived before the first connection
  // closed varies from run to run: four runs with two later connections each.
  const Row row{"certificate for another host, health test, event intake, URL reputation", {"/T", "/I", "/U"},
                [&](json& c) {
                  c["config/proxy/testurl"] = base + "/health";
                  c["config/velta/endpoint/event"] = base + "/event/";
                  c["config/agent/urlscanner/urlreputationserver"] = base + "/url-reputation";
                  c["config/agent/cloud/trustedcerts/cert"] = json::array({ca_pem});
                },
                {}, "Event Intake", "tls.name_mismatch", "127.0.0.1", {"DNS:other.example"},
                {"the same cause as told for \"Health Test\" (tls.name_mismatch, 127.0.0.1)"},
                {"named no error"}};
  const auto ran = run_rows({row, row, row, row});
  for (size_t i = 1; i < ran.size(); ++i) {
    for (size_t c = 0; c < ran[0].results["checks"].size(); ++c) {
      EXPECT_EQ(ran[i].results["checks"][c]["hints"], ran[0].results["checks"][c]["hints"]) << "run " << i;
    }
  }
}

// The stored proxy's settings as the agent reads them: one it cannot use
// leaves the run direct, and authentication bits the tool never passes
// leave libcurl to send Basic. Both are told once, on a passing check.
TEST_F(RealSoftware, StoredProxySettings) {
  testsupport::Squid plain, basic;
  std::string error;
  ASSERT_TRUE(plain.start({}, &error)) << error;
  SquidSetup basic_setup = basic_account();
  ASSERT_TRUE(basic.start(basic_setup, &error)) << error;
  const std::string health = cloud->https_url("/health");
  const auto stored_but = [&](const std::function<void(json&)>& spoil) {
    return [=, p = plain.port()](json& c) {
      through(health, "127.0.0.1", p)(c);
      spoil(c);
    };
  };
  const std::string direct = "this run connected directly, with no proxy";
  const std::vector<Row> rows = {
      {"stored type name unknown", {"/PP", "/T"}, stored_but([](json& c) { c["config/proxy/type"] = "http"; }), {},
       "Health Test", "proxy.stored_unusable", "config/proxy/type",
       {"\"type_name\":\"http\"", "\"known_types\":[\"http_proxy\",\"https\",\"socks4\""},
       {"\"config/proxy/type\" holds \"http\", which is no proxy type the agent knows (http_proxy, https, socks4, "
        "socks4a, socks5, socks5_hostname)",
        direct},
       {}},
      {"stored authtype missing", {"/PP", "/T"}, stored_but([](json& c) { c.erase("config/proxy/authtype"); }), {},
       "Health Test", "proxy.stored_unusable", "config/proxy/authtype",
       {"\"missing\":\"config/proxy/authtype\""}, {"\"config/proxy/authtype\" is not set", direct}, {}},
      {"stored authtype Negotiate, squid takes Basic", {"/PP", "/T"},
       [&](json& c) {
         through(health, "127.0.0.1", basic.port(), "pvuser", "pv-secret")(c);
         c["config/proxy/authtype"] = 4;
       },
       {}, "Health Test", "proxy.auth_type_unsent", "4",
       {"\"auth_set\":4", "\"auth_passed\":0", "\"has_credentials\":true"},
       {"authentication type 4 (config/proxy/authtype) holds Negotiate, which this tool never sends",
        "sent with Basic, libcurl's default"},
       {"none it could name"}},
  };
  run_rows(rows);
  // squid carried only the request it was meant to, and as the user whose
  // credentials went with Basic.
  EXPECT_EQ(plain.access_log().find("/health"), std::string::npos) << plain.access_log();
  EXPECT_EQ(plain.access_log().find("CONNECT"), std::string::npos) << plain.access_log();
  EXPECT_NE(basic.access_log().find("CONNECT 127.0.0.1:" + std::to_string(cloud->https_port()) + " pvuser"),
            std::string::npos)
      << basic.access_log();
}

// Interception: every HTTPS check fails on the inspection CA; the first
// check's hint explains it, each later check's is one line naming the first.
TEST_F(RealSoftware, SquidInterceptingTls) {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  const std::string inspection = make_ca("Pathvane Inspection CA", &key, &cert);
  X509_free(cert);
  EVP_PKEY_free(key);
  testsupport::Squid bump;
  SquidSetup setup;
  setup.bump_ca_cert = tmp_ + "/Pathvane Inspection CA.pem";
  setup.bump_ca_key = tmp_ + "/Pathvane Inspection CA.key";
  std::string error;
  ASSERT_TRUE(bump.start(setup, &error)) << error;
  // The cloud's CA is both the configured certificate and the EST CA: the
  // trusted set names it once.
  const std::string cloud_ca = testsupport::file_text(cloud->ca_cert_path());
  BIO* bio = BIO_new_mem_buf(cloud_ca.data(), static_cast<int>(cloud_ca.size()));
  X509* cloud_cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cloud_cert, nullptr);
  char cloud_subject[256];
  X509_NAME_oneline(X509_get_subject_name(cloud_cert), cloud_subject, sizeof(cloud_subject));
  X509_free(cloud_cert);
  const std::string named = "\"" + std::string(cloud_subject) + "\"";
  const Row first{"squid: TLS interception", {"/PP", "/T", "/I"},
                  [&](json& c) {
                    through(cloud->https_url("/health"), "127.0.0.1", bump.port())(c);
                    c["config/agent/cloud/est/cert"] = cloud_ca;
                  },
                  {}, "Health Test", "tls.untrusted_ca", inspection, {}, {"Pathvane Inspection CA", "holds " + named},
                  {named + ", " + named}};
  Row later = first;
  later.check = "Event Intake";
  const auto ran = run_rows({first});
  check_row(later, ran[0].result, *ran[0].dir);
  for (const auto& check : ran[0].results["checks"]) {
    EXPECT_EQ(check.value("verdict", ""), "error") << check.dump(1);
    if (check.value("name", "") != "Event Intake") continue;
    const json hints = check.value("hints", json::array());
    ASSERT_EQ(hints.size(), 1u) << hints.dump(1);
    EXPECT_TRUE(contains(hints[0].get<std::string>(), "Health Test")) << hints.dump(1);
  }
}

}  // namespace
