// The words of a server's clock far from ours.
#include <cstdlib>

#include "diagnosis/text.h"
#include "diagnosis/words.h"

Lines clock_words(const ClockEvidence& e) {
  // The sign of ahead_s picks the word and its absolute value the length. For example, ahead_s =
  // -90 prints a duration of 90 seconds "behind" the server's Date header.
  return {text("Clock: the local clock (%s) is %s %s the Date header of %s (\"%s\"); certificate checks fail on a "
               "wrong clock, so set this machine's clock right if it is the one that is off.",
               utc_text(e.local_clock).c_str(), duration_text(std::llabs(e.ahead_s)).c_str(),
               e.ahead_s > 0 ? "ahead of" : "behind", e.host.c_str(), e.server_date.c_str())};
}
