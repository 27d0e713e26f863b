#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "workbook/cell_ref.h"

namespace tabulon::workbook {

class Workbook;
struct Sheet;

// The cell's type attribute `t`, as far as displaying it cares.
enum class CellType : uint8_t {
  kNumber,         // absent, "n", "e" or anything unknown
  kBoolean,        // "b"
  kDate,           // "d"
  kSharedString,   // "s"
  kFormulaString,  // "str"
  kInlineString,   // "inlineStr"
};

// One `c` element. Its value is the `v` text, or for an inline-string cell the `is` text; the
// worksheet keeps it as a view into the part where it can, else in its own buffer.
struct Cell {
  uint64_t valueOffset = 0;
  uint64_t valueLength = 0;
  int32_t style = 0;  // `s`; an index no styles part can have when out of range
  uint16_t column = 0;
  CellType type = CellType::kNumber;
  uint8_t flags = 0;

  static constexpr uint8_t kHasValue = 1;
  static constexpr uint8_t kValueDecoded = 2;  // the value lives in the worksheet's own buffer
  static constexpr uint8_t kHasFormula = 4;

  bool hasValue() const { return (flags & kHasValue) != 0; }
};

// A `row` element: its (normalised) number and its cells in document order.
struct Row {
  int number = 0;
  uint64_t firstCell = 0;
  uint64_t cellCount = 0;
  // When the cells are not in strictly ascending column order, the position in the worksheet's
  // column index of this row's cells sorted by column (the first of equal columns kept).
  uint64_t indexStart = UINT64_MAX;
  uint64_t indexCount = 0;
};

enum class FormulaKind : uint8_t { kNormal, kArray, kDataTable, kShared };

// An `f` element, kept only when the worksheet is decoded for formulas. Its text and `ref` view
// the part's bytes, or the worksheet's own store where they had to be decoded. An element that
// yields no formula (no text, and no shared group to take one from) is not kept.
struct Formula {
  uint64_t cellIndex = 0;
  std::string_view text;
  std::string_view ref;
  std::optional<int64_t> groupIndex;  // `si`
  int column = 0;
  int row = 0;
  FormulaKind kind = FormulaKind::kNormal;
};

// Decoded texts, kept at fixed addresses in blocks so that views into them stay valid while
// more are added.
class TextStore {
 public:
  std::string_view keep(std::string_view text);
  uint64_t memoryBytes() const { return allocated_; }

 private:
  static constexpr size_t kBlockBytes = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  uint64_t allocated_ = 0;
};

// A merged area: its bounds, and the corner written first, whose cell every cell of the area
// shows.
struct MergedArea {
  int firstColumn = 0;
  int firstRow = 0;
  int lastColumn = 0;
  int lastRow = 0;
  CellRef corner;

  bool contains(int column, int row) const {
    return column >= firstColumn && column <= lastColumn && row >= firstRow && row <= lastRow;
  }
};

void* allocateLargeTable(size_t bytes);
void releaseLargeTable(void* p, size_t bytes);

// Allocates large tables (a million cells take 24 MB) from anonymous memory marked for huge
// pages, so that filling them costs a few page faults instead of thousands; small ones come
// from the heap.
template <typename T>
struct LargeTableAllocator {
  using value_type = T;
  LargeTableAllocator() = default;
  template <typename U>
  LargeTableAllocator(const LargeTableAllocator<U>&) {}  // NOLINT: rebinding is implicit
  T* allocate(size_t n) { return static_cast<T*>(allocateLargeTable(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { releaseLargeTable(p, n * sizeof(T)); }
  bool operator==(const LargeTableAllocator&) const { return true; }
};

// A worksheet part decoded once into a compact form: rows in ascending order, each with its
// cells, plus the merged areas. Values are views into the part's bytes, which must outlive it.
class Worksheet {
 public:
  struct Options {
    // Keep the `f` elements. Of a row whose cells stand in column order only the cells with a
    // formula are kept then: the others' values are not read.
    bool formulas = false;
  };

  // Decodes a worksheet part. Malformed XML fails with "XML syntax error on line N: ...", an
  // invalid cell or merged-area reference with the conversion message, an invalid row number
  // with "row number exceeds maximum limit" or `invalid row number "..."`.
  static Result<Worksheet> parse(std::string_view xml, Options options);

  // The cell at a column and row, or null.
  const Cell* findCell(int column, int row) const;
  const Row* findRow(int row) const;
  const Cell* findInRow(const Row& row, int column) const;
  // The same as findRow for rows asked in ascending order: `position` is where the last search
  // stopped among the rows (0, or any row before the first asked, to begin with).
  const Row* nextRow(int row, size_t& position) const {
    while (position < rows_.size() && rows_[position].number < row) ++position;
    return position < rows_.size() && rows_[position].number == row ? &rows_[position] : nullptr;
  }
  // The same as findInRow for columns asked in ascending order: `position` is where the last
  // search stopped among the row's cells in column order (firstInRow to begin with).
  // Where the row's cells in column order reach `column`: the cells before it, by halving.
  uint64_t firstInRow(const Row& row, int column) const;
  const Cell* nextInRow(const Row& row, int column, uint64_t& position) const {
    bool ordered = row.indexStart == UINT64_MAX;
    uint64_t count = ordered ? row.cellCount : row.indexCount;
    while (position < count) {
      const Cell& cell = ordered ? cells_[row.firstCell + position]
                                 : cells_[columnIndex_[row.indexStart + position]];
      if (cell.column > column) return nullptr;
      if (cell.column == column) return &cell;
      ++position;
    }
    return nullptr;
  }

  std::string_view value(const Cell& cell) const {
    std::string_view source = (cell.flags & Cell::kValueDecoded) != 0 ? decoded_ : xml_;
    return source.substr(cell.valueOffset, cell.valueLength);
  }

  // The merged area's first corner when (column, row) lies inside one, else the position itself.
  CellRef resolveMerged(int column, int row) const;

  // The formula element of a cell, when kept.
  const Formula* formula(const Cell& cell) const;
  // The master of a shared-formula group: the first cell in row order whose formula is shared,
  // has a non-empty `ref` and carries this group index.
  const Formula* sharedFormulaMaster(int64_t groupIndex) const;
  // The masters of every shared-formula group, as sharedFormulaMaster finds them, in one pass.
  std::unordered_map<int64_t, const Formula*> sharedFormulaMasters() const;
  uint64_t formulaCount() const { return formulas_.size(); }

  const std::vector<Row>& rows() const { return rows_; }
  const std::vector<MergedArea>& mergedAreas() const { return merged_; }
  bool hasSharedStringCells() const { return hasSharedStringCells_; }
  // The used range as the part's `dimension` element states it, in canonical form ("A1:P120",
  // or "A1" for one cell); empty when the part states none or an invalid one.
  const std::string& statedDimension() const { return dimension_; }
  uint64_t cellCount() const { return cells_.size(); }
  // The memory of its tables and decoded texts (not of the part it views).
  uint64_t memoryBytes() const;

 private:
  friend class WorksheetParser;

  std::string_view xml_;
  std::string decoded_;
  std::vector<Cell, LargeTableAllocator<Cell>> cells_;
  std::vector<Row> rows_;
  std::vector<uint64_t> columnIndex_;
  std::vector<MergedArea> merged_;
  std::vector<Formula> formulas_;
  TextStore formulaTexts_;
  bool hasSharedStringCells_ = false;
  std::string dimension_;
};

// The UTF-8 text of a sheet's part: its bytes as they are, or converted into `storage` when the
// part declares another encoding or starts with a UTF-16 byte-order mark.
Result<std::string_view> worksheetText(Workbook& workbook, const Sheet& sheet,
                                       std::string& storage);

// A worksheet decoded once and kept with the workbook's content for later calls on the unchanged
// file, with the bytes it views.
struct KeptWorksheet {
  std::shared_ptr<const std::string> part;  // the part as inflated
  std::string converted;                    // its UTF-8 text when it had to be converted
  Worksheet sheet;

  // Worksheet::sharedFormulaMaster, from an index made on the first call that needs it.
  const Formula* sharedFormulaMaster(int64_t groupIndex) const;

  // Counts the index of masters as if made.
  uint64_t memoryBytes() const;

 private:
  mutable std::once_flag mastersIndexed_;
  mutable std::unordered_map<int64_t, const Formula*> masters_;
};

// The sheet's part decoded with these options: worksheetText, then Worksheet::parse, with their
// messages; the decoded worksheet of an earlier call on the unchanged file when there is one.
Result<std::shared_ptr<const KeptWorksheet>> keptWorksheet(Workbook& workbook, const Sheet& sheet,
                                                           Worksheet::Options options);

}  // namespace tabulon::workbook
