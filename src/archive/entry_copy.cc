#include "archive/entry_copy.h"

#include <libdeflate.h>

#include <string>

#include "archive/zip_format.h"

namespace tabulon::archive {

namespace {

Status copyDirectory(ArchiveWriter& writer, const ZipEntry& entry) {
  Result<EntrySink*> created = writer.create(entry.name);
  return created.ok() ? Status::success() : Status(created.error());
}

// The source's deflate stream is reused only when it inflates to exactly the data, by size and
// CRC-32; a stored entry, or one whose directory record disagrees, is compressed anew.
Status keepBytes(ArchiveWriter& writer, const ZipEntry& entry, std::string_view data) {
  const uint32_t crc = libdeflate_crc32(0, data.data(), data.size());
  if (entry.method == kMethodDeflate && crc == entry.crc32 &&
      data.size() == entry.uncompressedSize) {
    return writer.createRaw(entry.name, RawEntry{entry.compressed, crc, data.size()});
  }
  return writer.writeEntry(entry.name, data);
}

}  // namespace

void EntryCopier::DecompressorDeleter::operator()(libdeflate_decompressor* decompressor) const {
  libdeflate_free_decompressor(decompressor);
}

EntryCopier::EntryCopier() = default;
EntryCopier::~EntryCopier() = default;

Status EntryCopier::copy(ArchiveWriter& writer, const ZipEntry& entry) {
  if (entry.isDirectory()) return copyDirectory(writer, entry);
  if (entry.method == kMethodStored && entry.compressed.size() == entry.uncompressedSize) {
    return keepBytes(writer, entry, entry.compressed);
  }
  if (entry.method == kMethodDeflate) {
    std::optional<std::string_view> inflated = inflate(entry);
    if (inflated) return keepBytes(writer, entry, *inflated);
  }
  // The reader's own extraction names whatever is wrong with the entry.
  Result<std::string> data = extractEntry(entry);
  if (!data.ok()) return data.error();
  return keepBytes(writer, entry, data.value());
}

Status EntryCopier::copy(ArchiveWriter& writer, const ZipEntry& entry, std::string_view data) {
  if (entry.isDirectory()) return copyDirectory(writer, entry);
  return keepBytes(writer, entry, data);
}

// The entry's data inflated into the kept buffer, or nothing when it does not inflate to exactly
// its declared size (or the memory cannot be had): extractEntry then tells what is wrong.
std::optional<std::string_view> EntryCopier::inflate(const ZipEntry& entry) {
  // A size that the data cannot hold would only reserve memory for nothing.
  if (entry.uncompressedSize > (entry.compressed.size() + 1) * kMaxDeflateRatio) {
    return std::nullopt;
  }
  if (!decompressor_) decompressor_.reset(libdeflate_alloc_decompressor());
  if (!decompressor_) return std::nullopt;
  if (!buffer_.reserve(entry.uncompressedSize)) return std::nullopt;
  size_t produced = 0;
  const libdeflate_result result = libdeflate_deflate_decompress(
      decompressor_.get(), entry.compressed.data(), entry.compressed.size(), buffer_.data(),
      entry.uncompressedSize, &produced);
  if (result != LIBDEFLATE_SUCCESS || produced != entry.uncompressedSize) return std::nullopt;
  return std::string_view(buffer_.data(), produced);
}

}  // namespace tabulon::archive
