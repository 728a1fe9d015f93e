/*
 * Turns a check's return code into its verdict word.
 */
#include "diagnosis/check_record.h"

const char* verdict_word(int rc) { return rc == 0 ? "pass" : rc == OUTCOME_NOT_RUN ? "warning" : "error"; }
