#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tabulon::workbook {

class Workbook;

struct NamedRange {
  std::string name;
  std::string ref;
  std::optional<long long> sheet;      // 0-based position in the sheet list
  std::optional<std::string> comment;  // never present and empty
};

// One defined name of a workbook as the changing steps see it (ECMA-376 CT_DefinedName).
struct DefinedName {
  std::string name;
  std::string refersTo;
  std::string comment;                    // empty when the attribute is missing
  std::optional<long long> localSheetId;  // missing, or unreadable as an integer: none
};

// The defined names of an open workbook in stored order.
std::vector<DefinedName> definedNames(Workbook& workbook);

// The first defined name in stored order whose name equals `name` byte for byte, whatever its
// scope.
std::optional<DefinedName> lookupDefinedName(Workbook& workbook, std::string_view name);

// Appends a defined name scoped to the workbook (no `sheet`) or to the sheet at that position.
// Checks, in order: "parameter is invalid" (empty name or refers-to text); "the name length
// exceeds the 255 characters limit" (UTF-16 units); `invalid name "X", the name should be starts
// with ...` (a first character outside the start set or a later one outside the follow set);
// "the <reference|comment> holds a character that a workbook file cannot store" (a character
// XML 1.0 cannot carry, or invalid UTF-8); "the same name already exists on the scope". On
// failure nothing changes.
Status setDefinedName(Workbook& workbook, std::string_view name, std::string_view refersTo,
                      std::string_view comment, std::optional<size_t> sheet);

// Removes the first defined name of that name in the scope: the workbook (no `sheetName`: names
// without a local sheet id) or the sheet of exactly that name. "no defined name on the scope"
// when none matches; an id that designates no sheet never matches.
Status deleteDefinedName(Workbook& workbook, std::string_view name,
                         std::optional<std::string_view> sheetName);

Result<std::vector<NamedRange>> listNamedRanges(const std::string& path);

// Adds a workbook-scoped name, replacing a workbook-scoped one of the same name, and saves.
Result<NamedRange> addNamedRange(const std::string& path, const std::string& name,
                                 const std::string& ref, const std::string& comment);

// Replaces the first defined name called `name` by one with the new name, reference and comment
// in the same scope, and saves. `named range "X" not found` when there is none.
Result<NamedRange> editNamedRange(const std::string& path, const std::string& name,
                                  const std::string& newName, const std::string& newRef,
                                  const std::string& newComment, bool clearComment);

// Removes the first defined name called `name`, whatever its scope, and saves. Returns the name
// removed (the caller's text).
Result<std::string> removeNamedRange(const std::string& path, const std::string& name);

}  // namespace tabulon::workbook
