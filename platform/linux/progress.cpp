/*
 * Draws and erases progress lines with a carriage return and the VT erase-to-end-of-line sequence.
 */
#include "platform/console.h"

namespace platform {

std::string progress_erase(size_t /*columns*/) { return "\r\033[K"; }

std::string progress_draw(const std::string& text, size_t /*previous_columns*/) { return "\r" + text + "\033[K"; }

}  // namespace platform
