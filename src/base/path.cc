#include "base/path.h"

#include <vector>

namespace tabulon {

namespace {

// The elements of `path` from `start` on, split at any of `separators`: empty and "." elements
// dropped, ".." taking away the element before it. Past a root ".." stops there; in a relative
// path it is kept when nothing before it can be taken away.
std::vector<std::string_view> resolvedElements(std::string_view path, size_t start, bool rooted,
                                               std::string_view separators) {
  std::vector<std::string_view> elements;
  size_t dotdotFloor = 0;  // leading ".." elements of a relative path cannot be resolved
  size_t i = start;
  while (i < path.size()) {
    size_t j = path.find_first_of(separators, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view element = path.substr(i, j - i);
    i = j + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.size() > dotdotFloor) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        dotdotFloor = elements.size();
      }
      continue;
    }
    elements.push_back(element);
  }
  return elements;
}

// `root` followed by the elements, `separator` between them.
std::string joined(std::string root, const std::vector<std::string_view>& elements,
                   char separator) {
  for (size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) root.push_back(separator);
    root.append(elements[k]);
  }
  return root;
}

}  // namespace

std::string normalizePath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::string out = joined(rooted ? "/" : "", resolvedElements(path, 0, rooted, "/"), '/');
  if (out.empty()) return ".";
  return out;
}

namespace {

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The end of the element starting at `i` (the next separator or the end).
size_t elementEnd(std::string_view path, size_t i) {
  while (i < path.size() && !isWindowsSeparator(path[i])) ++i;
  return i;
}

}  // namespace

std::string normalizeWindowsPath(std::string_view path) {
  // The root, written in its normal form, and where the elements after it start.
  std::string root;
  size_t rest = 0;
  bool rooted = false;  // ".." stops at the root rather than being kept
  const bool twoSeparators =
      path.size() >= 2 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1]);
  if (twoSeparators && path.size() >= 4 && (path[2] == '?' || path[2] == '.') &&
      isWindowsSeparator(path[3])) {
    // \\?\C:\..., \\?\UNC\server\share\..., \\.\device
    root = std::string("\\\\") + path[2] + "\\";
    rest = 4;
    size_t end = elementEnd(path, rest);
    std::string_view first = path.substr(rest, end - rest);
    if (first.size() == 2 && isDriveLetter(first[0]) && first[1] == ':') {
      root.push_back(static_cast<char>(first[0] & ~0x20));
      root.append(":\\");
      rest = end;
    } else if (first.size() == 3 && (first[0] == 'U' || first[0] == 'u') &&
               (first[1] == 'N' || first[1] == 'n') && (first[2] == 'C' || first[2] == 'c')) {
      root.append("UNC");
      rest = end;
      for (int part = 0; part < 2 && rest < path.size(); ++part) {
        const size_t start = rest + 1;
        end = elementEnd(path, start);
        root.push_back('\\');
        root.append(path.substr(start, end - start));
        rest = end;
      }
      root.push_back('\\');
    } else {
      root.append(first);
      root.push_back('\\');
      rest = end;
    }
    rooted = true;
  } else if (twoSeparators) {
    // \\server\share: the server and share names are the root, whatever they are.
    root = "\\\\";
    rest = 2;
    for (int part = 0; part < 2; ++part) {
      while (rest < path.size() && isWindowsSeparator(path[rest])) ++rest;
      const size_t end = elementEnd(path, rest);
      if (part == 1) root.push_back('\\');
      root.append(path.substr(rest, end - rest));
      rest = end;
    }
    root.push_back('\\');
    rooted = true;
  } else if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    root.push_back(static_cast<char>(path[0] & ~0x20));
    root.push_back(':');
    rest = 2;
    if (rest < path.size() && isWindowsSeparator(path[rest])) {
      root.push_back('\\');
      rooted = true;
    }
  } else if (!path.empty() && isWindowsSeparator(path[0])) {
    root = "\\";
    rooted = true;
  }

  const std::vector<std::string_view> elements = resolvedElements(path, rest, rooted, "\\/");
  std::string out = joined(root, elements, '\\');
  // A share or prefixed root written alone keeps no final separator: \\server\share.
  if (elements.empty() && twoSeparators && out.size() > 2 && out.back() == '\\' &&
      !out.ends_with(":\\")) {
    out.pop_back();
  }
  if (out.empty()) return ".";
  return out;
}

bool isRelativeFilePath(std::string_view path) {
  if (path.empty()) return true;
#if defined(_WIN32)
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') return false;
#endif
  return kFileSeparators.find(path[0]) == std::string_view::npos;
}

std::string normalizeFilePath(std::string_view path) {
#if defined(_WIN32)
  return normalizeWindowsPath(path);
#else
  return normalizePath(path);
#endif
}

}  // namespace tabulon
