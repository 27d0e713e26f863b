#include "archive/zip_reader.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

#include "archive/zip_format.h"
#include "base/little_endian.h"

namespace tabulon::archive {

namespace {

Error notZip() { return Error("zip: not a valid zip file"); }

// True when [offset, offset + size) lies inside a buffer of `total` bytes, without overflow.
bool fits(uint64_t offset, uint64_t size, uint64_t total) {
  return offset <= total && size <= total - offset;
}

struct Directory {
  uint64_t entryCount = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t endOffset = 0;  // where the directory must end: the first end record
  uint64_t base = 0;       // bytes prepended to the archive, added to every stored offset
};

// APPNOTE 4.3.16: the end record, searched backwards past a comment of up to 65535 bytes.
bool findEndRecord(std::string_view archive, size_t& at) {
  if (archive.size() < kEndOfCentralDirectorySize) return false;
  size_t last = archive.size() - kEndOfCentralDirectorySize;
  size_t first = archive.size() > kEndOfCentralDirectorySearchWindow
                     ? archive.size() - kEndOfCentralDirectorySearchWindow
                     : 0;
  for (size_t i = last + 1; i-- > first;) {
    if (get32(archive, i) != kEndOfCentralDirectorySignature) continue;
    // The comment length must reach exactly to the end (or not past it: some writers pad).
    if (i + kEndOfCentralDirectorySize + get16(archive, i + 20) > archive.size()) continue;
    at = i;
    return true;
  }
  return false;
}

Result<Directory> readDirectoryLocation(std::string_view archive) {
  size_t end = 0;
  if (!findEndRecord(archive, end)) return notZip();
  Directory dir;
  dir.entryCount = get16(archive, end + 10);
  dir.size = get32(archive, end + 12);
  dir.offset = get32(archive, end + 16);
  dir.endOffset = end;
  bool wantsZip64 = dir.entryCount == kMax16 || dir.size == kMax32 || dir.offset == kMax32;
  // APPNOTE 4.3.15: the ZIP64 locator sits right before the end record.
  if (end >= kZip64LocatorSize &&
      get32(archive, end - kZip64LocatorSize) == kZip64LocatorSignature) {
    uint64_t recordOffset = get64(archive, end - kZip64LocatorSize + 8);
    if (!fits(recordOffset, kZip64EndOfCentralDirectorySize, archive.size()) ||
        get32(archive, recordOffset) != kZip64EndOfCentralDirectorySignature) {
      if (wantsZip64) return notZip();
    } else {
      dir.entryCount = get64(archive, recordOffset + 32);
      dir.size = get64(archive, recordOffset + 40);
      dir.offset = get64(archive, recordOffset + 48);
      dir.endOffset = recordOffset;
    }
  }
  if (dir.size > dir.endOffset) return notZip();
  // Data prepended to the archive (a self-extractor stub) shifts every offset by the same amount;
  // the directory ends where the end records begin.
  uint64_t base = dir.endOffset - dir.size;
  if (base < dir.offset) return notZip();
  base -= dir.offset;
  if (base != 0 && fits(dir.offset, 4, archive.size()) &&
      get32(archive, dir.offset) == kCentralHeaderSignature) {
    base = 0;
  }
  dir.base = base;
  dir.offset += base;
  if (!fits(dir.offset, dir.size, archive.size())) return notZip();
  // Each record takes at least 46 bytes: a count beyond that is a lie.
  if (dir.entryCount > dir.size / kCentralHeaderSize) return notZip();
  return dir;
}

// APPNOTE 4.5.3: the ZIP64 extra field holds, in this order, only the values whose 32-bit
// fields are saturated.
bool readZip64Extra(std::string_view extra, ZipEntry& entry, bool wantUncompressed,
                    bool wantCompressed, bool wantOffset) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    uint16_t id = get16(extra, at);
    uint16_t size = get16(extra, at + 2);
    at += 4;
    if (size > extra.size() - at) return false;
    if (id == kExtraZip64) {
      std::string_view field = extra.substr(at, size);
      size_t pos = 0;
      auto take = [&](uint64_t& value) {
        if (pos + 8 > field.size()) return false;
        value = get64(field, pos);
        pos += 8;
        return true;
      };
      if (wantUncompressed && !take(entry.uncompressedSize)) return false;
      if (wantCompressed && !take(entry.compressedSize)) return false;
      if (wantOffset && !take(entry.localHeaderOffset)) return false;
      return true;
    }
    at += size;
  }
  return !(wantUncompressed || wantCompressed || wantOffset);
}

// True when two entries' data share bytes, so that one compressed stream would be inflated under
// several names. Two records of the same name and the same data are one entry written twice.
bool dataOverlaps(const std::vector<ZipEntry>& entries) {
  std::vector<const ZipEntry*> byStart;
  byStart.reserve(entries.size());
  for (const ZipEntry& entry : entries) {
    if (!entry.compressed.empty()) byStart.push_back(&entry);
  }
  std::sort(byStart.begin(), byStart.end(), [](const ZipEntry* a, const ZipEntry* b) {
    return a->compressed.data() < b->compressed.data();
  });
  const ZipEntry* reaching = nullptr;  // of the entries so far, the one whose data ends last
  for (const ZipEntry* entry : byStart) {
    if (reaching != nullptr) {
      const char* reachedEnd = reaching->compressed.data() + reaching->compressed.size();
      bool sameEntry = entry->compressed.data() == reaching->compressed.data() &&
                       entry->compressed.size() == reaching->compressed.size() &&
                       entry->name == reaching->name;
      if (entry->compressed.data() < reachedEnd && !sameEntry) return true;
      if (entry->compressed.data() + entry->compressed.size() <= reachedEnd) continue;
    }
    reaching = entry;
  }
  return false;
}

struct Decompressor {
  libdeflate_decompressor* handle = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (handle != nullptr) libdeflate_free_decompressor(handle);
  }
};

}  // namespace

Result<std::vector<ZipEntry>> readZipDirectory(std::string_view archive) {
  Result<Directory> located = readDirectoryLocation(archive);
  if (!located.ok()) return located.error();
  const Directory& dir = located.value();
  std::vector<ZipEntry> entries;
  entries.reserve(dir.entryCount);
  uint64_t at = dir.offset;
  const uint64_t end = dir.offset + dir.size;
  for (uint64_t i = 0; i < dir.entryCount; ++i) {
    if (!fits(at, kCentralHeaderSize, end) || get32(archive, at) != kCentralHeaderSignature) {
      return notZip();
    }
    ZipEntry entry;
    entry.flags = get16(archive, at + 8);
    entry.method = get16(archive, at + 10);
    entry.modifiedTime = get16(archive, at + 12);
    entry.modifiedDate = get16(archive, at + 14);
    entry.crc32 = get32(archive, at + 16);
    entry.compressedSize = get32(archive, at + 20);
    entry.uncompressedSize = get32(archive, at + 24);
    uint16_t nameSize = get16(archive, at + 28);
    uint16_t extraSize = get16(archive, at + 30);
    uint16_t commentSize = get16(archive, at + 32);
    entry.localHeaderOffset = get32(archive, at + 42);
    uint64_t variable = uint64_t{nameSize} + extraSize + commentSize;
    if (!fits(at + kCentralHeaderSize, variable, end)) return notZip();
    entry.name.assign(archive.substr(at + kCentralHeaderSize, nameSize));
    std::string_view extra = archive.substr(at + kCentralHeaderSize + nameSize, extraSize);
    bool wantUncompressed = entry.uncompressedSize == kMax32;
    bool wantCompressed = entry.compressedSize == kMax32;
    bool wantOffset = entry.localHeaderOffset == kMax32;
    if ((wantUncompressed || wantCompressed || wantOffset) &&
        !readZip64Extra(extra, entry, wantUncompressed, wantCompressed, wantOffset)) {
      return notZip();
    }
    at += kCentralHeaderSize + variable;

    // APPNOTE 4.3.7: the data follows the local header, whose name and extra field lengths may
    // differ from the central record's. The central record's sizes are authoritative (the local
    // ones are zero when a data descriptor follows).
    if (entry.localHeaderOffset > archive.size() - dir.base) return notZip();
    uint64_t local = entry.localHeaderOffset + dir.base;
    if (!fits(local, kLocalHeaderSize, archive.size()) ||
        get32(archive, local) != kLocalHeaderSignature) {
      return notZip();
    }
    uint64_t dataOffset =
        local + kLocalHeaderSize + get16(archive, local + 26) + get16(archive, local + 28);
    if (!fits(dataOffset, entry.compressedSize, archive.size())) return notZip();
    entry.localHeaderOffset = local;
    entry.compressed = archive.substr(dataOffset, entry.compressedSize);
    entries.push_back(std::move(entry));
  }
  // Entries sharing their data would let a small archive inflate one stream many times over.
  if (dataOverlaps(entries)) return notZip();
  return entries;
}

Status checkMethod(const ZipEntry& entry) {
  if (entry.method != kMethodStored && entry.method != kMethodDeflate) {
    return Error("zip: unsupported compression algorithm");
  }
  return Status::success();
}

Result<std::string> extractEntry(const ZipEntry& entry) {
  Status method = checkMethod(entry);
  if (!method.ok()) return method.error();
  const std::string_view in = entry.compressed;
  if (entry.method == kMethodStored) {
    if (in.size() != entry.uncompressedSize) {
      return Error("zip: " + quote(entry.name) + ": stored size does not match its declared size");
    }
    return std::string(in);
  }
  if (entry.uncompressedSize > (in.size() + 1) * kMaxDeflateRatio) {
    return Error("zip: " + quote(entry.name) + ": declared size is larger than its data can hold");
  }
  Decompressor decompressor;
  if (decompressor.handle == nullptr) return Error("zip: out of memory");
  std::string out(entry.uncompressedSize, '\0');
  size_t produced = 0;
  libdeflate_result r = libdeflate_deflate_decompress(decompressor.handle, in.data(), in.size(),
                                                      out.data(), out.size(), &produced);
  switch (r) {
    case LIBDEFLATE_SUCCESS:
      if (produced != out.size()) {
        return Error("zip: " + quote(entry.name) + ": data is shorter than its declared size");
      }
      return out;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return Error("zip: " + quote(entry.name) + ": data is longer than its declared size");
    default:
      return Error("zip: " + quote(entry.name) + ": corrupt compressed data");
  }
}

}  // namespace tabulon::archive
