/*
 * Decodes the shared-strings part into one flat table. parse walks the root's children with the
 * scanner and hands each `si` to one reused RichTextReader. It appends the text that comes back to
 * a single buffer and records its end offset. The reader joins plain and run text and undoes
 * "_xHHHH_" escapes. hasXstringEscape is the cheap test that lets unchanged text stay a view of
 * the document.
 */
#include "workbook/shared_strings.h"

#include "base/utf8.h"

namespace tabulon::workbook {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of an escape "_xHHHH_" starting at `i`, or -1.
int escapeAt(std::string_view text, size_t i) {
  // All seven bytes must be in range before any is indexed. Only a lower-case "x" followed by
  // exactly four hex digits qualifies, so "_x0041_" gives 65 and "_x41_" gives -1.
  if (i + 7 > text.size() || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') return -1;
  int value = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(text[k]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

}  // namespace

bool hasXstringEscape(std::string_view text) { return text.find("_x") != std::string_view::npos; }

void unescapeXstring(std::string& text) {
  size_t i = text.find("_x");
  if (i == std::string::npos) return;
  // The prefix before the first "_x" is copied once, then the rest is walked. A decoded escape is
  // skipped whole and not reread, so "_x005F_x0041_" gives "_x0041_": the first seven bytes become
  // "_" and the rest is copied as it is.
  std::string out(text, 0, i);
  while (i < text.size()) {
    int cp = text[i] == '_' ? escapeAt(text, i) : -1;
    if (cp >= 0) {
      utf8::append(out, static_cast<uint32_t>(cp));
      i += 7;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  text = std::move(out);
}

bool RichTextReader::read(XmlScanner& scanner, std::string_view& text) {
  std::string_view plain;
  bool plainSeen = false;
  bool plainOwned = false;
  runs_.clear();
  bool anyRun = false;
  for (;;) {
    XmlScanner::Event e = scanner.next();
    if (e == XmlScanner::Event::kError || e == XmlScanner::Event::kDone) return false;
    if (e == XmlScanner::Event::kEnd) break;
    if (e != XmlScanner::Event::kStart) continue;
    std::string_view name = scanner.localName();
    if (name == "t") {
      // A second plain `t` replaces the first.
      if (!scanner.readText(piece_, plain)) return false;
      plainSeen = true;
      // readText either views the document or decodes into piece_, and the next readText
      // overwrites piece_. Decoded plain text is therefore copied into plain_.
      plainOwned = plain.data() == piece_.data() && !plain.empty();
      if (plainOwned) {
        plain_ = piece_;
        plain = plain_;
      }
    } else if (name == "r") {
      anyRun = true;
      std::string_view runText;
      bool runHasText = false;
      for (;;) {
        XmlScanner::Event re = scanner.next();
        if (re == XmlScanner::Event::kError || re == XmlScanner::Event::kDone) return false;
        if (re == XmlScanner::Event::kEnd) break;
        if (re != XmlScanner::Event::kStart) continue;
        if (scanner.localName() == "t") {
          if (!scanner.readText(piece_, runText)) return false;
          runHasText = true;
          if (runText.data() == piece_.data()) {
            result_ = piece_;
            runText = result_;
          }
        } else if (!scanner.skipElement()) {
          return false;
        }
      }
      if (runHasText) runs_.append(runText);
    } else if (!scanner.skipElement()) {
      return false;
    }
  }
  // When there is one plain `t` read straight from the document with no "_x", it is returned as a
  // view with no copy. No `t` at all gives an empty text.
  if (!anyRun && !plainOwned && !hasXstringEscape(plain)) {
    text = plainSeen ? plain : std::string_view();
    return true;
  }
  result_.assign(plain);
  result_.append(runs_);
  unescapeXstring(result_);
  text = result_;
  return true;
}

Result<SharedStrings> SharedStrings::parse(std::string_view xml) {
  SharedStrings table;
  XmlScanner scanner(xml);
  RichTextReader reader;
  // Skips text before the root's start tag. The loop below then sees only the root's children,
  // because skipElement or the reader consumes each of them whole.
  XmlScanner::Event e = scanner.next();
  while (e == XmlScanner::Event::kText) e = scanner.next();
  if (e == XmlScanner::Event::kError) return scanner.error();
  for (;;) {
    e = scanner.next();
    if (e == XmlScanner::Event::kError) return scanner.error();
    if (e == XmlScanner::Event::kDone) break;
    if (e != XmlScanner::Event::kStart) continue;
    if (scanner.localName() != "si") {
      if (!scanner.skipElement()) return scanner.error();
      continue;
    }
    std::string_view text;
    if (!reader.read(scanner, text)) return scanner.error();
    // ends_ holds cumulative offsets. "ab", "", "c" give text_ "abc" and ends_ {2, 2, 3}, so at(1)
    // is the empty substring from 2 to 2.
    table.text_.append(text);
    table.ends_.push_back(table.text_.size());
  }
  // memoryBytes counts capacity, so the growth slack is released before the table is returned.
  table.text_.shrink_to_fit();
  table.ends_.shrink_to_fit();
  return table;
}

}  // namespace tabulon::workbook
