/*
 * Turns outcome codes and slot numbers into report text by indexing two fixed tables, and returns
 * null for any index past the end. The static_asserts tie each table's length to OUTCOME_UNTOUCHED
 * and PATHVANE_SLOT_COUNT, so adding a code or a slot without its text stops the build.
 */
#include <iterator>

#include "pathvane/pathvane.h"

namespace {

// Entries follow the enum's values, so index 0 is OUTCOME_PASS and index 15 is
// OUTCOME_REGISTRATION_ERROR; reordering either side mismatches the texts.
const char* const kOutcomeText[] = {
    "pass",
    "failed",
    "internal failure (null args)",
    "internal failure (no mem)",
    "failed (no token)",
    "failed (open)",
    "not run (no host)",
    "failed (unresolved host)",
    "failed (couldn't connect)",
    "failed (connection refused)",
    "failed (SSL error)",
    "failed (unknown CA)",
    "failed (server error)",
    "internal failure (no cb)",
    "failed (read failed)",
    "failed (registration error)",
};
// One text per outcome code before OUTCOME_UNTOUCHED, which has none.
static_assert(std::size(kOutcomeText) == OUTCOME_UNTOUCHED);

// The JSON names of the result slots; the last slot has none.
const char* const kSlotName[] = {
    "health_test",      "cloud_test",       "velta_registration", "crash_dump_test", "retro_fetch_test",
    "http_upload_test", "policy_af_test",   "policy_ag_test",     "policy_fetch_test", "policy_py_test",
    "update_seed_test", "event_intake_test", nullptr,
};
static_assert(std::size(kSlotName) == PATHVANE_SLOT_COUNT);

}  // namespace

const char* pathvane_slot_name(uint32_t slot) { return slot < PATHVANE_SLOT_COUNT ? kSlotName[slot] : nullptr; }

const char* pathvane_outcome_text(uint32_t outcome) {
  return outcome < std::size(kOutcomeText) ? kOutcomeText[outcome] : nullptr;
}
