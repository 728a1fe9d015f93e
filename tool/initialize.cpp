/*
 * Builds the settings record that pathvane_init turns into the run's handle. It loads the proxy,
 * host identity, reputation URL, GUIDs, endpoints, trust certificates, policy serial, policy file
 * name, install token and SSL switches, in that order. Along the way it copies what the results
 * file needs into identity_ and run_facts_. SettingsRecord frees the record on every return path,
 * so any failed step can simply return. After a successful pathvane_init the CA reference is
 * detached, so only the handle frees it.
 */
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "agent/kit/kit.h"
#include "shared_agent/util/cert_mgr_loader.h"
#include "shared_agent/util/config_read.h"
#include "shared_agent/util/config_singleton.h"
#include "shared_agent/util/host_identity.h"
#include "shared_agent/util/text_encoding.h"
#include "tool/pathvane_wrapper.h"
#include "tool/proxy_loader.h"
#include "velta_client/src/cert_store.h"
#include "velta_client/src/common/zel_log.h"
#include "platform/wipe.h"
#include "platform/openssl_init.h"

namespace {

constexpr int64_t kDebugLevel = 0x7FFFFFF000LL;
constexpr int64_t kReport = 0x80000000LL;

// The settings record is a temporary: once the handle has its copies (or the
// run stopped), the record's own proxy strings and CA reference go.
struct SettingsRecord {
  // The record is zero-filled, so the proxy strings and trust_cert start null and the destructor
  // can run after a stop at any step. A failed calloc leaves settings null, which Initialize
  // reports as E_OUTOFMEMORY.
  pathvane_settings* settings = static_cast<pathvane_settings*>(std::calloc(1, sizeof(pathvane_settings)));
  ~SettingsRecord() {
    if (!settings) return;
    release_proxy_strings(settings->proxy);
    X509_free(settings->velta.trust_cert);
    std::free(settings);
  }
};

}  // namespace

// The configuration object exists by now (the reputation server came from
// it), so this read adds no line of its own; LoadGuids reads it again.
void PathvaneWrapper::KeepAgentVersion() {
  IConfig* config = zel::CConfigSingleton::GetInstance();
  char16_t* stored = config ? config->GetAgentVersion() : nullptr;
  if (!stored) return;
  std::string version;
  // agent_version changes only when the conversion succeeds; otherwise it keeps its earlier value.
  if (SUCCEEDED(WideToUtf8(std::u16string(stored), version))) identity_.agent_version = version;
  config->FreeString(stored);
}

HRESULT PathvaneWrapper::Initialize(bool bypass, bool discover, bool verbose, const char* cmdline,
                                    uint32_t policy_serial) {
  SettingsRecord record;
  pathvane_settings* settings = record.settings;
  if (!settings) return E_OUTOFMEMORY;
  std::string token;

  trace_open(0);
  trace_set_verbose(verbose);
  setDebugLevel(kDebugLevel);
  zel_trace_mask = kDebugLevel;
  // Before the first OpenSSL call of the tool (the host's certificates, the
  // trust context); libkit, bound by trace_open, is the first library loaded.
  platform::openssl_start();

  settings->proxy.proxy_type = PATHVANE_NO_PROXY;
  // bypass takes precedence: when bypass and discover are both true the result is kNone, and no
  // proxy is read at all.
  run_facts_.proxy_source = bypass ? ProxyChoice::kNone : discover ? ProxyChoice::kDiscovered : ProxyChoice::kStored;
  if (!bypass) {
    if (discover) {
      // Read quietly: under discovery a missing stored proxy is no error.
      std::u16string stored_server;
      run_facts_.stored_proxy_set =
          SUCCEEDED(ReadConfigTextEx("config/proxy/server", stored_server)) && !stored_server.empty();
      // Neither loader's result is checked here. On failure each leaves the PATHVANE_NO_PROXY set
      // above, so the run goes on without a proxy.
      LoadProxyConfigUsingDiscovery(settings);
    } else {
      LoadProxyConfigFromPolicy(settings);
    }
  }
  const proxy_info& proxy = settings->proxy;
  run_facts_.proxy_used = proxy.proxy_type != PATHVANE_NO_PROXY;
  run_facts_.proxy_auth = proxy.proxy_auth;
  // This is true only when both strings were loaded; a username without a password counts as no
  // credentials.
  run_facts_.proxy_credentials = proxy.proxy_username && proxy.proxy_password;

  HRESULT hr = read_host_identity(&settings->os_info, &settings->host_info);
  if (FAILED(hr)) {
    error("Failed to load OS info");
    return hr;
  }
  identity_.host_read = true;
  // The identity is copied so it outlives the record, which is freed when Initialize returns.
  identity_.os = settings->os_info;
  identity_.host = settings->host_info;

  const char* reputation_key = "config/agent/urlscanner/urlreputationserver";
  hr = GetConfigString(reputation_key, settings->url_reputation_url, sizeof(settings->url_reputation_url));
  if (FAILED(hr)) {
    error("Failed to get %s", reputation_key);
    error("Failed to load url scanner reputation server");
    return hr;
  }

  KeepAgentVersion();
  hr = LoadGuids(settings);
  if (FAILED(hr)) {
    error("Failed to load guids");
    return hr;
  }

  LoadEndpoints(settings);

  cert_store_init();
  if (IConfig* config = zel::CConfigSingleton::GetInstance(); config && SUCCEEDED(CertMgrLoader::Init(config))) {
    settings->velta.trust_callback = cert_add_from_keystore;
    settings->velta.trust_cert = CertMgrLoader::GetCaCertReference();
  }
  run_facts_.configured_subjects = cert_store_configured_subjects();
  run_facts_.est_subject = cert_subject_line(settings->velta.trust_cert);
  run_facts_.trusted_subjects = run_facts_.configured_subjects;
  // The EST CA is often the configured certificate too: named once.
  const auto& listed = run_facts_.trusted_subjects;
  // For example, configured subjects {A, B} with EST subject A stay {A, B}, and with EST subject C
  // they become {A, B, C}. An empty EST subject adds nothing.
  if (!run_facts_.est_subject.empty() &&
      std::find(listed.begin(), listed.end(), run_facts_.est_subject) == listed.end()) {
    run_facts_.trusted_subjects.push_back(run_facts_.est_subject);
  }

  // A nonzero serial from the command line wins. Otherwise the stored serial is used; when neither
  // the configuration nor the key gives one, policy_serial stays 0 from calloc and only an error
  // is logged.
  if (policy_serial != 0) {
    settings->policy_serial = policy_serial;
  } else {
    IConfig* config = zel::CConfigSingleton::GetInstance();
    uint32_t serial = config ? config->GetDword("config/velta/policy/serial_number") : CONFIG_NO_NUMBER;
    if (serial == CONFIG_NO_NUMBER) {
      error("PathvaneWrapper::Initialize Failed to retrieve policy serial number");
    } else {
      settings->policy_serial = serial;
    }
  }

  LoadPolicyFileName(settings);

  std::u16string wide_token;
  // Without a token, token stays empty and pathvane_init receives an empty string.
  if (FAILED(ReadConfigText("config/velta/install/token", wide_token))) {
    trace(kReport,
          "Registration without an installation token will fail if it's the first registration, however, "
          "continuing the attempt.");
  } else {
    hr = WideToUtf8(wide_token, token);
    // The wide copy is wiped right after conversion, whether or not the conversion succeeded.
    platform::wipe(wide_token.data(), wide_token.size() * sizeof(char16_t));
    if (FAILED(hr)) {
      error("Conversion of token to std::string failed");
      return hr;
    }
  }

  int verify_host = 0, verify_peer = 0;
  LoadSslVerifySettings(&verify_host, &verify_peer);

  // snprintf cuts an overlong command line to fit the field, and a null cmdline stores an empty
  // string.
  std::snprintf(settings->cmdline, sizeof(settings->cmdline), "%s", cmdline ? cmdline : "");

  handle_ = pathvane_init(settings, token.c_str(), verify_host, verify_peer, verbose ? 1 : 0);
  platform::wipe(token.data(), token.size());
  // On E_HANDLE the record's destructor still frees the CA reference, since it is detached only on
  // success.
  if (!handle_) return E_HANDLE;
  // The handle now owns the CA reference it copied.
  settings->velta.trust_cert = nullptr;
  return S_OK;
}
