#include "base/path.h"

#include <vector>

namespace tabulon {

std::string normalizePath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  size_t dotdotFloor = 0;  // leading ".." elements of a relative path cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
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
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elements[k]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace tabulon
