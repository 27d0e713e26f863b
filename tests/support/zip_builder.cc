/*
 * Writes a ZIP archive by hand. build() emits each entry's local header and data in order and
 * appends a matching central directory record to a second buffer. It then writes the central
 * directory, followed by the end record that points at it. CRCs cover the uncompressed data, and
 * entries are deflated with libdeflate at level 6 unless stored.
 */
#include "support/zip_builder.h"

#include <libdeflate.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace tabulon::testing {

namespace {

// ZIP fields are little-endian: put16(0x0102) appends the bytes 02 01, and put32 writes its low
// half first.
void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string deflateData(const std::string& data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  // compress_bound gives the worst-case output size, so a return of 0 signals failure rather than
  // a short buffer.
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  if (n == 0) throw std::runtime_error("deflate failed");
  out.resize(n);
  return out;
}

}  // namespace

ZipBuilder& ZipBuilder::add(std::string name, std::string data, bool deflate) {
  entries_.push_back({std::move(name), std::move(data), deflate});
  return *this;
}

std::string ZipBuilder::build() const {
  std::string out;
  std::string central;
  for (const Entry& e : entries_) {
    uint32_t crc = libdeflate_crc32(0, e.data.data(), e.data.size());
    std::string payload = e.deflate ? deflateData(e.data) : e.data;
    // The offset of the local header is recorded now so that the central record can point back to
    // it.
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint16_t method = e.deflate ? 8 : 0;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, method);
    put16(out, 0);
    // The time written just before is zero, and this date value is the 1980-01-01 that the class
    // comment gives.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(payload.size()));
    // The local header carries the CRC and both sizes directly, so readers need no data descriptor
    // after the data.
    put32(out, static_cast<uint32_t>(e.data.size()));
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += payload;

    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(payload.size()));
    put32(central, static_cast<uint32_t>(e.data.size()));
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += e.name;
  }
  // The end record gives the entry count twice (on this disk and in total), then the central
  // directory's size and its start offset.
  uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries_.size()));
  put16(out, static_cast<uint32_t>(entries_.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

}  // namespace tabulon::testing
