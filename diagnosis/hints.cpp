/*
 * Decides a check's causes, then words each one, in full the first time the run tells it,
 * otherwise as one line naming the check that told it first.
 */
#include "diagnosis/hints.h"

#include "diagnosis/decide.h"
#include "diagnosis/hint_words.h"

void diagnose_check(CheckRecord& record, const RunFacts& facts, ToldSoFar& told) {
  record.causes = decide_causes(record, facts, told);
  record.hints.clear();
  for (const Cause& cause : record.causes) {
    const std::string said = std::string(cause_code_name(cause.code)) + " " + cause.key;
    const std::string* first = nullptr;
    for (const auto& [name, check] : told.causes) {
      if (name == said) first = &check;
    }
    // A cause this same check told first, or one whose info does not repeat, is worded in full
    // again; only a new one is added to told.
    if (first && *first != record.name && cause_info(cause.code).repeats) {
      record.hints.push_back(repeat_words(cause, *first));
      continue;
    }
    if (!first) told.causes.emplace_back(said, record.name);
    for (auto& line : hint_words(cause)) record.hints.push_back(std::move(line));
  }
}
