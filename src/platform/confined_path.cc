/*
 * Keeps one process-wide confinement, set by confineToFolders, and checks paths and open files
 * against it. checkPathAllowed first applies the system's text rules, which run even when
 * unconfined, then resolves the name to its final path and accepts it only when that path begins,
 * element by element, with the final path of an allowed folder. checkHandleAllowed does the same
 * from a handle already open. `given` keeps the folder text as typed, because a network share is
 * matched on that text before anything is opened.
 */
#include "platform/confined_path.h"

#include <string_view>

#include "base/utf8.h"
#include "platform/confined_path_system.h"

namespace tabulon::platform {

namespace {

struct Confinement {
  bool confined = false;
  std::vector<std::string> folders;  // final paths
  std::vector<std::string> given;    // as given, for the share a folder names
};

Confinement& confinement() {
  static Confinement state;  // written once by confineToFolders, before any thread starts
  return state;
}

// Splits on every separator and drops empty elements, so "/a//b/" gives {"a", "b"}; the loop runs
// while i equals the size so that the last element is taken.
std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = i;
    while (end < path.size() && kFinalPathSeparators.find(path[end]) == std::string_view::npos) {
      ++end;
    }
    if (end > i) elements.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return elements;
}

}  // namespace

// Compares whole elements, not text: "/data/books" is not within "/data/book" because "books"
// differs from "book", although the text begins the same.
bool pathWithinFolder(const std::string& path, const std::string& folder, bool ignoreCase) {
  const std::vector<std::string_view> file = elementsOf(path);
  const std::vector<std::string_view> dir = elementsOf(folder);
  if (dir.size() > file.size()) return false;
  for (size_t i = 0; i < dir.size(); ++i) {
    if (ignoreCase ? !utf8::equalFold(file[i], dir[i]) : file[i] != dir[i]) return false;
  }
  return true;
}

// Builds the new state aside and installs it only after every folder resolves, so one failure
// leaves the earlier confinement untouched.
Status confineToFolders(const std::vector<std::string>& folders) {
  Confinement next;
  next.confined = true;
  for (const std::string& folder : folders) {
    Result<std::string> final = finalFolderPath(folder);
    if (!final.ok()) return final.error();
    next.folders.push_back(std::move(final).value());
    next.given.push_back(folder);
  }
  confinement() = std::move(next);
  return Status::success();
}

const std::vector<std::string>& allowedFolders() { return confinement().folders; }

Error outsideAllowedFolders(const std::string& shown) {
  std::string message = quote(shown) + " is outside the folders this server may use: ";
  const std::vector<std::string>& folders = confinement().folders;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) message += ", ";
    message += quote(folders[i]);
  }
  return Error(message);
}

namespace {

bool inside(const std::string& final) {
  for (const std::string& folder : confinement().folders) {
    if (pathWithinFolder(final, folder, kFinalPathsIgnoreCase)) return true;
  }
  return false;
}

}  // namespace

Status checkPathAllowed(const std::string& shown) {
  const Confinement& state = confinement();
  Status text = checkPathText(shown, state.confined, state.given);
  if (!text.ok()) return text;
  if (!state.confined) return Status::success();
  // A name that cannot be resolved at all is refused as outside, not passed.
  Result<std::string> final = finalPathOfName(shown);
  if (!final.ok() || !inside(final.value())) return outsideAllowedFolders(shown);
  return Status::success();
}

Status checkHandleAllowed(NativeHandle handle, const std::string& shown) {
  if (!confinement().confined) return Status::success();
  Result<std::string> final = finalPathOfHandle(handle);
  if (!final.ok() || !inside(final.value())) return outsideAllowedFolders(shown);
  return Status::success();
}

}  // namespace tabulon::platform
