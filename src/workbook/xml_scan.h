#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/error.h"

// A fast, tree-free pass over a UTF-8 part, for the large worksheet parts of which only a few
// elements are wanted: it checks well-formedness and reports where elements lie, so that just
// those elements need a parser.
namespace tabulon::workbook {

// The bytes of one element: [begin, innerBegin) is the start tag, [innerBegin, innerEnd) the
// content exactly as written and [innerEnd, end) the end tag. An empty-element tag ("<a/>") has
// innerBegin == innerEnd == end.
struct ElementSpan {
  size_t begin = 0;
  size_t innerBegin = 0;
  size_t innerEnd = 0;
  size_t end = 0;
};

struct RootChild {
  std::string_view localName;  // one of the wanted names
  ElementSpan span;
};

// Checks that `text` is a well-formed document (tag and attribute syntax, matching end tags,
// references to the five predefined entities or to legal characters, UTF-8 and XML characters,
// comments, CDATA, processing instructions, one root element) and returns, in document order,
// the root's child elements whose local name is in `wanted`. Failures read
// "XML syntax error on line N: reason" with N counted in `text`; "EOF" for a text that holds
// no element at all. Memory is proportional to the nesting depth, which is bounded.
Result<std::vector<RootChild>> scanXmlDocument(std::string_view text,
                                               std::initializer_list<std::string_view> wanted);

// The span of the element whose start tag begins at `offset` (the '<'), checked as above.
Result<ElementSpan> scanXmlElement(std::string_view text, size_t offset);

// "XML syntax error on line N: reason" for a fault at `offset` of `text`.
Error xmlSyntaxError(std::string_view text, size_t offset, std::string_view reason);

}  // namespace tabulon::workbook
