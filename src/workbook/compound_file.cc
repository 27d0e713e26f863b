#include "workbook/compound_file.h"

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "base/little_endian.h"

namespace tabulon::workbook {

namespace {

// [MS-CFB] 2.2: the compound file header, its sector numbers and directory entries.
constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr size_t kHeaderSize = 512;
constexpr size_t kHeaderDifatCount = 109;
constexpr size_t kDirectoryEntrySize = 128;
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint8_t kStreamObject = 2;
constexpr uint8_t kRootStorageObject = 5;

// [MS-OFFCRYPTO] 2.3.4.5 and 2.3.4.10.
constexpr uint32_t kAgileReserved = 0x40;
constexpr size_t kStandardHeaderMinSize = 32;
constexpr uint32_t kStandardSaltSize = 16;

// A bounds-checked reader of the sectors, the FAT, the directory and the mini stream. Every
// method gives nothing for a file that does not hold together; chains that loop or run past
// the file end are refused, so a hostile file cannot hang the reader.
class CompoundFile {
 public:
  explicit CompoundFile(std::string_view content) : content_(content) {}

  bool load() {
    if (content_.size() < kHeaderSize) return false;
    uint16_t shift = get16(content_, 30);
    if (shift != 9 && shift != 12) return false;
    sectorSize_ = size_t{1} << shift;
    uint16_t miniShift = get16(content_, 32);
    if (miniShift != 6) return false;
    miniSectorSize_ = size_t{1} << miniShift;
    sectorCount_ = (content_.size() - kHeaderSize + sectorSize_ - 1) / sectorSize_;
    if (sectorCount_ == 0) return false;
    miniCutoff_ = get32(content_, 56);
    if (!loadFat()) return false;
    std::optional<std::string> directory = chain(get32(content_, 48), fat_, sectorSize_);
    if (!directory) return false;
    directory_ = std::move(*directory);
    if (directory_.size() < kDirectoryEntrySize) return false;
    if (static_cast<uint8_t>(directory_[66]) != kRootStorageObject) return false;
    std::optional<std::string> miniFatBytes = chain(get32(content_, 60), fat_, sectorSize_);
    if (miniFatBytes) miniFat_ = toSectorTable(*miniFatBytes);
    return true;
  }

  // The content of the stream with this name, wherever it sits in the directory.
  std::optional<std::string> stream(std::u16string_view name) const {
    for (size_t at = 0; at + kDirectoryEntrySize <= directory_.size(); at += kDirectoryEntrySize) {
      std::string_view entry(directory_.data() + at, kDirectoryEntrySize);
      if (static_cast<uint8_t>(entry[66]) != kStreamObject) continue;
      uint16_t nameBytes = get16(entry, 64);
      if (nameBytes < 2 || nameBytes > 64 || size_t{nameBytes} / 2 - 1 != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < name.size() && same; ++i) same = get16(entry, i * 2) == name[i];
      if (!same) continue;
      return read(get32(entry, 116), get64(entry, 120));
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> read(uint32_t start, uint64_t size) const {
    if (size > content_.size()) return std::nullopt;
    std::optional<std::string> data;
    if (size < miniCutoff_) {
      std::optional<std::string> miniStream = chain(get32(directory_, 116), fat_, sectorSize_);
      if (!miniStream) return std::nullopt;
      data = chain(start, miniFat_, miniSectorSize_, &*miniStream);
    } else {
      data = chain(start, fat_, sectorSize_);
    }
    if (!data || data->size() < size) return std::nullopt;
    data->resize(size);
    return data;
  }

  static std::vector<uint32_t> toSectorTable(std::string_view bytes) {
    std::vector<uint32_t> table(bytes.size() / 4);
    for (size_t i = 0; i < table.size(); ++i) table[i] = get32(bytes, i * 4);
    return table;
  }

  std::optional<std::string_view> sector(uint32_t id) const {
    if (id >= sectorCount_) return std::nullopt;
    size_t at = kHeaderSize + size_t{id} * sectorSize_;
    if (at + sectorSize_ > content_.size()) return std::nullopt;
    return content_.substr(at, sectorSize_);
  }

  // [MS-CFB] 2.5: the FAT sectors are listed by the header's 109 DIFAT slots and then by a
  // chain of DIFAT sectors, each ending in the next one's number.
  bool loadFat() {
    std::vector<uint32_t> fatSectors;
    for (size_t i = 0; i < kHeaderDifatCount; ++i) {
      uint32_t id = get32(content_, 76 + i * 4);
      if (id <= kMaxRegularSector) fatSectors.push_back(id);
    }
    uint32_t difat = get32(content_, 68);
    size_t steps = 0;
    while (difat <= kMaxRegularSector) {
      if (++steps > sectorCount_) return false;
      std::optional<std::string_view> s = sector(difat);
      if (!s) return false;
      size_t slots = sectorSize_ / 4 - 1;
      for (size_t i = 0; i < slots; ++i) {
        uint32_t id = get32(*s, i * 4);
        if (id <= kMaxRegularSector) fatSectors.push_back(id);
      }
      difat = get32(*s, slots * 4);
    }
    if (fatSectors.size() > sectorCount_) return false;
    fat_.reserve(fatSectors.size() * sectorSize_ / 4);
    for (uint32_t id : fatSectors) {
      std::optional<std::string_view> s = sector(id);
      if (!s) return false;
      for (size_t i = 0; i < sectorSize_ / 4; ++i) fat_.push_back(get32(*s, i * 4));
    }
    return true;
  }

  // The bytes of a sector chain, in sectors of `unit` bytes taken from the file or, for the
  // mini FAT, from the mini stream. A chain that visits more sectors than exist loops.
  std::optional<std::string> chain(uint32_t start, const std::vector<uint32_t>& table, size_t unit,
                                   const std::string* miniStream = nullptr) const {
    std::string out;
    uint32_t id = start;
    size_t steps = 0;
    const size_t limit = miniStream != nullptr ? miniStream->size() / unit : sectorCount_;
    while (id != kEndOfChain) {
      if (id > kMaxRegularSector || id >= table.size() || ++steps > limit) {
        return std::nullopt;
      }
      if (miniStream != nullptr) {
        size_t at = size_t{id} * unit;
        if (at + unit > miniStream->size()) return std::nullopt;
        out.append(*miniStream, at, unit);
      } else {
        std::optional<std::string_view> s = sector(id);
        if (!s) return std::nullopt;
        out.append(*s);
      }
      id = table[id];
    }
    return out;
  }

  std::string_view content_;
  size_t sectorSize_ = 512;
  size_t miniSectorSize_ = 64;
  size_t sectorCount_ = 0;
  uint32_t miniCutoff_ = 4096;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> miniFat_;
  std::string directory_;
};

// [MS-OFFCRYPTO] 2.3.4.10: agile encryption information is an XML descriptor after a reserved
// 0x40; it must name the key data and at least one key encryptor.
bool wellFormedAgile(std::string_view info) {
  if (info.size() < 8 || get32(info, 4) != kAgileReserved) return false;
  pugi::xml_document doc;
  std::string_view xml = info.substr(8);
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return false;
  }
  pugi::xml_node encryption = doc.document_element();
  if (std::string_view(encryption.name()).find("encryption") == std::string_view::npos) {
    return false;
  }
  bool keyData = false;
  bool keyEncryptors = false;
  for (pugi::xml_node child : encryption.children()) {
    std::string_view name = child.name();
    if (name.ends_with("keyData")) keyData = true;
    if (name.ends_with("keyEncryptors")) keyEncryptors = true;
  }
  return keyData && keyEncryptors;
}

// [MS-OFFCRYPTO] 2.3.4.5: flags, header size, the encryption header, then the verifier with a
// 16-byte salt, encrypted verifier and its hash.
bool wellFormedStandard(std::string_view info) {
  if (info.size() < 12) return false;
  uint32_t headerSize = get32(info, 8);
  if (headerSize < kStandardHeaderMinSize || headerSize > info.size() - 12) return false;
  size_t verifier = 12 + size_t{headerSize};
  if (info.size() - verifier < 4 + 16 + 16 + 4) return false;
  if (get32(info, verifier) != kStandardSaltSize) return false;
  return info.size() - verifier - 40 >= 20;
}

}  // namespace

bool isCompoundFile(std::string_view content) { return content.starts_with(kSignature); }

Error compoundFileError(std::string_view content) {
  const Error unsupported("unsupported workbook file format");
  CompoundFile file(content);
  if (!file.load()) return unsupported;
  std::optional<std::string> info = file.stream(u"EncryptionInfo");
  if (!info || info->size() < 4) return unsupported;
  uint16_t major = get16(*info, 0);
  uint16_t minor = get16(*info, 2);
  bool encrypted = false;
  if (major == 4 && minor == 4) {
    encrypted = wellFormedAgile(*info);
  } else if (minor == 2 && (major == 2 || major == 3 || major == 4)) {
    encrypted = wellFormedStandard(*info);
  }
  if (encrypted) return Error("zip: not a valid zip file");
  return unsupported;
}

}  // namespace tabulon::workbook
