#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workbook/cell_ref.h"

namespace tabulon::workbook {

struct CellResult {
  std::string cell;
  std::optional<std::string> value;  // absent when the displayed value is empty
};

// Receives each visited cell in order: its canonical reference and its displayed value (empty
// when the cell shows nothing).
using CellVisitor = std::function<void(std::string_view cell, std::string_view value)>;

// One visited cell: its canonical reference, its displayed value (empty when the cell shows
// nothing), and whether that value is known to be a plain word of ASCII letters, digits, "."
// and "-" (a number or truth value shown as stored).
struct CellText {
  std::string_view cell;
  std::string_view value;
  bool plainWord = false;
};

// Receives the visited cells in order, a run at a time; their texts stay valid until it returns.
// Returning false ends the visit.
using CellRunVisitor = std::function<bool(std::span<const CellText> cells)>;

// What the cells of one row show: how many have a displayed value, and the sum of a measure of
// those values.
struct RowMeasure {
  uint64_t shown = 0;
  uint64_t valueBytes = 0;
};

// The measure of one displayed value (not empty).
using ValueMeasure = std::function<uint64_t(std::string_view value)>;

// A range read whose every failure has already been reported: visiting cannot fail. It owns the
// open workbook and closes it when destroyed.
class PreparedRange {
 public:
  virtual ~PreparedRange() = default;
  // Number of cells that visit() will report; 0 means the result is null.
  virtual uint64_t cellCount() const = 0;
  void visitRuns(const CellRunVisitor& visitor);
  // The cells of rows `firstRow` to `lastRow` (within corners()) only, in the same runs. Two
  // threads may each visit their own rows at once.
  virtual void visitRowRuns(int firstRow, int lastRow, const CellRunVisitor& visitor) = 0;
  // The same cells one at a time.
  void visit(const CellVisitor& visitor);
  // Each row's displayed values measured, in order, without showing a repeated value again:
  // `measure` is called once per stored cell shown (all the cells of a merged area show one),
  // and once per shared string and style however many cells show it. The work is in proportion
  // to the range's cells plus the text of the stored cells shown, not to the text the range
  // shows. `firstRowCells`, when given, receives the first row's cells one by one.
  virtual std::vector<RowMeasure> measureRows(const ValueMeasure& measure,
                                              std::vector<RowMeasure>* firstRowCells) = 0;
  // The rows and columns visited, in ascending order.
  virtual RangeCorners corners() const = 0;
  // The sheet's used range as the sheet states it ("A1:P120"), or empty.
  virtual std::string statedUsedRange() const = 0;
};

// Opens the workbook and does every check of a range read (sheet name, range, worksheet and
// shared-strings decoding) so that the cells can then be streamed.
Result<std::unique_ptr<PreparedRange>> prepareExcelRange(const std::string& path,
                                                         const std::string& sheetName,
                                                         const std::string& range);

// The whole list at once; nothing (null) when no cell is visited.
Result<std::optional<std::vector<CellResult>>> readExcelRange(const std::string& path,
                                                              const std::string& sheetName,
                                                              const std::string& range);

// The most cells one range read may cover; a larger range fails before any cell is visited.
constexpr uint64_t kMaxRangeCells = 1048576;

// The serial date-time of an ISO 8601 text in the forms a "d" cell may hold
// (2024-01-02T03:04:05Z, 20240102T030405Z, 20240102T030405, each with an optional fraction of a
// second), in the 1900 or 1904 date system; 0 before the system's first day. Nothing when the
// text has none of these forms.
std::optional<double> isoDateSerial(std::string_view text, bool date1904);

}  // namespace tabulon::workbook
