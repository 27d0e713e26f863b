#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/zip_format.h"
#include "base/error.h"

struct libdeflate_compressor;

namespace tabulon::archive {

// A moment as an entry records it: the Unix time for the extended timestamp and the calendar
// fields, in the zone the entry is recorded in, for the MS-DOS date and time.
struct EntryTime {
  int64_t unixSeconds = 0;
  int year = 1980;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The moment in the process's local time zone (localtime_r), or nothing when it cannot be
// expressed there.
std::optional<EntryTime> localEntryTime(int64_t unixSeconds);
// The moment in UTC, or nothing when it cannot be expressed.
std::optional<EntryTime> utcEntryTime(int64_t unixSeconds);

// MS-DOS date and time fields of a moment. Moments before 1980 record 1980-01-01 00:00:00 and
// moments after 2107 record 2107-12-31 23:59:58, the ends of what the fields can hold.
uint16_t msDosDate(const EntryTime& time);
uint16_t msDosTime(const EntryTime& time);

// True when a name must carry the UTF-8 flag (bit 11): it is valid UTF-8 and holds a code point
// below 0x20, above 0x7D or equal to 0x5C. Invalid UTF-8 never gets the flag.
bool needsUtf8Flag(std::string_view name);

// What an entry is made from.
struct FileHeader {
  std::string name;
  uint16_t method = kMethodDeflate;
  std::optional<EntryTime> modified;  // nothing: MS-DOS fields 0 and no extended timestamp
  uint8_t creatorHost = kHostMsDos;   // high byte of "version made by"
  uint32_t externalAttributes = 0;
};

// The header fields of an entry as the writer records them; the central directory is written
// from these.
struct WrittenEntry {
  std::string name;
  std::string extra;  // the extended-timestamp field, or empty
  uint16_t versionMadeBy = 20;
  uint16_t flags = 0;
  uint16_t method = kMethodDeflate;
  uint16_t dosTime = 0;
  uint16_t dosDate = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
  uint32_t externalAttributes = 0;
  bool isDirectory = false;
};

// An entry needs the ZIP64 extensions when one of its sizes reaches 0xFFFFFFFF: 8-byte sizes in
// its data descriptor, version needed 45 in its local header and version needed 45 with the
// ZIP64 extra field in the central directory.
bool needsZip64(const WrittenEntry& entry);

// The records of the archive, byte for byte (APPNOTE 4.3). The writer builds its output from
// these; they are exposed so that sizes and offsets beyond 4 GiB can be checked without making
// such archives.
std::string encodeLocalHeader(const WrittenEntry& entry);
std::string encodeDataDescriptor(const WrittenEntry& entry);
std::string encodeCentralHeader(const WrittenEntry& entry);
// The ZIP64 end record and locator when needed (65535 entries or more, or the central
// directory's size or offset at 0xFFFFFFFF or beyond), then the end of central directory record.
std::string encodeEndRecords(uint64_t entryCount, uint64_t directoryOffset, uint64_t directorySize,
                             std::string_view comment);

// A ZIP archive writer. Entries made by name carry no modification time. Output passes through
// a 4096-byte buffer; nothing reaches `out` after close. `out` must outlive the writer. After a
// failed write into `out` every later operation fails with the same error.
//
// An entry made whole (writeEntry, createRaw) has its sizes known before its local header is
// written, so that header is complete as written. An entry written through a sink has its local
// header written first, and it says version 20 even if the entry grows past 4 GiB.
class ZipWriter : public ArchiveWriter {
 public:
  explicit ZipWriter(ByteSink& out);
  ~ZipWriter() override;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Result<EntrySink*> create(std::string_view name) override;
  Status writeEntry(std::string_view name, std::string_view data) override;
  Status createRaw(std::string_view name, const RawEntry& raw) override;
  Status addFS(const std::string& root) override;
  Status close() override;

  // The entries written so far, in order.
  const std::vector<WrittenEntry>& entries() const { return entries_; }

  // Starts an entry from a full header. Methods 0 (stored) and 8 (deflate, level 5) are known;
  // any other fails with "zip: unsupported compression algorithm".
  Result<EntrySink*> createHeader(const FileHeader& header);
  // Writes a whole entry from its data, compressed straight from `data`.
  Status writeEntryHeader(const FileHeader& header, std::string_view data);
  // Writes a whole entry whose deflate stream is ready-made; the method is taken as 8.
  Status createRawHeader(const FileHeader& header, const RawEntry& raw);
  // The archive comment, at most 65535 bytes ("zip: archive comment too long").
  Status setComment(std::string comment);
  // Counts offsets from `offset` instead of 0, for an archive appended to other data. Fails
  // with "zip: start offset set after writing" once anything has been written.
  Status setOffset(uint64_t offset);
  // Passes the buffered bytes on to the output.
  Status flush();

 private:
  class Sink;
  class Output;

  Status finishEntry();
  Result<std::string_view> compress(WrittenEntry& entry, std::string_view data);
  Status writeEntryData(size_t index, std::string_view bytes);
  Result<size_t> startEntry(const FileHeader& header, bool raw);
  Status writeLocalHeader(const WrittenEntry& entry);
  Status writeOut(std::string_view bytes);
  Status fail(Error error);
  Status usable() const;

  std::unique_ptr<Output> out_;
  std::vector<WrittenEntry> entries_;
  std::vector<std::unique_ptr<Sink>> sinks_;
  std::optional<size_t> open_;       // index of the entry still taking data
  std::string openData_;             // uncompressed data of an open deflated entry
  uint32_t openCrc_ = 0;             // running CRC-32 of an open stored entry
  std::unique_ptr<char[]> scratch_;  // compressed output, kept for the next entry
  size_t scratchSize_ = 0;
  std::string comment_;
  std::optional<Error> failure_;
  bool closed_ = false;
  struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const;
  };
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor_;
};

// The wall clock, injectable so that tests need neither sleeping nor a particular time zone.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The writer of saved workbooks: every entry made by name (create, createRaw) carries the moment
// of its creation, read anew from the clock for each entry, in the process's local time zone in
// its MS-DOS fields and as Unix seconds in its extended timestamp.
class TimestampedZipWriter final : public ZipWriter {
 public:
  TimestampedZipWriter(ByteSink& out, Clock clock);

  Result<EntrySink*> create(std::string_view name) override;
  Status writeEntry(std::string_view name, std::string_view data) override;
  Status createRaw(std::string_view name, const RawEntry& raw) override;

 private:
  FileHeader headerNow(std::string_view name) const;

  Clock clock_;
};

}  // namespace tabulon::archive
