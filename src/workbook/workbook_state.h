#pragma once

// The inside of an open Workbook, shared by the open (workbook.cc) and the save (save.cc).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <unordered_map>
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

struct Workbook::State {
  std::string path;                 // as passed to open
  std::string normalizedPath;       // where the file was read, and where a save writes
  FileContent content;              // the whole file; the entries' views point into it
  platform::FileStatus fileStatus;  // of the file as it was read; zero for openBytes

  // Every entry in archive order, names normalised: backslashes turned into "/",
  // "[Content_Types].xml" and "xl/sharedStrings.xml" under these spellings. Directory entries
  // (names ending in "/") included.
  std::vector<archive::ZipEntry> entries;
  std::unordered_map<std::string, size_t> entryIndex;  // name -> last entry of that name

  // Parts inflated by partData, kept until the close.
  std::unordered_map<std::string, std::string> extracted;

  std::string workbookPart;      // "xl/workbook.xml"; the target of the officeDocument relation
  std::string workbookRelsPart;  // "xl/_rels/workbook.xml.rels"

  // The parts parsed at open; null when the part is absent or holds no element. The save
  // serializes these instead of the source bytes.
  std::unique_ptr<pugi::xml_document> packageRels;   // _rels/.rels
  std::unique_ptr<pugi::xml_document> workbook;      // never null in an open handle
  std::unique_ptr<pugi::xml_document> workbookRels;  // workbookRelsPart
  std::unique_ptr<pugi::xml_document> styleSheet;    // xl/styles.xml

  archive::ArchiveWriterFactory writerFactory;  // set by the tools that change defined names

  std::vector<Sheet> sheets;
  bool date1904 = false;
  Styles styles;
};

}  // namespace tabulon::workbook
