// The facts a transfer leaves beside its result, from the real libcurl
// against the test cloud and a real proxy: where it went, the TLS it made,
// the chain the server presented, and what a proxy answered.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "pathvane/pathvane.h"
#include "platform/cert_system_store.h"
#include "platform/loader.h"
#include "tests/support/check_run.h"
#include "tests/support/cloud.h"
#include "tests/support/cloud_suite.h"
#include "tests/support/process.h"
#include "tests/support/proxies.h"
#include "tests/support/squid.h"
#include "tests/support/stand_ins.h"
#include "tests/support/test_certs.h"
#include "tests/support/tls_server.h"
#include "velta_client/src/cert_store.h"
#include "velta_client/src/xfer_facts/xfer_facts.h"

namespace {

using testsupport::CheckRun;

class TransferFacts : public testsupport::CloudSuite {
 protected:
  void SetUp() override {
    CloudSuite::SetUp();
    if (HasFatalFailure()) return;
    platform::set_library_directory(testsupport::bin_dir(), true);
    cloud_ca_ = testsupport::read_certificate(cloud->ca_cert_path());
    ASSERT_NE(cloud_ca_, nullptr);
    cert_store_init();
    std::memset(&settings_, 0, sizeof(settings_));
    settings_.proxy.proxy_type = PATHVANE_NO_PROXY;
    std::snprintf(settings_.velta.user_agent, sizeof(settings_.velta.user_agent), "%s", "Corvanta/8.4.2.31122");
    settings_.velta.trust_callback = cert_add_from_keystore;
  }
  void TearDown() override {
    pathvane_free(&handle_);
    cert_store_unload();
    platform::set_library_directory("");
    X509_free(cloud_ca_);
  }

  // The health check on url, the cloud's CA trusted when asked; the facts of
  // its one transfer.
  xfer_facts health(const std::string& url, bool trust_cloud) {
    cert_store_unload();
    X509* configured[] = {cloud_ca_};
    EXPECT_EQ(cert_store_load(trust_cloud ? configured : nullptr, trust_cloud ? 1 : 0), 0);
    std::snprintf(settings_.health_url, sizeof(settings_.health_url), "%s", url.c_str());
    pathvane_free(&handle_);
    handle_ = pathvane_init(&settings_, nullptr, 1, 1, 0);
    if (!handle_) {
      ADD_FAILURE() << "pathvane_init failed";
      return {};
    }
    xfer_facts_begin_check();
    last_ = testsupport::run_check(handle_, pathvane_health_check, 0);
    EXPECT_EQ(xfer_facts_count(), 1u);
    return xfer_facts_count() ? *xfer_facts_at(0) : xfer_facts{};
  }

  void use_proxy(int port) {
    settings_.proxy = {};
    settings_.proxy.proxy_type = PATHVANE_NO_PROXY;
    if (port <= 0) return;
    settings_.proxy.proxy_type = CURLPROXY_HTTP;
    settings_.proxy.proxy_server = proxy_host_;
    settings_.proxy.proxy_port = port;
  }

  char proxy_host_[10] = "127.0.0.1";
  X509* cloud_ca_ = nullptr;
  pathvane_settings settings_{};
  pathvane_handle* handle_ = nullptr;
  CheckRun last_;
};

TEST_F(TransferFacts, DirectTlsTransferShowsWhereItWentAndHow) {
  xfer_facts f = health(cloud->https_url("/health"), true);
  EXPECT_EQ(last_.rc, 0) << last_.slot.curl_error;
  EXPECT_EQ(f.curl_code, CURLE_OK);
  EXPECT_STREQ(f.remote_ip, "127.0.0.1");
  EXPECT_EQ(f.remote_port, cloud->https_port());
  EXPECT_STREQ(f.proxy, "");
  EXPECT_STREQ(f.url_scheme, "https");
  EXPECT_STREQ(f.http_version, "1.1");
  EXPECT_EQ(std::string(f.tls_version).rfind("TLSv1.", 0), 0u) << f.tls_version;
  EXPECT_NE(f.tls_cipher[0], '\0');
  // Stages in the order they happen.
  EXPECT_GE(f.connect_us, f.name_lookup_us);
  EXPECT_GE(f.tls_us, f.connect_us);
  EXPECT_GE(f.first_byte_us, f.tls_us);
  EXPECT_GE(f.total_us, f.first_byte_us);
  EXPECT_EQ(f.verify_error, 0);
  // The chain the server sent, and which of it the trusted set holds.
  ASSERT_GE(f.chain_count, 1u);
  EXPECT_EQ(f.chain[0].known, 0);
  char ca_subject[256];
  X509_NAME_oneline(X509_get_subject_name(cloud_ca_), ca_subject, sizeof(ca_subject));
  EXPECT_STREQ(f.chain[f.chain_count - 1].issuer, ca_subject);
  EXPECT_EQ(std::strlen(f.chain[0].sha256), 95u) << f.chain[0].sha256;

  char line[512];
  xfer_facts_timing_line(f, line, sizeof(line));
  EXPECT_EQ(std::string(line).rfind("[timing] name lookup ", 0), 0u) << line;
  EXPECT_NE(std::string(line).find("; 127.0.0.1:" + std::to_string(cloud->https_port()) + "; direct; HTTP 1.1; TLSv1."),
            std::string::npos)
      << line;
}

// Verification fails, and the facts still hold the chain the server sent:
// libcurl's own certificate info is empty exactly then.
TEST_F(TransferFacts, FailedVerificationKeepsThePresentedChain) {
  xfer_facts f = health(cloud->https_url("/health"), false);
  EXPECT_EQ(last_.slot.curl_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(f.verify_error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) << f.verify_error_text;
  EXPECT_STREQ(f.verify_error_text, "unable to get local issuer certificate");
  ASSERT_GE(f.chain_count, 1u);
  char ca_subject[256];
  X509_NAME_oneline(X509_get_subject_name(cloud_ca_), ca_subject, sizeof(ca_subject));
  EXPECT_STREQ(f.chain[f.chain_count - 1].issuer, ca_subject);
  EXPECT_EQ(f.chain[f.chain_count - 1].known, 0);
  EXPECT_NE(f.chain[0].not_after[0], '\0');
  EXPECT_STREQ(f.http_version, "");
}

TEST_F(TransferFacts, ProxyShownWithItsAnswerNeverItsCredentials) {
  testsupport::Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start("pvuser", "pv-secret", &error)) << error;
  struct Case {
    const char* what;
    const char* password;
    int connect_code;
    long status;
  } cases[] = {
      {"right password", "pv-secret", 200, 200},
      // tinyproxy refuses credentials with 401 and WWW-Authenticate, not
      // 407: the fact is what the proxy said.
      {"wrong password", "wrong", 401, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char server[] = "127.0.0.1";
    char user[] = "pvuser";
    std::string password = c.password;
    settings_.proxy.proxy_type = CURLPROXY_HTTP;
    settings_.proxy.proxy_server = server;
    settings_.proxy.proxy_port = proxy.port();
    settings_.proxy.proxy_auth = CURLAUTH_BASIC;
    settings_.proxy.proxy_username = user;
    settings_.proxy.proxy_password = password.data();
    xfer_facts f = health(cloud->https_url("/health"), true);
    settings_.proxy = {};
    settings_.proxy.proxy_type = PATHVANE_NO_PROXY;
    EXPECT_EQ(std::string(f.proxy), "http://127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(f.connect_code, c.connect_code);
    EXPECT_EQ(last_.slot.http_status, c.status);
    EXPECT_EQ(f.proxy_auth_used, CURLAUTH_BASIC);
    EXPECT_EQ(f.proxy_has_credentials, 1);
    const std::string all(reinterpret_cast<const char*>(&f), sizeof(f));
    EXPECT_EQ(all.find("pv-secret"), std::string::npos);
    EXPECT_EQ(all.find("wrong"), std::string::npos);
  }
}

constexpr uint32_t kLookup = XFER_REACHED_LOOKUP;
constexpr uint32_t kConnect = XFER_REACHED_LOOKUP | XFER_REACHED_CONNECT;
constexpr uint32_t kAll = kConnect | XFER_REACHED_TLS | XFER_REACHED_ANSWER;
constexpr uint32_t kTunnel = kConnect | XFER_REACHED_TUNNEL;

// Each stage from what showed it; the handshake's start and whether the
// server (or what stood in for it) said anything TLS.
TEST_F(TransferFacts, StagesReachedAndTheHandshakesAnswer) {
  testsupport::Tinyproxy tinyproxy;
  testsupport::StandIn portal(testsupport::StandIn::Kind::captive_portal);
  testsupport::FullAcceptQueue full;
  std::string error;
  ASSERT_TRUE(tinyproxy.start("pvuser", "pv-secret", &error)) << error;
  ASSERT_TRUE(portal.start(&error)) << error;
  ASSERT_TRUE(full.start(&error)) << error;
  const int refused = testsupport::free_loopback_port();
  const std::string host = "https://127.0.0.1:";
  struct Case {
    const char* what;
    std::string url;
    int proxy;
    bool trusted;
    CURLcode code;
    uint32_t reached;
    bool handshake;  // one started
    int spoke;
    int not_tls;
  } cases[] = {
      {"passing", cloud->https_url("/health"), 0, true, CURLE_OK, kAll, true, 1, 0},
      {"untrusted chain", cloud->https_url("/health"), 0, false, CURLE_PEER_FAILED_VERIFICATION, kConnect, true, 1,
       0},
      {"plain HTTP server", host + std::to_string(cloud->http_port()) + "/health", 0, true, CURLE_SSL_CONNECT_ERROR,
       kConnect, true, 0, 1},
      {"silent server", host + std::to_string(cloud->silent_port()) + "/health", 0, true, CURLE_OPERATION_TIMEDOUT,
       kConnect, true, 0, 0},
      {"refused port", host + std::to_string(refused) + "/health", 0, true, CURLE_COULDNT_CONNECT, kLookup, false, 0,
       0},
      // The kernel drops the SYN: no address, the time-out.
      {"dropped", "http://127.0.0.1:" + std::to_string(full.port()) + "/health", 0, true, CURLE_OPERATION_TIMEDOUT,
       kLookup, false, 0, 0},
      {"unresolvable", "https://pathvane-facts.invalid/health", 0, true, CURLE_COULDNT_RESOLVE_HOST, 0, false, 0, 0},
      {"through a proxy", cloud->https_url("/health"), tinyproxy.port(), true, CURLE_OK, kAll | XFER_REACHED_TUNNEL,
       true, 1, 0},
      // A portal's page where the server's hello should be.
      {"captive portal", cloud->https_url("/health"), portal.port(), true, CURLE_SSL_CONNECT_ERROR, kTunnel, true, 0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char user[] = "pvuser";
    char password[] = "pv-secret";
    use_proxy(c.proxy);
    if (c.proxy == tinyproxy.port()) {
      settings_.proxy.proxy_auth = CURLAUTH_BASIC;
      settings_.proxy.proxy_username = user;
      settings_.proxy.proxy_password = password;
    }
    xfer_facts f = health(c.url, c.trusted);
    use_proxy(0);
    EXPECT_EQ(f.curl_code, c.code);
    EXPECT_EQ(f.reached, c.reached);
    if (c.handshake) {
      EXPECT_GE(f.tls_start_us, 0);
      EXPECT_LE(f.tls_start_us, f.total_us);
    } else {
      EXPECT_EQ(f.tls_start_us, -1);
    }
    EXPECT_EQ(f.tls_server_spoke, c.spoke);
    EXPECT_EQ(f.tls_server_not_tls, c.not_tls);
  }
}

// How the TLS watch saw a handshake the server refused, from openssl
// presenting the cloud's own certificate (trusted): the alert by its name,
// OpenSSL's reason, the versions offered and chosen, a request for a client
// certificate. A passing handshake leaves none of them.
TEST_F(TransferFacts, RefusedHandshakesAsTheWatchSawThem) {
  const std::string ca = cloud->ca_cert_path();
  const std::string dir = ca.substr(0, ca.rfind('/'));
  testsupport::TlsServer tls10, verify13, verify12;
  std::string error;
  const std::string cert = dir + "/server.pem";
  const std::string key = dir + "/server.key";
  ASSERT_TRUE(tls10.start(cert, key, "", &error, {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"})) << error;
  ASSERT_TRUE(verify13.start(cert, key, "", &error, {"-Verify", "1", "-tls1_3"})) << error;
  ASSERT_TRUE(verify12.start(cert, key, "", &error, {"-Verify", "1", "-tls1_2"})) << error;
  const auto at = [](int port) { return "https://127.0.0.1:" + std::to_string(port) + "/health"; };
  struct Case {
    const char* what;
    std::string url;
    CURLcode code;
    int alert;  // 0: none received
    const char* alert_text;
    int requested;
    const char* server_version;  // the hello's, noted when the handshake failed past it
    const char* reason;          // null: not asserted
  } cases[] = {
      {"passing", cloud->https_url("/health"), CURLE_OK, 0, "", 0, "", ""},
      {"TLS 1.0 only", at(tls10.port()), CURLE_SSL_CONNECT_ERROR, 0, "", 0, "TLSv1",
       "legacy sigalg disallowed or unsupported"},
      // TLS 1.3: the client's side is done when the server refuses.
      {"client certificate, TLS 1.3", at(verify13.port()), CURLE_RECV_ERROR, 116, "certificate required", 1, "",
       nullptr},
      {"client certificate, TLS 1.2", at(verify12.port()), CURLE_SSL_CONNECT_ERROR, 40, "handshake failure", 1,
       "TLSv1.2", "sslv3 alert handshake failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    xfer_facts f = health(c.url, true);
    EXPECT_EQ(f.curl_code, c.code) << last_.slot.curl_error;
    EXPECT_EQ(f.tls_alert_received, c.alert ? 1 : 0);
    EXPECT_EQ(f.tls_alert, c.alert);
    EXPECT_STREQ(f.tls_alert_text, c.alert_text);
    EXPECT_EQ(f.tls_cert_requested, c.requested);
    EXPECT_EQ(f.tls_client_cert, 0);
    EXPECT_STREQ(f.tls_server_version, c.server_version);
    if (c.reason) {
      EXPECT_STREQ(f.tls_error_reason_text, c.reason);
    }
    EXPECT_STREQ(f.tls_offered_max, "TLSv1.3");
  }
}

// The start of an answer the check drops is kept, no more than its room.
TEST_F(TransferFacts, AnswerBodyStartIsKeptBounded) {
  const std::string page = "<html>No required SSL certificate was sent</html>" + std::string(600, 'x');
  ASSERT_TRUE(cloud->add_rule(nlohmann::json{{"path", "/refusing"}, {"status", 400}, {"body", page}}.dump()));
  xfer_facts f = health(cloud->https_url("/refusing"), true);
  EXPECT_EQ(f.answer_status, 400);
  EXPECT_EQ(std::string(f.answer_start), page.substr(0, sizeof(f.answer_start) - 1));
}

// squid's own answers: to CONNECT (kept apart from the server's headers, and
// readable though the tunnel failed) and to a plain request it could not
// carry; an answer it carried has its Via alone.
TEST_F(TransferFacts, WhatSquidSaidOfItself) {
  testsupport::Squid squid;
  std::string error;
  ASSERT_TRUE(squid.start({}, &error)) << error;
  ASSERT_TRUE(cloud->add_rule(R"({"path": "/failing", "status": 503})"));
  const std::string refused = "127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
  const std::string connect_fail = "X-Squid-Error: ERR_CONNECT_FAIL 111";
  struct Case {
    const char* what;
    std::string url;
    int connect_code;
    long status;
    uint32_t reached;
    const char* connect_server;
    const char* connect_error;
    const char* proxy_error;
    bool via;
  } cases[] = {
      {"CONNECT to a refused port", "https://" + refused + "/health", 503, 0, kConnect, "squid/5.7", connect_fail.c_str(),
       "", false},
      {"plain request to a refused port", "http://" + refused + "/health", 0, 503, kConnect | XFER_REACHED_ANSWER, "",
       "", connect_fail.c_str(), true},
      {"the cloud's own failure", cloud->http_url("/failing"), 0, 503, kConnect | XFER_REACHED_ANSWER, "", "", "",
       true},
      {"tunnel to the cloud", cloud->https_url("/health"), 200, 200, kAll | XFER_REACHED_TUNNEL, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_proxy(squid.port());
    xfer_facts f = health(c.url, true);
    use_proxy(0);
    EXPECT_EQ(f.connect_code, c.connect_code);
    EXPECT_EQ(last_.slot.http_status, c.status);
    EXPECT_EQ(f.reached, c.reached);
    EXPECT_STREQ(f.connect_server, c.connect_server);
    EXPECT_STREQ(f.connect_error, c.connect_error);
    EXPECT_STREQ(f.proxy_error, c.proxy_error);
    EXPECT_EQ(std::string(f.via).find("pathvane-squid (squid/5.7)") != std::string::npos, c.via) << f.via;
  }
}

}  // namespace
