/*
 * Maps a check's bit to the settings keys that check reads, as one comma-separated text; the
 * not-run and stopped causes use it both as their grouping key and as evidence.
 */
#include <cstdint>

#include "diagnosis/decide.h"
#include "pathvane/check_ids.h"

namespace {

struct CheckKeys {
  uint32_t bit;
  const char* keys;
};

// One row per check bit; the scan returns the first match, so a later row repeating a bit is never
// reached.
const CheckKeys kKeys[] = {
    {PATHVANE_CHECK_HEALTH, "config/proxy/testurl"},
    {PATHVANE_CHECK_REGISTRATION, "config/velta/endpoint/mgmt, config/velta/install/token"},
    {PATHVANE_CHECK_POLICY,
     "config/velta/endpoint/policy/affiliate, .../company, .../policy, .../agent, "
     "config/velta/policy/serial_number, config/agent/directory/base"},
    {PATHVANE_CHECK_RETRO_FETCH, "config/agent/submission/retro/upload_server, config/agent/submission/protocol"},
    {PATHVANE_CHECK_SUBMIT_UPLOAD, "config/agent/submission/http_upload_server, config/agent/submission/protocol"},
    {PATHVANE_CHECK_CRASH_DUMP, "config/agent/crashdump/url"},
    {PATHVANE_CHECK_UPDATER, "config/updater/server, config/updater/path"},
    {PATHVANE_CHECK_EVENT_INTAKE, "config/velta/endpoint/event"},
    {PATHVANE_CHECK_URL_REPUTATION, "config/agent/urlscanner/urlreputationserver"},
};

}  // namespace

const char* check_keys(uint32_t bit) {
  for (const auto& k : kKeys) {
    if (k.bit == bit) return k.keys;
  }
  // Any bit without a row, zero included, gets this generic phrase.
  return "its settings";
}
