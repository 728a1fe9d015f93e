/*
 * Turns one check option, such as /t or /f123, into its check bit. ParseCheckOption matches the
 * letter after the slash without regard to case and hands /f to parse_serial for its optional
 * policy serial. Every other letter must stand alone.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pathvane/check_ids.h"
#include "tool/command_line.h"

namespace {

constexpr unsigned long long kMaxSerial = 0x0FFFFFFF;

uint32_t parse_serial(const char* argument, uint32_t* serial, bool* error) {
  const char* digits = argument + 2;
  // Plain /f selects the policy check and leaves *serial untouched.
  if (*digits == '\0') return PATHVANE_CHECK_POLICY;
  // This rejects a leading sign or space, which strtoull would otherwise accept.
  if (!std::isdigit(static_cast<unsigned char>(*digits))) {
    *error = true;
    return 0;
  }
  // 64-bit conversion: 4294967297 must stay out of range, not wrap to 1.
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(digits, &end, 10);
  if (errno != 0 && value == 0) {
    std::printf("[error] Invalid serial number\n");
    *error = true;
    return 0;
  }
  if (end == digits || *end != '\0') {
    std::printf("[error] serial number must be numeric\n");
    *error = true;
    return 0;
  }
  // Zero and anything above kMaxSerial are errors, so /f0 fails while /f7 stores 7.
  if (errno == ERANGE || value == 0 || value > kMaxSerial) {
    *error = true;
    return 0;
  }
  if (serial) *serial = static_cast<uint32_t>(value);
  return PATHVANE_CHECK_POLICY;
}

}  // namespace

uint32_t ParseCheckOption(const char* argument, uint32_t* serial, bool* error) {
  bool ignored = false;
  if (!error) error = &ignored;
  *error = false;
  if (!argument || argument[0] == '\0' || argument[1] == '\0') {
    *error = true;
    return 0;
  }
  char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(argument[1])));
  uint32_t bit = 0;
  switch (letter) {
    case 't': bit = PATHVANE_CHECK_HEALTH; break;
    case 'c': bit = PATHVANE_CHECK_CLOUD; break;
    case 'j': bit = PATHVANE_CHECK_REGISTRATION; break;
    case 'd': bit = PATHVANE_CHECK_CRASH_DUMP; break;
    case 'h': bit = PATHVANE_CHECK_SUBMIT_UPLOAD; break;
    case 'i': bit = PATHVANE_CHECK_EVENT_INTAKE; break;
    case 'u': bit = PATHVANE_CHECK_URL_REPUTATION; break;
    case 'f': return parse_serial(argument, serial, error);
    // An unknown letter returns 0 without setting *error; ParseCommandLine treats that 0 as a
    // failure too.
    default: return 0;
  }
  // A trailing character, as in /tx, is an error.
  if (argument[2] != '\0') {
    *error = true;
    return 0;
  }
  return bit;
}
