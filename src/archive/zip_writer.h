#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct libdeflate_compressor;

namespace tabulon::archive {

inline constexpr uint16_t kMethodStore = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUtf8 = 0x0800;
inline constexpr uint8_t kHostMsDos = 0;
inline constexpr uint8_t kHostUnix = 3;
inline constexpr int kDeflateLevel = 5;
inline constexpr uint32_t kMax32 = 0xFFFFFFFF;
inline constexpr uint16_t kMax16 = 0xFFFF;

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

// A deflate stream taken unchanged from another archive, with the CRC-32 and size of the data
// it inflates to. The caller has checked them against the inflated data.
struct RawEntry {
  std::string_view compressed;
  uint32_t crc32 = 0;
  uint64_t uncompressedSize = 0;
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
// its data descriptor and version needed 45 with the ZIP64 extra field in the central directory.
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

  // The entries written so far, in order.
  virtual const std::vector<WrittenEntry>& entries() const = 0;
};

// How an open workbook makes the writer for a save.
using ArchiveWriterFactory = std::function<std::unique_ptr<ArchiveWriter>(ByteSink& out)>;

// A ZIP archive writer. Entries made by name carry no modification time. Output passes through
// a 4096-byte buffer; nothing reaches `out` after close. `out` must outlive the writer. After a
// failed write into `out` every later operation fails with the same error.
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
  const std::vector<WrittenEntry>& entries() const override { return entries_; }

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
  Status writeData(WrittenEntry& entry, std::string_view data);
  Status writeEntryData(size_t index, std::string_view bytes);
  Result<size_t> startEntry(const FileHeader& header, bool raw);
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

// The archive-writer factory that the operations which change a workbook install: a
// TimestampedZipWriter over `out` reading the system clock.
std::unique_ptr<ArchiveWriter> newTimestampedZipWriter(ByteSink& out);

// Sets "version needed to extract" to 45 in the local header of every entry that needs ZIP64,
// in an archive built in memory from offset 0. Entries whose local header is not found at its
// recorded offset are left alone.
void markZip64LocalHeaders(std::string& archive, const std::vector<WrittenEntry>& entries);

}  // namespace tabulon::archive
