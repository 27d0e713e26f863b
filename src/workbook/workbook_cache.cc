/*
 * Keeps one opened package per normalised file path in a process-wide store, counting each
 * package's memory against a budget and dropping the least recently used entries when the total
 * passes it. The entry map and the recency list change together under one mutex; each entry holds
 * its own position in the list, so a lookup moves it to the front in constant time.
 */
#include "workbook/workbook_cache.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/memory_info.h"
#include "workbook/workbook_state.h"

namespace tabulon::workbook {

namespace {

// 2 GiB, the cap on the budget computed from available memory.
constexpr uint64_t kMaxBudgetBytes = uint64_t{2} << 30;

uint64_t configuredBudget() {
  if (const char* text = std::getenv(kCacheBytesVariable)) {
    std::string_view digits(text);
    uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
    // Only a value made entirely of digits that fits in 64 bits is taken; anything else falls back
    // to the computed budget.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      return bytes;
    }
  }
  return std::min(kMaxBudgetBytes, platform::availableMemory() / 4);
}

}  // namespace

// For example, a file modified at 10 s and read at 11.5 s is 1.5 s inside the window, so it is not
// trusted.
bool trustedRead(const platform::FileStatus& status, int64_t readNs) {
  int64_t latest = std::max(status.modifiedNs, status.changedNs);
  return readNs - latest >= kRacyWindowNs;
}

WorkbookCache::WorkbookCache() : budget_(configuredBudget()) {}

WorkbookCache& WorkbookCache::instance() {
  // Leaked on purpose so that threads still running at exit never touch a destroyed cache.
  static WorkbookCache* cache =
      new WorkbookCache();  // never destroyed: workers may outlive statics
  return *cache;
}

std::optional<WorkbookCache::Kept> WorkbookCache::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  // Moving the key to the front marks it as the most recently used.
  uses_.splice(uses_.begin(), uses_, found->second.use);
  return found->second.kept;
}

void WorkbookCache::keep(const std::string& key, std::shared_ptr<const Workbook::Package> package,
                         const platform::FileStatus& status, bool trusted) {
  uint64_t bytes = package->memoryBytes();
  // Released outside the lock: the last reference frees a package, which takes a while.
  std::shared_ptr<const Workbook::Package> replaced;
  // Declared after `replaced`, so the lock is released before the replaced package is.
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    replaced = found->second.kept.package;
    remove(found);
  }
  // A package over the budget is not kept, yet the old entry for its path is still removed.
  if (bytes > budget_) return;
  uses_.push_front(key);
  Entry entry{Kept{std::move(package), status, trusted}, bytes, uses_.begin()};
  entries_.emplace(key, std::move(entry));
  total_ += bytes;
  evict();
}

void WorkbookCache::drop(const std::string& key) {
  std::shared_ptr<const Workbook::Package> dropped;
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return;
  dropped = found->second.kept.package;
  remove(found);
}

void WorkbookCache::grew(const Workbook::Package& package) {
  uint64_t bytes = package.memoryBytes();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(package.normalizedPath);
  // A package that was replaced or dropped no longer counts, so its growth is ignored.
  if (found == entries_.end() || found->second.kept.package.get() != &package) return;
  // Unsigned wraparound keeps the total correct even when the package has shrunk.
  total_ += bytes - found->second.bytes;
  found->second.bytes = bytes;
  // The least recently used go first; this package is in use, so the most recent.
  evict();
}

void WorkbookCache::remove(std::unordered_map<std::string, Entry>::iterator entry) {
  total_ -= entry->second.bytes;
  uses_.erase(entry->second.use);
  entries_.erase(entry);
}

void WorkbookCache::evict() {
  while (total_ > budget_ && !uses_.empty()) remove(entries_.find(uses_.back()));
}

}  // namespace tabulon::workbook
