#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tabulon::platform {

// What an in-place save writes into the copy of the old content before it touches the file, so
// that a later recovery can prove the copy belongs to an interrupted save of this very file:
//
//   [old content: oldLength bytes][record][trailer: record length, record hash, "TBLNEND1"]
//
// The record holds the file's identity and status before the save, a digest of the old content
// (so that a damaged or altered copy is found) and a hash of each 512-byte block of the new
// content (so that every block of the file can be shown to be the old block or the new one).
struct SaveRecord {
  uint64_t device = 0;  // the file's identity (on Windows, volume serial and file ID)
  uint64_t inode = 0;
  uint64_t owner = 0;  // the owner of the file and of the copy
  uint64_t sizeBefore = 0;
  int64_t modifiedNsBefore = 0;
  int64_t changedNsBefore = 0;
  uint64_t oldLength = 0;
  uint64_t oldDigest = 0;
  uint64_t newLength = 0;
  uint64_t newDigest = 0;
  std::vector<uint32_t> newBlockHashes;  // one per kSaveBlockBytes of the new content
};

constexpr size_t kSaveBlockBytes = 512;
constexpr size_t kSaveTrailerBytes = 24;
// A record larger than this is refused unread: it would describe a workbook of over 32 GiB.
constexpr uint64_t kMaxSaveRecordBytes = uint64_t{256} << 20;

// The hash of one block, and the digest of a whole content made from its blocks' hashes in
// order. Not cryptographic: the copy's owner check keeps other users out; these find damage and
// files that changed since.
uint64_t saveBlockHash(std::string_view block);
class SaveDigest {
 public:
  // Adds `bytes`, a whole number of blocks except at the very end.
  void add(std::string_view bytes);
  uint64_t value() const { return digest_; }

 private:
  uint64_t digest_ = 0x6a09e667f3bcc908;
};

// The hashes of each block of `content`.
std::vector<uint32_t> saveBlockHashes(std::string_view content);

// The record and trailer for `record`, to follow the old content in the copy.
std::string encodeSaveRecord(const SaveRecord& record);

// The length of the record that the trailer (the last kSaveTrailerBytes of a copy of
// `copySize` bytes) announces, checked against the copy's size.
Result<uint64_t> saveRecordLength(std::string_view trailer, uint64_t copySize);

// Parses the record and trailer that end a copy of `copySize` bytes, as hostile input: every
// length is checked against the others and against the copy's size, and the record's hash must
// match. Messages say what is wrong ("no save record", "the save record is damaged", ...).
Result<SaveRecord> parseSaveRecord(std::string_view recordAndTrailer, uint64_t copySize);

// What a file holds compared with what the recorded save would write.
enum class SavedContent {
  kOld,          // exactly the old content: the save never touched it
  kNew,          // exactly the new content: the save was done
  kInterrupted,  // every block the old or the new one, at a length the save passes through
  kOther,        // anything else: another program's content
};

// Reads `length` bytes at `offset` into `out`; false when that cannot be done.
using ReadAt = std::function<bool(uint64_t offset, size_t length, std::string& out)>;

// Classifies a file of `fileSize` bytes, read through `readFile`, against `record`, reading the
// old content from the copy through `readOld`. Reads a bounded chunk at a time. Fails only
// when a read fails.
Result<SavedContent> classifySavedContent(const SaveRecord& record, uint64_t fileSize,
                                          const ReadAt& readFile, const ReadAt& readOld);

// Checks that the copy's first record.oldLength bytes, read through `readOld`, match the
// record's digest.
bool copyMatchesRecord(const SaveRecord& record, const ReadAt& readOld);

}  // namespace tabulon::platform
