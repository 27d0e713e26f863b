#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workbook/xml_scanner.h"

namespace tabulon::workbook {

// Replaces every "_xHHHH_" escape (ECMA-376 ST_Xstring) by the character U+HHHH, left to right;
// "_x005F_" gives "_". Text without "_x" is left alone.
void unescapeXstring(std::string& text);
bool hasXstringEscape(std::string_view text);

// Reads the text of a rich-text element (a shared string's `si`, an inline string's `is`): its
// plain `t` text, then the `t` text of each run `r` in order, phonetic runs (`rPh`) left out, then
// the "_xHHHH_" escapes replaced. Its buffers are reused from one element to the next.
class RichTextReader {
 public:
  // Reads the element whose kStart the scanner has just returned, up to its end. `text` views
  // the document when nothing had to change, else a buffer of this reader, valid until the next
  // read. False on a syntax error (the scanner's error()).
  bool read(XmlScanner& scanner, std::string_view& text);

 private:
  std::string plain_;
  std::string runs_;
  std::string piece_;
  std::string result_;
};

// The shared-strings table, decoded once: all texts in one buffer with their end offsets.
class SharedStrings {
 public:
  SharedStrings() = default;

  // Decodes the shared-strings part; malformed XML fails with "XML syntax error on line N: ...".
  // The table never holds more text than the part itself, whatever its counts claim.
  static Result<SharedStrings> parse(std::string_view xml);

  size_t size() const { return ends_.size(); }
  uint64_t memoryBytes() const {
    return sizeof(SharedStrings) + text_.capacity() + ends_.capacity() * sizeof(uint64_t);
  }
  std::string_view at(size_t index) const {
    uint64_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }

 private:
  std::string text_;
  std::vector<uint64_t> ends_;
};

}  // namespace tabulon::workbook
