#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_writer.h"
#include "base/error.h"

namespace pugi {
class xml_document;
}

namespace tabulon::workbook {

class Styles;

// One `sheet` element of the workbook part, in tab order.
struct Sheet {
  std::string name;      // as stored, untrimmed
  std::string relId;     // the r:id naming its relationship
  std::string partName;  // the part holding the sheet ("xl/worksheets/sheet1.xml"); empty: no part
};

// An open workbook: the whole file in memory, parts inflated on first use. Move-only; the
// destructor is the close. One handle per call.
//
// What a call learns about a file (its bytes, the parts inflated, the values computed from them)
// is kept in the process for later calls, within a memory budget (workbook_cache.h), and used
// only while the file provably holds the same bytes: a handle never shows what the file held
// before a change that finished before the open.
class Workbook {
 public:
  // Opens the file at `path` (normalised lexically). Messages are the open failure's own, such as
  // "open a.xlsx: no such file or directory", "zip: not a valid zip file" or "EOF"; the caller
  // wraps them as "failed to open file: ...".
  static Result<Workbook> open(std::string_view path);

  // The same, but content kept from an earlier call is used only once the file's bytes have been
  // read and compared with it, never on the file's status alone: the open of a change, which
  // must be made from what the file holds (a change through a shared memory mapping keeps the
  // file's times and size).
  static Result<Workbook> openVerified(std::string_view path);

  // Opens the file as open() does, for tools that only read sheets, cells and formats: the
  // trees of the workbook part, its relationships and the styles are not built (of those parts
  // only the elements read are parsed), and workbookDocument() is an empty document.
  static Result<Workbook> openToRead(std::string_view path);

  // Opens a workbook from bytes already in memory, as open would from a file holding them; no
  // file is read. `path` names it for later saves.
  static Result<Workbook> openBytes(std::string_view path, std::string_view content);

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // The path exactly as passed to open.
  const std::string& path() const;

  // Every sheet in tab order, whatever its kind or visibility.
  const std::vector<Sheet>& sheets() const;
  std::vector<std::string> sheetNames() const;

  // True when the workbook uses the 1904 date system.
  bool date1904() const;

  const Styles& styles() const;

  // The sheet lookup of the tools that read a sheet's cells, formulas and validations:
  // the sheet-name rules ("the sheet name can not be blank", ...), then a case-insensitive
  // match among sheets that have a part ("sheet X does not exist"), then the worksheet kind
  // check ("sheet X is not a worksheet").
  Result<const Sheet*> findWorksheet(std::string_view name) const;

  bool hasPart(std::string_view name) const;

  // The uncompressed bytes of a part, inflated on first request and kept until the handle
  // closes. The parts one handle asks for count together against the bytes one call may inflate.
  Result<std::string_view> partData(std::string_view name);
  // The same bytes, owned: they stay valid as long as the pointer.
  Result<std::shared_ptr<const std::string>> sharedPartData(std::string_view name);

  // A value that `make` (returning Result<std::shared_ptr<const T>>, T with a memoryBytes())
  // computes from the bytes of `part` alone, kept with the file's content so that later calls on
  // the unchanged file share it; `kind` tells values of one part apart. A failure is not kept:
  // the next call computes it again and meets the same failure.
  template <typename T, typename Make>
  Result<std::shared_ptr<const T>> sharedValue(const std::string& part, std::string_view kind,
                                               Make make) {
    if (std::shared_ptr<const void> kept = keptValue(part, kind)) {
      return std::static_pointer_cast<const T>(std::move(kept));
    }
    // One call computes it while others on the same file wait for it.
    std::shared_ptr<void> turn = valueTurn(part, kind);
    if (std::shared_ptr<const void> kept = keptValue(part, kind)) {
      return std::static_pointer_cast<const T>(std::move(kept));
    }
    Result<std::shared_ptr<const T>> made = make();
    if (!made.ok()) return made;
    uint64_t bytes = made.value()->memoryBytes();
    return std::static_pointer_cast<const T>(keepValue(part, kind, made.value(), bytes));
  }

  // The parsed workbook part, as this handle's defined-name steps left it.
  const pugi::xml_document& workbookDocument() const;
  // The same, to change in place before a save: the handle's own copy.
  pugi::xml_document& editWorkbookDocument();

  // The writer factory of later saves. Without one, a save writes entries without times.
  void setArchiveWriterFactory(archive::ArchiveWriterFactory factory);

  // Saves the whole workbook to the path it was opened from, through the installed archive
  // writer: "file path length exceeds maximum limit 207 characters", "unsupported workbook file
  // format" (by the path's extension), the content-types part's XML message, a part that cannot
  // be read back, or the file replacement's "open <path>: ..." / "write <path>: ...". Any
  // failure leaves the file as it was; success leaves the complete new archive.
  Status save();

  // The archive that save() would write, with the same checks and messages up to the file
  // replacement, built in memory; no file is written.
  Result<std::string> saveToBuffer();

  struct Package;
  struct State;

 private:
  Workbook(std::string_view path, std::shared_ptr<const Package> package);
  // The open of the three public forms: content kept from an earlier call is used on the file's
  // status alone when `trustStatus`, else only once the file's bytes match it.
  static Result<Workbook> openPackage(std::string_view path, bool trustStatus);
  static Result<Workbook> openWithDocuments(std::string_view path, bool trustStatus);
  // Opens the archive (or refuses the compound file) whose bytes `package` already holds.
  static Result<std::shared_ptr<const Package>> openContent(std::unique_ptr<Package> package);
  // Builds the package's trees of the parts a save writes, unless built already.
  Status readDocuments();
  std::shared_ptr<const void> keptValue(const std::string& part, std::string_view kind) const;
  // Holds the package's turn to compute that value until released.
  std::shared_ptr<void> valueTurn(const std::string& part, std::string_view kind) const;
  std::shared_ptr<const void> keepValue(const std::string& part, std::string_view kind,
                                        std::shared_ptr<const void> value, uint64_t bytes);
  // After a save that wrote `archive`: keeps it as the file's content, with what this handle's
  // package knew of the parts the save copied unchanged (all but `rewritten`).
  void keepSaved(std::string_view archive, const std::set<std::string>& rewritten);
  Result<std::string> buildArchive(std::set<std::string>* rewritten);
  std::unique_ptr<State> state_;
};

// The sheet names of the workbook at `path`, in tab order. Empty when the workbook has no sheet.
Result<std::vector<std::string>> listSheets(const std::string& path);

}  // namespace tabulon::workbook
