#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tabulon::archive {

// One central-directory entry, with what a later rewrite of the archive needs: its compressed
// bytes as a view into the archive buffer, method, CRC-32 and sizes.
struct ZipEntry {
  std::string name;  // as stored in the archive
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t modifiedTime = 0;  // MS-DOS time
  uint16_t modifiedDate = 0;  // MS-DOS date
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;  // from the start of the buffer
  std::string_view compressed;     // the entry's data in the archive buffer

  // A directory entry: its name ends in "/".
  bool isDirectory() const { return !name.empty() && name.back() == '/'; }
};

// Reads the central directory of a ZIP archive held in memory. Every offset and size is checked
// against the buffer; an archive that lies about them, or whose entries' data overlap, fails with
// "zip: not a valid zip file".
// The entries' views point into `archive`, which must outlive them. ZIP64 records are read.
Result<std::vector<ZipEntry>> readZipDirectory(std::string_view archive);

// "zip: unsupported compression algorithm" for a method other than stored and deflate.
Status checkMethod(const ZipEntry& entry);

// The uncompressed content of an entry. The declared uncompressed size bounds the output: data
// that inflates to more or less, or is corrupt, fails with a message naming the entry. The CRC-32
// is not checked.
Result<std::string> extractEntry(const ZipEntry& entry);

}  // namespace tabulon::archive
