/*
 * Gathers what the agent reports about its host: OS version facts, the host name, and up network
 * adapters with their MAC and address text. read_host_identity runs the steps in order:
 * read_os_facts must succeed, then the name is stored and DumpNetworkInfo builds a table keyed by
 * interface index from an adapter snapshot that is either supplied or queried from the system.
 * Adapters are collected, given IPv4 text, filtered by worth_reporting, then copied into
 * fixed-size fields of host_info, where text that does not fit is dropped rather than cut.
 */
#include "shared_agent/util/host_identity.h"


#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "agent/kit/kit.h"
#include "platform/adapters.h"
#include "platform/codec.h"
#include "platform/loader.h"
#include "platform/sysinfo.h"
#include "shared_agent/util/text_encoding.h"

namespace {

constexpr int64_t kDiagnosticLevel = 0x1000;
// The adapter list must fit this buffer; a longer list counts as a failed query.
constexpr uint32_t kWorkBufferBytes = 0x10000;
// What the registration reports as os[product_type]; the management service
// has always been sent 1.
constexpr int32_t kProductType = 1;

using GetProductInfoFn = int (*)(uint32_t major, uint32_t minor, uint32_t sp_major, uint32_t sp_minor,
                                 uint32_t* product_type);

bool is_invalid_handle(platform::Module module) {
  // Both null and an all-ones value count as a failed load.
  return module == nullptr || module == reinterpret_cast<platform::Module>(~uintptr_t{0});
}

// Stores text in a fixed field only when it fits whole, terminator included.
template <size_t N>
bool store_text(char (&field)[N], const std::string& text) {
  // With N of 16, a 15-byte text fits with its terminator; a 16-byte one is refused and the field
  // left as it was.
  if (text.size() >= N) return false;
  int written = std::snprintf(field, N, "%s", text.c_str());
  return written >= 0 && static_cast<size_t>(written) < N;
}

template <size_t N>
void store_wide(char (&field)[N], const std::u16string& text) {
  std::string utf8;
  // A failed conversion or a text too long leaves the field untouched; fill_nics zeroes it first,
  // so it stays empty.
  if (FAILED(WideToUtf8(text, utf8))) return;
  store_text(field, utf8);
}

uint32_t product_info_type(const platform::OSVERSIONINFOEXW& version) {
  uint32_t result = 0;
  platform::Module kernel32 = platform::LoadLibraryW(u"kernel32.dll");
  // kernel32 is loaded on each call and freed before returning; any failure gives product type 0.
  if (is_invalid_handle(kernel32)) {
    error(u"failed to load kernel32?");
    return result;
  }
  auto get_product_info =
      reinterpret_cast<GetProductInfoFn>(platform::GetProcAddress(kernel32, "GetProductInfo"));
  if (!get_product_info) {
    trace(kDiagnosticLevel, u"failed to find GetProductInfo, xp-ish.");
  } else {
    uint32_t answer = 0;
    if (get_product_info(version.dwMajorVersion, version.dwMinorVersion, version.wServicePackMajor,
                         version.wServicePackMinor, &answer)) {
      result = answer;
    } else {
      trace(kDiagnosticLevel, u"failed to call GetProductInfo");
    }
  }
  platform::FreeLibrary(kernel32);
  return result;
}

HRESULT read_os_facts(os_info& os) {
  platform::OSVERSIONINFOEXW version{};
  if (Util::GetOsVersionInfo(&version) == 0) {
    error(u"failed to GetOsVersionInfo, aborting");
    error("failed to get OS Info");
    return ZEL_E_CONVERSION;
  }
  platform::SYSTEM_INFO system{};
  platform::GetNativeSystemInfo(&system);

  uint32_t server_r2 = 0;
  // The R2 metric is asked only for version 5.2; every other version reports 0.
  if (version.dwMajorVersion == 5 && version.dwMinorVersion == 2) {
    server_r2 = platform::GetSystemMetrics(platform::SM_SERVERR2) != 0 ? 1 : 0;
  }
  uint32_t product_info = product_info_type(version);

  // A fixed value, not version.wProductType, which goes to os_product_type instead.
  os.product_type = kProductType;
  os.architecture = system.wProcessorArchitecture;
  os.build = version.dwBuildNumber;
  os.major = version.dwMajorVersion;
  os.minor = version.dwMinorVersion;
  os.platform_id = version.dwPlatformId;
  os.os_product_type = version.wProductType;
  os.product_info_type = product_info;
  os.service_pack_major = version.wServicePackMajor;
  os.service_pack_minor = version.wServicePackMinor;
  os.suite_mask = version.wSuiteMask;
  os.sm_server_r2 = server_r2;
  return S_OK;
}

void store_hostname(host_info& host) {
  std::u16string name;
  // With no name at all the field is left as it was; a name that cannot be converted or does not
  // fit becomes "nil".
  if (!zel::GetFQDomainName(name)) return;
  std::string utf8;
  if (FAILED(WideToUtf8(name, utf8)) || !store_text(host.hostname, utf8)) {
    error("error setting hostname");
    store_text(host.hostname, "nil");
  }
}

// Up adapters that are not the loopback, under their interface index; a
// later adapter with the same index replaces an earlier one.
void collect_adapters(const platform::IP_ADAPTER_ADDRESSES* first, zel::NicTable& table) {
  for (const auto* adapter = first; adapter; adapter = adapter->Next) {
    // Loopback and down adapters are skipped, so every entry stored is up.
    if (adapter->IfType == platform::IF_TYPE_SOFTWARE_LOOPBACK) continue;
    if (adapter->OperStatus != platform::IfOperStatusUp) continue;
    zel::NicEntry entry;
    // A name that fails to convert is kept as an empty string rather than dropping the adapter.
    if (adapter->AdapterName && FAILED(Utf8ToWide(adapter->AdapterName, entry.adapter_name))) {
      entry.adapter_name.clear();
    }
    if (adapter->FriendlyName) entry.friendly_name = adapter->FriendlyName;
    entry.up = true;
    entry.if_index = adapter->IfIndex;
    // The reported length is capped at the array's size; a zero length leaves mac empty, which
    // worth_reporting later rejects.
    uint32_t length = std::min<uint32_t>(adapter->PhysicalAddressLength, sizeof(adapter->PhysicalAddress));
    if (length != 0) format_mac(adapter->PhysicalAddress, length, entry.mac);
    table[adapter->IfIndex] = std::move(entry);
  }
}

// The last address row of an interface wins.
void add_ipv4_addresses(const platform::AdapterSnapshot& snapshot, zel::NicTable& table) {
  uint32_t size = 0;
  // The first call, with no buffer, only asks for the size; any answer other than
  // ERROR_INSUFFICIENT_BUFFER ends here with no IPv4 text.
  if (platform::GetIpAddrTable(snapshot, nullptr, &size, false) != platform::ERROR_INSUFFICIENT_BUFFER) return;
  auto* addresses = static_cast<platform::MIB_IPADDRTABLE*>(std::malloc(size));
  if (!addresses) return;
  if (platform::GetIpAddrTable(snapshot, addresses, &size, false) == platform::ERROR_SUCCESS) {
    const platform::MIB_IPADDRROW* rows = addresses->table;
    for (uint32_t i = 0; i < addresses->dwNumEntries; ++i) {
      auto found = table.find(rows[i].dwIndex);
      // Rows for interfaces not collected, such as loopback or down ones, are ignored.
      if (found == table.end()) continue;
      const std::string text = platform::inet_ntoa(rows[i].dwAddr);
      if (text.empty()) continue;
      std::u16string wide;
      if (SUCCEEDED(Utf8ToWide(text, wide))) found->second.ipv4 = std::move(wide);
    }
  }
  std::free(addresses);
}

bool worth_reporting(const zel::NicEntry& entry) {
  if (entry.ipv4 == u"127.0.0.1") return false;
  if (entry.mac.empty()) return false;
  return !entry.ipv4.empty() || !entry.ipv6.empty();
}

void fill_nics(const zel::NicTable& table, host_info& host) {
  uint16_t count = 0;
  for (const auto& [index, entry] : table) {
    // Adapters beyond kMaxNics, in the table's iteration order, are dropped.
    if (count == kMaxNics) break;
    nic_info& nic = host.nics[count];
    // Each slot is zeroed first, so fields that fail to store are empty rather than left over.
    nic = nic_info{};
    store_wide(nic.adapter_name, entry.adapter_name);
    store_wide(nic.friendly_name, entry.friendly_name);
    store_wide(nic.mac, entry.mac);
    store_wide(nic.ip, entry.ipv4);
    store_wide(nic.ipv6, entry.ipv6);
    nic.is_up = entry.up ? 1 : 0;
    ++count;
  }
  host.nic_count = count;
}

}  // namespace

namespace zel {

bool GetComputerNameExW(uint32_t format, std::u16string& out) {
  // out holds UNKNOWN unless a name is read, so every failure leaves that text.
  out = u"UNKNOWN";
  auto name_format = static_cast<platform::COMPUTER_NAME_FORMAT>(format);
  uint32_t size = 0;
  // Sizing call: with no buffer the system is expected to fail with ERROR_MORE_DATA and report the
  // needed size in units; a success is only logged, and the size is still checked below.
  if (platform::GetComputerNameExW(name_format, nullptr, &size)) {
    error("zel::GetComputerNameExW: Suspicious: GetComputerNameEx() returned TRUE with NULL buffer");
  } else if (platform::GetLastError() != platform::ERROR_MORE_DATA) {
    error("zel::GetComputerNameExW: GetComputerNameEx ( %u ) last error not ERROR_MORE_DATA", format);
    return false;
  }
  if (size == 0) {
    error("zel::GetComputerNameExW: Invalid buffer size for GetComputerNameEx( %u )", format);
    return false;
  }
  bool overflow = false;
  // Units to bytes, with an overflow check; a size of 20 gives 40 bytes.
  size_t bytes = Util::SafeMul(size, sizeof(char16_t), &overflow);
  if (overflow) {
    error("zel::GetComputerNameExW: Multiplication overflow");
    return false;
  }
  auto* buffer = static_cast<char16_t*>(Util::SafeCalloc(bytes));
  if (!buffer) {
    error("zel::GetComputerNameExW: Couldn't allocate memory for tszFqName");
    return false;
  }
  const uint32_t capacity = size;
  bool found = false;
  if (platform::GetComputerNameExW(name_format, buffer, &size)) {
    // The copy stops at the first NUL within capacity units, or at capacity if there is none.
    char16_t* end = std::find(buffer, buffer + capacity, u'\0');
    out.assign(buffer, end);
    found = true;
  } else {
    error("zel::GetComputerNameExW: GetComputerNameEx(%u, ...) failed", format);
  }
  Util::FreeMem(buffer);
  return found;
}

bool GetFQDomainName(std::u16string& out) {
  // Tries the fully qualified DNS name, then the plain host name; each failed try leaves out at
  // UNKNOWN.
  for (uint32_t format : {platform::ComputerNameDnsFullyQualified, platform::ComputerNameDnsHostname}) {
    if (GetComputerNameExW(format, out)) return true;
  }
  error("zel::GetFQDomainName: Could not determine computer name");
  return false;
}

HRESULT DumpNetworkInfo(NicTable& out, const platform::AdapterSnapshot* source) {
  trace(kDiagnosticLevel, "zel::DumpNetworkInfo: entering");
  // The adapter list goes into one fixed 64 KiB buffer, whose size is passed in as its capacity.
  void* work = std::malloc(kWorkBufferBytes);
  if (!work) {
    error("zel::DumpNetworkInfo not enough memory");
    return kNoWorkBuffer;
  }
  // out is cleared only once the buffer is allocated, so an allocation failure leaves it as it
  // was.
  out.clear();

  platform::AdapterSnapshot system;
  if (!source) {
    // Without a supplied snapshot the live system is queried, and system keeps it alive for both
    // lookups below.
    system = platform::query_system_adapters();
    source = &system;
  }

  HRESULT hr = S_OK;
  uint32_t size = kWorkBufferBytes;
  if (platform::GetAdaptersAddresses(*source, work, &size) != platform::ERROR_SUCCESS) {
    hr = ZEL_E_CONVERSION;
  } else {
    NicTable adapters;
    collect_adapters(static_cast<const platform::IP_ADAPTER_ADDRESSES*>(work), adapters);
    add_ipv4_addresses(*source, adapters);
    for (const auto& [index, entry] : adapters) {
      // Only entries passing worth_reporting reach out.
      if (worth_reporting(entry)) out.emplace(index, entry);
    }
  }

  std::free(work);
  trace(kDiagnosticLevel, "zel::DumpNetworkInfo: exit.");
  return hr;
}

}  // namespace zel

int format_mac(const uint8_t* bytes, uint32_t count, std::u16string& out) {
  out.clear();
  for (uint32_t i = 0; bytes && i < count; ++i) {
    char pair[3];
    // Each byte becomes two lowercase hex digits, joined by colons: bytes 0A 1B give 0a:1b.
    std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned>(bytes[i]));
    if (i != 0) out.push_back(u':');
    out.push_back(static_cast<char16_t>(pair[0]));
    out.push_back(static_cast<char16_t>(pair[1]));
  }
  // Always returns 0.
  return 0;
}

HRESULT read_host_identity(os_info* os, host_info* host, const platform::AdapterSnapshot* source) {
  if (!os || !host) return ZEL_E_NULL_ARGUMENT;
  HRESULT hr = read_os_facts(*os);
  if (FAILED(hr)) return hr;

  store_hostname(*host);

  zel::NicTable table;
  hr = zel::DumpNetworkInfo(table, source);
  // A failed network query or an empty table leaves the nics and nic_count as they were, and the
  // call still returns S_OK.
  if (SUCCEEDED(hr) && !table.empty()) fill_nics(table, *host);
  return S_OK;
}
