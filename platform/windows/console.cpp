/*
 * Writes text to standard output or error, with a wide-character console write when the handle is
 * a console and a raw byte write otherwise, such as to a pipe or file. Both paths first turn each
 * bare LF into CRLF with with_line_ends, then write in chunks until every unit is taken. It also
 * reports whether a stream is a console and how wide its visible window is. InputEchoOff hides
 * typed input for its lifetime and restores the saved mode only if it managed to change it.
 */
#include "platform/console.h"

#include "platform/windows/text.h"

#include <windows.h>

#include <climits>

namespace platform {
namespace {

HANDLE handle_of(Stream stream) {
  return ::GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

bool write_console(HANDLE handle, std::string_view text) {
  // Lenient: a stray invalid byte shows as U+FFFD rather than losing the line.
  const std::string lines = with_line_ends(text);
  // MultiByteToWideChar takes an int length, so text over INT_MAX bytes is refused rather than
  // cut.
  if (lines.size() > INT_MAX) return false;
  const int in_len = static_cast<int>(lines.size());
  // The first call, with no buffer, returns how many UTF-16 units are needed; the second must fill
  // exactly that many.
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, lines.data(), in_len, nullptr, 0);
  if (units <= 0) return false;
  std::wstring wide(static_cast<size_t>(units), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, 0, lines.data(), in_len, wide.data(), units) != units) return false;
  // Older consoles refuse one large write (their buffer is a shared 64 KiB heap).
  constexpr size_t kChunk = 8192;
  size_t done = 0;
  while (done < wide.size()) {
    size_t count = wide.size() - done < kChunk ? wide.size() - done : kChunk;
    // A surrogate pair is not split between writes.
    if (count == kChunk && wide[done + count - 1] >= 0xD800 && wide[done + count - 1] <= 0xDBFF) --count;
    DWORD written = 0;
    if (!::WriteConsoleW(handle, wide.data() + done, static_cast<DWORD>(count), &written, nullptr) || written == 0) {
      return false;
    }
    // Advancing by what the console reports written, not by count, resumes a short write where it
    // stopped.
    done += written;
  }
  return true;
}

bool write_bytes(HANDLE handle, std::string_view text) {
  const std::string lines = with_line_ends(text);
  // WriteFile takes a DWORD count, so each call writes at most 1 GiB.
  constexpr size_t kChunk = 1u << 30;
  size_t done = 0;
  while (done < lines.size()) {
    const size_t left = lines.size() - done;
    DWORD written = 0;
    if (!::WriteFile(handle, lines.data() + done, static_cast<DWORD>(left < kChunk ? left : kChunk), &written,
                     nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

bool stream_is_terminal(Stream stream) { return is_console(handle_of(stream)); }

size_t terminal_columns(Stream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(handle_of(stream), &info)) return 0;
  // This is the width of the visible window, not of the buffer: Left 0 and Right 119 give 120
  // columns, and 0 means unknown.
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? static_cast<size_t>(width) : 0;
}

bool write_stream(Stream stream, std::string_view text) {
  HANDLE handle = handle_of(stream);
  if (!handle || handle == INVALID_HANDLE_VALUE) return false;
  if (text.empty()) return true;
  return is_console(handle) ? write_console(handle, text) : write_bytes(handle, text);
}

const char* line_end() { return "\r\n"; }

std::string with_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // A LF already after a CR is left alone, so CRLF input is not doubled, while a lone LF becomes
    // CR LF.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

InputEchoOff::InputEchoOff() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!input || input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) return;
  saved_ = mode;
  // active_ stays false when the mode cannot be read or set, so the destructor then leaves the
  // console as it is.
  active_ = ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

InputEchoOff::~InputEchoOff() {
  if (!active_) return;
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), static_cast<DWORD>(saved_));
}

}  // namespace platform
