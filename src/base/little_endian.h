#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Little-endian fields, as the ZIP and compound-file formats store them. The getters read at
// `at` without checking bounds: the caller has checked that the field lies inside `data`.
namespace tabulon {

inline uint16_t get16(std::string_view data, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(data[at]) |
                               static_cast<unsigned char>(data[at + 1]) << 8);
}

inline uint32_t get32(std::string_view data, size_t at) {
  return static_cast<uint32_t>(get16(data, at)) | static_cast<uint32_t>(get16(data, at + 2)) << 16;
}

inline uint64_t get64(std::string_view data, size_t at) {
  return static_cast<uint64_t>(get32(data, at)) | static_cast<uint64_t>(get32(data, at + 4)) << 32;
}

inline void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

inline void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xFFFF));
  put16(out, static_cast<uint16_t>(value >> 16));
}

inline void put64(std::string& out, uint64_t value) {
  put32(out, static_cast<uint32_t>(value & 0xFFFFFFFF));
  put32(out, static_cast<uint32_t>(value >> 32));
}

}  // namespace tabulon
