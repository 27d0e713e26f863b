#pragma once

// The inside of an open Workbook, shared by the open (workbook.cc), the save (save.cc) and the
// kept content of unchanged files (workbook_cache.cc).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/zip_reader.h"
#include "platform/file_read.h"
#include "platform/huge_memory.h"
#include "workbook/styles.h"
#include "workbook/workbook.h"

namespace tabulon::workbook {

// The largest total of declared uncompressed sizes that one open may unpack.
constexpr uint64_t kMaxUnzipSize = 16777216000;

// The bytes of a whole file in memory that may use huge pages: filling 30 MB of 4 KiB pages
// costs more in page faults than the copy itself. Move-only.
class FileContent {
 public:
  // Reads the whole file at `path` (platform::readWholeFile); the status of the file it read.
  Result<platform::FileStatus> read(const std::string& path) {
    return platform::readWholeFile(path, buffer_, size_);
  }
  // Makes room for at least `capacity` bytes, keeping the first size() bytes. False when the
  // memory cannot be had.
  bool reserve(size_t capacity) { return buffer_.reserve(capacity); }
  char* data() { return buffer_.data(); }
  size_t capacity() const { return buffer_.capacity(); }
  void setSize(size_t size) { size_ = size; }
  std::string_view view() const { return {buffer_.data(), size_}; }

 private:
  platform::HugeBuffer buffer_;
  size_t size_ = 0;
};

// One lock per key, for work that concurrent calls on one key would otherwise all do: the first
// does it while the others wait, then find its result kept.
class KeyedTurns {
 public:
  struct Turn {
    std::shared_ptr<std::mutex> mutex;
    std::unique_lock<std::mutex> lock;  // released before the mutex goes
  };

  Turn take(const std::string& key) {
    std::shared_ptr<std::mutex> mutex;
    {
      std::lock_guard guard(mutex_);
      if (turns_.size() > 64)
        std::erase_if(turns_, [](const auto& t) { return t.second.expired(); });
      std::weak_ptr<std::mutex>& slot = turns_[key];
      mutex = slot.lock();
      if (!mutex) {
        mutex = std::make_shared<std::mutex>();
        slot = mutex;
      }
    }
    std::unique_lock<std::mutex> lock(*mutex);
    return Turn{std::move(mutex), std::move(lock)};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> turns_;
};

// What calls learn from a package's parts after the open: the parts inflated, and values the
// tools compute from one part (a sheet's cell table, the shared strings, ...). Every call that
// holds the package shares it, so one lock guards it; a value never changes once kept.
class PartStore {
 public:
  std::shared_ptr<const std::string> part(const std::string& name) const;
  // Keeps the inflated bytes of a part, unless another call kept them first; returns the kept.
  std::shared_ptr<const std::string> keepPart(const std::string& name,
                                              std::shared_ptr<const std::string> bytes);

  std::shared_ptr<const void> value(const std::string& part, std::string_view kind) const;
  // Keeps a value computed from `part`, costing `bytes` of memory, unless another call kept one
  // of that kind first; returns the kept.
  std::shared_ptr<const void> keepValue(const std::string& part, std::string_view kind,
                                        std::shared_ptr<const void> value, uint64_t bytes);

  // The memory of what is kept.
  uint64_t bytes() const;

  // Takes over what `source` keeps, except for the parts named in `rewritten`.
  void adopt(const PartStore& source, const std::set<std::string>& rewritten);

  // Held while a part is inflated, or a value of it computed (`kind`), by one call.
  KeyedTurns::Turn turn(const std::string& part, std::string_view kind) const {
    return turns_.take(std::string(kind) + '\n' + part);
  }

 private:
  struct Value {
    std::shared_ptr<const void> value;
    uint64_t bytes = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> parts_;
  std::map<std::pair<std::string, std::string>, Value, std::less<>> values_;
  uint64_t bytes_ = 0;
  mutable KeyedTurns turns_;
};

// What the open reads from a file's bytes. Never changed once the open is done, so that calls on
// the unchanged file can share it; what later calls add goes to `store`.
struct Workbook::Package {
  std::string normalizedPath;  // where the file was read, and where a save writes
  FileContent content;         // the whole file; the entries' views point into it

  // Every entry in archive order, names normalised: backslashes turned into "/",
  // "[Content_Types].xml" and "xl/sharedStrings.xml" under these spellings. Directory entries
  // (names ending in "/") included.
  std::vector<archive::ZipEntry> entries;
  std::unordered_map<std::string, size_t> entryIndex;  // name -> last entry of that name

  std::string workbookPart;      // "xl/workbook.xml"; the target of the officeDocument relation
  std::string workbookRelsPart;  // "xl/_rels/workbook.xml.rels"

  // The whole trees of the parts the save serializes instead of the source bytes, built when a
  // handle first needs them (Workbook::open; not Workbook::openToRead) and kept from then on,
  // under documentsMutex; null when the part is absent or holds no element. A tool that only
  // reads never builds them: of these parts the open reads just the elements it needs.
  mutable std::mutex documentsMutex;
  mutable bool documentsRead = false;
  mutable std::unique_ptr<pugi::xml_document> packageRels;   // _rels/.rels
  mutable std::unique_ptr<pugi::xml_document> workbook;      // never null once read
  mutable std::unique_ptr<pugi::xml_document> workbookRels;  // workbookRelsPart
  mutable std::unique_ptr<pugi::xml_document> styleSheet;    // xl/styles.xml
  mutable std::atomic<uint64_t> documentBytes{0};            // their memory

  std::vector<Sheet> sheets;
  bool date1904 = false;
  Styles styles;

  uint64_t openBytes = 0;  // the memory of all the above
  mutable PartStore store;

  uint64_t memoryBytes() const { return openBytes + documentBytes + store.bytes(); }
};

// One call's handle on a package.
struct Workbook::State {
  std::string path;  // as passed to open
  std::shared_ptr<const Package> package;

  // The parts this call has asked for, which count against the bytes one call may inflate.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> extracted;

  // This call's copy of the workbook part, made when a defined-name step first changes it.
  std::unique_ptr<pugi::xml_document> editedWorkbook;

  archive::ArchiveWriterFactory writerFactory;  // set by the tools that change defined names

  // The edited copy, else the package's tree (empty in a handle opened only to read).
  const pugi::xml_document& workbook() const;
};

}  // namespace tabulon::workbook
