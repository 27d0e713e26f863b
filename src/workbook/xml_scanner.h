#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tabulon::workbook {

// One attribute of a start tag, as written: `raw` is the text between the quotes, undecoded.
struct XmlAttribute {
  std::string_view name;
  std::string_view raw;
  bool needsDecoding = false;  // holds an entity or a carriage return
};

// A pull scanner over an XML document held in memory, for the parts that are too large for a
// tree (worksheets, shared strings). It checks well-formedness as it goes (tags matched,
// attribute syntax, entity references, UTF-8 and XML characters, comments, processing
// instructions, nothing cut off by the end) and reports the first fault as
// "XML syntax error on line N: <reason>", N counted from the start of the document. It never
// copies: names, attribute values and text are views into the document, decoded on request.
// Comments, processing instructions and the document type declaration are passed over; entities
// other than the five predefined ones and character references are refused, so no declaration
// can make the text grow.
class XmlScanner {
 public:
  enum class Event {
    kStart,  // a start tag or an empty-element tag (which is followed by its kEnd)
    kEnd,
    kText,   // character data or a CDATA section; one element's text may come in several pieces
    kDone,   // the scan is complete (see Extent)
    kError,  // see error()
  };

  // How much of the document is read.
  enum class Extent {
    // Up to the end of the root element; stray text before it is passed over (still checked)
    // and nothing after it is read.
    kRootElement,
    // All of it: outside the root element only white space, comments, processing instructions
    // and, before the root, one document type declaration may stand.
    kDocument,
  };

  explicit XmlScanner(std::string_view document, Extent extent = Extent::kRootElement);
  // Reads only the element whose start tag begins at `offset` (kRootElement from there on);
  // lines are still counted from the start of the document.
  XmlScanner(std::string_view document, size_t offset);

  Event next();

  // kStart and kEnd: the element's name as written ("x:c") and without its prefix ("c").
  std::string_view name() const { return name_; }
  std::string_view localName() const;
  // kStart: the attributes, valid until the next call of next().
  const std::vector<XmlAttribute>& attributes() const { return attributes_; }
  // The undecoded value of the attribute with this exact name, if present.
  std::optional<XmlAttribute> attribute(std::string_view name) const;
  // kText: the text as written; needsDecoding() tells whether it must go through appendDecoded.
  std::string_view text() const { return text_; }
  bool textNeedsDecoding() const { return textNeedsDecoding_; }

  // Elements open around the current position (the root counts as 1).
  size_t depth() const { return stack_.size(); }
  // Byte offset of a view into the document.
  size_t offsetOf(std::string_view piece) const {
    return static_cast<size_t>(piece.data() - document_.data());
  }
  // The bytes of the last event's markup are [eventBegin(), eventEnd()): a whole start or end
  // tag, or the text. The kEnd of an empty-element tag is empty, just past that tag.
  size_t eventBegin() const { return offsetOf(std::string_view(eventBegin_, 0)); }
  size_t eventEnd() const { return offsetOf(std::string_view(pos_, 0)); }

  // Consumes events up to and including the end of the element whose kStart was just read.
  // Returns false on a syntax error or when the document ends early.
  bool skipElement();

  // Reads the character data of the element whose kStart was just read, up to and including its
  // end; elements inside it are passed over. `text` views the document when the data is one
  // piece that needs no decoding, else `scratch`, which then holds it decoded. False on an error.
  bool readText(std::string& scratch, std::string_view& text);

  // The error of the last kError (or of a failed skipElement).
  const Error& error() const { return *error_; }

  // Appends text or an attribute value with its entity and character references replaced and its
  // line ends normalised. The text must have passed the scanner's checks.
  static void appendDecoded(std::string& out, std::string_view raw);

  // Elements may nest this deep; deeper documents are refused rather than tracked.
  static constexpr size_t kMaxDepth = 10000;

 private:
  Event fail(const char* at, std::string_view reason);
  bool failed(const char* at, std::string_view reason);  // fail() for the checks that return bool
  Event startTag(const char* p);
  Event endTag(const char* p);
  // Text outside the root element: white space only in a whole document, else checked and
  // passed over; false after recording an error.
  bool outsideText(const char* p, const char* end);
  // A comment, CDATA section or document type declaration; nothing when it yields no event.
  std::optional<Event> markupDeclaration(const char* p);
  // The comment or processing instruction at `p`; false after recording an error.
  bool comment(const char* p);
  bool processingInstruction(const char* p);
  bool doctype(const char* p);
  // The name at `p`, its UTF-8 checked; null after recording an error.
  const char* scanName(const char* p);
  // Checks the entity reference at `p` (which points at "&"); returns the position after it, or
  // null after recording an error.
  const char* checkReference(const char* p, const char* end);
  // Checks entity references in [p, end); false after recording an error.
  bool checkReferences(const char* p, const char* end, bool& hasReference);
  // Checks that [p, end) is UTF-8 holding only XML characters; false after recording an error.
  bool checkCharacters(const char* p, const char* end, bool& hasCarriageReturn);

  std::string_view document_;
  Extent extent_;
  const char* documentStart_;  // after a byte order mark
  const char* pos_;
  const char* end_;
  const char* eventBegin_;
  std::vector<std::string_view> stack_;
  std::vector<XmlAttribute> attributes_;
  std::string_view name_;
  std::string_view text_;
  bool textNeedsDecoding_ = false;
  bool pendingEnd_ = false;
  bool rootSeen_ = false;
  bool doctypeSeen_ = false;
  std::optional<Error> error_;
};

// "XML syntax error on line N: reason" for a fault at `offset` of `text`.
Error xmlSyntaxError(std::string_view text, size_t offset, std::string_view reason);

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

// Checks the whole of `text` as a document (Extent::kDocument) and returns, in document order,
// the root's child elements whose local name is in `wanted`, so that just those elements need a
// tree. Failures are the scanner's; "EOF" for a text that holds no element at all.
Result<std::vector<RootChild>> scanXmlDocument(std::string_view text,
                                               std::initializer_list<std::string_view> wanted);

// The span of the element whose start tag begins at `offset` (the '<'), checked as above.
Result<ElementSpan> scanXmlElement(std::string_view text, size_t offset);

}  // namespace tabulon::workbook
