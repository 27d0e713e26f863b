#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

// What a save needs from an archive writer: where the bytes go, the entries it makes, and the
// factory an open workbook keeps. The ZIP implementation is in zip_writer.h.
namespace tabulon::archive {

// Where an archive's bytes go. A failed write fails the whole archive.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// Appends to a growing in-memory buffer, which the caller owns and which must outlive the sink.
// Running out of memory fails the write with "zip: out of memory".
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& buffer) : buffer_(buffer) {}
  Status write(std::string_view bytes) override;

 private:
  std::string& buffer_;
};

// The uncompressed content of one archive entry. Writing into a sink whose entry has been
// finished (a later entry was started, or the writer closed) fails with
// "zip: write to finished entry"; a non-empty write into a directory entry fails with
// "zip: write to directory".
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// A deflate stream taken unchanged from another archive, with the CRC-32 and size of the data
// it inflates to. The caller has checked them against the inflated data.
struct RawEntry {
  std::string_view compressed;
  uint32_t crc32 = 0;
  uint64_t uncompressedSize = 0;
};

// The archive-writer contract through which a workbook is saved.
class ArchiveWriter {
 public:
  virtual ~ArchiveWriter() = default;

  // Finishes the open entry and starts a deflated entry named exactly `name` (a stored,
  // empty directory entry when the name ends in "/"). The sink stays valid as long as the
  // writer. A name longer than 65535 bytes fails with "zip: entry name too long".
  virtual Result<EntrySink*> create(std::string_view name) = 0;

  // The same entry as create followed by one write of `data`, without keeping a copy of the
  // data: it is compressed straight from the caller's buffer.
  virtual Status writeEntry(std::string_view name, std::string_view data) = 0;

  // Like create followed by writing the data, except that the deflate stream is taken as it
  // is: the headers are those that create makes, only the compressed bytes come from `raw`.
  virtual Status createRaw(std::string_view name, const RawEntry& raw) = 0;

  // Adds every directory and regular file below the directory `root` (not `root` itself), in
  // ascending byte order of names, each directory before its contents, with the file's own
  // modification time in UTC and its Unix mode. Anything else in the tree fails with
  // "zip: cannot add non-regular file".
  virtual Status addFS(const std::string& root) = 0;

  // Finishes the open entry, writes the central directory and the end records and flushes
  // everything into the output. A second call fails with "zip: writer closed twice".
  virtual Status close() = 0;
};

// How an open workbook makes the writer for a save.
using ArchiveWriterFactory = std::function<std::unique_ptr<ArchiveWriter>(ByteSink& out)>;

// The archive-writer factory that the operations which change a workbook install: a ZIP writer
// over `out` that records in every entry the moment of its creation, read from the system clock
// (TimestampedZipWriter).
std::unique_ptr<ArchiveWriter> newTimestampedZipWriter(ByteSink& out);

}  // namespace tabulon::archive
