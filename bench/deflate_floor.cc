// The floor a save is measured against: re-deflating every part of a workbook at level 5 with
// libdeflate, as a writer that recompressed everything would have to. Prints the seconds spent
// compressing and the package's uncompressed size.
#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/zip_reader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: deflate_floor WORKBOOK\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::string archive = content.str();
  auto entries = tabulon::archive::readZipDirectory(archive);
  if (!entries.ok()) {
    std::fprintf(stderr, "%s\n", entries.error().message().c_str());
    return 1;
  }
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(5);
  double seconds = 0;
  unsigned long long uncompressed = 0, compressed = 0;
  std::vector<char> out;
  for (const auto& entry : entries.value()) {
    if (entry.isDirectory()) continue;
    auto data = tabulon::archive::extractEntry(entry);
    if (!data.ok()) {
      std::fprintf(stderr, "%s\n", data.error().message().c_str());
      return 1;
    }
    out.resize(libdeflate_deflate_compress_bound(compressor, data.value().size()));
    auto start = std::chrono::steady_clock::now();
    size_t size = libdeflate_deflate_compress(compressor, data.value().data(), data.value().size(),
                                              out.data(), out.size());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uncompressed += data.value().size();
    compressed += size;
  }
  libdeflate_free_compressor(compressor);
  std::printf("floor_deflate_seconds %.3f\nuncompressed_bytes %llu\nfloor_compressed_bytes %llu\n",
              seconds, uncompressed, compressed);
  return 0;
}
