/*
 * Tests for EntryCopier, which copies a zip entry read from one archive into an ArchiveWriter. A
 * deflated entry whose stream inflates to data matching its recorded CRC-32 and size is passed on
 * unchanged through createRaw. A CRC mismatch makes the copier write the inflated data through
 * writeEntry. Size mismatches and corrupt streams fail without any writer call. RecordingWriter
 * captures each writer call so the tests can check which path was taken, and the last test copies
 * a whole archive and expects identical bytes.
 */
#include "archive/entry_copy.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <string>
#include <vector>

#include "archive/zip_format.h"
#include "archive/zip_reader.h"
#include "archive/zip_writer.h"

namespace tabulon::archive {
namespace {

// Compresses at level 6 into a buffer sized by the compress bound, then shrinks it to the length
// actually produced.
std::string deflate(std::string_view data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Starting from 0 gives the plain CRC-32 of `data`, the value a zip entry records.
uint32_t crc32(std::string_view data) { return libdeflate_crc32(0, data.data(), data.size()); }

// What the copier asked of the writer.
struct Call {
  std::string kind;  // "create", "writeEntry" or "createRaw"
  std::string name;
  // Empty for "create", whose bytes go to a sink that discards them.
  std::string bytes;  // writeEntry: the data; createRaw: the deflate stream
  uint32_t crc32 = 0;
  uint64_t uncompressedSize = 0;
};

// Records each call and accepts it; nothing is written anywhere, so only the recorded calls show
// what the copier chose.
class RecordingWriter final : public ArchiveWriter {
 public:
  Result<EntrySink*> create(std::string_view name) override {
    calls.push_back({"create", std::string(name), "", 0, 0});
    return &sink_;
  }
  Status writeEntry(std::string_view name, std::string_view data) override {
    calls.push_back({"writeEntry", std::string(name), std::string(data), 0, 0});
    return Status::success();
  }
  Status createRaw(std::string_view name, const RawEntry& raw) override {
    calls.push_back({"createRaw", std::string(name), std::string(raw.compressed), raw.crc32,
                     raw.uncompressedSize});
    return Status::success();
  }
  Status addFS(const std::string&) override { return Error("unused"); }
  Status close() override { return Status::success(); }

  std::vector<Call> calls;

 private:
  class NullSink final : public EntrySink {
    Status write(std::string_view) override { return Status::success(); }
  } sink_;
};

// The CRC-32 and size are those of `data`, so the entry is consistent only when `compressed`
// really is `data` deflated.
ZipEntry deflatedEntry(const std::string& name, std::string_view data,
                       const std::string& compressed) {
  ZipEntry entry;
  entry.name = name;
  entry.method = kMethodDeflate;
  entry.crc32 = crc32(data);
  entry.uncompressedSize = data.size();
  entry.compressedSize = compressed.size();
  entry.compressed = compressed;
  return entry;
}

TEST(EntryCopierTest, ReusesTheStreamOnlyWhenItInflatesToTheRecordedData) {
  // 3000 + 12 + 500 = 3512 bytes, long runs that deflate to far fewer bytes.
  const std::string data = std::string(3000, 'a') + "<row r=\"1\"/>" + std::string(500, 'z');
  const std::string compressed = deflate(data);
  // Bytes the copier is expected to refuse as corrupt compressed data.
  const std::string corrupt = "\xff\xff\xff\xff";
  const std::string stored = "plain bytes";
  const struct {
    const char* label;
    ZipEntry entry;
    std::string kind;   // the writer call expected; empty: the copy fails
    std::string bytes;  // what that call carries
    std::string error;
  } cases[] = {
      {"intact deflate", deflatedEntry("xl/a.xml", data, compressed), "createRaw", compressed, ""},
      {"CRC-32 that lies",
       [&] {
         ZipEntry e = deflatedEntry("xl/a.xml", data, compressed);
         // The stream still inflates to `data`, but the CRC-32 no longer matches, so the stream is
         // not reused and the inflated data goes through writeEntry instead.
         e.crc32 ^= 1;
         return e;
       }(),
       "writeEntry", data, ""},
      {"declared size too large",
       [&] {
         ZipEntry e = deflatedEntry("xl/a.xml", data, compressed);
         e.uncompressedSize += 1;
         return e;
       }(),
       "", "", "zip: \"xl/a.xml\": data is shorter than its declared size"},
      {"declared size too small",
       [&] {
         ZipEntry e = deflatedEntry("xl/a.xml", data, compressed);
         e.uncompressedSize -= 1;
         return e;
       }(),
       "", "", "zip: \"xl/a.xml\": data is longer than its declared size"},
      {"declared size beyond what the data can hold",
       [&] {
         ZipEntry e = deflatedEntry("xl/a.xml", data, compressed);
         // 2^40 bytes is far more than the few bytes of this stream could inflate to, and the case
         // expects its own message, distinct from the "shorter" one.
         e.uncompressedSize = 1ull << 40;
         return e;
       }(),
       "", "", "zip: \"xl/a.xml\": declared size is larger than its data can hold"},
      {"corrupt stream",
       [&] {
         // The CRC-32 and size belong to "abcd", but the stream itself cannot be inflated.
         ZipEntry e = deflatedEntry("xl/a.xml", "abcd", corrupt);
         return e;
       }(),
       "", "", "zip: \"xl/a.xml\": corrupt compressed data"},
      {"stored",
       [&] {
         ZipEntry e;
         e.name = "docProps/app.xml";
         e.method = kMethodStored;
         e.crc32 = crc32(stored);
         e.uncompressedSize = e.compressedSize = stored.size();
         e.compressed = stored;
         return e;
       }(),
       "writeEntry", stored, ""},
      {"stored size that lies",
       [&] {
         ZipEntry e;
         e.name = "docProps/app.xml";
         e.method = kMethodStored;
         e.crc32 = crc32(stored);
         // Stored entries are checked too: 11 bytes against a declared 12.
         e.uncompressedSize = stored.size() + 1;
         e.compressed = stored;
         return e;
       }(),
       "", "", "zip: \"docProps/app.xml\": stored size does not match its declared size"},
      {"directory",
       [&] {
         // A name ending in "/" with every other field left at its default is expected to go to
         // create.
         ZipEntry e;
         e.name = "xl/media/";
         return e;
       }(),
       "create", "", ""},
  };
  // One copier for every case, as in a save: its buffer is reused from entry to entry.
  EntryCopier copier;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingWriter writer;
    Status copied = copier.copy(writer, c.entry);
    // A failed copy must leave the writer untouched, with no partial entry.
    if (c.kind.empty()) {
      ASSERT_FALSE(copied.ok());
      EXPECT_EQ(copied.error().message(), c.error);
      EXPECT_TRUE(writer.calls.empty());
      continue;
    }
    ASSERT_TRUE(copied.ok()) << copied.error().message();
    ASSERT_EQ(writer.calls.size(), 1u);
    const Call& call = writer.calls[0];
    EXPECT_EQ(call.kind, c.kind);
    EXPECT_EQ(call.name, c.entry.name);
    EXPECT_EQ(call.bytes, c.bytes);
    // Only a raw copy carries the CRC-32 and size; they must be the entry's own.
    if (c.kind == "createRaw") {
      EXPECT_EQ(call.crc32, c.entry.crc32);
      EXPECT_EQ(call.uncompressedSize, c.entry.uncompressedSize);
    }
  }
}

TEST(EntryCopierTest, DataAtHandIsCheckedInsteadOfInflating) {
  const std::string data = std::string(2000, 'q');
  const std::string compressed = deflate(data);
  EntryCopier copier;

  RecordingWriter matching;
  // Supplying the data spares the inflate; the data matches the entry, so the stream is reused.
  ASSERT_TRUE(copier.copy(matching, deflatedEntry("a.xml", data, compressed), data).ok());
  ASSERT_EQ(matching.calls.size(), 1u);
  EXPECT_EQ(matching.calls[0].kind, "createRaw");
  EXPECT_EQ(matching.calls[0].bytes, compressed);

  // Data that is not what the entry records is compressed anew, whatever the stream holds.
  RecordingWriter changed;
  // "other" matches neither the recorded CRC-32 nor the size, so it is compressed anew.
  ASSERT_TRUE(copier.copy(changed, deflatedEntry("a.xml", data, compressed), "other").ok());
  ASSERT_EQ(changed.calls.size(), 1u);
  EXPECT_EQ(changed.calls[0].kind, "writeEntry");
  EXPECT_EQ(changed.calls[0].bytes, "other");
}

TEST(EntryCopierTest, CopiedArchiveReadsBackWithTheSourceStreams) {
  const std::string first = std::string(100000, 'x') + "end";
  const std::string second = "<sheet/>";
  std::string source;
  {
    // The scope closes the writer and sink before `source` is read.
    StringSink out(source);
    ZipWriter writer(out);
    ASSERT_TRUE(writer.writeEntry("xl/first.xml", first).ok());
    ASSERT_TRUE(writer.create("xl/empty/").ok());
    ASSERT_TRUE(writer.writeEntry("xl/second.xml", second).ok());
    ASSERT_TRUE(writer.close().ok());
  }
  // The directory lists the entries in the order they were written: the file, the directory, the
  // second file.
  Result<std::vector<ZipEntry>> read = readZipDirectory(source);
  ASSERT_TRUE(read.ok()) << read.error().message();

  std::string copy;
  {
    StringSink out(copy);
    ZipWriter writer(out);
    EntryCopier copier;
    // The ASSERT inside the loop ends the test at the first entry that fails to copy.
    for (const ZipEntry& entry : read.value()) ASSERT_TRUE(copier.copy(writer, entry).ok());
    ASSERT_TRUE(writer.close().ok());
  }
  // The same writer with the same entries: the copy is the source, byte for byte.
  EXPECT_EQ(copy, source);
}

}  // namespace
}  // namespace tabulon::archive
