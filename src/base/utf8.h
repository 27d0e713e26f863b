#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tabulon::utf8 {

struct Decoded {
  uint32_t codePoint = 0;
  size_t length = 1;  // bytes consumed; 1 for an invalid byte
  bool valid = false;
};

// Decodes the first UTF-8 sequence of a non-empty text. Overlong forms, surrogates and code
// points above U+10FFFF are invalid; an invalid sequence consumes one byte.
Decoded decode(std::string_view text);

// Appends the UTF-8 encoding of a code point (U+FFFD for a surrogate or a value above U+10FFFF).
void append(std::string& out, uint32_t codePoint);

// Length in UTF-16 code units; an invalid byte counts as one unit.
size_t utf16Length(std::string_view text);

// Simple case folding of a code point (Unicode CaseFolding.txt, statuses C and S).
uint32_t foldCase(uint32_t codePoint);

// Compares two UTF-8 texts under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tabulon::utf8
