#pragma once

#include <cstddef>
#include <cstdint>

// Record layouts of the ZIP format (PKWARE APPNOTE 6.3.x); every multi-byte field is
// little-endian.
namespace tabulon::archive {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
constexpr uint32_t kZip64EndOfCentralDirectorySignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndOfCentralDirectorySize = 22;
constexpr size_t kZip64EndOfCentralDirectorySize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kDataDescriptorSize = 16;       // with its signature, 32-bit sizes
constexpr size_t kZip64DataDescriptorSize = 24;  // with its signature, 64-bit sizes

// The end record may be followed by a comment of up to 65535 bytes, so it starts within the
// last 22 + 65535 bytes.
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr size_t kEndOfCentralDirectorySearchWindow = kEndOfCentralDirectorySize + kMaxCommentSize;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;

constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraExtendedTimestamp = 0x5455;
constexpr uint8_t kTimestampModified = 0x01;  // extended timestamp flag: the modification time

// Bytes of the ZIP64 end record after its size field (APPNOTE 4.3.14.1).
constexpr uint64_t kZip64EndOfCentralDirectoryRest = kZip64EndOfCentralDirectorySize - 12;

constexpr uint16_t kVersionDefault = 20;
constexpr uint16_t kVersionZip64 = 45;

// The high byte of "version made by": the system whose attributes an entry records.
constexpr uint8_t kHostMsDos = 0;
constexpr uint8_t kHostUnix = 3;

// MS-DOS attribute bits, the low byte of the external attributes.
constexpr uint32_t kMsDosReadOnly = 0x01;
constexpr uint32_t kMsDosDirectory = 0x10;

// A 16- or 32-bit field holding its maximum means the real value is in the ZIP64 records.
constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint32_t kMax32 = 0xFFFFFFFF;

// Deflate cannot expand data by more than 1032:1 (a 258-byte match per 2 bits at best), so an
// entry that claims more is lying about its sizes.
constexpr uint64_t kMaxDeflateRatio = 1032;

}  // namespace tabulon::archive
