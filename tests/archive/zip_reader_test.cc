/*
 * Tests readZipDirectory and extractEntry on archives from ZipBuilder and on hand-edited or
 * hand-built byte strings. The small writers store little-endian 16-, 32- and 64-bit fields either
 * at a given offset or at the end of a string. That lets tests patch fields of the end record,
 * central headers and local headers by their fixed offsets, and lets zip64Archive lay out a ZIP64
 * archive byte by byte. Entries returned by readZipDirectory hold compressed as a view into the
 * input buffer, so that buffer must outlive them. extractEntry then inflates or copies the data
 * and checks it against the declared size.
 */
#include "archive/zip_reader.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/package_builder.h"

namespace tabulon::archive {
namespace {

using testing::ZipBuilder;

// Writes the low 16 bits of v little-endian at position at; the string must already hold both
// bytes.
void put16(std::string& out, size_t at, uint32_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, size_t at, uint32_t v) {
  put16(out, at, v & 0xFFFF);
  put16(out, at + 2, v >> 16);
}
// Grows the string with zero bytes first, then fills them in.
void append16(std::string& out, uint32_t v) {
  out.append(2, '\0');
  put16(out, out.size() - 2, v);
}
void append32(std::string& out, uint32_t v) {
  out.append(4, '\0');
  put32(out, out.size() - 4, v);
}
void append64(std::string& out, uint64_t v) {
  append32(out, static_cast<uint32_t>(v));
  append32(out, static_cast<uint32_t>(v >> 32));
}

// Offset of the index-th central header, found by searching for its signature from just past the
// previous match.
size_t centralHeader(const std::string& zip, int index = 0) {
  size_t at = zip.find("PK\x01\x02");
  for (int i = 0; i < index; ++i) at = zip.find("PK\x01\x02", at + 4);
  return at;
}
// rfind returns the last end-record signature, which in an archive without a comment is the real
// one.
size_t endRecord(const std::string& zip) { return zip.rfind("PK\x05\x06"); }

// Three entries: a deflated file, a stored one (the false argument) and a directory name with no
// data.
std::string twoEntries() {
  return ZipBuilder()
      .add("xl/workbook.xml", "<workbook>deflated</workbook>")
      .add("stored.txt", "plain text", false)
      .add("xl/media/", "", false)
      .build();
}

TEST(ZipReaderTest, ReadsEntriesInArchiveOrderWithTheirFields) {
  std::string zip = twoEntries();
  Result<std::vector<ZipEntry>> entries = readZipDirectory(zip);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries.value().size(), 3u);
  const ZipEntry& first = entries.value()[0];
  EXPECT_EQ(first.name, "xl/workbook.xml");
  EXPECT_EQ(first.method, 8);
  // 29 is the byte length of "<workbook>deflated</workbook>".
  EXPECT_EQ(first.uncompressedSize, 29u);
  EXPECT_EQ(first.crc32, libdeflate_crc32(0, "<workbook>deflated</workbook>", 29));
  // The first entry's local header opens the archive.
  EXPECT_EQ(first.localHeaderOffset, 0u);
  EXPECT_EQ(first.compressed.size(), first.compressedSize);
  EXPECT_FALSE(first.isDirectory());
  const ZipEntry& stored = entries.value()[1];
  EXPECT_EQ(stored.name, "stored.txt");
  EXPECT_EQ(stored.method, 0);
  EXPECT_EQ(stored.compressed, "plain text");
  EXPECT_TRUE(entries.value()[2].isDirectory());

  Result<std::string> inflated = extractEntry(first);
  ASSERT_TRUE(inflated.ok()) << inflated.error().message();
  EXPECT_EQ(inflated.value(), "<workbook>deflated</workbook>");
  Result<std::string> plain = extractEntry(stored);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), "plain text");
}

TEST(ZipReaderTest, FindsTheEndRecordPastACommentAndAfterAPrefix) {
  std::string zip = twoEntries();
  std::string commented = zip;
  // The end record's comment length sits at offset 20. Setting it to 5000 and appending 5000 bytes
  // keeps the archive valid.
  put16(commented, endRecord(commented) + 20, 5000);
  commented += std::string(5000, 'c');
  // A comment may itself hold something that looks like an end record.
  commented.replace(commented.size() - 100, 4, "PK\x05\x06");

  // The fake signature lies 100 bytes before the end, inside the comment, where a backward scan
  // meets it before the real record. Reading must still find all three entries.
  Result<std::vector<ZipEntry>> withComment = readZipDirectory(commented);
  ASSERT_TRUE(withComment.ok()) << withComment.error().message();
  EXPECT_EQ(withComment.value().size(), 3u);

  // A self-extractor stub before the archive shifts every offset.
  std::string prefixed = std::string(1000, 'x') + zip;
  // The stored offsets count from the start of zip, 1000 bytes short of where the records now lie,
  // yet the stored entry's data must still be found.
  Result<std::vector<ZipEntry>> withPrefix = readZipDirectory(prefixed);
  ASSERT_TRUE(withPrefix.ok()) << withPrefix.error().message();
  ASSERT_EQ(withPrefix.value().size(), 3u);
  Result<std::string> data = extractEntry(withPrefix.value()[1]);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.value(), "plain text");
}

// One stored entry whose sizes and offset live only in ZIP64 records.
std::string zip64Archive(const std::string& name, const std::string& data) {
  // Local header: version 45, no flags, method 0, zero time and date. Both sizes are 0xFFFFFFFF,
  // so the real sizes come from the 20-byte extra field: id 0x0001, length 16, then the two 64-bit
  // sizes.
  std::string out;
  append32(out, 0x04034b50);
  append16(out, 45);
  append16(out, 0);
  append16(out, 0);
  append32(out, 0);
  append32(out, libdeflate_crc32(0, data.data(), data.size()));
  append32(out, 0xFFFFFFFF);
  append32(out, 0xFFFFFFFF);
  append16(out, static_cast<uint32_t>(name.size()));
  append16(out, 20);
  out += name;
  append16(out, 0x0001);
  append16(out, 16);
  append64(out, data.size());
  append64(out, data.size());
  out += data;
  // The central header follows the data. Its sizes and its local-header offset are 0xFFFFFFFF, and
  // its 28-byte extra field holds both sizes and the offset 0.
  size_t central = out.size();
  append32(out, 0x02014b50);
  append16(out, 45);
  append16(out, 45);
  append16(out, 0);
  append16(out, 0);
  append32(out, 0);
  append32(out, libdeflate_crc32(0, data.data(), data.size()));
  append32(out, 0xFFFFFFFF);
  append32(out, 0xFFFFFFFF);
  append16(out, static_cast<uint32_t>(name.size()));
  append16(out, 28);
  append16(out, 0);
  append16(out, 0);
  append16(out, 0);
  append32(out, 0);
  append32(out, 0xFFFFFFFF);
  out += name;
  append16(out, 0x0001);
  append16(out, 24);
  append64(out, data.size());
  append64(out, data.size());
  append64(out, 0);
  size_t centralSize = out.size() - central;
  // ZIP64 end record: 44 is its length after the first 12 bytes. Then come one entry on this disk
  // and one in total, followed by the directory's size and offset.
  size_t zip64End = out.size();
  append32(out, 0x06064b50);
  append64(out, 44);
  append16(out, 45);
  append16(out, 45);
  append32(out, 0);
  append32(out, 0);
  append64(out, 1);
  append64(out, 1);
  append64(out, centralSize);
  append64(out, central);
  // The locator points at the ZIP64 end record and counts one disk.
  append32(out, 0x07064b50);
  append32(out, 0);
  append64(out, zip64End);
  append32(out, 1);
  // The classic end record has every count, size and offset at its all-ones value, so only the
  // ZIP64 records supply them.
  append32(out, 0x06054b50);
  append16(out, 0);
  append16(out, 0);
  append16(out, 0xFFFF);
  append16(out, 0xFFFF);
  append32(out, 0xFFFFFFFF);
  append32(out, 0xFFFFFFFF);
  append16(out, 0);
  return out;
}

TEST(ZipReaderTest, ReadsZip64Records) {
  std::string zip = zip64Archive("big.bin", "sixty-four");
  Result<std::vector<ZipEntry>> entries = readZipDirectory(zip);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries.value().size(), 1u);
  EXPECT_EQ(entries.value()[0].name, "big.bin");
  // 10 is the length of "sixty-four", which comes only from the extra field.
  EXPECT_EQ(entries.value()[0].uncompressedSize, 10u);
  Result<std::string> data = extractEntry(entries.value()[0]);
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data.value(), "sixty-four");
}

TEST(ZipReaderTest, LyingOrDamagedArchivesAreNotZipFiles) {
  const std::string zip = twoEntries();
  // Cases patch fields at fixed offsets. In the end record: 10 is the total entry count, 12 the
  // directory size, 16 its offset. In a central header: 20 is the compressed size, 28 the name
  // length, 30 the extra length, 42 the local-header offset.
  const size_t central = centralHeader(zip);
  const size_t end = endRecord(zip);
  const std::string z64 = zip64Archive("a", "data");
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"text", "name,value\n1,2\n"},
      {"end record only, truncated", zip.substr(end, 21)},
      {"directory offset past the end",
       [&] {
         auto z = zip;
         put32(z, end + 16, 0x7FFFFFF0);
         return z;
       }()},
      {"directory size past the end",
       [&] {
         auto z = zip;
         put32(z, end + 12, 0x7FFFFFF0);
         return z;
       }()},
      {"more entries than the directory holds",
       [&] {
         auto z = zip;
         // The real count is 3; both 500 and 4 claim more entries than the directory's bytes hold.
         put16(z, end + 10, 500);
         return z;
       }()},
      {"entry count one too many",
       [&] {
         auto z = zip;
         put16(z, end + 10, 4);
         return z;
       }()},
      {"name runs past the directory",
       [&] {
         auto z = zip;
         put16(z, central + 28, 0xFFFF);
         return z;
       }()},
      {"local header offset past the end",
       [&] {
         auto z = zip;
         put32(z, central + 42, 0x7FFFFFF0);
         return z;
       }()},
      {"local header offset at another place",
       [&] {
         auto z = zip;
         // Offset 3 lies inside the archive, but no local header starts there.
         put32(z, central + 42, 3);
         return z;
       }()},
      {"compressed size past the end",
       [&] {
         auto z = zip;
         put32(z, central + 20, 0x7FFFFFF0);
         return z;
       }()},
      {"local name length past the end",
       [&] {
         auto z = zip;
         // The first local header starts at 0, so 26 and 28 are its name and extra lengths.
         put16(z, 26, 0xFFFF);
         put16(z, 28, 0xFFFF);
         return z;
       }()},
      {"zip64 extra missing",
       [&] {
         auto z = z64;
         put16(z, centralHeader(z) + 30, 0);
         return z;
       }()},
      {"zip64 end record offset lies",
       [&] {
         auto z = z64;
         // The locator is 20 bytes and ends where the end record starts, so endRecord - 12 is the
         // low half of its pointer to the ZIP64 end record.
         put32(z, endRecord(z) - 12, 5);
         return z;
       }()},
      {"zip64 directory offset lies",
       [&] {
         auto z = z64;
         size_t record = z.rfind("PK\x06\x06");
         // Offsets 48 and 52 of the ZIP64 end record hold the low and high halves of the directory
         // offset.
         put32(z, record + 48, 0x7FFFFFF0);
         put32(z, record + 52, 0x7FFFFFF0);
         return z;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Result<std::vector<ZipEntry>> entries = readZipDirectory(c.content);
    ASSERT_FALSE(entries.ok());
    // Every rejection gives the same message, whatever was wrong.
    EXPECT_EQ(entries.error().message(), "zip: not a valid zip file");
  }
}

// Cutting the archive anywhere, or changing any byte of its directory, gives an error or an
// entry list whose views stay inside the buffer; nothing reads out of bounds (run under ASan).
TEST(ZipReaderTest, TruncatedAndCorruptedArchivesNeverReadOutOfBounds) {
  const std::string zip = twoEntries();
  // Every proper prefix, from empty to one byte short, must fail. The end record sits at the very
  // end with no comment, so any cut damages or removes it.
  for (size_t size = 0; size < zip.size(); ++size) {
    SCOPED_TRACE(size);
    std::string cut = zip.substr(0, size);
    Result<std::vector<ZipEntry>> entries = readZipDirectory(cut);
    EXPECT_FALSE(entries.ok());
  }
  // Sets each byte from the first central header to the end to three values in turn. Any result
  // that is accepted must keep every view inside the damaged buffer; extraction is run on it only
  // for its reads.
  for (size_t at = centralHeader(zip); at < zip.size(); ++at) {
    for (unsigned char value : {0x00, 0x7F, 0xFF}) {
      std::string damaged = zip;
      damaged[at] = static_cast<char>(value);
      Result<std::vector<ZipEntry>> entries = readZipDirectory(damaged);
      if (!entries.ok()) continue;
      for (const ZipEntry& entry : entries.value()) {
        ASSERT_GE(entry.compressed.data(), damaged.data());
        ASSERT_LE(entry.compressed.data() + entry.compressed.size(),
                  damaged.data() + damaged.size());
        (void)extractEntry(entry);
      }
    }
  }
}

TEST(ZipReaderTest, ExtractionHoldsDataToItsDeclaredSize) {
  const std::string content(5000, 'a');
  std::string zip = ZipBuilder().add("a.xml", content).add("b.txt", "stored", false).build();
  Result<std::vector<ZipEntry>> read = readZipDirectory(zip);
  ASSERT_TRUE(read.ok());
  const ZipEntry deflated = read.value()[0];
  const ZipEntry stored = read.value()[1];
  // Applies change to a copy of the entry and returns the copy, so each case alters one field of
  // an otherwise valid entry.
  auto with = [](ZipEntry entry, auto change) {
    change(entry);
    return entry;
  };
  std::string corrupt(deflated.compressed);
  corrupt[0] = static_cast<char>(0xFF);  // a reserved block type
  // The true size is 5000, so 5001 and 4999 are caught against the inflated length. 16000000000
  // exceeds what this short deflate stream can expand to. The stored data is 6 bytes, so 7 does
  // not match.
  const struct {
    const char* label;
    ZipEntry entry;
    std::string message;
  } cases[] = {
      {"declared longer", with(deflated, [](ZipEntry& e) { e.uncompressedSize = 5001; }),
       "zip: \"a.xml\": data is shorter than its declared size"},
      {"declared shorter", with(deflated, [](ZipEntry& e) { e.uncompressedSize = 4999; }),
       "zip: \"a.xml\": data is longer than its declared size"},
      {"declared far beyond what deflate can give",
       with(deflated, [](ZipEntry& e) { e.uncompressedSize = 16000000000ull; }),
       "zip: \"a.xml\": declared size is larger than its data can hold"},
      {"corrupt stream", with(deflated, [&](ZipEntry& e) { e.compressed = corrupt; }),
       "zip: \"a.xml\": corrupt compressed data"},
      {"stored size differs", with(stored, [](ZipEntry& e) { e.uncompressedSize = 7; }),
       "zip: \"b.txt\": stored size does not match its declared size"},
      {"unsupported method", with(stored, [](ZipEntry& e) { e.method = 14; }),
       "zip: unsupported compression algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Result<std::string> data = extractEntry(c.entry);
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error().message(), c.message);
  }
  // checkMethod gives the same message as extraction for a method it does not handle, and accepts
  // the deflated entry's method 8.
  EXPECT_EQ(checkMethod(with(stored, [](ZipEntry& e) { e.method = 12; })).error().message(),
            "zip: unsupported compression algorithm");
  EXPECT_TRUE(checkMethod(deflated).ok());
}

}  // namespace
}  // namespace tabulon::archive
