/*
 * Encodes and decodes UTF-8 one code point at a time. utf16Length and equalFold walk text by
 * calling decode on the remaining suffix and advancing by its length, so an invalid byte is
 * stepped over alone rather than ending the walk.
 */
#include "base/utf8.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tabulon::utf8 {

Decoded decode(std::string_view text) {
  Decoded d;
  if (text.empty()) return d;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char c0 = s[0];
  if (c0 < 0x80) return {c0, 1, true};
  size_t need;
  uint32_t cp;
  uint32_t min;
  // Lead bytes 0xC0, 0xC1 and 0xF5 and up are rejected here, like continuation bytes, since they
  // could only begin overlong forms or values past U+10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, cp = c0 & 0x07, min = 0x10000;
  } else {
    return d;
  }
  if (text.size() < need + 1) return d;
  for (size_t k = 1; k <= need; ++k) {
    if ((s[k] & 0xC0) != 0x80) return d;
    // Each continuation byte adds six low bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  // The min check rejects overlong three- and four-byte forms such as E0 80 80, which the
  // lead-byte ranges let through.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return d;
  return {cp, need + 1, true};
}

void append(std::string& out, uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t utf16Length(std::string_view text) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode(text.substr(i));
    units += (d.valid && d.codePoint >= 0x10000) ? 2 : 1;
    i += d.length;
  }
  return units;
}

namespace {

constexpr std::pair<uint32_t, uint32_t> kFoldTable[] = {
#include "base/case_fold_table.inc"
};

}  // namespace

uint32_t foldCase(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // Binary search needs kFoldTable sorted by its first member; code points absent from it fold to
  // themselves.
  auto it = std::lower_bound(
      std::begin(kFoldTable), std::end(kFoldTable), cp,
      [](const std::pair<uint32_t, uint32_t>& e, uint32_t v) { return e.first < v; });
  if (it != std::end(kFoldTable) && it->first == cp) return it->second;
  return cp;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Decoded da = decode(a.substr(i));
    Decoded db = decode(b.substr(j));
    // An invalid byte matches only the same invalid byte on the other side, so raw bytes compare
    // exactly while valid text compares folded.
    if (!da.valid || !db.valid) {
      if (da.valid != db.valid || a[i] != b[j]) return false;
    } else if (foldCase(da.codePoint) != foldCase(db.codePoint)) {
      return false;
    }
    i += da.length;
    j += db.length;
  }
  return i == a.size() && j == b.size();
}

}  // namespace tabulon::utf8
