#include "base/windows_path_rules.h"

#include <array>
#include <vector>

namespace tabulon {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t i = 0;
  // Using <= lets the final element, which runs to the end, be emitted; repeated and trailing
  // separators produce no empty elements.
  while (i <= path.size()) {
    size_t end = i;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    if (end > i) elements.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return elements;
}

// Only ASCII letters in `text` are raised, so the second argument must already be upper case.
bool equalsUpper(std::string_view text, std::string_view upperCase) {
  if (text.size() != upperCase.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != upperCase[i]) return false;
  }
  return true;
}

// True for "0".."9" and the superscript digits (U+00B9, U+00B2, U+00B3, U+2070, U+2074..U+2079)
// in UTF-8.
bool isDeviceDigit(std::string_view text) {
  if (text.size() == 1) return text[0] >= '0' && text[0] <= '9';
  static constexpr std::array<std::string_view, 10> kSuperscripts = {
      "\xC2\xB9",     "\xC2\xB2",     "\xC2\xB3",     "\xE2\x81\xB0", "\xE2\x81\xB4",
      "\xE2\x81\xB5", "\xE2\x81\xB6", "\xE2\x81\xB7", "\xE2\x81\xB8", "\xE2\x81\xB9"};
  for (std::string_view s : kSuperscripts) {
    if (text == s) return true;
  }
  return false;
}

// The reserved device name an element stands for, or empty: the part before the first dot,
// trailing spaces dropped, compared without regard to case.
std::string_view reservedName(std::string_view element) {
  // For "nul .txt" the stem is "nul ", which loses its space and matches NUL; "com1.log" matches
  // through the digit check below.
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalsUpper(stem, name)) return stem;
  }
  if (stem.size() > 3 &&
      (equalsUpper(stem.substr(0, 3), "COM") || equalsUpper(stem.substr(0, 3), "LPT"))) {
    if (isDeviceDigit(stem.substr(3))) return stem;
  }
  return {};
}

// The length of the prefix that roots a path: "\\?\C:", "\\?\UNC", "C:"; 0 when none.
size_t rootLength(std::string_view path) {
  if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && path[2] == '?' &&
      isSeparator(path[3])) {
    std::string_view rest = path.substr(4);
    if (rest.size() >= 2 && isLetter(rest[0]) && rest[1] == ':') return 6;
    return 4;
  }
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') return 2;
  return 0;
}

Error refused(std::string_view path, const std::string& why) {
  return Error(quote(path) + " " + why);
}

}  // namespace

Status checkWindowsPathText(std::string_view path) {
  const bool twoSeparators = path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
  if (twoSeparators && path.size() >= 3 && path[2] == '.' &&
      (path.size() == 3 || isSeparator(path[3]))) {
    return refused(path, "is a device path, not a file");
  }
  if (path.size() >= 4 && isSeparator(path[0]) && path[1] == '?' && path[2] == '?' &&
      isSeparator(path[3])) {
    return refused(path, "is a device path, not a file");
  }
  // A \\? path stays allowed only as \\?\C:\... (the separator after the colon required) or
  // \\?\UNC\server\share..., where the elements counted are UNC, server and share.
  if (twoSeparators && path.size() >= 3 && path[2] == '?' &&
      (path.size() == 3 || isSeparator(path[3]))) {
    std::string_view rest = path.substr(std::min<size_t>(path.size(), 4));
    const bool drive =
        rest.size() >= 3 && isLetter(rest[0]) && rest[1] == ':' && isSeparator(rest[2]);
    const std::vector<std::string_view> elements = elementsOf(rest);
    const bool unc = elements.size() >= 3 && equalsUpper(elements[0], "UNC");
    if (!drive && !unc) return refused(path, "is a device path, not a file");
  }
  const size_t root = rootLength(path);
  for (std::string_view element : elementsOf(path.substr(root))) {
    if (element == "." || element == "..") continue;
    // Since a \\server\share path has root 0, its server and share names are checked here like any
    // other element.
    if (element.find(':') != std::string_view::npos) {
      return refused(
          path, "names an alternate data stream (" + quote(element) + "), not a file's content");
    }
    if (std::string_view device = reservedName(element); !device.empty()) {
      return refused(path, "names the device " + quote(device) + ", not a file");
    }
    // Elements are never empty, since elementsOf drops empty ones, so back() is defined.
    if (element.back() == '.' || element.back() == ' ') {
      return refused(path, "has an element ending in a dot or a space (" + quote(element) +
                               "), which Windows drops, opening another name");
    }
  }
  return Status::success();
}

std::optional<std::string> uncShareOf(std::string_view path) {
  if (path.size() < 2 || !isSeparator(path[0]) || !isSeparator(path[1])) return std::nullopt;
  std::vector<std::string_view> elements = elementsOf(path);
  size_t first = 0;
  if (!elements.empty() && elements[0] == "?") {
    if (elements.size() < 2 || !equalsUpper(elements[1], "UNC")) return std::nullopt;
    first = 2;
  } else if (!elements.empty() && elements[0] == ".") {
    return std::nullopt;
  }
  if (elements.size() < first + 2) {
    // A server alone still reaches it.
    if (elements.size() == first + 1) return "\\\\" + std::string(elements[first]);
    return std::nullopt;
  }
  // \\server\share\dir\f.xlsx gives \\server\share; further elements are ignored.
  return "\\\\" + std::string(elements[first]) + "\\" + std::string(elements[first + 1]);
}

}  // namespace tabulon
