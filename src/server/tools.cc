#include "server/tools.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/path.h"
#include "platform/confined_path.h"
#include "server/arguments.h"
#include "workbook/read_range.h"
#include "workbook/workbook.h"

namespace tabulon::server {

namespace {

constexpr char kPathDescription[] = "Path to the Excel file";
constexpr bool kReadOnly = true;

Parameter required(std::string name, std::string description) {
  return Parameter{std::move(name), ParameterType::kString, std::move(description), true};
}

Parameter optional(std::string name, std::string description,
                   ParameterType type = ParameterType::kString) {
  return Parameter{std::move(name), type, std::move(description), false};
}

void writeStringList(JsonWriter& writer, const std::vector<std::string>& names) {
  writer.beginArray();
  for (const std::string& name : names) writer.string(name);
  writer.endArray();
}

// The required string arguments, read in the order given; the first missing or mistyped one is
// the error.
template <size_t N>
Result<std::array<std::string, N>> requiredStrings(const ToolCall& call,
                                                   const std::array<std::string_view, N>& names) {
  std::array<std::string, N> values;
  for (size_t i = 0; i < N; ++i) {
    Result<std::string> value = requiredString(call.arguments, names[i]);
    if (!value.ok()) return value.error();
    values[i] = std::move(value).value();
  }
  return values;
}

// An operation's outcome as a tool result: its error's message, or its value written by `write`.
template <typename T, typename Write>
ToolResult toolResult(Result<T> outcome, Write write) {
  if (!outcome.ok()) return errorResult(outcome.error().message());
  return jsonResult(
      [value = std::move(outcome).value(), write](JsonWriter& w) { write(w, value); });
}

// Rounds a positive count down to its two leading digits (13,590 -> 13,000), so that a suggested
// range reads as a plain figure.
uint64_t roundDownToTwoDigits(uint64_t n) {
  uint64_t scale = 1;
  while (n / scale >= 100) scale *= 10;
  return n / scale * scale;
}

// Writes a run of cells as elements of the open list.
void writeRun(JsonWriter& w, std::vector<JsonWriter::StringPair>& pairs,
              std::span<const workbook::CellText> run) {
  pairs.resize(run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    // A cell name is letters and digits.
    pairs[i] = {run[i].cell, run[i].value, true, run[i].plainWord};
  }
  w.stringPairObjects("cell", "value", pairs);
}

// Keeps the text a writer hands on, in the form that writer's own sink takes, up to `limit`
// bytes; past that it keeps nothing and is full.
class BoundedTextSink final : public TextSink {
 public:
  BoundedTextSink(bool embeds, uint64_t limit)
      : embeds_(embeds), limit_(limit), kept_(takeSpareBuffer()) {}
  ~BoundedTextSink() override { giveSpareBuffer(kept_); }
  BoundedTextSink(const BoundedTextSink&) = delete;
  BoundedTextSink& operator=(const BoundedTextSink&) = delete;
  void text(std::string_view piece) override {
    std::string formed;
    if (embeds_) {
      appendJsonEscaped(formed, piece);
    } else {
      formed.assign(piece);
    }
    this->formed(formed);
  }
  void jsonString(std::string_view value) override {
    std::string formed;
    if (embeds_) {
      appendJsonStringEscapedTwice(formed, value);
    } else {
      appendJsonString(formed, value);
    }
    this->formed(formed);
  }
  bool embeds() const override { return embeds_; }
  void formed(std::string_view piece) override {
    if (full_) return;
    if (kept_.size() + piece.size() > limit_) {
      full_ = true;
      kept_.clear();
      return;
    }
    kept_.append(piece);
  }
  bool full() const { return full_; }
  const std::string& kept() const { return kept_; }

 private:
  bool embeds_;
  uint64_t limit_;
  bool full_ = false;
  std::string kept_;
};

// A list of this many cells or more is written by two threads, each taking half of the rows,
// the second half's text joined to the first's: below it, starting a thread costs more than it
// saves. Beyond the upper bound the answer is mostly too long to send and written only until it
// passes the bound, which one thread does without holding a second half's text.
constexpr uint64_t kTwoThreadMinCells = uint64_t{1} << 14;
constexpr uint64_t kTwoThreadMaxCells = uint64_t{1} << 18;

// The second thread of the lists written in two: started at its first use and kept for the
// process's life, so that a read pays neither for a new thread nor for the fresh memory a new
// thread allocates in. One list at a time has it; another meanwhile is written by one thread.
class SecondThread {
 public:
  // The thread, or null when none can be started. The first long list of the process is
  // written by one thread (null then): the thread's start and its first memory would otherwise
  // fall on the first read of a workbook, the call a host waits longest for.
  static SecondThread* get() {
    static std::atomic<bool> listWritten{false};
    if (!listWritten.exchange(true)) return nullptr;
    static SecondThread* const kept = [] {
      if (std::thread::hardware_concurrency() < 2) return static_cast<SecondThread*>(nullptr);
      auto* second = new SecondThread;  // never destroyed: it waits for work until the end
      try {
        second->thread_ = std::thread([second] { second->serve(); });
      } catch (const std::system_error&) {
        delete second;
        return static_cast<SecondThread*>(nullptr);
      }
      return second;
    }();
    return kept;
  }

  // Starts `work` unless the thread is busy with another list's: false then. A started work is
  // waited for by finish(), which every start must be followed by.
  bool start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (work_ || busy_) return false;
    work_ = std::move(work);
    busy_ = true;
    error_ = nullptr;
    ready_.notify_all();
    return true;
  }

  // Waits for the started work; rethrows what it threw.
  void finish() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !busy_; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  SecondThread() = default;

  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return static_cast<bool>(work_); });
      std::function<void()> work = std::move(work_);
      work_ = nullptr;
      lock.unlock();
      std::exception_ptr error;
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      work = nullptr;
      lock.lock();
      error_ = error;
      busy_ = false;
      ready_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::function<void()> work_;
  bool busy_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// True when what `w` wrote already makes the response line too long to send: the rest need not be
// written, as the answer is then refused with a size worked out apart (see AnswerMeasure). Only
// a text embedded in a response line is cut short.
bool pastBound(const JsonWriter& w) {
  return w.embeds() && w.bytesWritten() > kMaxResponseLineBytes;
}

// Writes the cells of the open list in two threads as above; false, with nothing written, when
// the second thread cannot be had.
bool writeCellsInTwo(JsonWriter& w, workbook::PreparedRange& cells) {
  SecondThread* second = SecondThread::get();
  if (second == nullptr) return false;
  const workbook::RangeCorners c = cells.corners();
  const int middle = c.startRow + (c.endRow - c.startRow + 1) / 2;
  // The second half's text alone longer than a response line may be means the answer is
  // refused: that half stops there, and this thread writes it again only while the answer may
  // still fit (see pastBound).
  BoundedTextSink laterText(w.embeds(), kMaxResponseLineBytes);
  const size_t depth = w.depth();
  const JsonLayout layout = w.layout();
  if (!second->start([&cells, &laterText, layout, depth, middle, c] {
        JsonWriter laterWriter(laterText, layout);
        laterWriter.continueArray(depth);
        std::vector<JsonWriter::StringPair> pairs;
        cells.visitRowRuns(middle, c.endRow, [&](std::span<const workbook::CellText> run) {
          writeRun(laterWriter, pairs, run);
          return !laterText.full();
        });
        laterWriter.flush();
      })) {
    return false;
  }
  // The second half refers to what lives here: it is waited for however this thread leaves.
  struct Finish {
    SecondThread* second;
    bool done = false;
    ~Finish() {
      if (done) return;
      try {
        second->finish();
      } catch (...) {  // this thread's own failure is the one that goes on
      }
    }
  } finish{second};
  std::vector<JsonWriter::StringPair> pairs;
  cells.visitRowRuns(c.startRow, middle - 1, [&](std::span<const workbook::CellText> run) {
    writeRun(w, pairs, run);
    return !pastBound(w);
  });
  finish.done = true;
  second->finish();
  if (pastBound(w)) return true;
  if (laterText.full()) {
    cells.visitRowRuns(middle, c.endRow, [&](std::span<const workbook::CellText> run) {
      writeRun(w, pairs, run);
      return !pastBound(w);
    });
  } else {
    w.laterElements(laterText.kept());
  }
  return true;
}

// Writes the cells of a range as the result's list; an answer past the bound of a response line
// is left unfinished (see pastBound).
void writeCells(JsonWriter& w, workbook::PreparedRange& cells) {
  const uint64_t count = cells.cellCount();
  if (count == 0) {
    w.null();
    return;
  }
  w.beginArray();
  if (!(count >= kTwoThreadMinCells && count <= kTwoThreadMaxCells &&
        cells.corners().endRow > cells.corners().startRow && writeCellsInTwo(w, cells))) {
    std::vector<JsonWriter::StringPair> pairs;
    cells.visitRuns([&](std::span<const workbook::CellText> run) {
      writeRun(w, pairs, run);
      return !pastBound(w);
    });
  }
  w.endArray();
}

// The bytes a list of cells takes embedded in a response line, worked out from the sizes of its
// parts: the writer's own text around a cell is measured once, on a list of one or two cells,
// and each value's text escaped twice, as a response line carries it.
class AnswerMeasure {
 public:
  AnswerMeasure() {
    const std::string_view name = "A1";
    const uint64_t bare = listBytes({{name, ""}});
    const uint64_t two = listBytes({{name, ""}, {name, ""}});
    const uint64_t valued = listBytes({{name, "x"}});
    // A list of one cell without a value, less its cell's name; each further cell; and each
    // value beyond its escaped text.
    list_ = bare - name.size();
    cell_ = two - bare - name.size();
    value_ = valued - bare - valueBytes("x");
  }

  // The bytes of a value's quoted text, escaped twice. Long texts are escaped a piece at a time,
  // cut before a byte that starts a character, so that no more than a piece is held at once.
  uint64_t valueBytes(std::string_view value) {
    constexpr size_t kPieceBytes = size_t{1} << 16;
    constexpr uint64_t kQuotesBytes = 4;  // \" on each side
    uint64_t bytes = kQuotesBytes;
    while (!value.empty()) {
      size_t cut = value.size();
      if (cut > kPieceBytes) {
        cut = kPieceBytes;
        // A continuation byte (10xxxxxx) never starts a character; a run of them longer than
        // any character is invalid however it is cut.
        for (size_t back = 0; back < 4; ++back) {
          if ((static_cast<unsigned char>(value[cut]) & 0xC0) != 0x80) break;
          --cut;
        }
      }
      scratch_.clear();
      appendJsonStringEscapedTwice(scratch_, value.substr(0, cut));
      bytes += scratch_.size() - kQuotesBytes;
      value.remove_prefix(cut);
    }
    return bytes;
  }

  // The list's bytes before its first cell and after its last, less one cell's separator.
  uint64_t listBytes() const { return list_ - cell_; }
  // A cell's bytes beyond its name and value, with the separator before it.
  uint64_t cellBytes() const { return cell_; }
  // A value's bytes beyond valueBytes().
  uint64_t valueOverhead() const { return value_; }

 private:
  static uint64_t listBytes(
      std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string text;
    EmbeddedTextSink sink(text, SIZE_MAX, [](std::string&) {});
    JsonWriter writer(sink, JsonLayout::kIndented);
    writer.beginArray();
    for (const auto& [cell, value] : pairs) {
      JsonWriter::StringPair pair{cell, value, true, false};
      writer.stringPairObjects("cell", "value", std::span(&pair, 1));
    }
    writer.endArray();
    return writer.bytesWritten();
  }

  uint64_t list_ = 0;
  uint64_t cell_ = 0;
  uint64_t value_ = 0;
  std::string scratch_;
};

// What the answer of a range read wrote when it was produced last: with the line's bytes the
// refusal is given, it tells the bytes around the text.
struct WrittenAnswer {
  std::atomic<uint64_t> bytes{0};
};

// Why a range's answer is refused, with the largest range from the same first cell that fits
// (rounded down to a plain figure): whole rows, or the first cells of the first row when that
// row alone passes the bound. The sizes are worked out from each row's stored cells and merged
// areas, not by writing the answer: `written` was cut short once past the bound.
std::string rangeTooLargeMessage(const std::string& range, workbook::PreparedRange& cells,
                                 uint64_t lineBytes, uint64_t textBudget, uint64_t written) {
  const workbook::RangeCorners c = cells.corners();
  const uint64_t columns = static_cast<uint64_t>(c.endColumn - c.startColumn + 1);
  const uint64_t aroundText = lineBytes - std::min(lineBytes, written);
  AnswerMeasure measure;
  std::vector<workbook::RowMeasure> firstRow;
  std::vector<workbook::RowMeasure> rows = cells.measureRows(
      [&measure](std::string_view value) { return measure.valueBytes(value); }, &firstRow);
  // The letters of the range's columns, the same on every row.
  uint64_t letterBytes = 0;
  std::vector<uint64_t> columnLetters;
  for (int column = c.startColumn; column <= c.endColumn; ++column) {
    columnLetters.push_back(workbook::columnLetters(column).size());
    letterBytes += columnLetters.back();
  }
  auto shownBytes = [&measure](const workbook::RowMeasure& shown) {
    return shown.shown * measure.valueOverhead() + shown.valueBytes;
  };
  // The text of the list of the first k rows is listBytes() plus the rows' bytes.
  uint64_t text = measure.listBytes();
  uint64_t fitRows = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint64_t digits = std::to_string(c.startRow + static_cast<int>(i)).size();
    text += columns * (measure.cellBytes() + digits) + letterBytes + shownBytes(rows[i]);
    if (text <= textBudget) fitRows = i + 1;
  }
  const uint64_t answerBytes = aroundText + text;
  // The first cells of the first row that fit.
  const uint64_t firstDigits = std::to_string(c.startRow).size();
  uint64_t fitCells = 0;
  uint64_t firstCellBytes = 0;
  {
    uint64_t cellsText = measure.listBytes();
    for (size_t i = 0; i < firstRow.size(); ++i) {
      cellsText += measure.cellBytes() + columnLetters[i] + firstDigits + shownBytes(firstRow[i]);
      if (i == 0) firstCellBytes = aroundText + cellsText;
      if (cellsText > textBudget) break;
      fitCells = i + 1;
    }
  }
  const std::string bound =
      ", more than the " + std::to_string(kMaxResponseLineBytes >> 20) + " MiB one call may return";
  std::string first;
  workbook::appendCellName(first, c.startColumn, c.startRow);
  // A cell whose text alone passes the bound: no smaller range from it would do.
  if (fitCells == 0)
    return "cell " + first + " alone would answer with " + mebibytes(firstCellBytes) + bound;

  std::string message =
      "range " + quote(range) + " would answer with " + mebibytes(answerBytes) + bound;
  std::string usedRange = cells.statedUsedRange();
  if (!usedRange.empty()) message += " (the sheet's data is in " + usedRange + ")";
  std::string smaller = first + ":";
  if (fitRows >= 1) {
    workbook::appendCellName(smaller, c.endColumn,
                             c.startRow + static_cast<int>(roundDownToTwoDigits(fitRows)) - 1);
    return message + "; read fewer rows at a time, such as " + quote(smaller);
  }
  fitCells = roundDownToTwoDigits(fitCells);
  workbook::appendCellName(smaller, c.startColumn + static_cast<int>(fitCells) - 1, c.startRow);
  return message + "; read fewer columns at a time, such as " + quote(smaller);
}

ToolResult namedRangeResult(Result<workbook::NamedRange> range) {
  return toolResult(std::move(range), writeNamedRange);
}

ToolResult listSheetsTool(const ToolCall& call) {
  Result<std::string> path = requiredString(call.arguments, "path");
  if (!path.ok()) return errorResult(path.error().message());
  return toolResult(workbook::listSheets(path.value()),
                    [](JsonWriter& w, const std::vector<std::string>& names) {
                      if (names.empty()) {
                        w.null();  // a workbook without sheets lists as null, not []
                      } else {
                        writeStringList(w, names);
                      }
                    });
}

ToolResult readExcelRangeTool(const ToolCall& call) {
  auto args = requiredStrings<3>(call, {"path", "sheetName", "range"});
  if (!args.ok()) return errorResult(args.error().message());
  auto& [path, sheetName, range] = args.value();
  Result<std::unique_ptr<workbook::PreparedRange>> prepared =
      workbook::prepareExcelRange(path, sheetName, range);
  if (!prepared.ok()) return errorResult(prepared.error().message());
  // The cells are visited while the answer is measured, so a range too large to send is never
  // held as text; the prepared range keeps the workbook open until the result is gone.
  std::shared_ptr<workbook::PreparedRange> cells = std::move(prepared).value();
  auto written = std::make_shared<WrittenAnswer>();
  return jsonResult(
      [cells, written](JsonWriter& w) {
        writeCells(w, *cells);
        written->bytes = w.bytesWritten();
      },
      [cells, written, range = range](uint64_t lineBytes, uint64_t textBudget) {
        return rangeTooLargeMessage(range, *cells, lineBytes, textBudget, written->bytes);
      });
}

ToolResult getCellFormulaTool(const ToolCall& call) {
  auto args = requiredStrings<3>(call, {"path", "sheetName", "cell"});
  if (!args.ok()) return errorResult(args.error().message());
  auto& [path, sheetName, cell] = args.value();
  return toolResult(workbook::getCellFormula(path, sheetName, cell), writeCellFormula);
}

ToolResult listNamedRangesTool(const ToolCall& call) {
  Result<std::string> path = requiredString(call.arguments, "path");
  if (!path.ok()) return errorResult(path.error().message());
  return toolResult(workbook::listNamedRanges(path.value()),
                    [](JsonWriter& w, const std::vector<workbook::NamedRange>& ranges) {
                      w.beginArray();
                      for (const workbook::NamedRange& range : ranges) writeNamedRange(w, range);
                      w.endArray();
                    });
}

ToolResult addNamedRangeTool(const ToolCall& call) {
  auto args = requiredStrings<3>(call, {"path", "name", "ref"});
  if (!args.ok()) return errorResult(args.error().message());
  auto& [path, name, ref] = args.value();
  std::string comment = optionalString(call.arguments, "comment");
  return namedRangeResult(workbook::addNamedRange(path, name, ref, comment));
}

ToolResult editNamedRangeTool(const ToolCall& call) {
  auto args = requiredStrings<2>(call, {"path", "name"});
  if (!args.ok()) return errorResult(args.error().message());
  auto& [path, name] = args.value();
  std::string newName = optionalString(call.arguments, "newName");
  std::string newRef = optionalString(call.arguments, "newRef");
  std::string newComment = optionalString(call.arguments, "newComment");
  bool clearComment = optionalBool(call.arguments, "clearComment");
  return namedRangeResult(
      workbook::editNamedRange(path, name, newName, newRef, newComment, clearComment));
}

ToolResult removeNamedRangeTool(const ToolCall& call) {
  auto args = requiredStrings<2>(call, {"path", "name"});
  if (!args.ok()) return errorResult(args.error().message());
  auto& [path, name] = args.value();
  return toolResult(workbook::removeNamedRange(path, name),
                    [](JsonWriter& w, const std::string& removed) {
                      w.beginObject();
                      w.key("name");
                      w.string(removed);
                      w.endObject();
                    });
}

ToolResult listDataValidationsTool(const ToolCall& call) {
  auto args = requiredStrings<2>(call, {"path", "sheetName"});
  if (!args.ok()) return errorResult(args.error().message());
  auto& [path, sheetName] = args.value();
  return toolResult(workbook::listDataValidations(path, sheetName),
                    [](JsonWriter& w, const std::vector<workbook::DataValidationResult>& rules) {
                      w.beginArray();
                      for (const workbook::DataValidationResult& rule : rules)
                        writeDataValidation(w, rule);
                      w.endArray();
                    });
}

void writeOptional(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  w.key(key);
  w.string(*value);
}

void writeNonEmpty(JsonWriter& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.key(key);
  w.string(value);
}

void writeIfTrue(JsonWriter& w, std::string_view key, bool value) {
  if (!value) return;
  w.key(key);
  w.boolean(true);
}

}  // namespace

void writeNamedRange(JsonWriter& w, const workbook::NamedRange& range) {
  w.beginObject();
  w.key("name");
  w.string(range.name);
  w.key("ref");
  w.string(range.ref);
  if (range.sheet) {
    w.key("sheet");
    w.integer(*range.sheet);
  }
  writeOptional(w, "comment", range.comment);
  w.endObject();
}

void writeCellFormula(JsonWriter& w, const workbook::CellFormulaResult& formula) {
  w.beginObject();
  w.key("cell");
  w.string(formula.cell);
  w.key("formula");
  w.string(formula.formula);
  w.endObject();
}

void writeDataValidation(JsonWriter& w, const workbook::DataValidationResult& rule) {
  w.beginObject();
  w.key("sqref");
  w.string(rule.sqref);
  writeNonEmpty(w, "type", rule.type);
  writeNonEmpty(w, "operator", rule.operatorName);
  writeIfTrue(w, "allowBlank", rule.allowBlank);
  writeIfTrue(w, "showDropDown", rule.showDropDown);
  writeIfTrue(w, "showErrorMessage", rule.showErrorMessage);
  writeIfTrue(w, "showInputMessage", rule.showInputMessage);
  writeNonEmpty(w, "formula1", rule.formula1);
  writeNonEmpty(w, "formula2", rule.formula2);
  writeOptional(w, "errorStyle", rule.errorStyle);
  writeOptional(w, "errorTitle", rule.errorTitle);
  writeOptional(w, "error", rule.error);
  writeOptional(w, "promptTitle", rule.promptTitle);
  writeOptional(w, "prompt", rule.prompt);
  w.endObject();
}

namespace {

constexpr std::string_view kReadSet = "read";
constexpr std::string_view kNamesSet = "names";
constexpr ToolSet kToolSets[] = {{kReadSet, true}, {kNamesSet, false}};

// A call whose "path" leads outside the allowed folders (or, on Windows, breaks the path rules)
// is refused before the handler opens anything; the handler's own opens check again what they
// opened.
ToolHandler confined(ToolHandler handler) {
  return [handler = std::move(handler)](const ToolCall& call) {
    if (call.arguments.is_object()) {
      auto path = call.arguments.find("path");
      if (path != call.arguments.end() && path->is_string()) {
        Status allowed =
            platform::checkPathAllowed(normalizeFilePath(path->get_ref<const std::string&>()));
        if (!allowed.ok()) {
          return errorResult(wrap("failed to open file", allowed.error()).message());
        }
      }
    }
    return handler(call);
  };
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + quote(item);
  return text;
}

std::string instructionsFor(const ServerOptions& options) {
  const bool changes =
      !options.readOnly && std::find(options.toolSets.begin(), options.toolSets.end(), kNamesSet) !=
                               options.toolSets.end();
  std::string text = "Tools to inspect";
  text += changes ? " and edit" : "";
  text += " Excel workbooks (.xlsx) on this machine. Give every workbook path as an absolute path";
  const std::vector<std::string>& folders = platform::allowedFolders();
  if (!folders.empty()) {
    text += ". This server may use only files inside these folders: " + quotedList(folders);
  }
  text += changes ? ". It may change files." : ". It does not change files.";
  return text;
}

}  // namespace

std::span<const ToolSet> toolSets() { return kToolSets; }

std::unique_ptr<Server> newMCPServer(const ServerOptions& options) {
  auto server = std::make_unique<Server>("tabulon", std::string(version));
  if (options.configured) {
    server->setInstructions(instructionsFor(options), !platform::allowedFolders().empty());
  }
  struct Registrar {
    const ServerOptions& options;
    ToolRegistry& registry;
    void add(std::string_view set, ToolDefinition definition, ToolHandler handler) const {
      const auto& sets = options.toolSets;
      if (std::find(sets.begin(), sets.end(), set) == sets.end()) return;
      if (options.readOnly && !definition.readOnly) return;
      registry.add(std::move(definition), confined(std::move(handler)));
    }
  } tools{options, server->registry()};

  tools.add(kReadSet,
            {"list_sheets",
             "List all sheet names in an Excel file",
             {required("path", kPathDescription)},
             kReadOnly},
            listSheetsTool);
  tools.add(
      kReadSet,
      {"read_excel_range",
       "Read a specific range from an Excel sheet and return as JSON",
       {required("path", kPathDescription), required("sheetName", "Name of the sheet to read"),
        required("range", "Excel range to read (e.g., \"B6:D13\")")},
       kReadOnly},
      readExcelRangeTool);
  tools.add(kReadSet,
            {"get_cell_formula",
             "Get the formula for a single cell in an Excel sheet",
             {required("path", kPathDescription),
              required("sheetName", "Name of the sheet containing the cell"),
              required("cell", "Cell reference to inspect (e.g., \"C5\")")},
             kReadOnly},
            getCellFormulaTool);
  tools.add(kReadSet,
            {"list_named_ranges",
             "List all named ranges (defined names) in an Excel file",
             {required("path", kPathDescription)},
             kReadOnly},
            listNamedRangesTool);
  tools.add(kNamesSet,
            {"add_named_range",
             "Add or update a named range (defined name) in an Excel file",
             {required("path", kPathDescription), required("name", "Name for the named range"),
              required("ref", "Reference for the named range (e.g., \"Sheet1!A1:B2\")"),
              optional("comment", "Optional comment for the named range")}},
            addNamedRangeTool);
  tools.add(
      kNamesSet,
      {"edit_named_range",
       "Edit an existing named range (defined name) in an Excel file. Errors if the range "
       "does not exist. All fields except path and name are optional.",
       {required("path", kPathDescription),
        required("name", "Current name of the named range to edit"),
        optional("newName", "New name for the named range (omit to keep current name)"),
        optional("newRef",
                 "New reference for the named range (e.g., \"Sheet1!A1:B2\"; omit to keep "
                 "current reference)"),
        optional("newComment", "New comment for the named range (omit to keep current comment)"),
        optional("clearComment", "Set to true to remove the comment entirely",
                 ParameterType::kBoolean)}},
      editNamedRangeTool);
  tools.add(
      kNamesSet,
      {"remove_named_range",
       "Remove a named range (defined name) from an Excel file",
       {required("path", kPathDescription), required("name", "Name of the named range to remove")}},
      removeNamedRangeTool);
  tools.add(kReadSet,
            {"list_data_validations",
             "List all data validations in a worksheet",
             {required("path", kPathDescription),
              required("sheetName", "Name of the worksheet to inspect")},
             kReadOnly},
            listDataValidationsTool);
  return server;
}

}  // namespace tabulon::server
