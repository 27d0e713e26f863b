#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pugi {
class xml_node;
}

namespace tabulon::workbook {

class NumberFormat;

// The code of a built-in number format id, or null for an id without one (the East Asian and
// currency ids among them).
const char* builtInFormatCode(int id);

// What number formatting needs of the styles part: the number format of each cell format
// (`cellXfs`) and the custom formats (`numFmts`).
class Styles {
 public:
  Styles() = default;
  // Moves keep the parsed formats; only a Styles that no other thread uses may be moved.
  Styles(Styles&& other) noexcept;
  Styles& operator=(Styles&& other) noexcept;

  // Reads the `styleSheet` element of a parsed styles part.
  static Styles fromStyleSheet(const pugi::xml_node& styleSheet);

  // The format code that applies to a cell of style index `s`, or nothing when the value is
  // shown unformatted (style 0, no such cell format, no styles part, an unknown built-in id).
  std::optional<std::string> formatCodeForStyle(long long styleIndex) const;

  // The parsed format of a cell of style index `s`, or null when the value is shown
  // unformatted. Each format code is parsed once per Styles and kept.
  const NumberFormat* numberFormatForStyle(long long styleIndex) const;

  // About the memory it holds, the formats parsed later left out.
  uint64_t memoryBytes() const;

 private:
  std::optional<int> numFmtIdForStyle(long long styleIndex) const;
  const std::string* customCodeOrNull(int id) const;

  bool present_ = false;
  std::vector<int> cellXfNumFmtIds_;
  std::unordered_map<int, std::string> customFormats_;
  // Parsed formats by number format id, filled as cells ask; calls on one kept workbook share
  // its Styles, hence the lock.
  mutable std::mutex parsedFormatsMutex_;
  mutable std::unordered_map<int, std::shared_ptr<const NumberFormat>> parsedFormats_;
};

}  // namespace tabulon::workbook
