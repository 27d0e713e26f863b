#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "archive/archive_writer.h"
#include "archive/zip_reader.h"
#include "base/error.h"
#include "platform/huge_memory.h"

struct libdeflate_decompressor;

namespace tabulon::archive {

// Copies entries of an archive read by readZipDirectory into a writer, under their own names.
// An entry's deflate stream is taken over unchanged only when it inflates to exactly the data
// its directory record describes: its declared size and its CRC-32. Any other entry that holds
// readable data (stored, or with a CRC-32 that does not match) is compressed anew from that
// data. One copier serves a whole archive: its inflate buffer and decompressor are kept from
// one entry to the next.
class EntryCopier {
 public:
  EntryCopier();
  ~EntryCopier();
  EntryCopier(const EntryCopier&) = delete;
  EntryCopier& operator=(const EntryCopier&) = delete;

  // Writes `entry` into `writer`: a directory entry as an empty directory, any other with its
  // data. Data that cannot be had fails with extractEntry's message for the entry
  // ("zip: \"a.xml\": data is shorter than its declared size", ...); a failed write with the
  // writer's.
  Status copy(ArchiveWriter& writer, const ZipEntry& entry);

  // The same for an entry whose uncompressed data the caller already holds: `data`, extracted
  // from that entry earlier. Nothing is inflated.
  Status copy(ArchiveWriter& writer, const ZipEntry& entry, std::string_view data);

 private:
  std::optional<std::string_view> inflate(const ZipEntry& entry);

  platform::HugeBuffer buffer_;
  struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* decompressor) const;
  };
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor_;
};

}  // namespace tabulon::archive
