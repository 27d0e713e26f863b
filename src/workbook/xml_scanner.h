#pragma once

#include <cstddef>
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
// attribute syntax, entity references, nothing cut off by the end) and reports the first fault
// as "XML syntax error on line N: <reason>". It never copies: names, attribute values and text
// are views into the document, decoded on request. Comments, processing instructions and the
// document type declaration are passed over; entities other than the five predefined ones and
// character references are refused, so no declaration can make the text grow.
class XmlScanner {
 public:
  enum class Event {
    kStart,  // a start tag or an empty-element tag (which is followed by its kEnd)
    kEnd,
    kText,   // character data or a CDATA section; one element's text may come in several pieces
    kDone,   // the root element has ended; anything after it is not read
    kError,  // see error()
  };

  explicit XmlScanner(std::string_view document);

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
  Event fail(const char* at, std::string reason);
  Event startTag(const char* p);
  Event endTag(const char* p);
  // A comment, CDATA section or document type declaration; nothing when it yields no event.
  std::optional<Event> markupDeclaration(const char* p);
  // Checks the entity reference at `p` (which points at "&"); returns the position after it, or
  // null after recording an error.
  const char* checkReference(const char* p, const char* end);
  // Checks entity references in [p, end); false after recording an error.
  bool checkReferences(const char* p, const char* end, bool& hasReference);

  std::string_view document_;
  const char* pos_;
  const char* end_;
  std::vector<std::string_view> stack_;
  std::vector<XmlAttribute> attributes_;
  std::string_view name_;
  std::string_view text_;
  bool textNeedsDecoding_ = false;
  bool pendingEnd_ = false;
  bool rootSeen_ = false;
  std::optional<Error> error_;
};

}  // namespace tabulon::workbook
