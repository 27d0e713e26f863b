// The copy an interrupted in-place save leaves, as recovery reads it: the trailer and record at
// its end are parsed as hostile input, then the file is classified against them. Whatever
// parses encodes back to the same bytes; the classification never reads out of bounds.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/save_record.h"

namespace {

namespace pf = tabulon::platform;

bool readFrom(std::string_view bytes, uint64_t at, size_t n, std::string& out) {
  if (at > bytes.size() || n > bytes.size() - at) return false;
  out.assign(bytes.substr(at, n));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is the copy; its first byte also picks how much of it the "file" holds.
  const std::string_view copy(reinterpret_cast<const char*>(data), size);
  if (copy.size() < pf::kSaveTrailerBytes) return 0;
  tabulon::Result<uint64_t> length =
      pf::saveRecordLength(copy.substr(copy.size() - pf::kSaveTrailerBytes), copy.size());
  if (!length.ok()) {
    FUZZ_CHECK(!length.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(length.value() + pf::kSaveTrailerBytes <= copy.size());
  const std::string_view tail = copy.substr(copy.size() - length.value() - pf::kSaveTrailerBytes);
  tabulon::Result<pf::SaveRecord> record = pf::parseSaveRecord(tail, copy.size());
  if (!record.ok()) {
    FUZZ_CHECK(!record.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(pf::encodeSaveRecord(record.value()) == tail);
  const std::string_view old = copy.substr(0, record.value().oldLength);
  const pf::ReadAt readOld = [&](uint64_t at, size_t n, std::string& out) {
    return readFrom(old, at, n, out);
  };
  (void)pf::copyMatchesRecord(record.value(), readOld);
  const std::string_view file =
      copy.substr(0, static_cast<unsigned char>(copy[0]) % (old.size() + 1));
  tabulon::Result<pf::SavedContent> content = pf::classifySavedContent(
      record.value(), file.size(),
      [&](uint64_t at, size_t n, std::string& out) { return readFrom(file, at, n, out); }, readOld);
  FUZZ_CHECK(content.ok());
  return 0;
}
