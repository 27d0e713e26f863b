#include "workbook/read_range.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <numeric>
#include <queue>
#include <unordered_map>

#include "workbook/cell_ref.h"
#include "workbook/number_format.h"
#include "workbook/number_format/calendar.h"
#include "workbook/part_names.h"
#include "workbook/shared_strings.h"
#include "workbook/styles.h"
#include "workbook/workbook.h"
#include "workbook/worksheet.h"
#include "workbook/xml.h"

namespace tabulon::workbook {

namespace {

// Reads exactly `count` digits at `pos`.
bool digits(std::string_view text, size_t& pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool literal(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// A style or string index; digits too large to hold give an index no table reaches.
std::optional<int64_t> parseIndex(std::string_view text) {
  bool outOfRange = false;
  std::optional<int64_t> value = parseXmlInteger(text, &outOfRange);
  if (outOfRange) return INT64_MAX;
  return value;
}

// The displayed value of one stored cell.
// Asks for the memory at `p` to be brought into the cache, where the compiler can say so.
inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

class CellRenderer {
 public:
  CellRenderer(const Worksheet& sheet, const SharedStrings& strings, const Styles& styles,
               bool date1904)
      : sheet_(sheet), strings_(strings), styles_(styles), date1904_(date1904) {}

  // A displayed value: a view into the worksheet or the shared strings, which lasts; or text
  // the renderer appended to the caller's `own` at `ownAt`, whose view lasts until `own` grows;
  // or a view into the renderer's own text (`copy`), valid until the next call.
  struct Rendered {
    std::string_view text;
    bool copy = false;
    bool plainWord = false;  // see CellText
    size_t ownAt = SIZE_MAX;
  };

  Rendered render(const Cell& cell, std::string& own) {
    std::string_view stored = sheet_.value(cell);
    // A cell without a value shows nothing, whatever its type or format.
    if (stored.empty()) return {};
    switch (cell.type) {
      case CellType::kBoolean:
        if (stored == "1") return {"TRUE", false, true};
        if (stored == "0") return {"FALSE", false, true};
        return format(stored, ValueKind::kBoolean, cell.style, own);
      case CellType::kDate:
        if (std::optional<double> serial = isoDateSerial(stored, date1904_)) {
          // Kept in the renderer: the result may be this text itself.
          serialText_ = generalForm(*serial, 15);
          Rendered shown = format(serialText_, ValueKind::kNumber, cell.style, own);
          shown.copy = shown.ownAt == SIZE_MAX;
          return shown;
        }
        return format(stored, ValueKind::kNumber, cell.style, own);
      case CellType::kSharedString: {
        int64_t index = parseIndex(stored).value_or(0);
        if (index >= 0 && static_cast<uint64_t>(index) < strings_.size()) {
          std::string_view text = strings_.at(static_cast<size_t>(index));
          // The table is read in no order: its text is asked for now, to be there when the
          // run is written.
          prefetch(text.data());
          return format(text, ValueKind::kString, cell.style, own);
        }
        return format(stored, ValueKind::kString, cell.style, own);
      }
      case CellType::kFormulaString:
        return {stored};
      case CellType::kInlineString:
        return format(stored, ValueKind::kString, cell.style, own);
      case CellType::kNumber:
        return format(stored, ValueKind::kNumber, cell.style, own);
    }
    return {stored};
  }

 private:
  Rendered format(std::string_view value, ValueKind kind, int32_t style, std::string& own) {
    const StyleFormat& format = formatForStyle(style);
    // A number shown as stored is in plain form: digits, a point and a sign.
    if (showsAsStored(value, kind, format.view)) return {value, false, kind == ValueKind::kNumber};
    const size_t start = own.size();
    appendFormatted(own, value, kind, format.format, date1904_);
    return {std::string_view(own).substr(start), false, false, start};
  }

  struct StyleFormat {
    const NumberFormat* format = nullptr;
    StoredView view;
  };

  // The styles' parsed format, looked up once per style a call meets: the styles' own table is
  // shared by the calls on a kept workbook and takes a lock.
  const StyleFormat& formatForStyle(int32_t style) {
    if (style < 0 || style >= kMaxRememberedStyle) {
      const NumberFormat* format = styles_.numberFormatForStyle(style);
      unremembered_ = {format, storedView(format)};
      return unremembered_;
    }
    auto index = static_cast<size_t>(style);
    if (index >= formats_.size()) formats_.resize(index + 1);
    std::optional<StyleFormat>& known = formats_[index];
    if (!known) {
      const NumberFormat* format = styles_.numberFormatForStyle(style);
      known = StyleFormat{format, storedView(format)};
    }
    return *known;
  }

  // Beyond the most cell formats a workbook may have; a larger index is looked up each time.
  static constexpr int32_t kMaxRememberedStyle = 65536;

  const Worksheet& sheet_;
  const SharedStrings& strings_;
  const Styles& styles_;
  bool date1904_;
  std::string serialText_;                           // the serial of a date cell's ISO text
  std::vector<std::optional<StyleFormat>> formats_;  // by style index, once looked up
  StyleFormat unremembered_;                         // the last style beyond those
};

// Which merged area, if any, covers each column of the range on the current row. Areas are
// activated as the rows reach them and retired past their last row; on a row an earlier-written
// area wins over a later one. Each area is filed once under the O(log width) nodes of a segment
// tree over the range's columns that cover its columns exactly, so a column's winner is the
// smallest live index on its leaf-to-root path. The winners are worked out again only on rows
// where an area starts or ends: the time is O((rows with a change) x width x log width) plus
// O(areas x log width x log areas), however the areas overlap.
class MergeSweep {
 public:
  MergeSweep(const std::vector<MergedArea>& areas, const RangeCorners& range)
      : areas_(areas), firstColumn_(range.startColumn) {
    for (uint32_t i = 0; i < areas.size(); ++i) {
      const MergedArea& a = areas[i];
      if (a.lastColumn >= range.startColumn && a.firstColumn <= range.endColumn &&
          a.lastRow >= range.startRow && a.firstRow <= range.endRow) {
        pending_.push_back(i);
      }
    }
    std::stable_sort(pending_.begin(), pending_.end(), [&areas](uint32_t a, uint32_t b) {
      return areas[a].firstRow < areas[b].firstRow;
    });
    width_ = static_cast<size_t>(range.endColumn - range.startColumn + 1);
    if (pending_.empty()) return;
    leaves_ = 1;
    while (leaves_ < width_) leaves_ *= 2;
    nodes_.resize(2 * leaves_);
    retired_.assign(areas.size(), false);
    winner_.assign(width_, kNone);
  }

  bool empty() const { return pending_.empty(); }

  // Prepares the row; afterwards areaAt() answers for its columns.
  void startRow(int row) {
    bool changed = false;
    while (!ending_.empty() && ending_.top().first < row) {
      retired_[ending_.top().second] = true;
      ending_.pop();
      changed = true;
    }
    while (next_ < pending_.size() && areas_[pending_[next_]].firstRow <= row) {
      activate(pending_[next_++]);
      changed = true;
    }
    rowHasAreas_ = !ending_.empty();
    if (!changed || !rowHasAreas_) return;
    for (size_t c = 0; c < width_; ++c) winner_[c] = winnerAt(c);
  }

  bool rowHasAreas() const { return rowHasAreas_; }

  const MergedArea* areaAt(int column) const {
    if (!rowHasAreas_) return nullptr;
    uint32_t i = winner_[static_cast<size_t>(column - firstColumn_)];
    return i == kNone ? nullptr : &areas_[i];
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  using MinHeap = std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>>;

  // Files the area under the nodes covering its columns within the range.
  void activate(uint32_t i) {
    const MergedArea& a = areas_[i];
    size_t lo = static_cast<size_t>(std::max(a.firstColumn, firstColumn_) - firstColumn_);
    size_t hi = std::min(static_cast<size_t>(a.lastColumn - firstColumn_), width_ - 1) + 1;
    for (lo += leaves_, hi += leaves_; lo < hi; lo /= 2, hi /= 2) {
      if (lo % 2 == 1) nodes_[lo++].push(i);
      if (hi % 2 == 1) nodes_[--hi].push(i);
    }
    ending_.push({areas_[i].lastRow, i});
  }

  // The smallest live area index covering column c; retired areas are dropped as met.
  uint32_t winnerAt(size_t c) {
    uint32_t best = kNone;
    for (size_t node = c + leaves_; node >= 1; node /= 2) {
      MinHeap& heap = nodes_[node];
      while (!heap.empty() && retired_[heap.top()]) heap.pop();
      if (!heap.empty()) best = std::min(best, heap.top());
    }
    return best;
  }

  const std::vector<MergedArea>& areas_;
  int firstColumn_;
  size_t width_ = 0;
  size_t leaves_ = 0;
  std::vector<uint32_t> pending_;
  size_t next_ = 0;
  std::vector<MinHeap> nodes_;
  std::vector<bool> retired_;
  // The live areas by last row, the first to end on top.
  std::priority_queue<std::pair<int, uint32_t>, std::vector<std::pair<int, uint32_t>>,
                      std::greater<std::pair<int, uint32_t>>>
      ending_;
  std::vector<uint32_t> winner_;
  bool rowHasAreas_ = false;
};

class SheetRange final : public PreparedRange {
  // A run is handed on once its texts take this many bytes.
  static constexpr size_t kRunTextBytes = size_t{1} << 20;
  // A shared string this long is measured once per style, not once per cell.
  static constexpr size_t kLongText = 256;

 public:
  explicit SheetRange(Workbook workbook) : workbook_(std::move(workbook)) {}

  Workbook& workbook() { return workbook_; }

  Status load(const Sheet& sheet, const RangeCorners& range) {
    range_ = range;
    Result<std::shared_ptr<const KeptWorksheet>> kept =
        keptWorksheet(workbook_, sheet, Worksheet::Options{});
    if (!kept.ok()) return kept.error();
    sheet_ = std::move(kept.value());
    // The table is read only when a string cell may be shown; a merged area can bring one in
    // from outside the range, so any such cell of the sheet counts.
    if (sheet_->sheet.hasSharedStringCells() && workbook_.hasPart(kSharedStringsPart)) {
      Result<std::shared_ptr<const std::string>> data =
          workbook_.sharedPartData(kSharedStringsPart);
      if (!data.ok()) return data.error();
      Result<std::shared_ptr<const SharedStrings>> table = workbook_.sharedValue<SharedStrings>(
          std::string(kSharedStringsPart), "strings",
          [&]() -> Result<std::shared_ptr<const SharedStrings>> {
            Result<SharedStrings> parsed = SharedStrings::parse(*data.value());
            if (!parsed.ok()) return parsed.error();
            return std::make_shared<const SharedStrings>(std::move(parsed.value()));
          });
      if (!table.ok()) return table.error();
      strings_ = std::move(table.value());
    }
    count_ = static_cast<uint64_t>(range.endColumn - range.startColumn + 1) *
             static_cast<uint64_t>(range.endRow - range.startRow + 1);
    return {};
  }

  uint64_t cellCount() const override { return count_; }
  RangeCorners corners() const override { return range_; }
  std::string statedUsedRange() const override {
    return sheet_ ? sheet_->sheet.statedDimension() : std::string();
  }

  void visitRowRuns(int firstRow, int lastRow, const CellRunVisitor& visitor) override {
    if (count_ == 0) return;
    RangeCorners band = range_;
    band.startRow = std::max(firstRow, range_.startRow);
    band.endRow = std::min(lastRow, range_.endRow);
    if (band.startRow > band.endRow) return;
    const Worksheet& sheet = sheet_->sheet;
    const SharedStrings noStrings;
    CellRenderer renderer(sheet, strings_ ? *strings_ : noStrings, workbook_.styles(),
                          workbook_.date1904());
    // Each column's letters (at most three), padded to four bytes for a copy of fixed size.
    struct Letters {
      std::array<char, 4> text{};
      size_t size = 0;
    };
    std::vector<Letters> letters;
    for (int c = band.startColumn; c <= band.endColumn; ++c) {
      std::string text = columnLetters(c);
      Letters& l = letters.emplace_back();
      l.size = std::min(text.size(), l.text.size());
      std::memcpy(l.text.data(), text.data(), l.size);
    }
    MergeSweep merges(sheet.mergedAreas(), band);
    // A run of cells: their names, and the renderer's own texts gathered in `own` (placed by
    // offset, as the text grows), handed on together.
    constexpr size_t kRunCells = 256;
    std::vector<CellText> run(kRunCells);
    std::vector<std::array<char, 16>> names(kRunCells);
    std::vector<size_t> ownAt(kRunCells);
    std::string own;
    size_t filled = 0;
    bool anyOwn = false;
    // The texts of the run so far: a run of long texts is handed on early, so that a visitor
    // that ends the visit does so before many of them are shown.
    size_t runTextBytes = 0;
    auto handOn = [&] {
      if (anyOwn) {
        for (size_t i = 0; i < filled; ++i) {
          if (ownAt[i] != SIZE_MAX)
            run[i].value = std::string_view(own).substr(ownAt[i], run[i].value.size());
        }
      }
      bool more = visitor(std::span<const CellText>(run.data(), filled));
      filled = 0;
      own.clear();
      anyOwn = false;
      runTextBytes = 0;
      return more;
    };
    // The range's rows are walked in order from the first at or after its first row.
    const std::vector<Row>& rows = sheet.rows();
    size_t rowPosition = static_cast<size_t>(
        std::lower_bound(rows.begin(), rows.end(), band.startRow,
                         [](const Row& row, int number) { return row.number < number; }) -
        rows.begin());
    for (int r = band.startRow; r <= band.endRow; ++r) {
      // At most seven digits, padded to eight bytes for a copy of fixed size.
      char rowDigits[16] = {};
      auto [rowEnd, ec] = std::to_chars(rowDigits, rowDigits + sizeof rowDigits, r);
      const auto rowLength = static_cast<size_t>(rowEnd - rowDigits);
      const Row* row = sheet.nextRow(r, rowPosition);
      uint64_t position = row != nullptr ? sheet.firstInRow(*row, band.startColumn) : 0;
      if (!merges.empty()) merges.startRow(r);
      for (int c = band.startColumn; c <= band.endColumn; ++c) {
        const Cell* cell = nullptr;
        if (const MergedArea* area = merges.empty() ? nullptr : merges.areaAt(c)) {
          cell = sheet.findCell(area->corner.column, area->corner.row);
        } else if (row != nullptr) {
          cell = sheet.nextInRow(*row, c, position);
        }
        CellText& text = run[filled];
        CellRenderer::Rendered shown =
            cell != nullptr ? renderer.render(*cell, own) : CellRenderer::Rendered{};
        text.value = shown.text;
        text.plainWord = shown.plainWord;
        ownAt[filled] = shown.ownAt;
        if (shown.copy) {
          ownAt[filled] = own.size();
          own.append(shown.text);
        }
        anyOwn |= ownAt[filled] != SIZE_MAX;
        const Letters& column = letters[static_cast<size_t>(c - band.startColumn)];
        char* name = names[filled].data();
        std::memcpy(name, column.text.data(), 4);
        std::memcpy(name + column.size, rowDigits, 8);
        text.cell = std::string_view(name, column.size + rowLength);
        runTextBytes += shown.text.size();
        if ((++filled == kRunCells || runTextBytes >= kRunTextBytes) && !handOn()) return;
      }
    }
    if (filled > 0) handOn();
  }

  std::vector<RowMeasure> measureRows(const ValueMeasure& measure,
                                      std::vector<RowMeasure>* firstRowCells) override {
    std::vector<RowMeasure> rows;
    if (count_ == 0) return rows;
    rows.resize(static_cast<size_t>(range_.endRow - range_.startRow + 1));
    if (firstRowCells != nullptr) {
      firstRowCells->assign(static_cast<size_t>(range_.endColumn - range_.startColumn + 1), {});
    }
    const Worksheet& sheet = sheet_->sheet;
    const SharedStrings noStrings;
    const SharedStrings& strings = strings_ ? *strings_ : noStrings;
    CellRenderer renderer(sheet, strings, workbook_.styles(), workbook_.date1904());
    std::string own;
    auto measureCell = [&](const Cell& cell) {
      own.clear();
      std::string_view text = renderer.render(cell, own).text;
      return text.empty() ? RowMeasure{} : RowMeasure{1, measure(text)};
    };
    // A long shared string is measured once per style that shows it.
    std::unordered_map<uint64_t, RowMeasure> longStrings;
    auto measureStored = [&](const Cell& cell) {
      if (cell.type == CellType::kSharedString) {
        int64_t index = parseIndex(sheet.value(cell)).value_or(0);
        if (index >= 0 && static_cast<uint64_t>(index) < strings.size() &&
            strings.at(static_cast<size_t>(index)).size() >= kLongText) {
          uint64_t key = static_cast<uint64_t>(index) << 32 | static_cast<uint32_t>(cell.style);
          auto [at, added] = longStrings.try_emplace(key);
          if (added) at->second = measureCell(cell);
          return at->second;
        }
      }
      return measureCell(cell);
    };
    // Every cell of a merged area shows its first cell: measured once per area.
    const std::vector<MergedArea>& areas = sheet.mergedAreas();
    std::vector<std::optional<RowMeasure>> areaMeasures;
    MergeSweep merges(areas, range_);
    const std::vector<Row>& sheetRows = sheet.rows();
    size_t rowPosition = static_cast<size_t>(
        std::lower_bound(sheetRows.begin(), sheetRows.end(), range_.startRow,
                         [](const Row& row, int number) { return row.number < number; }) -
        sheetRows.begin());
    for (int r = range_.startRow; r <= range_.endRow; ++r) {
      const Row* row = sheet.nextRow(r, rowPosition);
      if (!merges.empty()) merges.startRow(r);
      const bool areasHere = !merges.empty() && merges.rowHasAreas();
      if (row == nullptr && !areasHere) continue;
      uint64_t position = row != nullptr ? sheet.firstInRow(*row, range_.startColumn) : 0;
      RowMeasure& total = rows[static_cast<size_t>(r - range_.startRow)];
      for (int c = range_.startColumn; c <= range_.endColumn; ++c) {
        RowMeasure shown;
        if (const MergedArea* area = areasHere ? merges.areaAt(c) : nullptr) {
          if (areaMeasures.empty()) areaMeasures.resize(areas.size());
          std::optional<RowMeasure>& known = areaMeasures[static_cast<size_t>(area - areas.data())];
          if (!known) {
            const Cell* corner = sheet.findCell(area->corner.column, area->corner.row);
            known = corner != nullptr ? measureStored(*corner) : RowMeasure{};
          }
          shown = *known;
        } else if (row != nullptr) {
          if (const Cell* cell = sheet.nextInRow(*row, c, position)) shown = measureStored(*cell);
        }
        total.shown += shown.shown;
        total.valueBytes += shown.valueBytes;
        if (firstRowCells != nullptr && r == range_.startRow) {
          (*firstRowCells)[static_cast<size_t>(c - range_.startColumn)] = shown;
        }
      }
    }
    return rows;
  }

 private:
  Workbook workbook_;
  std::shared_ptr<const KeptWorksheet> sheet_;
  std::shared_ptr<const SharedStrings> strings_;  // null when no string cell may show
  RangeCorners range_;
  uint64_t count_ = 0;
};

}  // namespace

void PreparedRange::visitRuns(const CellRunVisitor& visitor) {
  const RangeCorners c = corners();
  visitRowRuns(c.startRow, c.endRow, visitor);
}

void PreparedRange::visit(const CellVisitor& visitor) {
  visitRuns([&visitor](std::span<const CellText> cells) {
    for (const CellText& cell : cells) visitor(cell.cell, cell.value);
    return true;
  });
}

std::optional<double> isoDateSerial(std::string_view text, bool date1904) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  bool extended = text.size() > 4 && text[4] == '-';
  if (!digits(text, pos, 4, year)) return std::nullopt;
  if (extended && !literal(text, pos, '-')) return std::nullopt;
  if (!digits(text, pos, 2, month)) return std::nullopt;
  if (extended && !literal(text, pos, '-')) return std::nullopt;
  if (!digits(text, pos, 2, day) || !literal(text, pos, 'T')) return std::nullopt;
  if (!digits(text, pos, 2, hour)) return std::nullopt;
  if (extended && !literal(text, pos, ':')) return std::nullopt;
  if (!digits(text, pos, 2, minute)) return std::nullopt;
  if (extended && !literal(text, pos, ':')) return std::nullopt;
  if (!digits(text, pos, 2, second)) return std::nullopt;
  int64_t nanoseconds = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanoseconds += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  bool zulu = literal(text, pos, 'Z');
  // The extended form converts only with its "Z"; the basic form with or without it.
  if (pos != text.size() || (extended && !zulu)) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  int64_t days = daysFromCivil(year, month, day);
  double fraction =
      (hour * 3600.0 + minute * 60.0 + second + static_cast<double>(nanoseconds) / 1e9) / 86400.0;
  if (date1904) {
    int64_t epoch = daysFromCivil(1904, 1, 1);
    if (days < epoch) return 0.0;
    return static_cast<double>(days - epoch) + fraction;
  }
  // The 1900 system counts the 29 February 1900 that never was: from 1 March 1900 on, serials
  // are one higher than the days since 31 December 1899.
  int64_t epoch = daysFromCivil(1899, 12, 31);
  if (days < epoch) return 0.0;
  double serial = static_cast<double>(days - epoch) + fraction;
  if (days >= daysFromCivil(1900, 3, 1)) serial += 1;
  return serial;
}

Result<std::unique_ptr<PreparedRange>> prepareExcelRange(const std::string& path,
                                                         const std::string& sheetName,
                                                         const std::string& range) {
  Result<Workbook> opened = Workbook::openToRead(path);
  if (!opened.ok()) return wrap("failed to open file", opened.error());
  // Built in place: the decoded worksheet views bytes that this object keeps.
  auto prepared = std::make_unique<SheetRange>(std::move(opened.value()));
  Workbook& workbook = prepared->workbook();
  const std::vector<Sheet>& sheets = workbook.sheets();
  if (std::none_of(sheets.begin(), sheets.end(),
                   [&sheetName](const Sheet& s) { return s.name == sheetName; })) {
    return Error("sheet " + quote(sheetName) + " not found");
  }
  Result<RangeCorners> corners = parseRange(range);
  if (!corners.ok()) return corners.error();
  const RangeCorners& c = corners.value();
  // A reversed range visits no cell, so nothing about the sheet is looked at.
  if (c.endRow < c.startRow || c.endColumn < c.startColumn) {
    return std::unique_ptr<PreparedRange>(std::move(prepared));
  }
  {
    uint64_t cells = static_cast<uint64_t>(c.endColumn - c.startColumn + 1) *
                     static_cast<uint64_t>(c.endRow - c.startRow + 1);
    if (cells > kMaxRangeCells) {
      return Error("range " + quote(range) + " covers " + std::to_string(cells) +
                   " cells, more than the " + std::to_string(kMaxRangeCells) +
                   " one call may read");
    }
  }
  Result<const Sheet*> sheet = workbook.findWorksheet(sheetName);
  if (!sheet.ok()) return sheet.error();
  Status loaded = prepared->load(*sheet.value(), c);
  if (!loaded.ok()) return loaded.error();
  return std::unique_ptr<PreparedRange>(std::move(prepared));
}

Result<std::optional<std::vector<CellResult>>> readExcelRange(const std::string& path,
                                                              const std::string& sheetName,
                                                              const std::string& range) {
  Result<std::unique_ptr<PreparedRange>> prepared = prepareExcelRange(path, sheetName, range);
  if (!prepared.ok()) return prepared.error();
  PreparedRange& cells = *prepared.value();
  if (cells.cellCount() == 0) return std::optional<std::vector<CellResult>>();
  std::vector<CellResult> results;
  results.reserve(static_cast<size_t>(cells.cellCount()));
  cells.visit([&results](std::string_view cell, std::string_view value) {
    CellResult result{std::string(cell), std::nullopt};
    if (!value.empty()) result.value = std::string(value);
    results.push_back(std::move(result));
  });
  return std::optional<std::vector<CellResult>>(std::move(results));
}

}  // namespace tabulon::workbook
