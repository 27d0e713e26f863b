/*
 * Checks the ZIP writer by writing archives into memory and reading the bytes back, both with the
 * little-endian field readers here and with the unzip tool and Python's zipfile. Tests pin the
 * clock through fixedClock and the zone through ScopedTimeZone, so MS-DOS date and time fields and
 * the extended timestamp are known exactly. readEnd finds the end record, and readCentral follows
 * its offset and count to the central records. Each record's offset leads readLocal to the
 * matching local header, whose dataAt leads to the data and its descriptor. Other tests call the
 * header encoders directly, feed the writer a failing sink, or walk a real directory tree.
 */
#include "archive/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tabulon::archive {
namespace {

using namespace std::chrono;
using testing::TempDir;

// 13:37:59 UTC on 5 March 2024.
constexpr int64_t kMarchFifth = 1709645879;

// Turns whole Unix seconds into a point on the system clock, which is what the writer's clocks
// return.
system_clock::time_point at(int64_t unixSeconds) {
  return system_clock::time_point(seconds(unixSeconds));
}

// Builds a clock that returns the same instant on every call, so every entry gets the same stamp.
Clock fixedClock(int64_t unixSeconds) {
  return [unixSeconds] { return at(unixSeconds); };
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  // Saves the old TZ, if any, so the destructor can put it back. tzset makes the C library reread
  // TZ at once, so later local-time conversions use the new zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back the saved zone, or unsets TZ when there was none, and calls tzset again so the tests
  // that follow see the old zone.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset before, which tells the destructor to unset it rather than set an
  // empty value.
  std::optional<std::string> old_;
};

// Reads a little-endian 16-bit field: bytes 0x34 0x12 give 0x1234. at() throws std::out_of_range
// instead of reading past the buffer when a record is truncated.
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b.at(at)) | static_cast<uint8_t>(b.at(at + 1))
                                                                    << 8);
}
// Builds wider fields from two halves, low half first, which matches ZIP's little-endian layout.
uint32_t u32(const std::string& b, size_t at) {
  return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}
uint64_t u64(const std::string& b, size_t at) {
  return u32(b, at) | static_cast<uint64_t>(u32(b, at + 4)) << 32;
}

// The 9-byte extended timestamp as the format defines it.
std::string timestampExtra(uint32_t unixSeconds) {
  // Five fixed bytes lead, then the seconds follow low byte first: 0x01020304 appends 04 03 02 01.
  std::string e = {0x55, 0x54, 5, 0, 1};
  for (int i = 0; i < 4; ++i) e.push_back(static_cast<char>(unixSeconds >> (8 * i) & 0xFF));
  return e;
}

// A central-directory record read back from an archive.
struct Central {
  // Fields in the order they sit in the record; the name and extra field are copied out so they
  // can be compared as strings.
  uint16_t madeBy, needed, flags, method, time, date;
  uint32_t crc;
  uint32_t compressed, uncompressed;
  uint16_t disk, internal;
  uint32_t external, offset;
  std::string name, extra;
};

// What the end record says about the central directory (entry count, size in bytes and offset),
// plus where the record itself sits.
struct End {
  uint16_t count;
  uint32_t size, offset;
  size_t at;  // position of the record in the buffer
};

End readEnd(const std::string& zip) {
  const size_t at = zip.size() - 22;  // the writer's comment is empty
  // Checks the signature, that both disk numbers are 0, that the per-disk and total counts agree,
  // and that the comment length is 0, before returning count, size and offset.
  EXPECT_EQ(u32(zip, at), 0x06054b50u);
  EXPECT_EQ(u16(zip, at + 4), 0);
  EXPECT_EQ(u16(zip, at + 6), 0);
  EXPECT_EQ(u16(zip, at + 8), u16(zip, at + 10));
  EXPECT_EQ(u16(zip, at + 20), 0);
  return {u16(zip, at + 10), u32(zip, at + 12), u32(zip, at + 16), at};
}

// Reads `count` central records starting at `at` (relative to the buffer).
std::vector<Central> readCentral(const std::string& zip, size_t at, size_t count) {
  std::vector<Central> records;
  // Each record is 46 fixed bytes plus its name and extra field. The comment length is expected to
  // be 0, so the next record starts right after the extra field.
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(u32(zip, at), 0x02014b50u);
    Central c{};
    c.madeBy = u16(zip, at + 4);
    c.needed = u16(zip, at + 6);
    c.flags = u16(zip, at + 8);
    c.method = u16(zip, at + 10);
    c.time = u16(zip, at + 12);
    c.date = u16(zip, at + 14);
    c.crc = u32(zip, at + 16);
    c.compressed = u32(zip, at + 20);
    c.uncompressed = u32(zip, at + 24);
    const uint16_t nameLength = u16(zip, at + 28), extraLength = u16(zip, at + 30);
    EXPECT_EQ(u16(zip, at + 32), 0);  // comment length
    c.disk = u16(zip, at + 34);
    c.internal = u16(zip, at + 36);
    c.external = u32(zip, at + 38);
    c.offset = u32(zip, at + 42);
    c.name = zip.substr(at + 46, nameLength);
    c.extra = zip.substr(at + 46 + nameLength, extraLength);
    records.push_back(c);
    // Advances by the record's full length: a 15-byte name with a 9-byte extra field moves 46 + 15
    // + 9 = 70 bytes.
    at += 46 + nameLength + extraLength;
  }
  return records;
}

// Reads the whole directory of an archive written from offset 0, where the end record's offset is
// also an index into the buffer.
std::vector<Central> readCentral(const std::string& zip) {
  End end = readEnd(zip);
  return readCentral(zip, end.offset, end.count);
}

// dataAt is where the entry's data begins, right after the name and extra field; the descriptor
// and the next header are found from it.
struct Local {
  uint16_t needed, flags, method, time, date;
  uint32_t crc, compressed, uncompressed;
  std::string name, extra;
  size_t dataAt;
};

// The local header has 30 fixed bytes; unlike the central record it has no comment, disk,
// attribute or offset fields.
Local readLocal(const std::string& zip, size_t at) {
  EXPECT_EQ(u32(zip, at), 0x04034b50u);
  Local l{};
  l.needed = u16(zip, at + 4);
  l.flags = u16(zip, at + 6);
  l.method = u16(zip, at + 8);
  l.time = u16(zip, at + 10);
  l.date = u16(zip, at + 12);
  l.crc = u32(zip, at + 14);
  l.compressed = u32(zip, at + 18);
  l.uncompressed = u32(zip, at + 22);
  const uint16_t nameLength = u16(zip, at + 26), extraLength = u16(zip, at + 28);
  l.name = zip.substr(at + 30, nameLength);
  l.extra = zip.substr(at + 30 + nameLength, extraLength);
  l.dataAt = at + 30 + nameLength + extraLength;
  return l;
}

// Runs a shell command and returns its standard output. status receives pclose's wait status,
// which is 0 only for a normal exit with code 0. If popen fails, the output is empty and status
// keeps the caller's value, so the callers' -1 fails their check.
std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

// Reads an archive with Python's zipfile: every entry's name, flags, method, MS-DOS time and
// content (hex), after checking every CRC.
nlohmann::json readWithPython(const std::string& path) {
  // testzip returns the first entry whose CRC fails, or None, which becomes JSON null; z.read
  // checks each CRC again while reading the data.
  const std::string script =
      "import zipfile,sys,json\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "bad=z.testzip()\n"
      "print(json.dumps({'bad':bad,'entries':[{'name':i.filename,'flags':i.flag_bits,"
      "'method':i.compress_type,'dateTime':list(i.date_time),'size':i.file_size,"
      "'data':z.read(i).hex()} for i in z.infolist()]}))\n";
  // The script goes into its own temporary directory, so the archive path is the only argument it
  // takes.
  TempDir scriptDir;
  testing::writeFile(scriptDir.file("read.py"), script);
  int status = -1;
  std::string out = runCommand("python3 " + scriptDir.file("read.py") + " " + path, &status);
  EXPECT_EQ(status, 0) << out;
  // Parsing without exceptions turns bad output into a discarded value. The callers' is_object
  // checks then reject it instead of the test binary aborting.
  return nlohmann::json::parse(out, nullptr, false);
}

// Lower-case hex, two digits per byte, matching Python's bytes.hex so contents compare as JSON
// strings: "\xc3\xa9" gives "c3a9".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Pseudo-random text that compresses somewhat, as XML does.
std::string sampleData(size_t size, uint32_t seed) {
  // Deterministic for a given seed, so a test can build the same bytes again to compare. The seed
  // is unsigned, so the linear congruential step wraps modulo 2^32. Whole records are appended
  // until the size is reached, then the string is cut to exactly size bytes.
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    seed = seed * 1103515245 + 12345;
    out += "<c r=\"A" + std::to_string(seed % 100000) + "\"><v>" + std::to_string(seed >> 8) +
           "</v></c>";
  }
  out.resize(size);
  return out;
}

std::string deflate(std::string_view data) {
  // Level 9 raw deflate with no zlib or gzip wrapper, which is the form ZIP method 8 stores. The
  // buffer is sized to the worst-case bound, then shrunk to the bytes actually produced.
  libdeflate_compressor* c = libdeflate_alloc_compressor(9);
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Standard CRC-32 starting from 0, the value ZIP records.
uint32_t crc32(std::string_view data) { return libdeflate_crc32(0, data.data(), data.size()); }

// Creates an entry and writes all its data in one call. An ASSERT inside a helper returns only
// from the helper, so the caller goes on after a failure that gtest has already recorded.
void writeEntry(ArchiveWriter& writer, const std::string& name, std::string_view data) {
  Result<EntrySink*> sink = writer.create(name);
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  Status written = sink.value()->write(data);
  ASSERT_TRUE(written.ok()) << written.error().message();
}

TEST(ZipWriterTest, IndependentReadersReadBackEveryEntry) {
  // XXX-1 is a POSIX zone one hour ahead of UTC with no daylight rule, so 13:37:59 UTC is 14:37:59
  // local.
  ScopedTimeZone zone("XXX-1");
  // Covers a 3 MiB entry, an empty file, a directory, a nested file, a name with UTF-8 and '~',
  // and a name with brackets.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"xl/worksheets/sheet1.xml", sampleData(3 << 20, 7)},
      {"empty.xml", ""},
      {"xl/media/", ""},
      {"xl/media/image1.bin", sampleData(5000, 11)},
      {"docProps/caf\xc3\xa9~.xml", "<x/>"},
      {"[Content_Types].xml", "<Types/>"},
  };
  std::string zip;
  StringSink out(zip);
  TimestampedZipWriter writer(out, fixedClock(kMarchFifth));
  for (const auto& [name, data] : entries) writeEntry(writer, name, data);
  // Data written in pieces ends up as one entry.
  Result<EntrySink*> pieces = writer.create("xl/pieces.xml");
  ASSERT_TRUE(pieces.ok());
  // One hundred writes of 777 bytes, each from a different seed, all into the same open entry.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pieces.value()->write(sampleData(777, i)).ok());
  // Stored data passes straight through.
  FileHeader stored;
  stored.name = "stored.bin";
  // Asking for method 0 keeps the bytes uncompressed, and the two writes are joined in the one
  // entry.
  stored.method = kMethodStored;
  Result<EntrySink*> storedSink = writer.createHeader(stored);
  ASSERT_TRUE(storedSink.ok());
  ASSERT_TRUE(storedSink.value()->write(sampleData(10000, 4)).ok());
  ASSERT_TRUE(storedSink.value()->write("tail").ok());
  // close writes the central directory and end record; only after it is the buffer a readable
  // archive.
  ASSERT_TRUE(writer.close().ok());

  TempDir dir;
  testing::writeFile(dir.file("out.zip"), zip);
  int status = -1;
  // unzip -tq tests every entry's data and CRC; stderr is merged so its messages show if the check
  // fails.
  std::string unzip = runCommand("unzip -tq " + dir.file("out.zip") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << unzip;

  nlohmann::json read = readWithPython(dir.file("out.zip"));
  ASSERT_TRUE(read.is_object());
  EXPECT_TRUE(read["bad"].is_null());
  // Two more than the list: the piecewise entry and the stored one, which come last in write
  // order.
  ASSERT_EQ(read["entries"].size(), entries.size() + 2);
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].first);
    const nlohmann::json& e = read["entries"][i];
    EXPECT_EQ(e["name"], entries[i].first);
    EXPECT_EQ(e["data"], hex(entries[i].second));
    // Names ending in '/' are directories and are stored (method 0); everything else, empty files
    // included, is deflated (method 8).
    EXPECT_EQ(e["method"], entries[i].first.back() == '/' ? 0 : 8);
    // MS-DOS times count seconds in steps of two: 59 / 2 = 29 is stored, and Python reads it back
    // as 58.
    EXPECT_EQ(e["dateTime"], nlohmann::json::array({2024, 3, 5, 14, 37, 58}));
  }
  std::string joined;
  for (int i = 0; i < 100; ++i) joined += sampleData(777, i);
  // The piecewise entry reads back as one stream equal to the 100 pieces joined in order.
  EXPECT_EQ(read["entries"][entries.size()]["data"], hex(joined));
  EXPECT_EQ(read["entries"][entries.size() + 1]["method"], 0);
  EXPECT_EQ(read["entries"][entries.size() + 1]["data"], hex(sampleData(10000, 4) + "tail"));
}

TEST(ZipWriterTest, WriteEntryMakesTheSameArchiveAsCreateAndWrite) {
  ScopedTimeZone zone("XXX-1");
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"xl/worksheets/sheet1.xml", sampleData(300000, 1)},
      {"xl/media/", ""},
      {"empty.xml", ""},
      {"xl/caf\xc3\xa9.xml", sampleData(100, 2)},
  };
  std::string viaCreate, viaWriteEntry;
  StringSink createOut(viaCreate), writeEntryOut(viaWriteEntry);
  TimestampedZipWriter created(createOut, fixedClock(kMarchFifth));
  TimestampedZipWriter written(writeEntryOut, fixedClock(kMarchFifth));
  // Each case goes to one writer through create plus write and to the other through writeEntry,
  // with the same clock and zone, so any byte difference comes from the two paths.
  for (const auto& c : cases) {
    writeEntry(created, c.name, c.data);
    Status entry = written.writeEntry(c.name, c.data);
    ASSERT_TRUE(entry.ok()) << entry.error().message();
  }
  // writeEntry refuses data for a name ending in '/'. The other writer then creates that
  // directory, and the archives are still expected to be equal with one central record more than
  // the cases. So the refused call is expected to leave an empty directory entry behind.
  Status refused = written.writeEntry("xl/other/", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "zip: write to directory");
  ASSERT_TRUE(created.create("xl/other/").ok());
  ASSERT_TRUE(created.close().ok());
  ASSERT_TRUE(written.close().ok());
  // EXPECT_TRUE on == keeps a mismatch in a multi-hundred-kilobyte archive from being printed in
  // full.
  EXPECT_TRUE(viaCreate == viaWriteEntry);
  EXPECT_EQ(readCentral(viaWriteEntry).size(), std::size(cases) + 1);
}

TEST(ZipWriterTest, HeadersOfAFileEntry) {
  ScopedTimeZone zone("XXX-1");
  std::string zip;
  StringSink out(zip);
  TimestampedZipWriter writer(out, fixedClock(kMarchFifth));
  writeEntry(writer, "xl/workbook.xml", "hello");
  ASSERT_TRUE(writer.close().ok());

  // Local time 14:37:59 packs as hour * 2048 + minute * 32 + second / 2 = 28672 + 1184 + 29 =
  // 29885. The date packs as (year - 1980) * 512 + month * 32 + day = 22528 + 96 + 5 = 22629.
  const uint16_t dosTime = 14 * 2048 + 37 * 32 + 29, dosDate = 44 * 512 + 3 * 32 + 5;
  Local local = readLocal(zip, 0);
  EXPECT_EQ(local.needed, 20);
  // Flag 0x0008 says a data descriptor follows the data, which is why the local CRC and both sizes
  // are still 0.
  EXPECT_EQ(local.flags, 0x0008);
  EXPECT_EQ(local.method, 8);
  EXPECT_EQ(local.time, dosTime);
  EXPECT_EQ(local.date, dosDate);
  EXPECT_EQ(local.crc, 0u);
  EXPECT_EQ(local.compressed, 0u);
  EXPECT_EQ(local.uncompressed, 0u);
  EXPECT_EQ(local.name, "xl/workbook.xml");
  EXPECT_EQ(local.extra, timestampExtra(kMarchFifth));

  std::vector<Central> central = readCentral(zip);
  ASSERT_EQ(central.size(), 1u);
  const Central& c = central[0];
  // Version 20 appears in both made-by and needed when no ZIP64 field is involved; 0x3610a686 is
  // the expected CRC-32 of the five bytes "hello".
  EXPECT_EQ(c.madeBy, 20);
  EXPECT_EQ(c.needed, 20);
  EXPECT_EQ(c.flags, 0x0008);
  EXPECT_EQ(c.method, 8);
  EXPECT_EQ(c.time, dosTime);
  EXPECT_EQ(c.date, dosDate);
  EXPECT_EQ(c.crc, 0x3610a686u);
  // The compressed size is not pinned, since it depends on the deflate encoder; it is used below
  // to find the descriptor.
  EXPECT_EQ(c.uncompressed, 5u);
  EXPECT_EQ(c.disk, 0);
  EXPECT_EQ(c.internal, 0);
  EXPECT_EQ(c.external, 0u);
  // The only entry's local header starts at byte 0 of the archive.
  EXPECT_EQ(c.offset, 0u);
  EXPECT_EQ(c.name, "xl/workbook.xml");
  EXPECT_EQ(c.extra, timestampExtra(kMarchFifth));

  // APPNOTE 4.3.9: the descriptor, with its signature, follows the compressed data.
  const size_t descriptor = local.dataAt + c.compressed;
  EXPECT_EQ(u32(zip, descriptor), 0x08074b50u);
  EXPECT_EQ(u32(zip, descriptor + 4), 0x3610a686u);
  // The descriptor repeats the CRC and both sizes in 4-byte fields, 16 bytes including its
  // signature.
  EXPECT_EQ(u32(zip, descriptor + 8), c.compressed);
  EXPECT_EQ(u32(zip, descriptor + 12), 5u);

  End end = readEnd(zip);
  // The central directory starts right after the descriptor, and the end record right after the
  // directory.
  EXPECT_EQ(end.offset, descriptor + 16);
  EXPECT_EQ(end.at, end.offset + end.size);
}

TEST(ZipWriterTest, ModificationTimeInTheLocalZone) {
  const struct {
    const char* zone;
    int64_t unixSeconds;
    int year, month, day, hour, minute, dosSecond;
  } cases[] = {
      {"XXX-1", kMarchFifth, 2024, 3, 5, 14, 37, 29},
      {"XXX-1", kMarchFifth - 1, 2024, 3, 5, 14, 37, 29},  // odd and even second: same field
      {"UTC0", kMarchFifth, 2024, 3, 5, 13, 37, 29},
      {"YYY+5", 1709604000, 2024, 3, 4, 21, 0, 0},  // behind UTC: the day before
      {"XXX-1", 1625131844, 2021, 7, 1, 10, 30, 22},
  };
  // Each case writes a one-entry archive under its own zone; the ScopedTimeZone inside the loop
  // restores TZ at the end of each pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unixSeconds));
    ScopedTimeZone zone(c.zone);
    std::string zip;
    StringSink out(zip);
    TimestampedZipWriter writer(out, fixedClock(c.unixSeconds));
    writeEntry(writer, "a.xml", "x");
    ASSERT_TRUE(writer.close().ok());

    // Packs the expected fields the same way. 1709604000 is 02:00 UTC on 5 March, so five hours
    // behind is 21:00 on the 4th, time 21 * 2048 = 43008. The zones carry no daylight rule, so
    // 1625131844, which is 09:30:44 UTC on 1 July 2021, becomes 10:30:44 in XXX-1, with DOS second
    // 22.
    const uint16_t time = static_cast<uint16_t>(c.hour * 2048 + c.minute * 32 + c.dosSecond);
    const uint16_t date = static_cast<uint16_t>((c.year - 1980) * 512 + c.month * 32 + c.day);
    Local local = readLocal(zip, 0);
    Central central = readCentral(zip).at(0);
    EXPECT_EQ(local.time, time);
    EXPECT_EQ(local.date, date);
    EXPECT_EQ(central.time, time);
    EXPECT_EQ(central.date, date);
    // The extended timestamp keeps the exact second, in UTC.
    EXPECT_EQ(local.extra, timestampExtra(static_cast<uint32_t>(c.unixSeconds)));
    EXPECT_EQ(central.extra, timestampExtra(static_cast<uint32_t>(c.unixSeconds)));
  }
}

TEST(ZipWriterTest, TheClockIsReadForEveryEntry) {
  ScopedTimeZone zone("UTC0");
  int64_t now = kMarchFifth;
  std::string zip;
  StringSink out(zip);
  // Each call returns the next second, so entry i gets kMarchFifth + i only if the clock is read
  // once per entry, raw entries included.
  TimestampedZipWriter writer(out, [&now] { return at(now++); });
  writeEntry(writer, "a.xml", "a");
  writeEntry(writer, "b.xml", "b");
  // The raw record holds the deflated bytes, their CRC-32 and the uncompressed size 1.
  ASSERT_TRUE(writer.createRaw("c.xml", {deflate("c"), crc32("c"), 1}).ok());
  ASSERT_TRUE(writer.close().ok());
  std::vector<Central> central = readCentral(zip);
  ASSERT_EQ(central.size(), 3u);
  for (size_t i = 0; i < central.size(); ++i) {
    EXPECT_EQ(central[i].extra, timestampExtra(static_cast<uint32_t>(kMarchFifth + i)));
  }
}

TEST(ZipWriterTest, DosFieldsHoldOnlyTheYears1980To2107) {
  const struct {
    int year, month, day, hour, minute, second;
    uint16_t date, time;
  } cases[] = {
      {1980, 1, 1, 0, 0, 0, 0x0021, 0},      {1979, 12, 31, 23, 59, 59, 0x0021, 0},
      {1970, 1, 1, 0, 0, 0, 0x0021, 0},      {2107, 12, 31, 23, 59, 59, 0xFF9F, 0xBF7D},
      {2108, 1, 1, 0, 0, 0, 0xFF9F, 0xBF7D},
  };
  // 1980-01-01 packs as 0 * 512 + 1 * 32 + 1 = 33 = 0x0021 with time 0, and earlier times clamp to
  // it. The end of 2107 packs as 127 * 512 + 12 * 32 + 31 = 0xFF9F and 23 * 2048 + 59 * 32 + 29 =
  // 0xBF7D, and later times clamp to it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.year);
    EntryTime time{0, c.year, c.month, c.day, c.hour, c.minute, c.second};
    EXPECT_EQ(msDosDate(time), c.date);
    EXPECT_EQ(msDosTime(time), c.time);
  }
}

TEST(ZipWriterTest, Utf8FlagFollowsTheName) {
  const struct {
    std::string name;
    bool flag;
  } cases[] = {
      {"xl/workbook.xml", false},
      {"xl/{braces}.xml", false},  // 0x7D is the last code point without the flag
      {"xl/a~b.xml", true},
      {"xl\\workbook.xml", true},
      {"xl/caf\xc3\xa9.xml", true},
      {"xl/\xe6\x97\xa5\xe6\x9c\xac.xml", true},
      {"xl/tab\there.xml", true},
      {"xl/\xff~.xml", false},         // invalid UTF-8 never gets the flag
      {"xl/\xc3.xml", false},          // truncated sequence
      {"xl/\xed\xa0\x80.xml", false},  // surrogate
  };
  // Plain ZipWriter with no clock, so only the names decide the flags.
  std::string zip;
  StringSink out(zip);
  ZipWriter writer(out);
  for (const auto& c : cases) writeEntry(writer, c.name, "x");
  ASSERT_TRUE(writer.close().ok());
  std::vector<Central> central = readCentral(zip);
  ASSERT_EQ(central.size(), std::size(cases));
  for (size_t i = 0; i < central.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // 0x0800 marks the name as UTF-8 and is added on top of the descriptor bit 0x0008.
    const uint16_t expected = cases[i].flag ? 0x0808 : 0x0008;
    EXPECT_EQ(central[i].name, cases[i].name);
    EXPECT_EQ(central[i].flags, expected);
    // The local header at the central record's offset must carry the same flags.
    EXPECT_EQ(readLocal(zip, central[i].offset).flags, expected);
  }
}

TEST(ZipWriterTest, DirectoryEntriesAreStoredEmptyAndStamped) {
  ScopedTimeZone zone("UTC0");
  std::string zip;
  StringSink out(zip);
  TimestampedZipWriter writer(out, fixedClock(kMarchFifth));
  Result<EntrySink*> directory = writer.create("xl/media/");
  ASSERT_TRUE(directory.ok());
  // An empty write to a directory is accepted; only actual bytes are refused.
  EXPECT_TRUE(directory.value()->write("").ok());
  Status refused = directory.value()->write("x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "zip: write to directory");
  Status refusedRaw = writer.createRaw("xl/other/", {deflate("x"), crc32("x"), 1});
  ASSERT_FALSE(refusedRaw.ok());
  EXPECT_EQ(refusedRaw.error().message(), "zip: write to directory");
  writeEntry(writer, "xl/media/a.bin", "a");
  ASSERT_TRUE(writer.close().ok());

  Local local = readLocal(zip, 0);
  // Directory entries have no descriptor bit and no method, and zeros in CRC and sizes, yet they
  // still get the extended timestamp.
  EXPECT_EQ(local.flags, 0);
  EXPECT_EQ(local.method, 0);
  EXPECT_EQ(local.crc, 0u);
  EXPECT_EQ(local.compressed, 0u);
  EXPECT_EQ(local.uncompressed, 0u);
  EXPECT_EQ(local.extra, timestampExtra(kMarchFifth));
  // No data and no descriptor: the next entry's header follows directly.
  EXPECT_EQ(readLocal(zip, local.dataAt).name, "xl/media/a.bin");

  std::vector<Central> central = readCentral(zip);
  ASSERT_EQ(central.size(), 2u);
  EXPECT_EQ(central[0].name, "xl/media/");
  EXPECT_EQ(central[0].flags, 0);
  EXPECT_EQ(central[0].method, 0);
  EXPECT_EQ(central[0].crc, 0u);
  EXPECT_EQ(central[0].compressed, 0u);
  EXPECT_EQ(central[0].uncompressed, 0u);
  EXPECT_EQ(central[0].extra, timestampExtra(kMarchFifth));
  // The second entry's offset equals the directory's dataAt, so nothing was written between the
  // two headers.
  EXPECT_EQ(central[1].offset, local.dataAt);
}

TEST(ZipWriterTest, MisuseIsRefused) {
  std::string zip;
  StringSink out(zip);
  ZipWriter writer(out);
  Result<EntrySink*> first = writer.create("a.xml");
  ASSERT_TRUE(first.ok());
  // Creating b.xml finishes a.xml, which leaves the first sink stale.
  writeEntry(writer, "b.xml", "b");

  Status stale = first.value()->write("late");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "zip: write to finished entry");

  // Name length is a 16-bit field, so 65535 bytes is the longest name accepted.
  Result<EntrySink*> longName = writer.create(std::string(65536, 'n'));
  ASSERT_FALSE(longName.ok());
  EXPECT_EQ(longName.error().message(), "zip: entry name too long");
  // This entry stays open and is finished by close below.
  EXPECT_TRUE(writer.create(std::string(65535, 'n')).ok());

  FileHeader header;
  header.name = "c.xml";
  // Method 12 is refused and adds no entry.
  header.method = 12;
  Result<EntrySink*> method = writer.createHeader(header);
  ASSERT_FALSE(method.ok());
  EXPECT_EQ(method.error().message(), "zip: unsupported compression algorithm");

  // The start offset may only be set before anything is written, as OffsetsBeyond4GiBUseZip64
  // does.
  Status offset = writer.setOffset(10);
  ASSERT_FALSE(offset.ok());
  EXPECT_EQ(offset.error().message(), "zip: start offset set after writing");
  // The archive comment has a 16-bit length field as well.
  Status comment = writer.setComment(std::string(65536, 'c'));
  ASSERT_FALSE(comment.ok());
  EXPECT_EQ(comment.error().message(), "zip: archive comment too long");

  ASSERT_TRUE(writer.close().ok());
  Status twice = writer.close();
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "zip: writer closed twice");
  Result<EntrySink*> afterClose = writer.create("d.xml");
  ASSERT_FALSE(afterClose.ok());
  EXPECT_EQ(afterClose.error().message(), "zip: writer closed");
  // Only the entries that were made are in the directory.
  std::vector<Central> central = readCentral(zip);
  // The three entries are a.xml, b.xml and the one with the 65535-byte name; the refused c.xml and
  // d.xml are absent.
  ASSERT_EQ(central.size(), 3u);
  EXPECT_EQ(central[2].name.size(), 65535u);
}

// Accepts `limit` bytes, then fails every write.
class FailingSink final : public ByteSink {
 public:
  // limit counts total bytes. A write that would cross it is refused whole, and none of its bytes
  // are kept.
  explicit FailingSink(size_t limit) : limit_(limit) {}
  Status write(std::string_view bytes) override {
    if (received.size() + bytes.size() > limit_) return Error("write out.zip: disk full");
    received.append(bytes);
    return Status::success();
  }
  // Every byte accepted so far, in order.
  std::string received;

 private:
  size_t limit_;
};

TEST(ZipWriterTest, AFailedOutputFailsTheWriterForGood) {
  FailingSink out(5000);
  ZipWriter writer(out);
  Result<EntrySink*> big = writer.create("big.xml");
  ASSERT_TRUE(big.ok());
  // The write is accepted although the output will not hold it; the failure shows up once the
  // entry is finished.
  ASSERT_TRUE(big.value()->write(sampleData(1 << 20, 3)).ok());
  Result<EntrySink*> next = writer.create("next.xml");  // finishing big.xml overflows
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "write out.zip: disk full");
  // After the failure the same error comes back from the stale sink and from close, so the writer
  // stays failed.
  Status again = big.value()->write("x");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "write out.zip: disk full");
  Status closed = writer.close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "write out.zip: disk full");
}

TEST(ZipWriterTest, NothingReachesTheOutputBeforeItIsFlushedOrClosed) {
  std::string zip;
  StringSink out(zip);
  ZipWriter writer(out);
  writeEntry(writer, "a.xml", "small");
  EXPECT_EQ(zip, "");  // the local header waits in the 4096-byte buffer
  // flush pushes the buffered header out; the central directory still waits for close.
  ASSERT_TRUE(writer.flush().ok());
  EXPECT_EQ(readLocal(zip, 0).name, "a.xml");
  ASSERT_TRUE(writer.close().ok());
  EXPECT_EQ(readCentral(zip).size(), 1u);
}

TEST(ZipWriterTest, RawEntriesKeepTheirDeflateStream) {
  ScopedTimeZone zone("XXX-1");
  const std::string data = sampleData(200000, 5);
  const std::string compressed = deflate(data);
  std::string zip;
  StringSink out(zip);
  TimestampedZipWriter writer(out, fixedClock(kMarchFifth));
  writeEntry(writer, "a.xml", "first");
  // createRaw takes ready deflated bytes with their CRC-32 and uncompressed size, here placed
  // between two normal entries.
  ASSERT_TRUE(
      writer.createRaw("xl/worksheets/sheet1.xml", {compressed, crc32(data), data.size()}).ok());
  writeEntry(writer, "z.xml", "last");
  ASSERT_TRUE(writer.close().ok());

  std::vector<Central> central = readCentral(zip);
  ASSERT_EQ(central.size(), 3u);
  const Central& raw = central[1];
  EXPECT_EQ(raw.flags, 0x0008);
  EXPECT_EQ(raw.method, 8);
  EXPECT_EQ(raw.crc, crc32(data));
  EXPECT_EQ(raw.compressed, compressed.size());
  EXPECT_EQ(raw.uncompressed, data.size());
  EXPECT_EQ(raw.extra, timestampExtra(kMarchFifth));
  Local local = readLocal(zip, raw.offset);
  EXPECT_EQ(local.flags, 0x0008);
  // As for written entries, the local header leaves the CRC and sizes to the descriptor.
  EXPECT_EQ(local.crc, 0u);
  EXPECT_EQ(local.extra, timestampExtra(kMarchFifth));
  // The stored stream is byte for byte the one passed in.
  EXPECT_EQ(zip.compare(local.dataAt, compressed.size(), compressed), 0);
  const size_t descriptor = local.dataAt + compressed.size();
  EXPECT_EQ(u32(zip, descriptor), 0x08074b50u);
  EXPECT_EQ(u32(zip, descriptor + 4), crc32(data));
  EXPECT_EQ(u32(zip, descriptor + 8), compressed.size());
  EXPECT_EQ(u32(zip, descriptor + 12), data.size());

  TempDir dir;
  testing::writeFile(dir.file("raw.zip"), zip);
  nlohmann::json read = readWithPython(dir.file("raw.zip"));
  ASSERT_TRUE(read.is_object());
  EXPECT_TRUE(read["bad"].is_null());
  EXPECT_EQ(read["entries"][1]["data"], hex(data));
  EXPECT_EQ(read["entries"][2]["data"], hex("last"));
}

TEST(ZipWriterTest, Zip64DecisionPerEntry) {
  // The largest 32-bit value is also the format's marker for a value held in the ZIP64 field, so a
  // size equal to it already needs ZIP64.
  constexpr uint64_t k4G = 0xFFFFFFFF;
  const struct {
    uint64_t compressed, uncompressed, offset;
    uint16_t needed;
    uint32_t compressedField, uncompressedField, offsetField;
    std::string zip64Extra;  // after the 9-byte timestamp
    size_t descriptorBytes;
  } cases[] = {
      {100, 200, 300, 20, 100, 200, 300, "", 16},
      {k4G - 1, k4G - 1, k4G - 1, 20, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, "", 16},
      {1000, k4G, 0, 45, k4G, k4G, 0,
       std::string(
           "\x01\x00\x10\x00\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xE8\x03\x00\x00\x00\x00\x00\x00", 20),
       24},
      {k4G + 2, 5ull << 30, 7, 45, k4G, k4G, 7,
       std::string(
           "\x01\x00\x10\x00\x00\x00\x00\x40\x01\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00", 20),
       24},
      {10, 20, k4G, 45, 10, 20, k4G,
       std::string("\x01\x00\x08\x00\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 12), 16},
      {k4G, 1, 1ull << 33, 45, k4G, k4G, k4G,
       std::string(
           "\x01\x00\x18\x00\x01\x00\x00\x00\x00\x00\x00\x00\xFF\xFF\xFF\xFF\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x02\x00\x00\x00",
           28),
       24},
  };
  // Sizes and offset at 0xFFFFFFFE still fit, keeping version 20 and a 16-byte descriptor. A size
  // reaching 0xFFFFFFFF puts the marker in both size fields and needs version 45 and a 24-byte
  // descriptor with 8-byte sizes. An offset alone at 0xFFFFFFFF marks only the offset field and
  // keeps the 16-byte descriptor.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.compressed) + " " + std::to_string(c.uncompressed) + " " +
                 std::to_string(c.offset));
    // The entry is built by hand, so the encoders are checked without writing any data.
    WrittenEntry entry;
    entry.name = "big.bin";
    entry.extra = timestampExtra(kMarchFifth);
    entry.flags = 0x0008;
    entry.crc32 = 0x12345678;
    entry.compressedSize = c.compressed;
    entry.uncompressedSize = c.uncompressed;
    entry.localHeaderOffset = c.offset;

    std::string central = encodeCentralHeader(entry);
    // The encoded header alone is parsed as a one-record buffer starting at position 0.
    Central record = readCentral(central, 0, 1).at(0);
    EXPECT_EQ(record.needed, c.needed);
    EXPECT_EQ(record.compressed, c.compressedField);
    EXPECT_EQ(record.uncompressed, c.uncompressedField);
    EXPECT_EQ(record.offset, c.offsetField);
    // The ZIP64 field is appended after the timestamp, never before it.
    EXPECT_EQ(record.extra, timestampExtra(kMarchFifth) + c.zip64Extra);

    std::string descriptor = encodeDataDescriptor(entry);
    ASSERT_EQ(descriptor.size(), c.descriptorBytes);
    EXPECT_EQ(u32(descriptor, 0), 0x08074b50u);
    EXPECT_EQ(u32(descriptor, 4), 0x12345678u);
    // Only the 24-byte form has 8-byte sizes to read back.
    if (c.descriptorBytes == 24) {
      EXPECT_EQ(u64(descriptor, 8), c.compressed);
      EXPECT_EQ(u64(descriptor, 16), c.uncompressed);
    }
    // The local header never carries the ZIP64 extra field; it needs version 45 only for the
    // sizes, which a data descriptor follows it with.
    Local local = readLocal(encodeLocalHeader(entry), 0);
    EXPECT_EQ(local.needed, c.descriptorBytes == 24 ? 45 : 20);
    EXPECT_EQ(local.extra, timestampExtra(kMarchFifth));
  }
}

TEST(ZipWriterTest, EntryOver4GiBGetsVersion45InBothHeaders) {
  // A raw entry can declare a size that would take minutes to deflate for real.
  const std::string compressed = deflate("stand-in");
  std::string zip;
  StringSink out(zip);
  ZipWriter writer(out);
  writeEntry(writer, "small.xml", "small");
  // The declared uncompressed size, 5 << 30 bytes, is past 4 GiB while the real stream is a few
  // bytes, so only this entry switches to version 45.
  ASSERT_TRUE(writer.createRaw("huge.xml", {compressed, 0xCAFEF00D, 5ull << 30}).ok());
  ASSERT_TRUE(writer.close().ok());

  std::vector<Central> central = readCentral(zip);
  ASSERT_EQ(central.size(), 2u);
  EXPECT_EQ(central[0].needed, 20);
  EXPECT_EQ(readLocal(zip, central[0].offset).needed, 20);
  EXPECT_EQ(central[1].needed, 45);
  // The central size field holds the 0xFFFFFFFF marker instead of 5 GiB.
  EXPECT_EQ(central[1].uncompressed, 0xFFFFFFFFu);
  Local local = readLocal(zip, central[1].offset);
  EXPECT_EQ(local.needed, 45);
  const size_t descriptor = local.dataAt + compressed.size();
  EXPECT_EQ(u32(zip, descriptor), 0x08074b50u);
  EXPECT_EQ(u64(zip, descriptor + 8), compressed.size());
  EXPECT_EQ(u64(zip, descriptor + 16), 5ull << 30);
  // The central directory begins right after the 24-byte descriptor.
  EXPECT_EQ(descriptor + 24, readEnd(zip).offset);
}

TEST(ZipWriterTest, Zip64EndRecordsFrom65535Entries) {
  const struct {
    size_t entries;
    bool zip64;
  } cases[] = {{65534, false}, {65535, true}, {65536, true}};
  // 0xFFFF in the 16-bit count field is itself the marker, so 65535 entries already need the ZIP64
  // records while 65534 do not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    std::string zip;
    StringSink out(zip);
    ZipWriter writer(out);
    char name[32];
    for (size_t i = 0; i < c.entries; ++i) {
      std::snprintf(name, sizeof name, "f%05zu", i);
      // Only every thousandth entry holds data, its own name. This keeps the archive small while
      // giving Python something to read back.
      writeEntry(writer, name, i % 1000 == 0 ? std::string_view(name) : std::string_view());
    }
    ASSERT_TRUE(writer.close().ok());

    End end = readEnd(zip);
    EXPECT_EQ(end.count, c.zip64 ? 0xFFFF : c.entries);
    if (c.zip64) {
      // The ZIP64 locator is 20 bytes and sits right before the end record; it names disk 0, the
      // record's offset and one disk in total.
      const size_t locator = end.at - 20;
      ASSERT_EQ(u32(zip, locator), 0x07064b50u);
      EXPECT_EQ(u32(zip, locator + 4), 0u);
      EXPECT_EQ(u32(zip, locator + 16), 1u);
      const size_t record = u64(zip, locator + 8);
      // The ZIP64 end record is 56 bytes and ends where the locator starts; its size field counts
      // the 44 bytes after its first 12.
      ASSERT_EQ(record, locator - 56);
      EXPECT_EQ(u32(zip, record), 0x06064b50u);
      EXPECT_EQ(u64(zip, record + 4), 44u);
      EXPECT_EQ(u16(zip, record + 12), 45);
      // Both entry counts are full 64-bit values, and the record follows the central directory
      // directly.
      EXPECT_EQ(u64(zip, record + 24), c.entries);
      EXPECT_EQ(u64(zip, record + 32), c.entries);
      EXPECT_EQ(u64(zip, record + 48), end.offset);
      EXPECT_EQ(record, end.offset + u64(zip, record + 40));
    } else {
      EXPECT_EQ(end.at, end.offset + end.size);
    }

    // Only the ZIP64 archives go through Python, since a reader must find their entries through
    // the extra records.
    if (!c.zip64) continue;
    // Python finds the entries through the ZIP64 records.
    TempDir dir;
    testing::writeFile(dir.file("many.zip"), zip);
    int status = -1;
    // Reads an entry that has data, f65000 when it exists and otherwise f01000, and prints the
    // entry count and that content.
    std::string read = runCommand(
        "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
        "print(len(z.infolist()), z.read('f65000' if len(z.infolist())>65000 else "
        "'f01000').decode())\" " +
            dir.file("many.zip"),
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read,
              std::to_string(c.entries) + " " + (c.entries > 65000 ? "f65000" : "f01000") + "\n");
  }
}

TEST(ZipWriterTest, OffsetsBeyond4GiBUseZip64) {
  // setOffset makes the writer count positions from 0xFFFFFFF0, as if that many bytes came first.
  // A buffer index is therefore the recorded offset minus kStart.
  constexpr uint64_t kStart = 0xFFFFFFF0;
  std::string zip;
  StringSink out(zip);
  ZipWriter writer(out);
  ASSERT_TRUE(writer.setOffset(kStart).ok());
  writeEntry(writer, "a.xml", "a");
  writeEntry(writer, "b.xml", "b");
  ASSERT_TRUE(writer.close().ok());

  End end = readEnd(zip);
  EXPECT_EQ(end.count, 2);
  // The directory starts past 4 GiB, so the end record holds the marker and readers must use the
  // ZIP64 record.
  EXPECT_EQ(end.offset, 0xFFFFFFFFu);
  const size_t locator = end.at - 20;
  ASSERT_EQ(u32(zip, locator), 0x07064b50u);
  const uint64_t record = u64(zip, locator + 8);
  ASSERT_EQ(record - kStart, locator - 56);
  // Offsets 40 and 48 of the ZIP64 end record hold the directory's size and start.
  const uint64_t directory = u64(zip, record - kStart + 48);
  EXPECT_EQ(u64(zip, record - kStart + 40), end.size);

  std::vector<Central> central = readCentral(zip, directory - kStart, 2);
  ASSERT_EQ(central.size(), 2u);
  // a.xml starts at 0xFFFFFFF0, which fits, so it has no ZIP64 field. ZipWriter has no clock and
  // adds no timestamp either, which leaves the extra field empty.
  EXPECT_EQ(central[0].offset, kStart);
  EXPECT_EQ(central[0].needed, 20);
  EXPECT_EQ(central[0].extra, "");
  // The writer's own record of b.xml's offset is the real 64-bit value, which the central record
  // must carry in its ZIP64 field.
  const uint64_t second = writer.entries()[1].localHeaderOffset;
  ASSERT_GE(second, 0xFFFFFFFFu);
  EXPECT_EQ(central[1].offset, 0xFFFFFFFFu);
  EXPECT_EQ(central[1].needed, 45);
  ASSERT_EQ(central[1].extra.size(), 12u);
  // A 12-byte ZIP64 field: tag 1, length 8, then only the 8-byte offset, as neither size needs it.
  EXPECT_EQ(u16(central[1].extra, 0), 1);
  EXPECT_EQ(u16(central[1].extra, 2), 8);
  EXPECT_EQ(u64(central[1].extra, 4), second);
  EXPECT_EQ(readLocal(zip, second - kStart).name, "b.xml");
}

// Sets both the access and the modification time to the same whole second; AT_SYMLINK_NOFOLLOW
// changes a link itself rather than its target.
void setMtime(const std::string& path, int64_t unixSeconds) {
  const timespec times[2] = {{static_cast<time_t>(unixSeconds), 0},
                             {static_cast<time_t>(unixSeconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ZipWriterTest, AddFSWalksTheTreeInOrderWithModesAndUtcTimes) {
  ScopedTimeZone zone("XXX-1");  // file times are recorded in UTC whatever the zone
  TempDir tree;
  ASSERT_EQ(mkdir(tree.file("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tree.file("a/c").c_str(), 0700), 0);
  testing::writeFile(tree.file("b.txt"), "bee");
  testing::writeFile(tree.file("A.txt"), "upper");
  testing::writeFile(tree.file("a/z.bin"), sampleData(70000, 9));
  // mkdir and file creation apply the umask, so chmod sets the exact modes checked below,
  // including the setuid bit on A.txt.
  ASSERT_EQ(chmod(tree.file("a").c_str(), 0755), 0);
  ASSERT_EQ(chmod(tree.file("a/c").c_str(), 0700), 0);
  ASSERT_EQ(chmod(tree.file("b.txt").c_str(), 0644), 0);
  ASSERT_EQ(chmod(tree.file("A.txt").c_str(), 04755), 0);
  ASSERT_EQ(chmod(tree.file("a/z.bin").c_str(), 0444), 0);
  // Every entry, directories included, gets the same mtime, which the writer is expected to use
  // instead of its clock.
  for (const char* name : {"a", "a/c", "b.txt", "A.txt", "a/z.bin"}) {
    setMtime(tree.file(name), kMarchFifth);
  }

  std::string zip;
  StringSink out(zip);
  // The clock is fixed at 0, so a timestamp of kMarchFifth below can only come from the files.
  TimestampedZipWriter writer(out, fixedClock(0));
  ASSERT_TRUE(writer.addFS(tree.path()).ok());
  ASSERT_TRUE(writer.close().ok());

  const struct {
    const char* name;
    uint32_t external;
    uint16_t method, flags;
  } expected[] = {
      {"A.txt", (0100000u | 04755) << 16, 8, 0x0008},
      {"a/", (0040000u | 0755) << 16 | 0x10, 0, 0},
      {"a/c/", (0040000u | 0700) << 16 | 0x10, 0, 0},
      {"a/z.bin", (0100000u | 0444) << 16 | 0x01, 8, 0x0008},
      {"b.txt", (0100000u | 0644) << 16, 8, 0x0008},
  };
  // Entries come sorted by byte value with directories before their contents: 'A' (0x41) sorts
  // before 'a' (0x61), and directory names get a trailing '/'. external puts the Unix type and
  // mode in the high 16 bits; 0x10 marks a directory and 0x01 a file without write permission.
  std::vector<Central> central = readCentral(zip);
  ASSERT_EQ(central.size(), std::size(expected));
  for (size_t i = 0; i < central.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(central[i].name, expected[i].name);
    EXPECT_EQ(central[i].external, expected[i].external);
    // 0x0314 puts Unix in the high byte and version 20 in the low byte.
    EXPECT_EQ(central[i].madeBy, 0x0314);
    EXPECT_EQ(central[i].method, expected[i].method);
    EXPECT_EQ(central[i].flags, expected[i].flags);
    // 13:37:29 is the UTC time with DOS half-seconds; the one-hour zone does not apply to file
    // times.
    EXPECT_EQ(central[i].time, 13 * 2048 + 37 * 32 + 29);
    EXPECT_EQ(central[i].date, 44 * 512 + 3 * 32 + 5);
    EXPECT_EQ(central[i].extra, timestampExtra(kMarchFifth));
  }

  TempDir dir;
  testing::writeFile(dir.file("tree.zip"), zip);
  nlohmann::json read = readWithPython(dir.file("tree.zip"));
  ASSERT_TRUE(read.is_object());
  EXPECT_TRUE(read["bad"].is_null());
  // Indexes follow the sorted order above: 0 is A.txt, 3 is a/z.bin and 4 is b.txt.
  EXPECT_EQ(read["entries"][0]["data"], hex("upper"));
  EXPECT_EQ(read["entries"][3]["data"], hex(sampleData(70000, 9)));
  EXPECT_EQ(read["entries"][4]["data"], hex("bee"));
}

TEST(ZipWriterTest, AddFSRefusesWhatIsNeitherFileNorDirectory) {
  const struct {
    const char* what;
    int (*make)(const std::string& path);
  } cases[] = {
      {"symbolic link", [](const std::string& p) { return symlink("b.txt", p.c_str()); }},
      {"named pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }},
  };
  // Each case puts an odd entry named a beside a regular b.txt. The link points at b.txt, so
  // following it would reach a file, yet the walk is expected to refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    testing::writeFile(tree.file("b.txt"), "bee");
    ASSERT_EQ(c.make(tree.file("a")), 0);
    std::string zip;
    StringSink out(zip);
    ZipWriter writer(out);
    Status added = writer.addFS(tree.path());
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().message(), "zip: cannot add non-regular file");
  }

  TempDir dir;
  std::string zip;
  StringSink out(zip);
  ZipWriter writer(out);
  // A missing root fails with a stat error that names the path.
  Status missing = writer.addFS(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "stat " + dir.file("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace tabulon::archive
