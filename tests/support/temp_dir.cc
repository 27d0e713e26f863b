/*
 * Creates and removes scratch directories for tests, reads and writes whole files in binary mode,
 * and locates the shared corpus of workbooks. corpusLocation() alone chooses the corpus directory.
 * corpusDir(), corpusMissing(), corpusPath() and copyCorpusFile() all derive from it, so they
 * agree on where the corpus is.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tabulon::testing {

TempDir::TempDir() {
#if defined(_WIN32)
  // No mkdtemp: a random name, taken when create_directory makes it.
  std::random_device random;
  // Up to 100 random names are tried. create_directory returns false for a name that already
  // exists, so a collision moves on to the next attempt.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate =
        std::filesystem::temp_directory_path() / ("tabulon-test-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
#else
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tabulon-test-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so pattern holds the
  // final path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may have taken permissions away; give them back so that removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string readFile(const std::string& path) {
  // Binary mode keeps the bytes exact, with no line-ending translation on Windows.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

namespace {

// Where the corpus is looked for, and whether $TABULON_CORPUS chose it.
std::pair<std::string, bool> corpusLocation() {
  const char* chosen = std::getenv("TABULON_CORPUS");
  if (chosen != nullptr && *chosen != '\0') return {chosen, true};
  // Without the variable, the corpus is ../shared/corpus relative to TABULON_SOURCE_DIR,
  // normalized lexically to drop the "..".
  return {std::filesystem::path(TABULON_SOURCE_DIR "/../shared/corpus").lexically_normal().string(),
          false};
}

}  // namespace

std::string corpusDir() {
  std::string dir = corpusLocation().first;
  std::error_code ec;
  // The error_code overload swallows errors, so any failure reads as no corpus and yields an empty
  // string.
  return std::filesystem::is_directory(dir, ec) ? dir : std::string();
}

std::string corpusMissing() {
  auto [dir, chosen] = corpusLocation();
  return chosen ? "corpus not found (looked in TABULON_CORPUS=" + dir + ")"
                : "corpus not found (looked in " + dir + "; TABULON_CORPUS is not set)";
}

// Unlike corpusDir(), this does not check that the file exists. A missing corpus shows up as
// readFile() throwing inside copyCorpusFile().
std::string corpusPath(const std::string& name) { return corpusLocation().first + "/" + name; }

std::string copyCorpusFile(const std::string& name, const TempDir& dir) {
  std::string target = dir.file(name);
  writeFile(target, readFile(corpusPath(name)));
  return target;
}

}  // namespace tabulon::testing
