/*
 * Runs one connectivity request on a shared libcurl handle. trust_context_of gives the TLS trust
 * data static storage. _proxy_http_request applies the common options through _set_curl_opts, then
 * adds its own URL, timeout, fresh connection and body sink. It performs a GET or POST and reads
 * the HTTP status into the caller's check_result, and every body passes through discard_body.
 */
#include "pathvane/request.h"

#include "pathvane/xfer_table.h"
#include "velta_client/src/common/zel_log.h"
#include "velta_client/src/xfer_facts/xfer_facts.h"
#include "velta_client/src/common/zel_transfer.h"

namespace {

// What a result holds until its transfer has run.
constexpr int32_t kNotPerformed = 94;

// One option of the request itself; the message is given whole.
template <typename V>
bool set(CURL* curl, CURLoption option, V value, const char* message, const char* fn = nullptr) {
  CURLcode rc = xfer_setopt(curl, option, value);
  if (rc == CURLE_OK) return true;
  const char* text = pathvane_curl.curl_easy_strerror(rc);
  // With fn given, the message takes the function name first and then libcurl's text for the code;
  // without fn it takes only the text.
  if (fn) {
    zel_error(message, fn, text);
  } else {
    zel_error(message, text);
  }
  return false;
}

}  // namespace

const pathvane_trust_context* trust_context_of(const velta_client_settings& velta) {
  static pathvane_trust_context context;  // one handle per process, so one context
  context = {velta.trust_cert, velta.trust_callback};
  return &context;
}

// The body is dropped, its start kept with the transfer's facts: an error
// page says why.
size_t discard_body(char* data, size_t size, size_t count, void* /*user*/) {
  xfer_facts_note_body(data, size * count);
  // Returning the full byte count tells libcurl the data was taken; any other count ends the
  // transfer with a write error.
  return size * count;
}

int _proxy_http_request(CURL* curl, const char* url, const char* user_agent, uint32_t ssl_flags,
                        const proxy_info* proxy, const pathvane_trust_context* trust, check_result* result,
                        const char* post_body) {
  if (!curl || !url || !user_agent || !proxy || !trust || !result) return PATHVANE_REQUEST_NULL_ARG;
  // The result is reset before any option is set, so an early return leaves curl_code at
  // kNotPerformed and the status at 0 for the verdict.
  result->curl_code = kNotPerformed;
  result->outcome = OUTCOME_FAILED;
  result->http_status = 0;

  // Set first so that a failed transfer's message lands in the result's error text.
  xfer_setopt(curl, CURLOPT_ERRORBUFFER, result->curl_error);
  if (_set_curl_opts(curl, user_agent, proxy, ssl_flags, trust) == -1) return PATHVANE_REQUEST_EXTERNAL;

  // The timeout caps the whole transfer at 15 seconds, and a fresh connection makes the check test
  // the path now rather than reuse an open connection.
  if (!set(curl, CURLOPT_URL, url, "curl_easy_setopt(CURLOPT_URL) failed: %s") ||
      !set(curl, CURLOPT_TIMEOUT, 15L, "curl_easy_setopt(CURLOPT_TIMEOUT) failed: %s") ||
      !set(curl, CURLOPT_FRESH_CONNECT, 1L, "curl_easy_setopt(CURLOPT_FRESH_CONNECT) failed: %s") ||
      !set(curl, CURLOPT_WRITEFUNCTION, discard_body, "%s: curl_easy_setopt(CURLOPT_WRITEFUNCTION) failed: %s",
           "_proxy_http_request")) {
    return PATHVANE_REQUEST_EXTERNAL;
  }
  if (post_body) {
    if (!set(curl, CURLOPT_COPYPOSTFIELDS, post_body, "curl_easy_setopt(CURLOPT_COPYPOSTFIELDS) failed: %s") ||
        !set(curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr), "%s: curl_easy_setopt(CURLOPT_WRITEDATA) failed: %s",
             "_proxy_http_request")) {
      return PATHVANE_REQUEST_EXTERNAL;
    }
  } else if (!set(curl, CURLOPT_HTTPGET, 1L, "curl_easy_setopt(CURLOPT_HTTPGET) failed: %s")) {
    // The shared handle may still carry an earlier check's POST body.
    return PATHVANE_REQUEST_EXTERNAL;
  }

  CURLcode rc = zel_curl_perform(curl, nullptr);
  result->curl_code = rc;
  if (rc != CURLE_OK) {
    zel_error("connectivity test failed for URL '%s': %d (%s) (%s)", url, static_cast<int>(rc),
              pathvane_curl.curl_easy_strerror(rc), result->curl_error);
    // The HTTP status stays 0 here; callers tell this case from a read status by the return code.
    return ZEL_ERR_FAILED;
  }
  long status = 0;
  rc = xfer_getinfo_long(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    zel_error("curl_easy_getinfo(CURLINFO_RESPONSE_CODE) failed: %s", pathvane_curl.curl_easy_strerror(rc));
    return PATHVANE_REQUEST_EXTERNAL;
  }
  result->http_status = static_cast<int32_t>(status);
  return ZEL_OK;
}
