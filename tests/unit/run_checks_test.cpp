/*
 * Tests how the wrapper's RunChecks runs table rows, prints each check's report and keeps a record
 * per check. Each injected check function appends its name to `calls`, copies `planned.result`
 * into the slot that `slot_for_bit` picks for its bit, and returns `planned.rc`. That lets a test
 * choose what a check leaves behind and then compare the printed lines and the wrapper's
 * `records()` against it. The fixture zeroes the handle, marks every slot untouched, points the
 * wrapper at the handle, swaps in a fixed curl error-text function and resets both globals. Every
 * test therefore depends on SetUp having run first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/kit/kit.h"
#include "pathvane/xfer_table.h"
#include "tests/support/process.h"
#include "tests/support/report.h"
#include "velta_client/src/xfer_facts/xfer_facts.h"
#include "tool/pathvane_wrapper.h"

namespace {

using testsupport::split_lines;

// What the injected checks leave in their slot and return.
struct Planned {
  // The code the injected check returns; the verdict line and the counter follow from it.
  int rc = 0;
  check_result result{};
  // When false, the check leaves its slot as SetUp marked it, which the slotUntouched case uses.
  bool write = true;
};
// Shared by every injected check and reset to defaults in SetUp, so a test sets it only after
// SetUp and before `run`.
Planned planned;
// Names in the order the checks were called, which shows both which rows a mask selects and the
// order they run in.
std::vector<std::string> calls;

// Gives every curl code a predictable text such as "curl text 7". The returned pointer is into a
// static string that is overwritten on the next call.
const char* fake_strerror(CURLcode code) {
  static std::string text;
  text = "curl text " + std::to_string(static_cast<int>(code));
  return text.c_str();
}

// A row whose bit has no slot of its own still writes through `slot_for_bit`.
int record_slot(pathvane_handle* handle, uint32_t bit, const char* name) {
  calls.push_back(name);
  if (planned.write) handle->results[slot_for_bit(bit)] = planned.result;
  return planned.rc;
}

// Defines one check function per row, with its bit and name fixed, all sharing `record_slot`.
#define CHECK_FN(fn, bit, name) \
  int fn(pathvane_handle* h) { return record_slot(h, bit, name); }
CHECK_FN(check_health, 0x1, "Health Test")
CHECK_FN(check_velta, 0x4, "Velta Registration")
CHECK_FN(check_policy, 0x100, "Policy D/L (company)")
CHECK_FN(check_retro, 0x10, "Retro File Fetch")
CHECK_FN(check_submit, 0x20, "Submit Server Upload")
CHECK_FN(check_crash, 0x8, "Crash Dump Upload")
CHECK_FN(check_updater, 0x400, "Updater update host")
CHECK_FN(check_event, 0x800, "Event Intake")
CHECK_FN(check_url, 0x1000, "Url Reputation")

const CheckRow kTable[] = {
    {"Health Test", 0x1, check_health},           {"Velta Registration", 0x4, check_velta},
    {"Policy D/L (company)", 0x100, check_policy}, {"Retro File Fetch", 0x10, check_retro},
    {"Submit Server Upload", 0x20, check_submit},  {"Crash Dump Upload", 0x8, check_crash},
    {"Updater update host", 0x400, check_updater}, {"Event Intake", 0x800, check_event},
    {"Url Reputation", 0x1000, check_url},
};

class RunChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setDebugLevel(0x7FFFFFF000LL);
    std::memset(&handle_, 0, sizeof(handle_));
    // Marking every slot untouched lets a test tell a slot the check never wrote from one it
    // filled.
    for (auto& slot : handle_.results) slot.outcome = OUTCOME_UNTOUCHED;
    // `handle()` hands back a reference the wrapper reads. TearDown sets it back to null, so the
    // wrapper no longer points at this fixture's handle.
    wrapper_.handle() = &handle_;
    // Saved here and restored in TearDown, so the swapped error-text function never outlives the
    // test.
    saved_ = pathvane_curl;
    pathvane_curl.curl_easy_strerror = fake_strerror;
    planned = Planned{};
    calls.clear();
  }
  void TearDown() override {
    wrapper_.handle() = nullptr;
    pathvane_curl = saved_;
  }

  // Runs and returns (stdout lines, stderr text).
  std::pair<std::vector<std::string>, std::string> run(uint32_t mask, std::span<const CheckRow> table = kTable) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Every run through this helper is expected to return 0, whatever the checks report.
    EXPECT_EQ(wrapper_.RunChecks(mask, table), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {split_lines(out), err};
  }

  // The tests take this block as the last six lines of the output.
  static std::vector<std::string> summary(unsigned ok, unsigned issues, unsigned failed, unsigned total) {
    return testsupport::report_summary(ok, issues, failed, total);
  }

  pathvane_handle handle_;
  PathvaneWrapper wrapper_;
  curl_function_table saved_{};
};

TEST_F(RunChecksTest, NoHandleIsRefusedSilently) {
  wrapper_.handle() = nullptr;
  ::testing::internal::CaptureStdout();
  // With no handle, no check runs and the call returns this error code without printing anything.
  EXPECT_EQ(wrapper_.RunChecks(0xFFF, kTable), static_cast<HRESULT>(0x80070006));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(RunChecksTest, MaskWithNoRowPrintsOnlyTheZeroSummary) {
  // 0x2 matches no row in the table, so nothing is called and only a summary with all counts at
  // zero is printed.
  auto [lines, err] = run(0x2);
  EXPECT_EQ(lines, summary(0, 0, 0, 0));
  EXPECT_TRUE(calls.empty());
}

TEST_F(RunChecksTest, DefaultMaskRunsRowsOneToEightInOrder) {
  planned.result = {OUTCOME_PASS, 0, "", 200};
  auto [lines, err] = run(0xFFF);
  // Calls follow table order rather than bit order (0x100 runs before 0x10), and 0x1000 lies
  // outside 0xFFF, so Url Reputation is left out.
  EXPECT_EQ(calls, (std::vector<std::string>{"Health Test", "Velta Registration", "Policy D/L (company)",
                                              "Retro File Fetch", "Submit Server Upload", "Crash Dump Upload",
                                              "Updater update host", "Event Intake"}));
  // Eight checks at seven lines each, plus the six summary lines: 56 + 6 = 62.
  ASSERT_EQ(lines.size(), 8u * 7u + 6u);
  std::vector<std::string> first(lines.begin(), lines.begin() + 7);
  // An empty curl error prints as "No error", and curl code 0 goes through the swapped function as
  // "curl text 0".
  EXPECT_EQ(first, (std::vector<std::string>{"********* START", "========>  Checking connectivity to: Health Test",
                                              "========> [pass] Connectivity check completed with no issues",
                                              "====> Curl code  :\t\tcurl text 0", "====> Curl err   :\t\tNo error",
                                              "====> HTTP status:\t\t200", "********* -END- *********"}));
  std::vector<std::string> tail(lines.end() - 6, lines.end());
  EXPECT_EQ(tail, summary(8, 0, 0, 8));
}

TEST_F(RunChecksTest, UrlReputationRunsOnlyWhenAsked) {
  planned.result = {OUTCOME_PASS, 0, "", 200};
  // Url Reputation runs only when its bit is set, and it still runs after Health Test, in table
  // order.
  run(0x1 | 0x1000);
  EXPECT_EQ(calls, (std::vector<std::string>{"Health Test", "Url Reputation"}));
}

struct ClassifyCase {
  const char* label;
  uint32_t bit;
  int rc;
  check_result result;
  bool write;
  const char* verdict;
  std::vector<std::string> details;  // lines between the verdict and the end line
  unsigned ok, issues, failed;
  bool error_line;
};

// Makes gtest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.label; }

class ClassifyTest : public RunChecksTest, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(ClassifyTest, VerdictDetailsAndCounter) {
  const ClassifyCase& c = GetParam();
  planned.rc = c.rc;
  planned.result = c.result;
  planned.write = c.write;
  // Finds the row by bit so the expected "Checking connectivity to" line uses the table's name for
  // the check.
  const CheckRow* row = nullptr;
  for (const auto& r : kTable) {
    if (r.bit == c.bit) row = &r;
  }
  ASSERT_NE(row, nullptr);
  auto [lines, err] = run(c.bit);
  std::vector<std::string> expected = {"********* START", std::string("========>  Checking connectivity to: ") + row->name,
                                       c.verdict};
  expected.insert(expected.end(), c.details.begin(), c.details.end());
  expected.push_back("********* -END- *********");
  // Each case runs a single check, so the summary total is always 1.
  auto tail = summary(c.ok, c.issues, c.failed, 1);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(lines, expected);
  // A stderr line about missing check details is expected only when `error_line` is set.
  EXPECT_EQ(err.find("Failed to get check result details") != std::string::npos, c.error_line) << err;

  // The record kept beside the report says the same.
  ASSERT_EQ(wrapper_.records().size(), 1u);
  const CheckRecord& record = wrapper_.records()[0];
  EXPECT_EQ(record.name, row->name);
  EXPECT_EQ(record.rc, c.rc);
  // The verdict line follows `rc`: 0 gives "no issues", 6 gives "not run", and any other code
  // gives "*ERRORS*".
  EXPECT_EQ(c.verdict, std::string("========> [") + verdict_word(c.rc) +
                           (c.rc == 0   ? "] Connectivity check completed with no issues"
                            : c.rc == 6 ? "] Test was not run, no host was specified"
                                        : "] Connectivity check completed with *ERRORS*"));
  // Exactly one of ok, issues and failed is nonzero in each case, and that one picks the counted
  // value.
  const Counted expected_count = c.ok ? Counted::kSuccess : c.issues ? Counted::kIssues : Counted::kFailed;
  EXPECT_EQ(record.counted, expected_count);
  EXPECT_TRUE(record.slot_read);
  // When the check did not write, the record holds the untouched mark SetUp put there.
  EXPECT_EQ(record.slot.outcome, c.write ? c.result.outcome : static_cast<uint32_t>(OUTCOME_UNTOUCHED));
}

const char* kPass = "========> [pass] Connectivity check completed with no issues";
const char* kWarn = "========> [warning] Test was not run, no host was specified";
const char* kErr = "========> [error] Connectivity check completed with *ERRORS*";

// Builds the three detail lines: curl code through the swapped text function, then the curl error
// text, then the HTTP status.
std::vector<std::string> details(int curl, const char* err, int status) {
  return {"====> Curl code  :\t\tcurl text " + std::to_string(curl), std::string("====> Curl err   :\t\t") + err,
          "====> HTTP status:\t\t" + std::to_string(status)};
}

// Verdict and counter are separate. A 301 with rc 0 still prints pass but counts as issues. Status
// 500 or 503 counts as failed. A curl code with status 200 fails. Not-run rows for the updater or
// crash dump count as issues and print their own line, while another not-run row counts as failed
// with "host not found". An untouched slot prints no details and counts as failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"pass200", 0x1, 0, {OUTCOME_PASS, 0, "", 200}, true, kPass, details(0, "No error", 200), 1, 0, 0, false},
        ClassifyCase{"redirect301", 0x1, 0, {OUTCOME_PASS, 0, "", 301}, true, kPass, details(0, "No error", 301), 0, 1, 0, false},
        ClassifyCase{"notFound404", 0x1, 9, {OUTCOME_CONNECTION_REFUSED, 0, "", 404}, true, kErr, details(0, "No error", 404), 0, 1, 0, false},
        ClassifyCase{"server500", 0x1, 12, {OUTCOME_SERVER_ERROR, 0, "", 500}, true, kErr, details(0, "No error", 500), 0, 0, 1, false},
        ClassifyCase{"server503", 0x1, 12, {OUTCOME_SERVER_ERROR, 0, "", 503}, true, kErr, details(0, "No error", 503), 0, 0, 1, false},
        ClassifyCase{"curlCodeWith200", 0x1, 1, {OUTCOME_FAILED, 7, "Failed to connect", 200}, true, kErr, details(7, "Failed to connect", 200), 0, 0, 1, false},
        ClassifyCase{"echoMismatch200", 0x4, 1, {OUTCOME_FAILED, 0, "", 200}, true, kErr, details(0, "No error", 200), 0, 1, 0, false},
        ClassifyCase{"status0outcome0", 0x800, 0, {OUTCOME_PASS, 0, "", 0}, true, kPass, details(0, "No error", 0), 1, 0, 0, false},
        ClassifyCase{"status0outcome1", 0x800, 1, {OUTCOME_FAILED, 0, "", 0}, true, kErr, details(0, "No error", 0), 0, 1, 0, false},
        ClassifyCase{"updaterNotRun", 0x400, 6, {OUTCOME_NOT_RUN, 0, "", 0}, true, kWarn, {"========> No connector update was available (not executed)"}, 0, 1, 0, false},
        ClassifyCase{"crashDumpNotRun", 0x8, 6, {OUTCOME_NOT_RUN, 0, "", 0}, true, kWarn, {"========> Crash dump is disabled (not executed)"}, 0, 1, 0, false},
        ClassifyCase{"otherNotRun", 0x20, 6, {OUTCOME_NOT_RUN, 0, "", 0}, true, kWarn, {"========> [error] host not found"}, 0, 0, 1, false},
        ClassifyCase{"slotUntouched", 0x4, 1, {}, false, kErr, {}, 0, 0, 1, true}),
    [](const auto& info) { return std::string(info.param.label); });

// The error buffer carries no terminator, so the printed text must stop at the buffer's end.
TEST_F(RunChecksTest, LongErrorTextIsCutToTheBuffer) {
  planned.rc = 1;
  planned.result = {OUTCOME_FAILED, 28, "", 0};
  std::memset(planned.result.curl_error, 'x', sizeof(planned.result.curl_error));  // no terminator
  auto [lines, err] = run(0x1);
  ASSERT_GE(lines.size(), 5u);
  // Index 4 is the curl error line, after the START, checking, verdict and curl code lines.
  EXPECT_EQ(lines[4], "====> Curl err   :\t\t" + std::string(255, 'x'));
}

// Although the planned result passes, a row whose bit has no slot logs the details error and is
// counted as failed.
TEST_F(RunChecksTest, RowWithoutSlotIsCountedAsFailed) {
  const CheckRow odd[] = {{"Odd", 0x2000, check_health}};
  planned.result = {OUTCOME_PASS, 0, "", 200};
  auto [lines, err] = run(0x2000, odd);
  EXPECT_NE(err.find("Failed to get check result details"), std::string::npos);
  std::vector<std::string> tail(lines.end() - 6, lines.end());
  EXPECT_EQ(tail, summary(0, 0, 1, 1));
}

// A check whose one transfer was refused, and one that made none.
int check_with_refused_transfer(pathvane_handle* handle) {
  static int marker;
  xfer_facts_before(reinterpret_cast<CURL*>(&marker));
  xfer_facts* facts = xfer_facts_take_in_flight();
  facts->curl_code = CURLE_COULDNT_CONNECT;
  std::snprintf(facts->remote_ip, sizeof(facts->remote_ip), "192.0.2.7");
  facts->remote_port = 9;
  handle->results[slot_for_bit(0x1)] = {OUTCOME_FAILED, CURLE_COULDNT_CONNECT, "refused", 0};
  return 1;
}

int check_without_transfer(pathvane_handle* handle) {
  // With no transfer at all, the record gets a "check.stopped" cause and a hint quoting this
  // slot's error text.
  handle->results[slot_for_bit(0x4)] = {OUTCOME_FAILED, 0, "no token", 0};
  return 1;
}

TEST_F(RunChecksTest, EachCheckHasOnlyItsOwnTransfersAndCauses) {
  const CheckRow rows[] = {{"Health Test", 0x1, check_with_refused_transfer},
                           {"Velta Registration", 0x4, check_without_transfer}};
  run(0x1 | 0x4, rows);
  const auto& records = wrapper_.records();
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(records[0].transfers.size(), 1u);
  ASSERT_FALSE(records[0].causes.empty());
  EXPECT_EQ(cause_code_name(records[0].causes[0].code), "tcp.refused");
  EXPECT_EQ(records[0].causes[0].key, "192.0.2.7:9");
  EXPECT_TRUE(records[1].transfers.empty());
  ASSERT_EQ(records[1].causes.size(), 1u);
  EXPECT_EQ(cause_code_name(records[1].causes[0].code), "check.stopped");
  ASSERT_EQ(records[1].hints.size(), 1u);
  EXPECT_NE(records[1].hints[0].find("before any transfer: no token"), std::string::npos) << records[1].hints[0];
}

TEST(SlotTable, BitsMapToTheirShift) {
  // Bits 1<<0 to 1<<12 each map to their own shift, while 0x2000 and a mask with two bits set
  // (0x3) both fall to 13.
  for (uint32_t slot = 0; slot < 13; ++slot) EXPECT_EQ(slot_for_bit(1u << slot), slot);
  EXPECT_EQ(slot_for_bit(0x2000), 13u);
  EXPECT_EQ(slot_for_bit(0x3), 13u);
}

}  // namespace
