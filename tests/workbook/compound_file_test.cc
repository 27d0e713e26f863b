#include "workbook/compound_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/temp_dir.h"
#include "workbook/workbook.h"

namespace tabulon::workbook {
namespace {

std::string openError(const std::string& path) {
  Result<Workbook> opened = Workbook::open(path);
  if (opened.ok()) return "(opened)";
  return opened.error().message();
}

void set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void set16(std::string& out, size_t at, uint32_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// A compound file of 512-byte sectors holding one stream in regular sectors: sector 0 is the
// FAT, sector 1 the directory, the stream follows. `loop` makes the stream's chain circular.
std::string compoundFile(const std::u16string& streamName, std::string stream, bool loop = false) {
  constexpr uint32_t kEnd = 0xFFFFFFFE;
  stream.resize(std::max<size_t>(stream.size(), 4096), ' ');
  const size_t sectors = (stream.size() + 511) / 512;
  std::string file(512 * (3 + sectors), '\0');
  file.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  set16(file, 24, 0x3E);
  set16(file, 26, 3);
  set16(file, 28, 0xFFFE);
  set16(file, 30, 9);
  set16(file, 32, 6);
  set32(file, 44, 1);  // FAT sectors
  set32(file, 48, 1);  // first directory sector
  set32(file, 56, 4096);
  set32(file, 60, kEnd);  // no mini FAT
  set32(file, 68, kEnd);  // no DIFAT sectors
  for (size_t i = 0; i < 109; ++i) set32(file, 76 + i * 4, i == 0 ? 0 : 0xFFFFFFFF);
  const size_t fat = 512;
  for (size_t i = 0; i < 128; ++i) set32(file, fat + i * 4, 0xFFFFFFFF);
  set32(file, fat, 0xFFFFFFFD);
  set32(file, fat + 4, kEnd);
  for (size_t i = 0; i < sectors; ++i) {
    uint32_t next = i + 1 < sectors ? static_cast<uint32_t>(3 + i) : (loop ? 2 : kEnd);
    set32(file, fat + (2 + i) * 4, next);
  }
  const size_t dir = 1024;
  auto entry = [&](size_t index, const std::u16string& name, uint8_t type, uint32_t start,
                   uint64_t size) {
    size_t at = dir + index * 128;
    for (size_t i = 0; i < name.size(); ++i) set16(file, at + i * 2, name[i]);
    set16(file, at + 64, static_cast<uint32_t>((name.size() + 1) * 2));
    file[at + 66] = static_cast<char>(type);
    set32(file, at + 68, 0xFFFFFFFF);
    set32(file, at + 72, 0xFFFFFFFF);
    set32(file, at + 76, 0xFFFFFFFF);
    set32(file, at + 116, start);
    set32(file, at + 120, static_cast<uint32_t>(size));
  };
  entry(0, u"Root Entry", 5, kEnd, 0);
  entry(1, streamName, 2, 2, stream.size());
  file.replace(512 * 3, stream.size(), stream);
  return file;
}

std::string versions(uint16_t major, uint16_t minor) {
  std::string out(4, '\0');
  set16(out, 0, major);
  set16(out, 2, minor);
  return out;
}

std::string agileInfo(const std::string& xml) {
  std::string out = versions(4, 4) + std::string(4, '\0');
  set32(out, 4, 0x40);
  return out + xml;
}

std::string standardInfo(uint16_t major, size_t verifierBytes = 40 + 32) {
  std::string out = versions(major, 2) + std::string(8, '\0');
  set32(out, 8, 32);  // header size
  out += std::string(32, 'h');
  std::string verifier(verifierBytes, 'v');
  if (verifier.size() >= 4) set32(verifier, 0, 16);  // salt size
  return out + verifier;
}

TEST(CompoundFileTest, OnlyWellFormedEncryptionReadsAsAnEncryptedPackage) {
  const std::string agileXml =
      "<?xml version=\"1.0\"?><encryption "
      "xmlns=\"http://schemas.microsoft.com/office/2006/encryption\"><keyData saltSize=\"16\"/>"
      "<keyEncryptors><keyEncryptor uri=\"x\"/></keyEncryptors></encryption>";
  const std::string encrypted = "zip: not a valid zip file";
  const std::string unsupported = "unsupported workbook file format";
  const struct {
    const char* label;
    std::string content;
    std::string message;
  } cases[] = {
      {"agile", compoundFile(u"EncryptionInfo", agileInfo(agileXml)), encrypted},
      {"standard 2.2", compoundFile(u"EncryptionInfo", standardInfo(2)), encrypted},
      {"standard 3.2", compoundFile(u"EncryptionInfo", standardInfo(3)), encrypted},
      {"standard 4.2", compoundFile(u"EncryptionInfo", standardInfo(4)), encrypted},
      {"agile, malformed descriptor",
       compoundFile(u"EncryptionInfo", agileInfo("<encryption><keyData/>")), unsupported},
      {"agile without key encryptors",
       compoundFile(u"EncryptionInfo", agileInfo("<encryption><keyData/></encryption>")),
       unsupported},
      {"standard, header size past the end",
       [] {
         std::string info = standardInfo(3);
         set32(info, 8, 100000);
         return compoundFile(u"EncryptionInfo", info);
       }(),
       unsupported},
      {"extensible 3.3", compoundFile(u"EncryptionInfo", versions(3, 3) + "rest"), unsupported},
      {"extensible 4.3", compoundFile(u"EncryptionInfo", versions(4, 3) + "rest"), unsupported},
      {"version 1.1", compoundFile(u"EncryptionInfo", versions(1, 1) + "rest"), unsupported},
      {"no EncryptionInfo stream", compoundFile(u"Workbook", agileInfo(agileXml)), unsupported},
      {"circular sector chain",
       compoundFile(u"EncryptionInfo", agileInfo(agileXml + std::string(6000, ' ')), true),
       unsupported},
      {"signature only", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(isCompoundFile(c.content));
    EXPECT_EQ(compoundFileError(c.content).message(), c.message);
  }
}

// Cutting a compound file anywhere never reads past it (run under ASan) nor hangs.
TEST(CompoundFileTest, TruncatedFilesAreRefusedSafely) {
  std::string file = compoundFile(u"EncryptionInfo", standardInfo(4));
  for (size_t size = 8; size < file.size(); size += 61) {
    SCOPED_TRACE(size);
    std::string cut = file.substr(0, size);
    EXPECT_EQ(compoundFileError(cut).message(), "unsupported workbook file format");
  }
}

TEST(CompoundFileTest, CorpusEncryptedPackagesAndOldWorkbooks) {
  TABULON_NEED_CORPUS();
  const struct {
    const char* file;
    const char* message;
  } cases[] = {
      {"msoffcrypto__example_password.xlsx", "zip: not a valid zip file"},
      {"edr__agile_AES128_SHA1_CBC_pwd_password.xlsx", "zip: not a valid zip file"},
      {"edr__standard_AES128_SHA1_ECB_pwd_password.xlsx", "zip: not a valid zip file"},
      {"xlrd__namesdemo.xls", "unsupported workbook file format"},
      {"calamine__date_1904.xls", "unsupported workbook file format"},
      {"sheetjs__password_2002_128_enhanced.xls", "unsupported workbook file format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(openError(testing::corpusPath(c.file)), c.message);
  }
}
}  // namespace
}  // namespace tabulon::workbook
