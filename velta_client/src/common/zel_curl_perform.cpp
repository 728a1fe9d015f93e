/*
 * Wraps each libcurl transfer in the hooks that record its progress and facts, and supplies size
 * arithmetic that reports overflow. zel_curl_perform attaches progress, notes the facts before the
 * transfer, sets the socket-opening hook, performs once and then records the outcome. Callers
 * install the debug callback beforehand, as a separate step.
 */
#include "velta_client/src/common/zel_log.h"
#include "velta_client/src/xfer_facts/xfer_facts.h"
#include "velta_client/src/xfer_facts/xfer_facts_read.h"
#include "velta_client/src/xfer_facts/xfer_sockets.h"
#include "velta_client/src/common/xfer_progress.h"
#include "velta_client/src/common/zel_transfer.h"

void zel_install_curl_debug_callback(CURL* curl) {
  // Verbose mode is turned on only after the debug function is accepted, so verbose output goes to
  // that function and not to libcurl's default stream.
  if (!curl || !curl_debug_function) return;
  CURLcode rc = xfer_setopt(curl, CURLOPT_DEBUGFUNCTION, curl_debug_function);
  if (rc != CURLE_OK) {
    zel_error("%s: failed to install curl debug function %s", "zel_install_curl_debug_callback",
              pathvane_curl.curl_easy_strerror(rc));
    return;
  }
  xfer_setopt(curl, CURLOPT_VERBOSE, 1L);
  zel_trace(0x8000000, "%s: curl debug function installed", "zel_install_curl_debug_callback");
}

CURLcode zel_curl_perform(CURL* curl, const proxy_info* /*proxy*/) {
  xfer_progress_attach(curl);
  xfer_facts_before(curl);
  // Set for every transfer: the shared handle keeps options from check to check.
  xfer_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, xfer_open_socket);
  const CURLcode code = pathvane_curl.curl_easy_perform(curl);
  xfer_facts_after(curl, code);
  return code;
}

bool zel_safe_multiply(size_t len, size_t mul, size_t* out) {
  size_t product = len * mul;
  // Example with a 64-bit size_t: len 2^63 and mul 2 wrap to 0, and 0 / 2^63 is 0, not 2, so the
  // result is false. When len is 0 nothing can overflow, and the division is skipped.
  if (len != 0 && product / len != mul) {
    zel_error("%s:  len: %lu, mul: %lu overflow detected... ", "zel_safe_multiply", static_cast<unsigned long>(len),
              static_cast<unsigned long>(mul));
    return false;
  }
  *out = product;
  return true;
}

bool zel_safe_add(size_t len, size_t inc, size_t* out) {
  size_t sum = len + inc;
  // Unsigned addition lands below len only when it wraps: SIZE_MAX + 1 gives 0.
  if (sum < len) {
    zel_error("%s: len: %lu, inc: %lu overflow detected... ", "zel_safe_add", static_cast<unsigned long>(len),
              static_cast<unsigned long>(inc));
    return false;
  }
  *out = sum;
  return true;
}
