/*
 * Linux side of the console interface, working directly on the standard descriptors.
 */
#include "platform/console.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "platform/fd_write.h"

namespace platform {
namespace {

int descriptor(Stream stream) { return stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

bool stream_is_terminal(Stream stream) { return ::isatty(descriptor(stream)) == 1; }

size_t terminal_columns(Stream stream) {
  struct winsize size {};
  // The call fails for a stream that is not a terminal, which gives 0.
  if (::ioctl(descriptor(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool write_stream(Stream stream, std::string_view text) { return write_all(descriptor(stream), text); }

const char* line_end() { return "\n"; }

std::string with_line_ends(std::string_view text) { return std::string(text); }

InputEchoOff::InputEchoOff() {
  // The saved settings live on the heap so the header need not know termios; they are kept only
  // when echo was actually switched off.
  termios* saved = new termios{};
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, saved) != 0) {
    delete saved;
    return;
  }
  termios quiet = *saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH also drops input that was typed but not yet read.
  active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  if (active_) {
    saved_state_ = saved;
  } else {
    delete saved;
  }
}

InputEchoOff::~InputEchoOff() {
  if (!active_) return;
  termios* saved = static_cast<termios*>(saved_state_);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, saved);
  delete saved;
}

}  // namespace platform
