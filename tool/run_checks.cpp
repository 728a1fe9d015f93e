/*
 * Runs the selected connectivity checks of a table, in table order, against the wrapper's handle
 * and reports each one. For every row whose bit is in the mask, RunChecks brackets the check with
 * xfer_progress_begin/end and xfer_facts_begin_check. It then builds a CheckRecord from the return
 * code, the transfers' facts and the result slot the check left in handle_->results. It traces a
 * report block, counts the check with count_of and passes the record to diagnose_check before
 * storing it in records_. A summary of the four counters closes the report.
 */
#include <cstring>
#include <ctime>

#include "agent/kit/kit.h"
#include "pathvane/xfer_table.h"
#include "diagnosis/hints.h"
#include "tool/pathvane_wrapper.h"
#include "velta_client/src/xfer_facts/xfer_facts.h"
#include "velta_client/src/common/xfer_progress.h"

namespace {

// Every report line below goes through trace with this same first argument.
constexpr int64_t kReport = 0x80000000LL;

const char* curl_code_text(int32_t code) {
  if (!pathvane_curl.curl_easy_strerror) return "Unknown error";
  const char* text = pathvane_curl.curl_easy_strerror(static_cast<CURLcode>(code));
  return text ? text : "Unknown error";
}

struct Counters {
  uint8_t success = 0;
  uint8_t issues = 0;
  uint8_t failed = 0;
  uint8_t total = 0;
};

// How a check that left its slot counts in the summary.
Counted count_of(uint32_t bit, const check_result& result) {
  switch (result.outcome) {
    case OUTCOME_NOT_RUN:
      // No pending update and a disabled crash dump are the agent's choice, not a missing host.
      return bit == PATHVANE_CHECK_UPDATER || bit == PATHVANE_CHECK_CRASH_DUMP ? Counted::kIssues : Counted::kFailed;
    case OUTCOME_UNTOUCHED:
      // An untouched slot counts as failed, matching report_slot, which logs that the details
      // could not be read.
      return Counted::kFailed;
    default:
      break;
  }
  // Transport and server errors outrank the outcome: a nonzero curl code, or a status of 500 and
  // above, counts as failed even when the outcome is a pass.
  if (result.curl_code != 0 || result.http_status >= 500) return Counted::kFailed;
  // A 200 whose check failed (an echo that did not match) is no success.
  if (result.outcome == OUTCOME_PASS && (result.http_status == 200 || result.http_status == 0)) {
    // Success needs a passing outcome with status 200 or 0. A pass with 204, for example, falls
    // through to issues.
    return Counted::kSuccess;
  }
  return Counted::kIssues;
}

// The block's lines on what the check left in its slot.
void report_slot(uint32_t bit, const check_result& result, const char* curl_error) {
  // Not-run and untouched outcomes end the block without curl lines. The not-run wording follows
  // the same updater and crash-dump cases as count_of.
  switch (result.outcome) {
    case OUTCOME_NOT_RUN:
      if (bit == PATHVANE_CHECK_UPDATER) {
        trace(kReport, "========> No connector update was available (not executed)");
      } else if (bit == PATHVANE_CHECK_CRASH_DUMP) {
        trace(kReport, "========> Crash dump is disabled (not executed)");
      } else {
        trace(kReport, "========> [error] host not found");
      }
      return;
    case OUTCOME_UNTOUCHED:
      error("Failed to get check result details");
      return;
    default:
      break;
  }
  trace(kReport, "====> Curl code  :\t\t%s", curl_code_text(result.curl_code));
  // RunChecks zeroes this buffer and copies it with a forced terminator, so an empty message
  // prints as "No error".
  trace(kReport, "====> Curl err   :\t\t%s", curl_error[0] ? curl_error : "No error");
  trace(kReport, "====> HTTP status:\t\t%ld", static_cast<long>(result.http_status));
}

void tally(Counters& counters, Counted counted) {
  switch (counted) {
    case Counted::kSuccess: ++counters.success; break;
    case Counted::kIssues: ++counters.issues; break;
    case Counted::kFailed: ++counters.failed; break;
  }
}

// What the runner keeps of a check that ran: the transfers' facts of it.
void keep_transfers(CheckRecord& record) {
  // Copies each fact record from index 0 up to xfer_facts_count(), so the record keeps its own
  // copies.
  for (unsigned i = 0; i < xfer_facts_count(); ++i) record.transfers.push_back(*xfer_facts_at(i));
}

}  // namespace

HRESULT PathvaneWrapper::RunChecks(uint32_t mask) { return RunChecks(mask, default_check_table()); }

HRESULT PathvaneWrapper::RunChecks(uint32_t mask, std::span<const CheckRow> table) {
  // A missing handle returns before records_ is cleared, so the previous run's records stay.
  if (!handle_) return E_HANDLE;
  records_.clear();
  Counters counters;
  // The run's facts with the clock moved on before each check; what the
  // run has told starts empty.
  RunFacts facts = run_facts_;
  // One ToldSoFar is shared by all checks of this run and handed to diagnose_check for each of
  // them.
  ToldSoFar told;
  char curl_error[256];
  // Counted first so the progress line can show each check as its number out of the selected
  // total.
  unsigned selected = 0;
  for (const CheckRow& row : table) {
    if (mask & row.bit) ++selected;
  }
  unsigned number = 0;
  for (const CheckRow& row : table) {
    if (!(mask & row.bit)) continue;
    // Cleared for every check, so a check whose slot is not read carries no text from an earlier
    // one.
    std::memset(curl_error, 0, sizeof(curl_error));
    trace(kReport, "********* START");
    trace(kReport, "========>  Checking connectivity to: %s", row.name);
    xfer_progress_begin(row.name, ++number, selected);
    xfer_facts_begin_check();
    // A row without a check function gets -1. That is neither a pass nor not-run, so it is traced
    // as an error.
    int rc = row.check ? row.check(handle_) : -1;
    xfer_progress_end();
    CheckRecord record;
    record.name = row.name;
    record.bit = row.bit;
    record.rc = rc;
    keep_transfers(record);
    ++counters.total;
    if (rc == OUTCOME_PASS) {
      trace(kReport, "========> [pass] Connectivity check completed with no issues");
    } else if (rc == OUTCOME_NOT_RUN) {
      trace(kReport, "========> [warning] Test was not run, no host was specified");
    } else {
      trace(kReport, "========> [error] Connectivity check completed with *ERRORS*");
    }
    // A bit whose slot falls outside the results array, or a null handle, counts as failed with no
    // slot data.
    uint32_t slot = slot_for_bit(row.bit);
    if (slot >= PATHVANE_SLOT_COUNT || !handle_) {
      error("Failed to get check result details");
      record.counted = Counted::kFailed;
    } else {
      const check_result& result = handle_->results[slot];
      // The slot's message is copied into the local buffer and terminated at its last byte.
      std::memcpy(curl_error, result.curl_error, sizeof(curl_error));
      curl_error[sizeof(curl_error) - 1] = '\0';
      record.slot_read = true;
      record.slot = result;
      report_slot(row.bit, result, curl_error);
      record.counted = count_of(row.bit, result);
    }
    tally(counters, record.counted);
    trace(kReport, "********* -END- *********");
    // The clock is read after each check, so diagnosis sees the time at which this check ended.
    facts.now = std::time(nullptr);
    diagnose_check(record, facts, told);
    for (const std::string& hint : record.hints) trace_hint("%s", hint.c_str());
    records_.push_back(std::move(record));
  }
  trace(kReport, "********* SUMMARY *********");
  trace(kReport, "====>  * Completed successfully\t%u", static_cast<unsigned>(counters.success));
  trace(kReport, "====>  * Completed with issues\t%u", static_cast<unsigned>(counters.issues));
  trace(kReport, "====>  * Failed checks\t\t%u", static_cast<unsigned>(counters.failed));
  trace(kReport, "====>  ** TOTAL CHECKS **\t\t%u", static_cast<unsigned>(counters.total));
  trace(kReport, "********* -DONE- *********");
  // Returns S_OK whatever the checks' outcomes; the results are in records_ and in the traced
  // summary.
  return S_OK;
}
