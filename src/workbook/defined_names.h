#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tabulon::workbook {

struct NamedRange {
  std::string name;
  std::string ref;
  std::optional<long long> sheet;      // 0-based position in the sheet list
  std::optional<std::string> comment;  // never present and empty
};

Result<std::vector<NamedRange>> listNamedRanges(const std::string& path);

Result<NamedRange> addNamedRange(const std::string& path, const std::string& name,
                                 const std::string& ref, const std::string& comment);

Result<NamedRange> editNamedRange(const std::string& path, const std::string& name,
                                  const std::string& newName, const std::string& newRef,
                                  const std::string& newComment, bool clearComment);

// Returns the name removed (the caller's text).
Result<std::string> removeNamedRange(const std::string& path, const std::string& name);

}  // namespace tabulon::workbook
