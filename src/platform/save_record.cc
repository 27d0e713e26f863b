/*
 * Builds and checks the record an in-place save appends to its copy of the old content, and uses
 * it to tell what the file holds afterwards. encodeSaveRecord writes the magic, ten 8-byte fields,
 * the block size, the hash count and one 32-bit hash per 512-byte block of the new content. A
 * 24-byte trailer follows: body length, body hash and end magic. Recovery reads the trailer with
 * saveRecordLength and the record with parseSaveRecord. It then proves the copy with
 * copyMatchesRecord, and classifySavedContent compares the file block by block.
 */
#include "platform/save_record.h"

#include <algorithm>

#include "base/little_endian.h"

namespace tabulon::platform {

namespace {

constexpr std::string_view kRecordMagic = "TBLNREC1";
constexpr std::string_view kTrailerMagic = "TBLNEND1";
// 100 bytes: the body with no block hashes, and the least length a trailer may announce.
constexpr size_t kFixedRecordBytes = 8 + 10 * 8 + 4 + 8;  // magic, ten fields, block size, count
// A multiple of kSaveBlockBytes, so chunk boundaries fall on block boundaries and offset /
// kSaveBlockBytes indexes newBlockHashes from any chunk.
constexpr size_t kChunkBytes = 2048 * kSaveBlockBytes;    // 1 MiB, a whole number of blocks
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4F;

uint64_t rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

uint64_t finalMix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccd;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53;
  h ^= h >> 33;
  return h;
}

// Rounded up: 1000 gives (1000 + 511) / 512 = 2, 1024 gives 2, 0 gives 0.
uint64_t blockCount(uint64_t length) { return (length + kSaveBlockBytes - 1) / kSaveBlockBytes; }

}  // namespace

uint64_t saveBlockHash(std::string_view block) {
  // The length is mixed in first, so a block and the same block with zero bytes appended hash
  // differently.
  uint64_t h = kPrime2 ^ (block.size() * kPrime1);
  size_t i = 0;
  for (; i + 8 <= block.size(); i += 8) h = rotate(h ^ (get64(block, i) * kPrime2), 31) * kPrime1;
  uint64_t tail = 0;
  // The 0 to 7 leftover bytes are packed into one word, first byte lowest: a 13-byte block takes
  // one word in the loop above and five bytes here.
  for (size_t shift = 0; i < block.size(); ++i, shift += 8) {
    tail |= static_cast<uint64_t>(static_cast<unsigned char>(block[i])) << shift;
  }
  return finalMix(h ^ (tail * kPrime1));
}

void SaveDigest::add(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += kSaveBlockBytes) {
    // Each slice of up to 512 bytes is hashed and chained in order, so a block split across two
    // calls changes the result; calls of whole blocks give the same value as one call over
    // everything.
    digest_ = finalMix(rotate(digest_, 17) ^ saveBlockHash(bytes.substr(at, kSaveBlockBytes)));
  }
}

std::vector<uint32_t> saveBlockHashes(std::string_view content) {
  std::vector<uint32_t> hashes;
  hashes.reserve(blockCount(content.size()));
  for (size_t at = 0; at < content.size(); at += kSaveBlockBytes) {
    // Only the low 32 bits of each hash are kept: 1000 bytes give two, the second over the last
    // 488 bytes.
    hashes.push_back(static_cast<uint32_t>(saveBlockHash(content.substr(at, kSaveBlockBytes))));
  }
  return hashes;
}

std::string encodeSaveRecord(const SaveRecord& record) {
  std::string out(kRecordMagic);
  for (uint64_t field : {record.device, record.inode, record.owner, record.sizeBefore,
                         static_cast<uint64_t>(record.modifiedNsBefore),
                         static_cast<uint64_t>(record.changedNsBefore), record.oldLength,
                         record.oldDigest, record.newLength, record.newDigest}) {
    put64(out, field);
  }
  put32(out, static_cast<uint32_t>(kSaveBlockBytes));
  put64(out, record.newBlockHashes.size());
  for (uint32_t hash : record.newBlockHashes) put32(out, hash);
  // The body's length and hash are taken before the trailer is appended; 8 + 8 + 8 makes
  // kSaveTrailerBytes.
  const uint64_t length = out.size();
  const uint64_t hash = saveBlockHash(out);
  put64(out, length);
  put64(out, hash);
  out += kTrailerMagic;
  return out;
}

Result<uint64_t> saveRecordLength(std::string_view trailer, uint64_t copySize) {
  // copySize is checked first so that copySize - kSaveTrailerBytes below cannot wrap.
  if (trailer.size() != kSaveTrailerBytes || copySize < kSaveTrailerBytes ||
      trailer.substr(16) != kTrailerMagic) {
    return Error("it carries no record of the save");
  }
  const uint64_t length = get64(trailer, 0);
  if (length < kFixedRecordBytes || length > kMaxSaveRecordBytes ||
      length > copySize - kSaveTrailerBytes) {
    return Error("its record of the save is damaged");
  }
  return length;
}

Result<SaveRecord> parseSaveRecord(std::string_view recordAndTrailer, uint64_t copySize) {
  if (recordAndTrailer.size() < kSaveTrailerBytes || recordAndTrailer.size() > copySize) {
    return Error("it carries no record of the save");
  }
  const std::string_view trailer =
      recordAndTrailer.substr(recordAndTrailer.size() - kSaveTrailerBytes);
  Result<uint64_t> length = saveRecordLength(trailer, copySize);
  if (!length.ok()) return length.error();
  const Error damaged("its record of the save is damaged");
  const std::string_view body =
      recordAndTrailer.substr(0, recordAndTrailer.size() - kSaveTrailerBytes);
  // recordAndTrailer must be exactly the record and trailer; a slice starting earlier or later
  // fails here.
  if (length.value() != body.size() || !body.starts_with(kRecordMagic)) return damaged;
  if (saveBlockHash(body) != get64(trailer, 8)) return damaged;

  SaveRecord record;
  size_t at = kRecordMagic.size();
  auto next = [&] {
    const uint64_t value = get64(body, at);
    at += 8;
    return value;
  };
  record.device = next();
  record.inode = next();
  record.owner = next();
  record.sizeBefore = next();
  record.modifiedNsBefore = static_cast<int64_t>(next());
  record.changedNsBefore = static_cast<int64_t>(next());
  record.oldLength = next();
  record.oldDigest = next();
  record.newLength = next();
  record.newDigest = next();
  const uint32_t blockBytes = get32(body, at);
  at += 4;
  // saveRecordLength kept the body at least 100 bytes, so the subtraction below cannot wrap, and
  // count is bounded before 4 * count is formed or reserved. Example: newLength 1000 gives count 2
  // and a body of 108 bytes.
  const uint64_t count = next();
  // The lengths must agree with each other and with the copy: the old content is all that
  // precedes the record, as long as the file was when the save began.
  if (blockBytes != kSaveBlockBytes || record.oldLength != copySize - recordAndTrailer.size() ||
      record.sizeBefore != record.oldLength || count != blockCount(record.newLength) ||
      count > (body.size() - kFixedRecordBytes) / 4 ||
      body.size() != kFixedRecordBytes + 4 * count) {
    return damaged;
  }
  record.newBlockHashes.reserve(count);
  for (uint64_t i = 0; i < count; ++i, at += 4) record.newBlockHashes.push_back(get32(body, at));
  return record;
}

bool copyMatchesRecord(const SaveRecord& record, const ReadAt& readOld) {
  SaveDigest digest;
  std::string chunk;
  // Whole 1 MiB chunks keep block boundaries, so the digest equals one taken over the whole old
  // content; a short or failed read means no match.
  for (uint64_t at = 0; at < record.oldLength; at += kChunkBytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, record.oldLength - at));
    if (!readOld(at, n, chunk) || chunk.size() != n) return false;
    digest.add(chunk);
  }
  return digest.value() == record.oldDigest;
}

Result<SavedContent> classifySavedContent(const SaveRecord& record, uint64_t fileSize,
                                          const ReadAt& readFile, const ReadAt& readOld) {
  // The lengths the file has on the way: the old one (room taken without growing it), any up to
  // the new one as the writes pass the old end, the larger of the two (room taken by growing
  // the file, or the new content written over a longer old one) and the new one once it is cut.
  const uint64_t longer = std::max(record.oldLength, record.newLength);
  // Old 1200 and new 3000 allow any size from 1200 to 3000; old 3000 and new 1200 allow only 3000
  // or 1200, since no size lies past 3000 up to 3000.
  if (fileSize != record.oldLength && fileSize != record.newLength &&
      !(fileSize > record.oldLength && fileSize <= longer)) {
    return SavedContent::kOther;
  }
  bool allOld = true, allNew = true;
  std::string file, old;
  for (uint64_t start = 0; start < fileSize; start += kChunkBytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, fileSize - start));
    if (!readFile(start, n, file) || file.size() != n) return Error("the file cannot be read");
    // The old content as the file would hold it: room taken past its end reads as zeros.
    old.clear();
    if (start < record.oldLength) {
      const size_t m = static_cast<size_t>(std::min<uint64_t>(n, record.oldLength - start));
      if (!readOld(start, m, old) || old.size() != m) return Error("the copy cannot be read");
    }
    old.resize(n, '\0');
    for (size_t s = 0; s < n; s += kSaveBlockBytes) {
      const size_t e = std::min(n, s + kSaveBlockBytes);
      const uint64_t offset = start + s;
      const std::string_view block = std::string_view(file).substr(s, e - s);
      const bool isOld = block == std::string_view(old).substr(s, e - s);
      // Past the new end the old bytes remain until the file is cut, so such a block is new only
      // when it is old.
      bool isNew = isOld;
      if (offset < record.newLength) {
        // The new block, then (where the file is not cut yet) the old bytes past the new end.
        const size_t newEnd =
            static_cast<size_t>(std::min<uint64_t>(s + kSaveBlockBytes, record.newLength - start));
        // The file must hold the whole new part of the block. Example: newLength 1200 and a block
        // at offset 1024: its first 176 bytes must hash to newBlockHashes[2] and the rest must
        // equal the old bytes. offset < newLength keeps the index below count.
        isNew = newEnd <= e &&
                static_cast<uint32_t>(saveBlockHash(block.substr(0, newEnd - s))) ==
                    record.newBlockHashes[offset / kSaveBlockBytes] &&
                block.substr(newEnd - s) == std::string_view(old).substr(newEnd, e - newEnd);
      }
      if (!isOld && !isNew) return SavedContent::kOther;
      allOld = allOld && isOld;
      allNew = allNew && isNew;
    }
  }
  // New is tried first, so a file whose old and new content are the same counts as saved.
  if (allNew && fileSize == record.newLength) return SavedContent::kNew;
  if (allOld && fileSize == record.oldLength) return SavedContent::kOld;
  return SavedContent::kInterrupted;
}

}  // namespace tabulon::platform
