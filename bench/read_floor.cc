// The floor under a range read: read the workbook file, inflate one worksheet part with
// libdeflate and scan its bytes once (counting tags). Nothing a range read does can be cheaper.
//
// Usage: read_floor FILE [PART]   (PART defaults to xl/worksheets/sheet1.xml)
#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "archive/zip_reader.h"

namespace {

// Steady clock, so a change of the system time during a run cannot skew a stage's seconds.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_floor FILE [PART]\n");
    return 2;
  }
  // Without a second argument the first worksheet part of a usual workbook is measured.
  std::string partName = argc > 2 ? argv[2] : "xl/worksheets/sheet1.xml";
  // This start covers the whole run: floor_total_s adds the directory parse and the lookup to the
  // three timed stages.
  auto start = std::chrono::steady_clock::now();

  std::ifstream in(argv[1], std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the stream failed without reaching end of file, so it is
  // reported here rather than read as empty.
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  double readSeconds = secondsSince(start);

  auto directory = tabulon::archive::readZipDirectory(file);
  if (!directory.ok()) {
    std::fprintf(stderr, "%s\n", directory.error().message().c_str());
    return 1;
  }
  const tabulon::archive::ZipEntry* entry = nullptr;
  // There is no break, so when two records share the name the later one is measured.
  for (const auto& e : directory.value()) {
    if (e.name == partName) entry = &e;
  }
  // Method 8 is deflate; a stored part has nothing to inflate and is refused.
  if (entry == nullptr || entry->method != 8) {
    std::fprintf(stderr, "no deflated part %s\n", partName.c_str());
    return 1;
  }
  auto inflateStart = std::chrono::steady_clock::now();
  size_t size = entry->uncompressedSize;
  // The buffer is left uninitialised and sized by the declared size; a shorter stream still
  // succeeds, so only `actual` bytes are scanned below.
  auto xml = std::make_unique_for_overwrite<char[]>(size);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t actual = 0;
  libdeflate_result r = libdeflate_deflate_decompress(
      d, entry->compressed.data(), entry->compressed.size(), xml.get(), size, &actual);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) {
    std::fprintf(stderr, "inflate failed\n");
    return 1;
  }
  // This figure also holds the decompressor's allocation and release.
  double inflateSeconds = secondsSince(inflateStart);

  auto scanStart = std::chrono::steady_clock::now();
  size_t tags = 0;
  // A '<' in XML text is always escaped, so each one here starts markup, comments and declarations
  // included.
  for (const char* p = xml.get(); p < xml.get() + actual; ++p) tags += *p == '<';
  double scanSeconds = secondsSince(scanStart);

  std::printf("floor_file_bytes %zu\nfloor_part_bytes %zu\nfloor_tags %zu\n", file.size(), actual,
              tags);
  std::printf("floor_read_s %.3f\nfloor_inflate_s %.3f\nfloor_scan_s %.3f\nfloor_total_s %.3f\n",
              readSeconds, inflateSeconds, scanSeconds, secondsSince(start));
  return 0;
}
