#pragma once

// The content of workbook files kept between calls: per file, the package its last read opened
// and the file's status when it was read.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/file_status.h"
#include "workbook/workbook.h"
#include "workbook/workbook_state.h"

namespace tabulon::workbook {

// A file whose modification or change time is less than this much older than the moment it was
// read may have changed again within the same tick of the clock that stamps file times, keeping
// its size and times: its content is trusted only after its bytes are compared again.
constexpr int64_t kRacyWindowNs = 2'000'000'000;

// The environment variable that sets the budget in bytes (0 keeps nothing); without it the
// budget is a quarter of the memory available to the process, at most 2 GiB.
constexpr char kCacheBytesVariable[] = "TABULON_CACHE_BYTES";

// Kept packages by the normalised path they were read from, the least recently used dropped
// first when all together pass the budget. A package larger than the budget is not kept. A
// dropped package lives on for the calls that still hold it. Every member is thread-safe.
class WorkbookCache {
 public:
  static WorkbookCache& instance();

  struct Kept {
    std::shared_ptr<const Workbook::Package> package;
    platform::FileStatus status;  // of the descriptor its bytes were read from (or compared with)
    bool trusted = false;
  };

  // The package kept for `key`, marked as the most recently used; nothing when none is kept.
  std::optional<Kept> find(const std::string& key);

  // Keeps `package` as the content of the file at `key` with that status, in place of what was
  // kept before. `trusted`: the status alone shows later that the file is unchanged; otherwise
  // a later open compares the bytes.
  void keep(const std::string& key, std::shared_ptr<const Workbook::Package> package,
            const platform::FileStatus& status, bool trusted);

  void drop(const std::string& key);

  // Counts what `package` has kept since; drops packages to stay within the budget.
  void grew(const Workbook::Package& package);

  // Held by a call while it reads the file at `key`.
  KeyedTurns::Turn turn(const std::string& key) { return turns_.take(key); }

  bool enabled() const { return budget_ > 0; }
  uint64_t budget() const { return budget_; }

 private:
  WorkbookCache();

  struct Entry {
    Kept kept;
    uint64_t bytes = 0;
    std::list<std::string>::iterator use;  // its place in uses_
  };

  void remove(std::unordered_map<std::string, Entry>::iterator entry);
  void evict();

  const uint64_t budget_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> uses_;  // the most recently used first
  uint64_t total_ = 0;
  KeyedTurns turns_;
};

// True when content read at `readNs` from a file of that status cannot have changed since
// without changing the status (see kRacyWindowNs).
bool trustedRead(const platform::FileStatus& status, int64_t readNs);

}  // namespace tabulon::workbook
