/*
 * Writes a ZIP archive into a ByteSink, one entry after another, and then the central directory.
 * startEntry records each entry's header fields in entries_. The local header, data and data
 * descriptor then pass through the buffered Output, whose byte count supplies every offset.
 * Entries are either written whole (writeEntryHeader, createRawHeader) or streamed through a Sink
 * that forwards to writeEntryData. Only one entry is open at a time: starting another entry, or
 * calling close, finishes it first. close encodes the central directory from entries_ and appends
 * the end records, and any failed write into the sink is kept in failure_ and returned by later
 * calls.
 */
#include "archive/zip_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "base/little_endian.h"
#include "base/utf8.h"
#include "platform/file_system.h"
#include "platform/local_time.h"
#include "platform/system_error.h"

namespace tabulon::archive {

namespace {

// Level handed to libdeflate_alloc_compressor for every deflated entry; the compressor is created
// once and reused.
constexpr int kDeflateLevel = 5;
constexpr size_t kOutputBufferBytes = 4096;
// copyFile reads files in 1 MiB chunks, so a large file never has to be held whole on the way in.
constexpr size_t kFileReadChunkBytes = 1 << 20;
// Owner-write bit of a Unix mode (octal 0200); addFS marks entries without it read-only in the
// MS-DOS attributes.
constexpr uint32_t kUnixOwnerWrite = 0200;

// Values at or above kMax32 become kMax32, the all-ones marker that sends readers to the ZIP64
// field; 5 GiB gives kMax32 and 100 stays 100.
uint32_t clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }

// std::tm counts years from 1900 and months from 0, so both are shifted; the conversion itself
// never fails.
std::optional<EntryTime> fromCalendar(int64_t unixSeconds, const std::tm& tm) {
  EntryTime time;
  time.unixSeconds = unixSeconds;
  time.year = tm.tm_year + 1900;
  time.month = tm.tm_mon + 1;
  time.day = tm.tm_mday;
  time.hour = tm.tm_hour;
  time.minute = tm.tm_min;
  time.second = tm.tm_sec;
  return time;
}

// Builds the extended-timestamp extra field: a 2-byte ID, a data size of 5 (one flag byte plus the
// 4-byte time), the flag and the time, 9 bytes in all.
std::string extendedTimestamp(int64_t unixSeconds) {
  std::string extra;
  put16(extra, kExtraExtendedTimestamp);
  put16(extra, 5);
  extra.push_back(static_cast<char>(kTimestampModified));
  // Info-ZIP keeps 32 bits of the time.
  put32(extra, static_cast<uint32_t>(static_cast<uint64_t>(unixSeconds) & kMax32));
  return extra;
}

Error outOfMemory() { return Error("zip: out of memory"); }

}  // namespace

// Appends to the in-memory buffer; allocation failures come back as the out-of-memory error
// instead of escaping as exceptions.
Status StringSink::write(std::string_view bytes) {
  try {
    buffer_.append(bytes);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::length_error&) {
    return outOfMemory();
  }
  return Status::success();
}

// Nothing when the platform cannot turn the Unix time into local calendar fields.
std::optional<EntryTime> localEntryTime(int64_t unixSeconds) {
  std::optional<std::tm> tm = platform::localCalendarTime(unixSeconds);
  if (!tm) return std::nullopt;
  return fromCalendar(unixSeconds, *tm);
}

std::optional<EntryTime> utcEntryTime(int64_t unixSeconds) {
  std::optional<std::tm> tm = platform::utcCalendarTime(unixSeconds);
  if (!tm) return std::nullopt;
  return fromCalendar(unixSeconds, *tm);
}

// The MS-DOS fields hold the years 1980 to 2107; beyond them the year would wrap around into a
// wrong but plausible date, so the nearest representable moment is recorded instead.
uint16_t msDosDate(const EntryTime& time) {
  // Year offset 0, month 1, day 1.
  if (time.year < 1980) return (1 << 5) | 1;
  if (time.year > 2107) return (127 << 9) | (12 << 5) | 31;
  // The year offset takes bits 9 to 15, the month bits 5 to 8 and the day bits 0 to 4; year offset
  // 1, month 2, day 3 gives 512 + 64 + 3 = 579.
  return static_cast<uint16_t>((time.year - 1980) * 512 + time.month * 32 + time.day);
}

uint16_t msDosTime(const EntryTime& time) {
  // Pairs with the clamped date above: midnight.
  if (time.year < 1980) return 0;
  if (time.year > 2107) return (23 << 11) | (59 << 5) | 29;
  // Seconds are stored in 2-second units, so 13:45:31 gives 13*2048 + 45*32 + 15 = 28079.
  return static_cast<uint16_t>(time.hour * 2048 + time.minute * 32 + time.second / 2);
}

// Walks the name one code point at a time; an invalid sequence returns false at once, even after
// earlier code points set `needs`. "a/b.txt" gives false, and a name holding U+00E9 gives true. An
// empty name gives false.
bool needsUtf8Flag(std::string_view name) {
  bool needs = false;
  while (!name.empty()) {
    utf8::Decoded d = utf8::decode(name);
    if (!d.valid) return false;
    if (d.codePoint < 0x20 || d.codePoint > 0x7D || d.codePoint == 0x5C) needs = true;
    name.remove_prefix(d.length);
  }
  return needs;
}

// At or above, not above: kMax32 itself is the marker value, so a size of exactly 0xFFFFFFFF must
// also go to the ZIP64 fields.
bool needsZip64(const WrittenEntry& entry) {
  return entry.compressedSize >= kMax32 || entry.uncompressedSize >= kMax32;
}

// startEntry sets bit 3 on every non-directory entry. Directory entries go out with their CRC and
// sizes, which stay 0.
std::string encodeLocalHeader(const WrittenEntry& entry) {
  // APPNOTE 4.3.9: with bit 3 set, CRC and sizes are 0 here and follow in the data descriptor.
  const bool deferred = (entry.flags & kFlagDataDescriptor) != 0;
  std::string out;
  out.reserve(kLocalHeaderSize + entry.name.size() + entry.extra.size());
  put32(out, kLocalHeaderSignature);
  // Uses the sizes known at this moment; for an entry streamed through a sink they are still 0, so
  // it says version 20.
  put16(out, needsZip64(entry) ? kVersionZip64 : kVersionDefault);
  put16(out, entry.flags);
  put16(out, entry.method);
  put16(out, entry.dosTime);
  put16(out, entry.dosDate);
  put32(out, deferred ? 0 : entry.crc32);
  put32(out, deferred ? 0 : clamp32(entry.compressedSize));
  put32(out, deferred ? 0 : clamp32(entry.uncompressedSize));
  // The 16-bit casts are exact because startEntry rejects names longer than kMax16 and the extra
  // field is at most the 9-byte timestamp.
  put16(out, static_cast<uint16_t>(entry.name.size()));
  put16(out, static_cast<uint16_t>(entry.extra.size()));
  out += entry.name;
  out += entry.extra;
  return out;
}

// Signature and CRC, then 4-byte sizes (16 bytes in all) or, for ZIP64, 8-byte sizes (24 bytes).
std::string encodeDataDescriptor(const WrittenEntry& entry) {
  std::string out;
  put32(out, kDataDescriptorSignature);
  put32(out, entry.crc32);
  if (needsZip64(entry)) {
    put64(out, entry.compressedSize);
    put64(out, entry.uncompressedSize);
  } else {
    // Exact casts: needsZip64 being false means both sizes are below kMax32.
    put32(out, static_cast<uint32_t>(entry.compressedSize));
    put32(out, static_cast<uint32_t>(entry.uncompressedSize));
  }
  return out;
}

std::string encodeCentralHeader(const WrittenEntry& entry) {
  const bool zip64Sizes = needsZip64(entry);
  const bool zip64Offset = entry.localHeaderOffset >= kMax32;
  // A copy, so the entry keeps its extended timestamp and the ZIP64 field is only appended here.
  std::string extra = entry.extra;
  if (zip64Sizes || zip64Offset) {
    // APPNOTE 4.5.3: only the fields whose header value is 0xFFFFFFFF, in this order.
    put16(extra, kExtraZip64);
    // 8 bytes for each size and 8 for the offset: sizes alone give 16, the offset alone 8, and
    // both 24.
    put16(extra, static_cast<uint16_t>((zip64Sizes ? 16 : 0) + (zip64Offset ? 8 : 0)));
    if (zip64Sizes) {
      put64(extra, entry.uncompressedSize);
      put64(extra, entry.compressedSize);
    }
    if (zip64Offset) put64(extra, entry.localHeaderOffset);
  }
  std::string out;
  put32(out, kCentralHeaderSignature);
  put16(out, entry.versionMadeBy);
  put16(out, zip64Sizes || zip64Offset ? kVersionZip64 : kVersionDefault);
  put16(out, entry.flags);
  put16(out, entry.method);
  put16(out, entry.dosTime);
  put16(out, entry.dosDate);
  put32(out, entry.crc32);
  // Sizes moved into the ZIP64 field are replaced by the kMax32 marker.
  put32(out, zip64Sizes ? kMax32 : static_cast<uint32_t>(entry.compressedSize));
  put32(out, zip64Sizes ? kMax32 : static_cast<uint32_t>(entry.uncompressedSize));
  put16(out, static_cast<uint16_t>(entry.name.size()));
  put16(out, static_cast<uint16_t>(extra.size()));
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number start
  put16(out, 0);  // internal attributes
  put32(out, entry.externalAttributes);
  // An offset of 0xFFFFFFFF or more is written as kMax32, its real value being in the ZIP64 field
  // added above.
  put32(out, clamp32(entry.localHeaderOffset));
  out += entry.name;
  out += extra;
  return out;
}

std::string encodeEndRecords(uint64_t entryCount, uint64_t directoryOffset, uint64_t directorySize,
                             std::string_view comment) {
  std::string out;
  // One condition decides both records, so the ZIP64 record and its locator are written together
  // or not at all.
  if (entryCount >= kMax16 || directorySize >= kMax32 || directoryOffset >= kMax32) {
    // APPNOTE 4.3.14 and 4.3.15: the ZIP64 record follows the central directory directly.
    const uint64_t recordOffset = directoryOffset + directorySize;
    put32(out, kZip64EndOfCentralDirectorySignature);
    put64(out, kZip64EndOfCentralDirectoryRest);
    put16(out, kVersionZip64);
    put16(out, kVersionZip64);
    // Number of this disk and of the disk where the directory starts; the archive is always one
    // disk.
    put32(out, 0);
    put32(out, 0);
    put64(out, entryCount);
    put64(out, entryCount);
    put64(out, directorySize);
    put64(out, directoryOffset);
    put32(out, kZip64LocatorSignature);
    // The disk holding the ZIP64 end record, then the total number of disks.
    put32(out, 0);
    put64(out, recordOffset);
    put32(out, 1);
  }
  // APPNOTE 4.4.1.4: a field too small for its value holds all ones.
  const uint16_t count = entryCount >= kMax16 ? kMax16 : static_cast<uint16_t>(entryCount);
  put32(out, kEndOfCentralDirectorySignature);
  // Disk numbers, 0 as in the ZIP64 record.
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  // Values too large for these fields are left to the ZIP64 record written above.
  put32(out, clamp32(directorySize));
  put32(out, clamp32(directoryOffset));
  // setComment keeps the comment within kMax16, so this cast is exact.
  put16(out, static_cast<uint16_t>(comment.size()));
  out += comment;
  return out;
}

// The byte-counting, 4096-byte buffered output of one writer. Writes at least as large as the
// buffer go straight through when nothing is buffered, so a large entry is not copied twice.
class ZipWriter::Output {
 public:
  explicit Output(ByteSink& sink) : sink_(sink) {}

  // While the bytes do not fit in the free space: if the buffer is empty, the rest goes straight
  // to the sink; otherwise the buffer is filled and flushed. With used_ at 4000, a 10000-byte
  // write copies 96 bytes, flushes, and sends the remaining 9904 directly.
  Status write(std::string_view bytes) {
    while (bytes.size() > buffer_.size() - used_) {
      if (used_ == 0) {
        Status written = sink_.write(bytes);
        if (!written.ok()) return written;
        // count_ advances only for bytes the sink or buffer has taken, so it matches the offset of
        // the next byte.
        count_ += bytes.size();
        return Status::success();
      }
      const size_t n = buffer_.size() - used_;
      std::memcpy(buffer_.data() + used_, bytes.data(), n);
      used_ += n;
      count_ += n;
      bytes.remove_prefix(n);
      Status flushed = flush();
      if (!flushed.ok()) return flushed;
    }
    if (!bytes.empty()) std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    count_ += bytes.size();
    return Status::success();
  }

  // used_ is cleared whether or not the sink accepted the bytes.
  Status flush() {
    if (used_ == 0) return Status::success();
    Status written = sink_.write(std::string_view(buffer_.data(), used_));
    used_ = 0;
    return written;
  }

  uint64_t count() const { return count_; }
  // Rebases every later offset; setOffset is the only caller, and only before any entry.
  void setCount(uint64_t count) { count_ = count; }

 private:
  ByteSink& sink_;
  std::array<char, kOutputBufferBytes> buffer_;
  size_t used_ = 0;
  uint64_t count_ = 0;
};

class ZipWriter::Sink final : public EntrySink {
 public:
  // Holds only the entry's index; writeEntryData rejects the index once that entry is no longer
  // the open one.
  Sink(ZipWriter& writer, size_t index) : writer_(writer), index_(index) {}
  Status write(std::string_view bytes) override { return writer_.writeEntryData(index_, bytes); }

 private:
  ZipWriter& writer_;
  size_t index_;
};

void ZipWriter::CompressorDeleter::operator()(libdeflate_compressor* compressor) const {
  libdeflate_free_compressor(compressor);
}

ZipWriter::ZipWriter(ByteSink& out) : out_(std::make_unique<Output>(out)) {}

ZipWriter::~ZipWriter() = default;

// Records the error, so that usable() and writeEntryData return it from then on.
Status ZipWriter::fail(Error error) {
  failure_ = error;
  return error;
}

// A stored failure is reported before closing, so a writer that failed and was then closed still
// gives the original error.
Status ZipWriter::usable() const {
  if (failure_) return *failure_;
  if (closed_) return Error("zip: writer closed");
  return Status::success();
}

// A bare FileHeader: deflate, no modification time, MS-DOS host, no attributes.
Result<EntrySink*> ZipWriter::create(std::string_view name) {
  FileHeader header;
  header.name = std::string(name);
  return createHeader(header);
}

Status ZipWriter::writeEntry(std::string_view name, std::string_view data) {
  FileHeader header;
  header.name = std::string(name);
  return writeEntryHeader(header, data);
}

Status ZipWriter::createRaw(std::string_view name, const RawEntry& raw) {
  FileHeader header;
  header.name = std::string(name);
  return createRawHeader(header, raw);
}

// Records a new entry from its header; its local header is written by the caller once the sizes
// that go into it are known.
Result<size_t> ZipWriter::startEntry(const FileHeader& header, bool raw) {
  if (Status ok = usable(); !ok.ok()) return ok.error();
  // Finishing the open entry writes its data and descriptor now, before this entry's offset is
  // taken below.
  if (Status finished = finishEntry(); !finished.ok()) return finished.error();
  // The local and central headers store the name length in 16 bits.
  if (header.name.size() > kMax16) return Error("zip: entry name too long");

  WrittenEntry entry;
  entry.name = header.name;
  entry.versionMadeBy = static_cast<uint16_t>(header.creatorHost << 8 | kVersionDefault);
  entry.externalAttributes = header.externalAttributes;
  if (needsUtf8Flag(entry.name)) entry.flags |= kFlagUtf8;
  if (header.modified) {
    entry.dosDate = msDosDate(*header.modified);
    entry.dosTime = msDosTime(*header.modified);
    entry.extra = extendedTimestamp(header.modified->unixSeconds);
  }
  // A trailing slash marks a directory; it is stored, has no data and gets no data descriptor.
  entry.isDirectory = !entry.name.empty() && entry.name.back() == '/';
  if (entry.isDirectory) {
    entry.method = kMethodStored;
  } else {
    // Raw entries always carry a ready-made deflate stream, whatever the header's method says.
    entry.method = raw ? kMethodDeflate : header.method;
    if (entry.method != kMethodStored && entry.method != kMethodDeflate) {
      return Error("zip: unsupported compression algorithm");
    }
    // Set on whole entries too, so the CRC and sizes always follow the data in a descriptor.
    entry.flags |= kFlagDataDescriptor;
  }
  entry.localHeaderOffset = out_->count();

  try {
    entries_.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    // A failed push leaves the writer marked failed, so no entry goes half-recorded.
    return fail(outOfMemory()).error();
  }
  return entries_.size() - 1;
}

Status ZipWriter::writeOut(std::string_view bytes) {
  // Any output failure becomes the writer's lasting failure.
  if (Status written = out_->write(bytes); !written.ok()) return fail(written.error());
  return Status::success();
}

Status ZipWriter::writeLocalHeader(const WrittenEntry& entry) {
  return writeOut(encodeLocalHeader(entry));
}

Result<EntrySink*> ZipWriter::createHeader(const FileHeader& header) {
  Result<size_t> index = startEntry(header, false);
  if (!index.ok()) return index.error();
  // The sizes are still unknown: the local header goes out as a streamed entry's does.
  if (Status written = writeLocalHeader(entries_[index.value()]); !written.ok()) {
    return written.error();
  }
  try {
    // Sinks live as long as the writer, and unique_ptr keeps each Sink in place when the vector
    // grows, so the returned pointer stays valid.
    sinks_.push_back(std::make_unique<Sink>(*this, index.value()));
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory()).error();
  }
  // Makes this entry the open one, with the stored-entry CRC restarting from 0.
  open_ = index.value();
  openCrc_ = 0;
  return static_cast<EntrySink*>(sinks_.back().get());
}

Status ZipWriter::createRawHeader(const FileHeader& header, const RawEntry& raw) {
  // Checked before startEntry, so a rejected directory write records no entry; a failed or closed
  // writer reports that state instead.
  const bool directory = !header.name.empty() && header.name.back() == '/';
  if (directory && (!raw.compressed.empty() || raw.uncompressedSize != 0)) {
    if (Status ok = usable(); !ok.ok()) return ok;
    return Error("zip: write to directory");
  }
  Result<size_t> index = startEntry(header, true);
  if (!index.ok()) return index.error();
  WrittenEntry& entry = entries_[index.value()];
  // A directory's CRC and sizes stay 0.
  if (!entry.isDirectory) {
    entry.crc32 = raw.crc32;
    entry.compressedSize = raw.compressed.size();
    entry.uncompressedSize = raw.uncompressedSize;
  }
  if (Status written = writeLocalHeader(entry); !written.ok()) return written;
  if (entry.isDirectory) return Status::success();
  if (Status written = writeOut(raw.compressed); !written.ok()) return written;
  return writeOut(encodeDataDescriptor(entry));
}

// After a successful close, finishEntry has cleared open_, so further writes fail as writes to a
// finished entry.
Status ZipWriter::writeEntryData(size_t index, std::string_view bytes) {
  if (failure_) return *failure_;
  if (!open_ || *open_ != index) return Error("zip: write to finished entry");
  WrittenEntry& entry = entries_[index];
  if (entry.isDirectory) {
    // This error is returned but not recorded, so the writer stays usable.
    return bytes.empty() ? Status::success() : Status(Error("zip: write to directory"));
  }
  if (entry.method == kMethodStored) {
    // The CRC is chained across writes, starting from 0 in createHeader.
    openCrc_ = libdeflate_crc32(openCrc_, bytes.data(), bytes.size());
    entry.uncompressedSize += bytes.size();
    entry.compressedSize += bytes.size();
    return writeOut(bytes);
  }
  // libdeflate compresses whole buffers, so the entry's data is gathered until it is finished.
  try {
    // Deflated data is held until finishEntry; a large entry is kept whole in memory.
    openData_.append(bytes);
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory());
  } catch (const std::length_error&) {
    return fail(outOfMemory());
  }
  return Status::success();
}

Status ZipWriter::finishEntry() {
  if (!open_) return Status::success();
  const size_t index = *open_;
  // Cleared first, so the entry is closed even when writing its tail fails.
  open_.reset();
  WrittenEntry& entry = entries_[index];
  if (entry.isDirectory) return Status::success();

  if (entry.method == kMethodStored) {
    entry.crc32 = openCrc_;
  } else {
    Result<std::string_view> compressed = compress(entry, openData_);
    // compress has already recorded its own failures through fail().
    Status written = compressed.ok() ? writeOut(compressed.value()) : Status(compressed.error());
    openData_.clear();  // keeps its capacity, and its pages, for the next entry
    if (!written.ok()) return written;
  }
  return writeOut(encodeDataDescriptor(entry));
}

// Compresses a deflated entry's whole data, taking CRC-32 and sizes into the entry. The output
// stays in the scratch buffer, which is kept so that its pages are reused by the next entry.
Result<std::string_view> ZipWriter::compress(WrittenEntry& entry, std::string_view data) {
  // The compressor is made on the first deflated entry and kept for the rest.
  if (!compressor_) {
    compressor_.reset(libdeflate_alloc_compressor(kDeflateLevel));
    if (!compressor_) return fail(outOfMemory()).error();
  }
  // The worst-case output size; the scratch buffer only grows, so later, smaller entries reuse it.
  const size_t bound = libdeflate_deflate_compress_bound(compressor_.get(), data.size());
  if (bound > scratchSize_) {
    // Cleared before allocating, so that if allocation throws, scratchSize_ 0 matches the empty
    // buffer.
    scratch_.reset();
    scratchSize_ = 0;
    try {
      scratch_ = std::make_unique_for_overwrite<char[]>(bound);
    } catch (const std::bad_alloc&) {
      return fail(outOfMemory()).error();
    }
    scratchSize_ = bound;
  }
  const size_t size = libdeflate_deflate_compress(compressor_.get(), data.data(), data.size(),
                                                  scratch_.get(), scratchSize_);
  // libdeflate returns 0 when the output did not fit in the buffer.
  if (size == 0) return fail(Error("zip: deflate failed")).error();
  entry.crc32 = libdeflate_crc32(0, data.data(), data.size());
  entry.uncompressedSize = data.size();
  entry.compressedSize = size;
  // Points into scratch_, so it is valid only until the next compress call.
  return std::string_view(scratch_.get(), size);
}

Status ZipWriter::writeEntryHeader(const FileHeader& header, std::string_view data) {
  Result<size_t> index = startEntry(header, false);
  if (!index.ok()) return index.error();
  WrittenEntry& entry = entries_[index.value()];
  if (entry.isDirectory) {
    if (Status written = writeLocalHeader(entry); !written.ok()) return written;
    return data.empty() ? Status::success() : Status(Error("zip: write to directory"));
  }
  std::string_view stream = data;
  // Computing sizes before the local header lets its version field show ZIP64 for a large entry.
  if (entry.method == kMethodStored) {
    entry.crc32 = libdeflate_crc32(0, data.data(), data.size());
    entry.uncompressedSize = entry.compressedSize = data.size();
  } else {
    Result<std::string_view> compressed = compress(entry, data);
    if (!compressed.ok()) return compressed.error();
    stream = compressed.value();
  }
  if (Status written = writeLocalHeader(entry); !written.ok()) return written;
  // Stored data goes out straight from the caller's buffer, with no copy into openData_.
  if (Status written = writeOut(stream); !written.ok()) return written;
  return writeOut(encodeDataDescriptor(entry));
}

Status ZipWriter::setComment(std::string comment) {
  if (Status ok = usable(); !ok.ok()) return ok;
  if (comment.size() > kMax16) return Error("zip: archive comment too long");
  comment_ = std::move(comment);
  return Status::success();
}

Status ZipWriter::setOffset(uint64_t offset) {
  if (Status ok = usable(); !ok.ok()) return ok;
  // Offsets already taken would no longer match a rebased count; offset 1000 makes the first local
  // header's offset 1000.
  if (!entries_.empty()) return Error("zip: start offset set after writing");
  out_->setCount(offset);
  return Status::success();
}

Status ZipWriter::flush() {
  if (Status ok = usable(); !ok.ok()) return ok;
  if (Status flushed = out_->flush(); !flushed.ok()) return fail(flushed.error());
  return Status::success();
}

Status ZipWriter::close() {
  // Set before anything else, so a close that fails cannot be retried.
  if (closed_) return Error("zip: writer closed twice");
  closed_ = true;
  // After a failure no directory is written.
  if (failure_) return *failure_;
  if (Status finished = finishEntry(); !finished.ok()) return finished;

  // Includes any base set by setOffset, like every other recorded offset.
  const uint64_t directoryOffset = out_->count();
  for (const WrittenEntry& entry : entries_) {
    if (Status written = out_->write(encodeCentralHeader(entry)); !written.ok()) {
      return fail(written.error());
    }
  }
  // The bytes added by the headers above, whether buffered or already passed on.
  const uint64_t directorySize = out_->count() - directoryOffset;
  Status written =
      out_->write(encodeEndRecords(entries_.size(), directoryOffset, directorySize, comment_));
  if (!written.ok()) return fail(written.error());
  // The end records may still be in the buffer; this pushes them to the sink.
  if (Status flushed = out_->flush(); !flushed.ok()) return fail(flushed.error());
  return Status::success();
}

namespace {

// Copies a regular file into an entry's sink until read returns 0, the end of the file.
Status copyFile(const std::string& path, EntrySink& sink) {
  Result<platform::FileReader> opened = platform::FileReader::open(path);
  if (!opened.ok()) return opened.error();
  platform::FileReader& file = opened.value();
  if (!file.isRegular()) return Error("zip: cannot add non-regular file");
  std::string chunk(kFileReadChunkBytes, '\0');
  for (;;) {
    Result<size_t> n = file.read(chunk.data(), chunk.size());
    if (!n.ok()) return n.error();
    if (n.value() == 0) return Status::success();
    if (Status written = sink.write(std::string_view(chunk.data(), n.value())); !written.ok()) {
      return written;
    }
  }
}

}  // namespace

Status ZipWriter::addFS(const std::string& rootPath) {
  if (Status ok = usable(); !ok.ok()) return ok;
  std::string root = rootPath;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  Result<platform::EntryStatus> rootStatus = platform::pathStatus(root);
  if (!rootStatus.ok()) return rootStatus.error();
  if (rootStatus.value().kind != platform::FileKind::kDirectory) {
    return platform::systemError("stat", root, ENOTDIR);
  }

  // Depth first without recursion, so that a deep tree cannot exhaust the stack.
  struct Level {
    std::string prefix;  // path within the tree, ending in "/", or empty at the root
    std::vector<std::string> names;
    size_t next = 0;
  };
  Result<std::vector<std::string>> top = platform::listDirectory(root);
  if (!top.ok()) return top.error();
  std::vector<Level> stack;
  // Each Level holds one directory's names and the position reached in them.
  stack.push_back({"", std::move(top.value()), 0});
  while (!stack.empty()) {
    // A reference into the stack; it is not used after the push_back below, which may move the
    // elements.
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    // A path relative to the root, such as "sub/file.txt", which becomes the entry name.
    const std::string name = level.prefix + level.names[level.next++];
    const std::string full = root + "/" + name;
    Result<platform::EntryStatus> status = platform::linkStatus(full);
    if (!status.ok()) return status.error();
    const platform::EntryStatus& info = status.value();
    const bool directory = info.kind == platform::FileKind::kDirectory;
    if (!directory && info.kind != platform::FileKind::kRegular) {
      return Error("zip: cannot add non-regular file");
    }

    FileHeader header;
    header.name = directory ? name + "/" : name;
    header.method = kMethodDeflate;
    // Directory-tree entries record their times in UTC, unlike TimestampedZipWriter.
    header.modified = utcEntryTime(info.modifiedSeconds);
    header.creatorHost = kHostUnix;
    // The Unix mode goes in the high 16 bits; the low bits hold the MS-DOS flags set below.
    header.externalAttributes = info.unixMode << 16;
    if (directory) header.externalAttributes |= kMsDosDirectory;
    if ((info.unixMode & kUnixOwnerWrite) == 0) header.externalAttributes |= kMsDosReadOnly;
    // Also finishes the previous entry; a directory's sink is never written to.
    Result<EntrySink*> sink = createHeader(header);
    if (!sink.ok()) return sink.error();

    if (directory) {
      Result<std::vector<std::string>> names = platform::listDirectory(full);
      if (!names.ok()) return names.error();
      // Pushed after the directory's own entry, so each directory precedes its contents in the
      // archive.
      stack.push_back({name + "/", std::move(names.value()), 0});
    } else if (Status copied = copyFile(full, *sink.value()); !copied.ok()) {
      return copied;
    }
  }
  // The last file's entry is left open until the next entry or close finishes it.
  return Status::success();
}

TimestampedZipWriter::TimestampedZipWriter(ByteSink& out, Clock clock)
    : ZipWriter(out), clock_(std::move(clock)) {}

FileHeader TimestampedZipWriter::headerNow(std::string_view name) const {
  // Floors to whole seconds, so a time half a second before the epoch becomes -1.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch());
  FileHeader header;
  header.name = std::string(name);
  header.method = kMethodDeflate;
  // When the local conversion fails, modified stays empty and the entry records no time.
  header.modified = localEntryTime(static_cast<int64_t>(now.count()));
  return header;
}

// Each override reads the clock again, so every entry gets its own creation moment.
Result<EntrySink*> TimestampedZipWriter::create(std::string_view name) {
  return createHeader(headerNow(name));
}

Status TimestampedZipWriter::writeEntry(std::string_view name, std::string_view data) {
  return writeEntryHeader(headerNow(name), data);
}

Status TimestampedZipWriter::createRaw(std::string_view name, const RawEntry& raw) {
  return createRawHeader(headerNow(name), raw);
}

// The production writer, reading the system clock.
std::unique_ptr<ArchiveWriter> newTimestampedZipWriter(ByteSink& out) {
  return std::make_unique<TimestampedZipWriter>(out,
                                                [] { return std::chrono::system_clock::now(); });
}

}  // namespace tabulon::archive
