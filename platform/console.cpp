/*
 * Counts and cuts UTF-8 text by character, treating bytes of the form 10xxxxxx as continuations.
 */
#include "platform/console.h"

namespace platform {

size_t columns_of(const std::string& text) {
  size_t columns = 0;
  for (unsigned char byte : text) columns += (byte & 0xC0) != 0x80;
  return columns;
}

std::string cut_to_columns(const std::string& text, size_t columns) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // Example: "aéb" cut to 2 returns "aé".
    if (starts_character && seen++ == columns) return text.substr(0, i);
  }
  return text;
}

}  // namespace platform
