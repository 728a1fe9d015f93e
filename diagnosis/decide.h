// Deciding the causes of one check from its record: each family of causes
// reads the facts of the transfer that explains the check and adds what
// they show as values; no words are chosen here.
#pragma once
#include <vector>

#include "diagnosis/cause.h"
#include "diagnosis/check_record.h"
#include "diagnosis/run_facts.h"

using Causes = std::vector<Cause>;

// Every cause of the check, in the order they explain it; a clock far off
// is among them even for a pass (once a run).
Causes decide_causes(const CheckRecord& record, const RunFacts& facts, ToldSoFar& told);

// The families, each true when it found the cause of the failure.
bool decide_proxy(const CheckRecord& record, const xfer_facts& t, const RunFacts& facts, Causes& out);
bool decide_connection(const CheckRecord& record, const xfer_facts& t, const RunFacts& facts, Causes& out);
bool decide_handshake(const CheckRecord& record, const xfer_facts& t, const RunFacts& facts, Causes& out);
bool decide_tls(const xfer_facts& t, const RunFacts& facts, Causes& out);
bool decide_answer(const CheckRecord& record, const xfer_facts& t, const RunFacts& facts, ToldSoFar& told,
                   Causes& out);
// The policy download answered with a web page in the policy's place,
// whatever the check's verdict.
bool decide_web_page(const CheckRecord& record, const RunFacts& facts, Causes& out);
void decide_clock(const CheckRecord& record, const RunFacts& facts, ToldSoFar& told, Causes& out);
// Small requests that passed and a large one lost later in the run: said
// once, beside the check's own cause.
void decide_large_requests(const CheckRecord& record, const RunFacts& facts, ToldSoFar& told, Causes& out);
// Once a run, on the first check.
void decide_settings(const RunFacts& facts, ToldSoFar& told, Causes& out);

// The settings a check reads, as the README lists them.
const char* check_keys(uint32_t bit);
