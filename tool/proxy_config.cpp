/*
 * Fills the settings' proxy either from discovery through ProxyLoader or from the stored proxy
 * keys, and maps proxy type names to libcurl proxy types. Every proxy string is a C-allocated
 * copy. Both loaders release any strings already held before filling new ones.
 * release_proxy_strings wipes and frees each string and nulls the pointer, so a later load or the
 * settings record's cleanup can run it again. The from-policy path records in run_facts_ which key
 * left the stored proxy unusable, and falls back to no proxy on any failure.
 */
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "agent/kit/kit.h"
#include "platform/codec.h"
#include "shared_agent/util/config_read.h"
#include "shared_agent/util/config_singleton.h"
#include "shared_agent/util/config_text.h"
#include "shared_agent/util/proxy_password.h"
#include "tool/pathvane_wrapper.h"
#include "tool/proxy_loader.h"
#include "platform/wipe.h"

namespace {

// Each entry pairs one type name with its libcurl value; http_proxy and https both map to 0.
struct ProxyTypeName {
  const char16_t* name;
  uint32_t type;
};

// libcurl's CURLPROXY_* values.
constexpr ProxyTypeName kProxyTypes[] = {
    {u"http_proxy", 0}, {u"https", 0}, {u"socks4", 4}, {u"socks4a", 6}, {u"socks5", 5}, {u"socks5_hostname", 7},
};

// The text is wiped up to its terminator before it is freed, and the pointer is nulled, so a
// second call does nothing.
void wipe_and_free(char*& text) {
  if (text) {
    platform::wipe(text, std::strlen(text));
    std::free(text);
  }
  text = nullptr;
}

// A C-allocated UTF-8 copy of a wide text; the conversion's buffer is wiped
// since the text may be the proxy password. Null when out of memory.
char* secret_utf8_copy(const std::u16string& text) {
  using platform::CP_UTF8;
  using platform::WideCharToMultiByte;
  // A length of -1 makes the count include the terminator, so the copy comes back terminated.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (bytes <= 0) return nullptr;
  auto* copy = static_cast<char*>(std::calloc(static_cast<size_t>(bytes), 1));
  if (!copy) return nullptr;
  if (WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, copy, bytes) == 0) {
    platform::wipe(copy, static_cast<size_t>(bytes));
    std::free(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace

void release_proxy_strings(proxy_info& proxy) {
  wipe_and_free(proxy.proxy_server);
  wipe_and_free(proxy.proxy_username);
  wipe_and_free(proxy.proxy_password);
}

// This is an exact, case-sensitive match of a narrow name against the wide table, one character at
// a time; socks4 does not match socks4a because both texts must end together. *type is set to
// PATHVANE_NO_PROXY first, so an unknown name leaves no proxy type.
HRESULT ProxyTypeFromName(const char* name, uint32_t* type) {
  if (!type) return ZEL_E_PROXY_TYPE;
  *type = PATHVANE_NO_PROXY;
  if (!name) return ZEL_E_PROXY_TYPE;
  for (const auto& row : kProxyTypes) {
    size_t i = 0;
    while (row.name[i] && static_cast<unsigned char>(name[i]) == row.name[i]) ++i;
    if (!row.name[i] && !name[i]) {
      *type = row.type;
      return S_OK;
    }
  }
  return ZEL_E_PROXY_TYPE;
}

HRESULT ProxyTypeFromNameW(const char16_t* name, uint32_t* type) {
  if (!type) return ZEL_E_PROXY_TYPE;
  *type = PATHVANE_NO_PROXY;
  if (!name) return ZEL_E_PROXY_TYPE;
  for (const auto& row : kProxyTypes) {
    if (std::u16string_view(row.name) == std::u16string_view(name)) {
      *type = row.type;
      return S_OK;
    }
  }
  return ZEL_E_PROXY_TYPE;
}

HRESULT PathvaneWrapper::LoadProxyConfigUsingDiscovery(pathvane_settings* settings) {
  if (!settings) return E_FAIL;
  // The use count is taken before discovery and released after it on both paths.
  ProxyLoader::AddUse();
  HRESULT hr = ProxyLoader::ProxyDiscover();
  if (FAILED(hr)) {
    error("PathvaneWrapper::LoadProxyConfigUsingDiscovery: Proxy discovery failed");
  } else {
    DiscoveredProxy record;
    ProxyLoader::CopyDiscovered(record);
    proxy_info& proxy = settings->proxy;
    release_proxy_strings(proxy);
    proxy.proxy_port = record.port;
    // The result is ignored: an unknown type name leaves proxy_type at PATHVANE_NO_PROXY while the
    // server and credentials are still copied.
    ProxyTypeFromNameW(record.type_name.c_str(), &proxy.proxy_type);
    proxy.proxy_auth = record.auth_type;
    proxy.proxy_server = secret_utf8_copy(record.server);
    proxy.proxy_username = secret_utf8_copy(record.user_name);
    proxy.proxy_password = secret_utf8_copy(record.password);
    // record wipes its own texts as it goes.
  }
  ProxyLoader::ReleaseUse();
  return hr;
}

namespace {

// Steps of the from-policy read that can fail; the caller cleans up. gap
// names what left the stored proxy unusable: the key first found missing,
// or an unknown type name; a missing type is no stored proxy at all.
HRESULT read_policy_proxy(proxy_info& proxy, std::optional<RunFacts::StoredProxyGap>& gap) {
  char type_name[128];
  // A missing type key means no stored proxy at all: the read returns E_NOT_FOUND and leaves gap
  // empty.
  if (FAILED(GetConfigString("config/proxy/type", type_name, sizeof(type_name)))) return E_NOT_FOUND;
  if (FAILED(ProxyTypeFromName(type_name, &proxy.proxy_type))) {
    // For example, a stored type of ftp records the type key, the name ftp and the six known
    // names.
    gap = RunFacts::StoredProxyGap{"config/proxy/type", std::string(type_name), {}};
    for (const auto& row : kProxyTypes) {
      std::string name;  // the table's names are ASCII
      for (const char16_t* c = row.name; *c; ++c) name += static_cast<char>(*c);
      gap->known_types.push_back(std::move(name));
    }
    return ZEL_E_PROXY_TYPE;
  }
  const auto missing = [&gap](const char* key) {
    gap = RunFacts::StoredProxyGap{key, std::nullopt, {}};
    return E_NOT_FOUND;
  };

  IConfig* config = zel::CConfigSingleton::GetInstance();
  if (!config) return E_NOT_FOUND;
  uint32_t auth = config->GetDwordEx("config/proxy/authtype");
  if (auth == CONFIG_NO_NUMBER) return missing("config/proxy/authtype");
  proxy.proxy_auth = auth;
  uint32_t port = config->GetDwordEx("config/proxy/port");
  if (port == CONFIG_NO_NUMBER) return missing("config/proxy/port");
  proxy.proxy_port = static_cast<int32_t>(port);

  if (FAILED(GetConfigStringAlloc("config/proxy/server", &proxy.proxy_server))) return missing("config/proxy/server");
  // The username is optional; when it is absent it stays null and the read goes on.
  if (FAILED(GetConfigStringAlloc("config/proxy/username", &proxy.proxy_username))) proxy.proxy_username = nullptr;

  std::u16string password;
  HRESULT hr = S_OK;
  // The password is optional too: absent or empty leaves proxy_password null with S_OK. The wide
  // copy is cleared either way.
  if (zel::GetProxyPassword(password) && !password.empty()) {
    hr = TStringToAllocString(&proxy.proxy_password, password);
    if (FAILED(hr)) error("Conversion of tstring to string failed.");
  }
  Util::ClearStringW(password.data());
  return hr;
}

}  // namespace

HRESULT PathvaneWrapper::LoadProxyConfigFromPolicy(pathvane_settings* settings) {
  if (!settings) return E_FAIL;
  proxy_info& proxy = settings->proxy;
  release_proxy_strings(proxy);
  run_facts_.stored_proxy_gap.reset();
  HRESULT hr = read_policy_proxy(proxy, run_facts_.stored_proxy_gap);
  // On failure the strings read so far are freed and the type is reset, while the recorded gap
  // stays in run_facts_.
  if (FAILED(hr)) {
    release_proxy_strings(proxy);
    proxy.proxy_type = PATHVANE_NO_PROXY;
  }
  return hr;
}
