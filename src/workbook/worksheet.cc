#include "workbook/worksheet.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <new>

#include "platform/huge_memory.h"
#include "workbook/shared_strings.h"
#include "workbook/workbook.h"
#include "workbook/xml.h"
#include "workbook/xml_scanner.h"

namespace tabulon::workbook {

namespace {

using Event = XmlScanner::Event;

CellType cellType(std::string_view t) {
  if (t == "s") return CellType::kSharedString;
  if (t == "b") return CellType::kBoolean;
  if (t == "str") return CellType::kFormulaString;
  if (t == "inlineStr") return CellType::kInlineString;
  if (t == "d") return CellType::kDate;
  return CellType::kNumber;
}

FormulaKind formulaKind(std::string_view t) {
  if (t == "shared") return FormulaKind::kShared;
  if (t == "array") return FormulaKind::kArray;
  if (t == "dataTable") return FormulaKind::kDataTable;
  return FormulaKind::kNormal;
}

}  // namespace

Result<std::string_view> worksheetText(Workbook& workbook, const Sheet& sheet,
                                       std::string& storage) {
  Result<std::string_view> data = workbook.partData(sheet.partName);
  if (!data.ok() || isPlainUtf8Xml(data.value())) return data;
  Result<std::string> converted = xmlToUtf8(data.value());
  if (!converted.ok()) return converted.error();
  storage = std::move(converted.value());
  return std::string_view(storage);
}

Result<std::shared_ptr<const KeptWorksheet>> keptWorksheet(Workbook& workbook, const Sheet& sheet,
                                                           Worksheet::Options options) {
  Result<std::shared_ptr<const std::string>> data = workbook.sharedPartData(sheet.partName);
  if (!data.ok()) return data.error();
  return workbook.sharedValue<KeptWorksheet>(
      sheet.partName, options.formulas ? "formulas" : "cells",
      [&]() -> Result<std::shared_ptr<const KeptWorksheet>> {
        // Built in place: the worksheet views the bytes this object keeps.
        auto kept = std::make_shared<KeptWorksheet>();
        kept->part = data.value();
        std::string_view text = *kept->part;
        if (!isPlainUtf8Xml(text)) {
          Result<std::string> converted = xmlToUtf8(text);
          if (!converted.ok()) return converted.error();
          kept->converted = std::move(converted.value());
          text = kept->converted;
        }
        Result<Worksheet> parsed = Worksheet::parse(text, options);
        if (!parsed.ok()) return parsed.error();
        kept->sheet = std::move(parsed.value());
        return std::shared_ptr<const KeptWorksheet>(std::move(kept));
      });
}

const Formula* KeptWorksheet::sharedFormulaMaster(int64_t groupIndex) const {
  std::call_once(mastersIndexed_, [this] { masters_ = sheet.sharedFormulaMasters(); });
  auto found = masters_.find(groupIndex);
  return found == masters_.end() ? nullptr : found->second;
}

uint64_t KeptWorksheet::memoryBytes() const {
  constexpr uint64_t kIndexBytesPerFormula = 48;  // an unordered_map node and its bucket
  return sizeof(KeptWorksheet) + converted.capacity() + sheet.memoryBytes() +
         sheet.formulaCount() * kIndexBytesPerFormula;
}

uint64_t Worksheet::memoryBytes() const {
  return decoded_.capacity() + cells_.capacity() * sizeof(Cell) + rows_.capacity() * sizeof(Row) +
         columnIndex_.capacity() * sizeof(uint64_t) + merged_.capacity() * sizeof(MergedArea) +
         formulas_.capacity() * sizeof(Formula) + formulaTexts_.memoryBytes() +
         dimension_.capacity();
}

// Walks the part once with the pull scanner, filling the worksheet's tables. Elements it does not
// know (sheetViews, conditionalFormatting, extLst, ...) are passed over, still checked.
class WorksheetParser {
 public:
  // Bytes of XML per cell in compact sheets ("<c r=\"B7\" s=\"1\"><v>12.5</v></c>").
  static constexpr size_t kTypicalCellBytes = 32;
  // Beyond this the table grows as cells come, so a part of mostly other content reserves little.
  static constexpr size_t kMaxReservedCells = size_t{4} << 20;

  WorksheetParser(std::string_view xml, Worksheet::Options options)
      : scanner_(xml), options_(options) {
    sheet_.xml_ = xml;
    // Room for the cells a part of this size usually holds, so that the table is not copied as
    // it grows; pages never written cost nothing.
    sheet_.cells_.reserve(std::min(xml.size() / kTypicalCellBytes, kMaxReservedCells));
  }

  Result<Worksheet> run() {
    Event e = scanner_.next();
    if (e == Event::kError) return scanner_.error();
    // The root's children.
    for (;;) {
      e = scanner_.next();
      if (e == Event::kError) return scanner_.error();
      if (e == Event::kDone || e == Event::kEnd) break;
      if (e != Event::kStart) continue;
      std::string_view name = scanner_.localName();
      if (name == "dimension") dimension();
      Status status = name == "sheetData"    ? sheetData()
                      : name == "mergeCells" ? mergeCells()
                                             : skip();
      if (!status.ok()) return status.error();
    }
    finish();
    return std::move(sheet_);
  }

 private:
  Status skip() {
    if (!scanner_.skipElement()) return scanner_.error();
    return Status::success();
  }

  // An attribute's value with its references decoded.
  std::string_view attributeValue(const XmlAttribute& attribute, std::string& scratch) {
    if (!attribute.needsDecoding) return attribute.raw;
    scratch.clear();
    XmlScanner::appendDecoded(scratch, attribute.raw);
    return scratch;
  }

  Status sheetData() {
    for (;;) {
      Event e = scanner_.next();
      if (e == Event::kError) return scanner_.error();
      if (e == Event::kEnd) return Status::success();
      if (e != Event::kStart) continue;
      Status status = scanner_.localName() == "row" ? row() : skip();
      if (!status.ok()) return status;
    }
  }

  Status row() {
    Row row;
    row.firstCell = sheet_.cells_.size();
    int number = 0;
    for (const XmlAttribute& a : scanner_.attributes()) {
      if (a.name != "r") continue;
      std::string_view text = attributeValue(a, scratch_);
      std::optional<int64_t> r = parseXmlInteger(text);
      if (!r || *r < 0) return Error("invalid row number " + quote(text));
      if (*r > kMaxRow) return Error("row number exceeds maximum limit");
      number = static_cast<int>(*r);  // 0 counts as absent
    }
    int previousColumn = 0;
    int highestReferencedRow = 0;
    cellsInOrder_ = true;
    size_t firstFormula = sheet_.formulas_.size();
    for (;;) {
      Event e = scanner_.next();
      if (e == Event::kError) return scanner_.error();
      if (e == Event::kEnd) break;
      if (e != Event::kStart) continue;
      Status status =
          scanner_.localName() == "c" ? cell(previousColumn, highestReferencedRow) : skip();
      if (!status.ok()) return status;
    }
    if (number == 0) {
      // A row without number: the highest row its cells name, else the one after the last row.
      number = highestReferencedRow != 0 ? highestReferencedRow : previousRow_ + 1;
      if (number > kMaxRow) return Error("row number exceeds maximum limit");
    }
    previousRow_ = number;
    row.number = number;
    if (options_.formulas && cellsInOrder_) keepOnlyFormulaCells(row.firstCell, firstFormula);
    row.cellCount = sheet_.cells_.size() - row.firstCell;
    if (!cellsInOrder_) row.indexStart = kUnsortedRow;  // indexed once the part is read
    for (size_t i = firstFormula; i < sheet_.formulas_.size(); ++i)
      sheet_.formulas_[i].row = number;
    if (!sheet_.rows_.empty() && sheet_.rows_.back().number >= number) rowsSorted_ = false;
    sheet_.rows_.push_back(row);
    return Status::success();
  }

  // Decoded for formulas, a row whose cells stand in column order needs only the cells that
  // keep a formula: any other answers as an absent cell does. Dropping them keeps the table in
  // proportion to the formulas rather than to the cells. (In a row out of order the first of two
  // cells in one column counts, so there every cell stays.)
  void keepOnlyFormulaCells(uint64_t firstCell, size_t firstFormula) {
    auto& cells = sheet_.cells_;
    std::vector<Formula>& formulas = sheet_.formulas_;
    uint64_t kept = firstCell;
    // The row's formulas are in cell order, at most one per cell, so the copy never overtakes.
    for (size_t i = firstFormula; i < formulas.size(); ++i) {
      cells[kept] = cells[formulas[i].cellIndex];
      formulas[i].cellIndex = kept++;
    }
    cells.resize(kept);
  }

  Status cell(int& previousColumn, int& highestReferencedRow) {
    Cell cell;
    int column = 0;
    for (const XmlAttribute& a : scanner_.attributes()) {
      if (a.name == "r") {
        std::string_view text = attributeValue(a, scratch_);
        if (text.empty()) continue;
        Result<CellRef> ref = parseCellRef(text);
        if (!ref.ok()) return ref.error();
        column = ref.value().column;
        highestReferencedRow = std::max(highestReferencedRow, ref.value().row);
      } else if (a.name == "t") {
        cell.type = cellType(attributeValue(a, scratch_));
      } else if (a.name == "s") {
        std::optional<int64_t> s = parseXmlInteger(attributeValue(a, scratch_));
        // An index no styles part can hold shows the value unformatted, like a missing entry.
        if (s) cell.style = *s >= 0 && *s <= INT32_MAX ? static_cast<int32_t>(*s) : INT32_MAX;
      }
    }
    if (column == 0) {
      // A cell without reference stands one column after the previous cell of its row.
      column = previousColumn + 1;
      if (column > kMaxColumn) return columnNumberError();
    }
    if (column <= previousColumn) cellsInOrder_ = false;
    previousColumn = column;
    cell.column = static_cast<uint16_t>(column);
    if (cell.type == CellType::kSharedString) sheet_.hasSharedStringCells_ = true;
    uint64_t cellIndex = sheet_.cells_.size();

    for (;;) {
      Event e = scanner_.next();
      if (e == Event::kError) return scanner_.error();
      if (e == Event::kEnd) break;
      if (e != Event::kStart) continue;
      std::string_view name = scanner_.localName();
      if (name == "v") {
        // A later `v` replaces an earlier one, but never an inline string.
        std::string_view text;
        if (!scanner_.readText(scratch_, text)) return scanner_.error();
        if (cell.type != CellType::kInlineString || !hasInlineString_) setValue(cell, text);
      } else if (name == "is" && cell.type == CellType::kInlineString) {
        std::string_view text;
        if (!richText_.read(scanner_, text)) return scanner_.error();
        setValue(cell, text);
        hasInlineString_ = true;
      } else if (name == "f" && options_.formulas) {
        Status status = formula(cellIndex, column);
        if (!status.ok()) return status;
        cell.flags |= Cell::kHasFormula;
      } else {
        Status status = skip();
        if (!status.ok()) return status;
      }
    }
    hasInlineString_ = false;
    sheet_.cells_.push_back(cell);
    return Status::success();
  }

  // A view of the part's bytes as it is; decoded text is copied into the worksheet's store.
  std::string_view keepText(std::string_view text) {
    std::string_view xml = sheet_.xml_;
    if (text.empty() || (text.data() >= xml.data() && text.data() < xml.data() + xml.size())) {
      return text;
    }
    return sheet_.formulaTexts_.keep(text);
  }

  Status formula(uint64_t cellIndex, int column) {
    Formula f;
    f.cellIndex = cellIndex;
    f.column = column;
    for (const XmlAttribute& a : scanner_.attributes()) {
      if (a.name == "t") {
        f.kind = formulaKind(attributeValue(a, scratch_));
      } else if (a.name == "si") {
        f.groupIndex = parseXmlInteger(attributeValue(a, scratch_));
      } else if (a.name == "ref") {
        f.ref = keepText(attributeValue(a, scratch_));
      }
    }
    std::string_view text;
    if (!scanner_.readText(scratch_, text)) return scanner_.error();
    f.text = keepText(text);
    // A later `f` in the same cell replaces an earlier one.
    bool replaces = !sheet_.formulas_.empty() && sheet_.formulas_.back().cellIndex == cellIndex;
    // Without text or a shared group the cell shows no formula: nothing needs keeping.
    bool yieldsNothing = f.text.empty() && !(f.kind == FormulaKind::kShared && f.groupIndex);
    if (yieldsNothing) {
      if (replaces) sheet_.formulas_.pop_back();
    } else if (replaces) {
      sheet_.formulas_.back() = f;
    } else {
      sheet_.formulas_.push_back(f);
    }
    return Status::success();
  }

  void setValue(Cell& cell, std::string_view text) {
    std::string_view xml = sheet_.xml_;
    cell.flags |= Cell::kHasValue;
    cell.flags &= static_cast<uint8_t>(~Cell::kValueDecoded);
    if (text.empty()) {
      cell.valueOffset = 0;
      cell.valueLength = 0;
    } else if (text.data() >= xml.data() && text.data() < xml.data() + xml.size()) {
      cell.valueOffset = scanner_.offsetOf(text);
      cell.valueLength = text.size();
    } else {
      cell.flags |= Cell::kValueDecoded;
      cell.valueOffset = sheet_.decoded_.size();
      cell.valueLength = text.size();
      sheet_.decoded_.append(text);
    }
  }

  // Keeps the stated used range when both its corners are valid references.
  void dimension() {
    std::optional<XmlAttribute> ref = scanner_.attribute("ref");
    if (!ref) return;
    std::string_view text = attributeValue(*ref, scratch_);
    size_t colon = text.find(':');
    Result<CellRef> first = parseCellRef(text.substr(0, colon));
    if (!first.ok()) return;
    std::string canonical;
    appendCellName(canonical, first.value().column, first.value().row);
    if (colon != std::string_view::npos) {
      Result<CellRef> last = parseCellRef(text.substr(colon + 1));
      if (!last.ok()) return;
      canonical.push_back(':');
      appendCellName(canonical, last.value().column, last.value().row);
    }
    sheet_.dimension_ = std::move(canonical);
  }

  Status mergeCells() {
    for (;;) {
      Event e = scanner_.next();
      if (e == Event::kError) return scanner_.error();
      if (e == Event::kEnd) return Status::success();
      if (e != Event::kStart) continue;
      if (scanner_.localName() == "mergeCell") {
        std::optional<XmlAttribute> ref = scanner_.attribute("ref");
        if (ref) {
          Status status = mergedArea(attributeValue(*ref, scratch_));
          if (!status.ok()) return status;
        }
      }
      Status status = skip();
      if (!status.ok()) return status;
    }
  }

  Status mergedArea(std::string_view ref) {
    size_t colon = ref.find(':');
    Result<CellRef> first = parseCellRef(ref.substr(0, colon));
    if (!first.ok()) return first.error();
    CellRef second = first.value();
    if (colon != std::string_view::npos) {
      Result<CellRef> end = parseCellRef(ref.substr(colon + 1));
      if (!end.ok()) return end.error();
      second = end.value();
    }
    MergedArea area;
    area.firstColumn = std::min(first.value().column, second.column);
    area.lastColumn = std::max(first.value().column, second.column);
    area.firstRow = std::min(first.value().row, second.row);
    area.lastRow = std::max(first.value().row, second.row);
    area.corner = first.value();
    sheet_.merged_.push_back(area);
    return Status::success();
  }

  // Puts the rows in ascending order and indexes the rows whose cells are out of column order,
  // so that every lookup is a binary search.
  void finish() {
    std::vector<Row>& rows = sheet_.rows_;
    if (!rowsSorted_) {
      std::stable_sort(rows.begin(), rows.end(),
                       [](const Row& a, const Row& b) { return a.number < b.number; });
    }
    const auto& cells = sheet_.cells_;
    for (Row& row : rows) {
      if (row.indexStart != kUnsortedRow) continue;
      std::vector<uint64_t>& index = sheet_.columnIndex_;
      row.indexStart = index.size();
      for (uint64_t i = 0; i < row.cellCount; ++i) index.push_back(row.firstCell + i);
      auto begin = index.begin() + static_cast<ptrdiff_t>(row.indexStart);
      std::stable_sort(begin, index.end(), [&cells](uint64_t a, uint64_t b) {
        return cells[a].column < cells[b].column;
      });
      // Of cells sharing a column the first one written counts.
      auto last = std::unique(begin, index.end(), [&cells](uint64_t a, uint64_t b) {
        return cells[a].column == cells[b].column;
      });
      index.erase(last, index.end());
      row.indexCount = index.size() - row.indexStart;
    }
  }

  XmlScanner scanner_;
  Worksheet::Options options_;
  Worksheet sheet_;
  RichTextReader richText_;
  std::string scratch_;
  // Marks a row whose cells need the column index; replaced by the index position in finish().
  static constexpr uint64_t kUnsortedRow = UINT64_MAX - 1;

  int previousRow_ = 0;
  bool rowsSorted_ = true;
  bool cellsInOrder_ = true;
  bool hasInlineString_ = false;
};

namespace {

constexpr size_t kLargeTableBytes = 4 << 20;

}  // namespace

void* allocateLargeTable(size_t bytes) {
  if (bytes < kLargeTableBytes) return ::operator new(bytes);
  void* p = platform::allocateHugeMemory(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void releaseLargeTable(void* p, size_t bytes) {
  if (bytes < kLargeTableBytes) {
    ::operator delete(p);
  } else {
    platform::releaseHugeMemory(p, bytes);
  }
}

std::string_view TextStore::keep(std::string_view text) {
  if (text.size() > capacity_ - used_) {
    capacity_ = std::max(kBlockBytes, text.size());
    blocks_.push_back(std::make_unique<char[]>(capacity_));
    allocated_ += capacity_;
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::copy(text.begin(), text.end(), at);
  used_ += text.size();
  return std::string_view(at, text.size());
}

Result<Worksheet> Worksheet::parse(std::string_view xml, Options options) {
  return WorksheetParser(xml, options).run();
}

const Row* Worksheet::findRow(int row) const {
  if (rows_.empty() || rows_.back().number < row) return nullptr;
  auto it = std::lower_bound(rows_.begin(), rows_.end(), row,
                             [](const Row& r, int number) { return r.number < number; });
  if (it == rows_.end() || it->number != row) return nullptr;
  return &*it;
}

uint64_t Worksheet::firstInRow(const Row& row, int column) const {
  if (row.indexStart == UINT64_MAX) {
    const Cell* begin = cells_.data() + row.firstCell;
    const Cell* end = begin + row.cellCount;
    return static_cast<uint64_t>(
        std::lower_bound(begin, end, column,
                         [](const Cell& c, int col) { return c.column < col; }) -
        begin);
  }
  auto begin = columnIndex_.begin() + static_cast<ptrdiff_t>(row.indexStart);
  auto end = begin + static_cast<ptrdiff_t>(row.indexCount);
  return static_cast<uint64_t>(
      std::lower_bound(begin, end, column,
                       [this](uint64_t i, int col) { return cells_[i].column < col; }) -
      begin);
}

const Cell* Worksheet::findInRow(const Row& row, int column) const {
  uint64_t position = firstInRow(row, column);
  return nextInRow(row, column, position);
}

const Cell* Worksheet::findCell(int column, int row) const {
  const Row* r = findRow(row);
  return r == nullptr ? nullptr : findInRow(*r, column);
}

CellRef Worksheet::resolveMerged(int column, int row) const {
  for (const MergedArea& area : merged_) {
    if (area.contains(column, row)) return area.corner;
  }
  return CellRef{column, row};
}

const Formula* Worksheet::formula(const Cell& cell) const {
  if ((cell.flags & Cell::kHasFormula) == 0) return nullptr;
  uint64_t index = static_cast<uint64_t>(&cell - cells_.data());
  auto it = std::lower_bound(formulas_.begin(), formulas_.end(), index,
                             [](const Formula& f, uint64_t i) { return f.cellIndex < i; });
  return it != formulas_.end() && it->cellIndex == index ? &*it : nullptr;
}

const Formula* Worksheet::sharedFormulaMaster(int64_t groupIndex) const {
  // Row order: the rows as sorted, then each row's cells as written.
  for (const Row& row : rows_) {
    auto it = std::lower_bound(formulas_.begin(), formulas_.end(), row.firstCell,
                               [](const Formula& f, uint64_t i) { return f.cellIndex < i; });
    for (; it != formulas_.end() && it->cellIndex < row.firstCell + row.cellCount; ++it) {
      if (it->kind == FormulaKind::kShared && !it->ref.empty() && it->groupIndex == groupIndex) {
        return &*it;
      }
    }
  }
  return nullptr;
}

std::unordered_map<int64_t, const Formula*> Worksheet::sharedFormulaMasters() const {
  std::unordered_map<int64_t, const Formula*> masters;
  auto it = formulas_.begin();
  for (const Row& row : rows_) {
    // The rows usually stand in document order, so the first formula of a row is where the
    // previous row's ended; it is searched for only when not.
    bool atRow = (it == formulas_.begin() || std::prev(it)->cellIndex < row.firstCell) &&
                 (it == formulas_.end() || it->cellIndex >= row.firstCell);
    if (!atRow) {
      it = std::lower_bound(formulas_.begin(), formulas_.end(), row.firstCell,
                            [](const Formula& f, uint64_t i) { return f.cellIndex < i; });
    }
    for (; it != formulas_.end() && it->cellIndex < row.firstCell + row.cellCount; ++it) {
      if (it->kind == FormulaKind::kShared && !it->ref.empty() && it->groupIndex) {
        masters.emplace(*it->groupIndex, &*it);  // the first in row order stays
      }
    }
  }
  return masters;
}

}  // namespace tabulon::workbook
