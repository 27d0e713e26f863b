#pragma once

#include <string>
#include <string_view>

namespace tabulon::platform {

enum class Conversion {
  kConverted,
  kUnsupportedEncoding,  // the system knows no encoding of that name
  kInvalidData,          // the bytes are not text in that encoding
};

// Converts `data`, text in the encoding named `encoding` (an IANA name such as "ISO-8859-1" or
// "UTF-16"), to UTF-8 in `out`. On kInvalidData `out` holds what was converted before the first
// bad bytes; on kUnsupportedEncoding it is empty.
Conversion convertToUtf8(std::string_view data, const std::string& encoding, std::string& out);

}  // namespace tabulon::platform
