#pragma once

#include <string>
#include <vector>

namespace tabulon::testing {

// Builds ZIP archives for tests and fuzz targets with its own minimal writer (independent of the
// code under test): entries in the order added, stored or deflated, sizes in the local headers,
// no times (1980-01-01). Needs no test framework, so the fuzz targets link it too.
class ZipBuilder {
 public:
  ZipBuilder& add(std::string name, std::string data, bool deflate = true);
  std::string build() const;

 private:
  struct Entry {
    std::string name;
    std::string data;
    bool deflate;
  };
  std::vector<Entry> entries_;
};

}  // namespace tabulon::testing
