// UTF-16 configuration text into the program's UTF-8 fields.
#pragma once
#include <cstddef>
#include <string>

#include "shared_agent/util/result_codes.h"

// UTF-8 copy into buffer: S_OK, ZEL_E_NULL_ARGUMENT (no buffer or size 0),
// the conversion's code, or E_INSUFFICIENT_BUFFER when it does not fit
// (buffer untouched).
HRESULT TStringToBuffer(char* buffer, size_t size, const std::u16string& text);
// UTF-8 copy into a new string (release with free()): S_OK,
// ZEL_E_NULL_ARGUMENT (no out), the conversion's code, or E_OUTOFMEMORY.
HRESULT TStringToAllocString(char** out, const std::u16string& text);
