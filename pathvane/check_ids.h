// The result slots of the test handle and the check mask bits that select
// them. A check's bit is 1 shifted by its slot; the bits are OR-ed into the
// /C mask, so they stay plain integers.
#pragma once
#include <cstdint>

constexpr uint32_t PATHVANE_SLOT_HEALTH = 0;
constexpr uint32_t PATHVANE_SLOT_CLOUD = 1;
constexpr uint32_t PATHVANE_SLOT_REGISTRATION = 2;
constexpr uint32_t PATHVANE_SLOT_CRASH_DUMP = 3;
constexpr uint32_t PATHVANE_SLOT_RETRO_FETCH = 4;
constexpr uint32_t PATHVANE_SLOT_SUBMIT_UPLOAD = 5;
// Slots 6, 7 and 9 keep a name in the event report but no check fills them.
constexpr uint32_t PATHVANE_SLOT_POLICY_AFFILIATE = 6;
constexpr uint32_t PATHVANE_SLOT_POLICY_AGENT = 7;
constexpr uint32_t PATHVANE_SLOT_POLICY = 8;
constexpr uint32_t PATHVANE_SLOT_POLICY_POLICY = 9;
constexpr uint32_t PATHVANE_SLOT_UPDATER = 10;
constexpr uint32_t PATHVANE_SLOT_EVENT_INTAKE = 11;
constexpr uint32_t PATHVANE_SLOT_URL_REPUTATION = 12;

constexpr uint32_t PATHVANE_CHECK_HEALTH = 1u << PATHVANE_SLOT_HEALTH;
// Selected by /C like a check but runs nothing: no check-table row has it.
constexpr uint32_t PATHVANE_CHECK_CLOUD = 1u << PATHVANE_SLOT_CLOUD;
constexpr uint32_t PATHVANE_CHECK_REGISTRATION = 1u << PATHVANE_SLOT_REGISTRATION;
constexpr uint32_t PATHVANE_CHECK_CRASH_DUMP = 1u << PATHVANE_SLOT_CRASH_DUMP;
constexpr uint32_t PATHVANE_CHECK_RETRO_FETCH = 1u << PATHVANE_SLOT_RETRO_FETCH;
constexpr uint32_t PATHVANE_CHECK_SUBMIT_UPLOAD = 1u << PATHVANE_SLOT_SUBMIT_UPLOAD;
constexpr uint32_t PATHVANE_CHECK_POLICY = 1u << PATHVANE_SLOT_POLICY;
constexpr uint32_t PATHVANE_CHECK_UPDATER = 1u << PATHVANE_SLOT_UPDATER;
constexpr uint32_t PATHVANE_CHECK_EVENT_INTAKE = 1u << PATHVANE_SLOT_EVENT_INTAKE;
constexpr uint32_t PATHVANE_CHECK_URL_REPUTATION = 1u << PATHVANE_SLOT_URL_REPUTATION;

// The mask when /C selects nothing: every bit below the URL reputation check,
// which runs only when asked for.
constexpr uint32_t PATHVANE_CHECKS_DEFAULT = PATHVANE_CHECK_URL_REPUTATION - 1;

// The bits are part of the command line and the results file: pin them.
static_assert(PATHVANE_CHECK_HEALTH == 0x1);
static_assert(PATHVANE_CHECK_CLOUD == 0x2);
static_assert(PATHVANE_CHECK_REGISTRATION == 0x4);
static_assert(PATHVANE_CHECK_CRASH_DUMP == 0x8);
static_assert(PATHVANE_CHECK_RETRO_FETCH == 0x10);
static_assert(PATHVANE_CHECK_SUBMIT_UPLOAD == 0x20);
static_assert(PATHVANE_CHECK_POLICY == 0x100);
static_assert(PATHVANE_CHECK_UPDATER == 0x400);
static_assert(PATHVANE_CHECK_EVENT_INTAKE == 0x800);
static_assert(PATHVANE_CHECK_URL_REPUTATION == 0x1000);
static_assert(PATHVANE_CHECKS_DEFAULT == 0xFFF);
