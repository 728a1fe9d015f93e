/*
 * Holds the tool's two fixed tables: the named checks in the order a run walks them, and the map
 * from a check bit to its result slot. default_check_table hands out the first as a span, and
 * slot_for_bit scans the second row by row. The static_assert keeps that second table at exactly
 * one row per slot.
 */
#include <iterator>

#include "tool/pathvane_wrapper.h"

namespace {

// A row whose check is null reports as failed (the tests' own tables use it).
const CheckRow kCheckTable[] = {
    {"Health Test", PATHVANE_CHECK_HEALTH, pathvane_health_check},
    {"Velta Registration", PATHVANE_CHECK_REGISTRATION, pathvane_velta_management_check},
    {"Policy D/L (company)", PATHVANE_CHECK_POLICY, pathvane_policy_check},
    {"Retro File Fetch", PATHVANE_CHECK_RETRO_FETCH, pathvane_retro_fetch_check},
    {"Submit Server Upload", PATHVANE_CHECK_SUBMIT_UPLOAD, pathvane_submit_upload_check},
    {"Crash Dump Upload", PATHVANE_CHECK_CRASH_DUMP, pathvane_crash_dump_check},
    {"Updater update host", PATHVANE_CHECK_UPDATER, pathvane_updater_host_check},
    {"Event Intake", PATHVANE_CHECK_EVENT_INTAKE, pathvane_event_intake_check},
    {"Url Reputation", PATHVANE_CHECK_URL_REPUTATION, pathvane_url_reputation_check},
};

// One row of the bit-to-slot map: bit is the value a check is selected by, and slot is the index
// of the result it fills.
struct SlotRow {
  uint32_t bit;
  uint32_t slot;
};

// The slots without a check keep a bit of their own so every slot has a row.
const SlotRow kSlotTable[] = {
    {PATHVANE_CHECK_HEALTH, PATHVANE_SLOT_HEALTH},
    {PATHVANE_CHECK_CLOUD, PATHVANE_SLOT_CLOUD},
    {PATHVANE_CHECK_REGISTRATION, PATHVANE_SLOT_REGISTRATION},
    {PATHVANE_CHECK_CRASH_DUMP, PATHVANE_SLOT_CRASH_DUMP},
    {PATHVANE_CHECK_RETRO_FETCH, PATHVANE_SLOT_RETRO_FETCH},
    {PATHVANE_CHECK_SUBMIT_UPLOAD, PATHVANE_SLOT_SUBMIT_UPLOAD},
    {1u << PATHVANE_SLOT_POLICY_AFFILIATE, PATHVANE_SLOT_POLICY_AFFILIATE},
    {1u << PATHVANE_SLOT_POLICY_AGENT, PATHVANE_SLOT_POLICY_AGENT},
    {PATHVANE_CHECK_POLICY, PATHVANE_SLOT_POLICY},
    {1u << PATHVANE_SLOT_POLICY_POLICY, PATHVANE_SLOT_POLICY_POLICY},
    {PATHVANE_CHECK_UPDATER, PATHVANE_SLOT_UPDATER},
    {PATHVANE_CHECK_EVENT_INTAKE, PATHVANE_SLOT_EVENT_INTAKE},
    {PATHVANE_CHECK_URL_REPUTATION, PATHVANE_SLOT_URL_REPUTATION},
};
static_assert(std::size(kSlotTable) == PATHVANE_SLOT_COUNT);

}  // namespace

std::span<const CheckRow> default_check_table() { return kCheckTable; }

// The search matches the whole value, so a mask with two bits set matches no row. With no match it
// returns the table's size, which the static_assert makes equal to PATHVANE_SLOT_COUNT.
uint32_t slot_for_bit(uint32_t bit) {
  for (const auto& row : kSlotTable) {
    if (row.bit == bit) return row.slot;
  }
  return static_cast<uint32_t>(std::size(kSlotTable));
}
