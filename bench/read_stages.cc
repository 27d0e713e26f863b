// Where the time of a range read goes, stage by stage, in process: open, inflate the sheet,
// decode it, decode the shared strings, and visit every cell with an empty visitor.
//
// Usage: read_stages FILE SHEET RANGE
#include <chrono>
#include <cstdio>
#include <string>

#include "workbook/read_range.h"
#include "workbook/shared_strings.h"
#include "workbook/workbook.h"
#include "workbook/worksheet.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tabulon::workbook;
  if (argc < 4) {
    std::fprintf(stderr, "usage: read_stages FILE SHEET RANGE\n");
    return 2;
  }
  // `t` is reset before each stage, so every printed figure is that stage alone.
  auto t = std::chrono::steady_clock::now();
  auto opened = Workbook::open(argv[1]);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  std::printf("stage_open_s %.3f\n", secondsSince(t));
  Workbook& workbook = opened.value();
  auto sheet = workbook.findWorksheet(argv[2]);
  // A missing sheet exits with status 1 and no message.
  if (!sheet.ok()) return 1;
  t = std::chrono::steady_clock::now();
  auto xml = workbook.partData(sheet.value()->partName);
  if (!xml.ok()) return 1;
  std::printf("stage_inflate_s %.3f\n", secondsSince(t));
  t = std::chrono::steady_clock::now();
  // The sheet is decoded on its own, with a default-constructed second argument, before any shared
  // strings are read.
  auto parsed = Worksheet::parse(xml.value(), {});
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
    return 1;
  }
  std::printf("stage_decode_sheet_s %.3f (%llu cells)\n", secondsSince(t),
              static_cast<unsigned long long>(parsed.value().cellCount()));
  // Shared strings are timed only when the workbook has the part; a part that cannot be read
  // prints nothing, and a table that fails to parse prints 0 strings.
  if (workbook.hasPart("xl/sharedStrings.xml")) {
    t = std::chrono::steady_clock::now();
    auto data = workbook.partData("xl/sharedStrings.xml");
    if (data.ok()) {
      auto table = SharedStrings::parse(data.value());
      std::printf("stage_shared_strings_s %.3f (%zu strings)\n", secondsSince(t),
                  table.ok() ? table.value().size() : 0);
    }
  }
  t = std::chrono::steady_clock::now();
  // prepareExcelRange is given the path, sheet and range, not the workbook opened above, so this
  // figure is a whole preparation from the file and the stages before it only break that cost
  // down.
  auto prepared = prepareExcelRange(argv[1], argv[2], argv[3]);
  if (!prepared.ok()) {
    std::fprintf(stderr, "%s\n", prepared.error().message().c_str());
    return 1;
  }
  std::printf("stage_prepare_total_s %.3f\n", secondsSince(t));
  t = std::chrono::steady_clock::now();
  size_t bytes = 0;
  // The visitor only sums lengths, so the time is that of visiting; printing `bytes` keeps the
  // work from being dropped.
  prepared.value()->visit([&bytes](std::string_view cell, std::string_view value) {
    bytes += cell.size() + value.size();
  });
  std::printf("stage_visit_s %.3f (%zu bytes of names and values)\n", secondsSince(t), bytes);
  return 0;
}
