// The zero-filled records' fixed-size text fields: a field filled to its
// last byte has no NUL, so every read of one is bounded by its size.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace platform {

template <std::size_t N>
std::string_view fixed_view(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

template <std::size_t N>
std::string fixed_text(const char (&field)[N]) {
  return std::string(fixed_view(field));
}

}  // namespace platform
