/*
 * Turns one finished run into a JSON results document and stores it beside the trace log.
 * results_document gathers the run's identity, command line, exit code and errors, plus one entry
 * per CheckRecord with its slot result, transfers, hints and causes. Every free text passes
 * through bounded, and a transfer's certificate chain is kept only when its TLS step failed.
 * write_run_results builds the text once and hands it to write_results_file for the shared name
 * and for the run's own name. Each write goes through a temporary file that takes the target name
 * only after it was fully written, synced and closed.
 */
#include "tool/results_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "agent/kit/kit.h"
#include "diagnosis/transfer_reading.h"
#include "pathvane/xfer_table.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/fixed_text.h"
#include "platform/loader.h"

#ifndef PATHVANE_VERSION
#error "PATHVANE_VERSION comes from the CMake project version"
#endif

namespace {

using nlohmann::json;

// Cut to the bound on a character boundary; ill-formed bytes are left to
// the dump, which writes U+FFFD for them.
std::string bounded(std::string_view text) {
  // Texts within the bound are kept whole. A longer one keeps at most kResultsTextMax bytes in
  // all, because the cut starts three bytes short of the bound to leave room for the "..." suffix.
  if (text.size() <= kResultsTextMax) return std::string(text);
  size_t cut = kResultsTextMax - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// A fixed field that may lack its NUL.
template <size_t N>
std::string field(const char (&text)[N]) {
  return bounded(platform::fixed_view(text));
}

// Empty texts become JSON null, so a reader sees a missing value rather than an empty string.
json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

const char* curl_code_text(int32_t code) {
  // Falls back to a fixed text when the strerror entry was never loaded into pathvane_curl or when
  // it returns null, so callers always get a printable string.
  if (!pathvane_curl.curl_easy_strerror) return "Unknown error";
  const char* text = pathvane_curl.curl_easy_strerror(static_cast<CURLcode>(code));
  return text ? text : "Unknown error";
}

const char* counted_word(Counted counted) {
  // Any value other than kSuccess and kIssues, including kFailed, is written as "failed".
  switch (counted) {
    case Counted::kSuccess:
      return "success";
    case Counted::kIssues:
      return "issues";
    default:
      return "failed";
  }
}

bool tls_failed(const xfer_facts& facts) {
  // A transfer counts as a TLS failure when verification left an error code or when libcurl ended
  // with one of the TLS-related codes below. Only then does transfer_json list the certificate
  // chain.
  if (facts.verify_error != 0) return true;
  switch (facts.curl_code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// Negative times are written as null; zero and above are written as the number itself.
json time_us(int64_t value) { return value < 0 ? json(nullptr) : json(value); }

json transfer_json(const xfer_facts& facts) {
  json t = {
      {"curl_code", facts.curl_code},
      {"reached", stage_names(facts.reached)},
      {"times_us",
       {{"name_lookup", time_us(facts.name_lookup_us)},
        {"connect", time_us(facts.connect_us)},
        {"tls", time_us(facts.tls_us)},
        {"first_byte", time_us(facts.first_byte_us)},
        {"total", time_us(facts.total_us)}}},
      {"remote_ip", text_or_null(field(facts.remote_ip))},
      {"remote_port", facts.remote_port},
      {"proxy", text_or_null(field(facts.proxy))},
      {"proxy_has_credentials", facts.proxy_has_credentials != 0},
      {"proxy_auth_offered", facts.proxy_auth_offered},
      {"proxy_auth_used", facts.proxy_auth_used},
      {"connect_code", facts.connect_code},
      {"http_version", text_or_null(field(facts.http_version))},
      {"server_date", text_or_null(field(facts.server_date))},
      {"tls_version", text_or_null(field(facts.tls_version))},
      {"tls_cipher", text_or_null(field(facts.tls_cipher))},
      {"verify_error", facts.verify_error},
      {"verify_error_text", text_or_null(field(facts.verify_error_text))},
      {"chain_count", facts.chain_count},
  };
  // The chain is what explains a refused connection; a good one is noise.
  json chain = json::array();
  if (tls_failed(facts)) {
    // Never reads past the fixed chain array. A chain_count above XFER_CHAIN_MAX lists only the
    // first XFER_CHAIN_MAX certificates, while the chain_count field above still reports the full
    // count.
    const unsigned kept = facts.chain_count < XFER_CHAIN_MAX ? facts.chain_count : XFER_CHAIN_MAX;
    for (unsigned i = 0; i < kept; ++i) {
      const xfer_chain_cert& cert = facts.chain[i];
      chain.push_back({{"subject", field(cert.subject)},
                       {"issuer", field(cert.issuer)},
                       {"not_before", field(cert.not_before)},
                       {"not_after", field(cert.not_after)},
                       {"sha256", field(cert.sha256)},
                       {"known", cert.known != 0},
                       {"verify_error", cert.verify_error}});
    }
  }
  // The chain key is always present; it is an empty array for a transfer whose TLS did not fail.
  t["chain"] = std::move(chain);
  return t;
}

json check_json(const CheckRecord& record) {
  json c = {
      {"name", bounded(record.name)},
      {"verdict", verdict_word(record.rc)},
      {"rc", record.rc},
      {"counted", counted_word(record.counted)},
  };
  // Slot fields are filled only when the runner read the check's result slot. Otherwise each is
  // null, so a reader can tell an unread slot from a zero code or status.
  if (record.slot_read) {
    const char* outcome_text = pathvane_outcome_text(record.slot.outcome);
    // A null outcome text becomes JSON null rather than an empty string.
    c["outcome"] = {{"code", record.slot.outcome}, {"text", outcome_text ? json(outcome_text) : json(nullptr)}};
    c["curl"] = {{"code", record.slot.curl_code}, {"text", curl_code_text(record.slot.curl_code)}};
    c["error_text"] = field(record.slot.curl_error);
    c["http_status"] = record.slot.http_status;
  } else {
    c["outcome"] = nullptr;
    c["curl"] = nullptr;
    c["error_text"] = nullptr;
    c["http_status"] = nullptr;
  }
  json transfers = json::array();
  for (const xfer_facts& facts : record.transfers) transfers.push_back(transfer_json(facts));
  c["transfers"] = std::move(transfers);
  json hints = json::array();
  for (const std::string& hint : record.hints) hints.push_back(bounded(hint));
  c["hints"] = std::move(hints);
  json causes = json::array();
  // Each cause gives its code by name, its key bounded like other text, and its evidence as built
  // by evidence_json.
  for (const Cause& cause : record.causes) {
    causes.push_back({{"code", std::string(cause_code_name(cause.code))},
                      {"key", bounded(cause.key)},
                      {"evidence", evidence_json(cause.evidence)}});
  }
  c["causes"] = std::move(causes);
  return c;
}

json host_json(const PathvaneWrapper::RunIdentity* identity) {
  // Host is null in the document both when the run has no identity and when the host part of the
  // identity was not read.
  if (!identity || !identity->host_read) return nullptr;
  const os_info& os = identity->os;
  return {{"name", field(identity->host.hostname)},
          {"os",
           {{"major", os.major},
            {"minor", os.minor},
            {"build", os.build},
            {"architecture", os.architecture},
            {"product_type", os.os_product_type}}}};
}

}  // namespace

std::string results_time_now() { return platform::utc_timestamp(); }

std::string results_document(const ResultsRun& run) {
  json checks = json::array();
  // A run with no checks vector still gets an empty checks array.
  if (run.checks) {
    for (const CheckRecord& record : *run.checks) checks.push_back(check_json(record));
  }
  json errors = json::array();
  for (const std::string& line : run.errors) errors.push_back(bounded(line));
  // Without an identity the agent version is empty, and so it is written as null.
  const std::string agent_version = run.identity ? bounded(run.identity->agent_version) : std::string();
  json document = {
      {"format", kResultsFormat},
      {"started", run.started},
      {"tool_version", PATHVANE_VERSION},
      {"agent_version", text_or_null(agent_version)},
      {"host", host_json(run.identity)},
      {"proxy_mode", run.proxy_mode ? run.proxy_mode : "none"},
      {"command_line", bounded(run.command_line)},
      {"exit_code", run.exit_code},
      {"log", text_or_null(bounded(run.log_path))},
      {"errors", std::move(errors)},
      {"checks", std::move(checks)},
  };
  // Indented by two spaces, with non-ASCII kept as UTF-8 since ensure_ascii is false. The replace
  // handler writes U+FFFD for invalid UTF-8 instead of letting dump throw. The added newline ends
  // the file's last line.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool write_results_file(const std::string& directory, const std::string& text, std::string& why, const char* name) {
  platform::Folder folder;
  // The directory is opened as it stands and is never created; a missing one fails with the reason
  // in why.
  if (!folder.open(directory, /*create=*/false, why)) return false;
  // A rename would replace a link rather than follow it, but a link or a
  // folder at the path is not ours to replace.
  const platform::EntryKind kind = folder.kind_of(name);
  if (kind != platform::EntryKind::kMissing && kind != platform::EntryKind::kRegular) {
    why = "not a regular file";
    return false;
  }
  // A temporary of this run's own: a run beside it never takes or removes it.
  platform::File file;
  std::string temporary;
  if (!folder.create_temporary(name, file, temporary, why)) return false;
  // Write and sync run in order and stop at the first failure, each filling why. The data is
  // synced before the temporary can take the target's name.
  bool ok = file.write_all(text, why) && file.sync(why);
  std::string close_why;
  // Close is attempted even after a failed write. Its reason replaces why only when nothing failed
  // earlier, so the first failure is the one reported.
  if (!file.close(close_why) && ok) {
    ok = false;
    why = close_why;
  }
  // The target name is replaced only after write, sync and close all succeeded. On any failure the
  // temporary is removed so none is left behind.
  if (ok) ok = folder.replace(temporary, name, why);
  if (!ok) folder.remove(temporary);
  return ok;
}

std::string results_directory() {
  const std::string log = trace_log_path();
  // The results go in the trace log's folder, which is everything before the last path separator.
  const size_t separator = log.find_last_of(static_cast<char>(platform::kPathSeparator[0]));
  if (separator != std::string::npos) return log.substr(0, separator);
  // Without a log: where trace_open would have put it.
  const std::string tool_directory = platform::executable_directory();
  // An empty executable directory falls back to "." joined with "log".
  return platform::join_path(tool_directory.empty() ? std::string(".") : tool_directory, "log");
}

void write_run_results(const ResultsRun& run) {
  const std::string directory = results_directory();
  // The document is built once, and the same text goes to every name.
  const std::string text = results_document(run);
  // A run beside another keeps its own document too, named like its log.
  const std::string own = trace_own_results_name();
  // A failure on one name is logged and the other name is still tried. An empty own name is
  // skipped.
  for (const std::string& name : {std::string(kResultsFileName), own}) {
    if (name.empty()) continue;
    std::string why;
    if (!write_results_file(directory, text, why, name.c_str())) {
      error("The results file %s cannot be written: %s", platform::join_path(directory, name).c_str(), why.c_str());
    }
  }
}
