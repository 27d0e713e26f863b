/*
 * Builds error messages: wrap prefixes a cause with its context, and quote renders any bytes as a
 * double-quoted string for messages. quote decodes UTF-8 through utf8::decode so printable
 * characters pass through byte for byte, while quotes, backslashes, controls, separators and
 * invalid bytes become escapes.
 */
#include "base/error.h"

#include "base/utf8.h"

namespace tabulon {

Error wrap(std::string_view context, const Error& cause) {
  std::string message;
  // Reserves the exact final length: the context, the two characters of ": ", and the cause.
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context);
  message.append(": ");
  message.append(cause.message());
  return Error(std::move(message));
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes a backslash, the prefix and `digits` lowercase hex digits, most significant first: 0x1F
// with 2 digits gives \x1f.
void appendHexEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

// A character prints unless it is a C0 or C1 control, DEL, the soft hyphen, the line or
// paragraph separator, the byte-order mark, or the non-characters U+FFFE and U+FFFF.
bool isPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp == 0x2028 || cp == 0x2029) return false;
  if (cp == 0xFEFF) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    utf8::Decoded d = utf8::decode(text.substr(i));
    // An invalid sequence escapes only its first byte and resumes at the next one, so each stray
    // byte inside otherwise valid text costs its own \xHH.
    if (!d.valid) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    uint32_t cp = d.codePoint;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(cp)) {
          out.append(text.substr(i, d.length));
        } else if (cp < 0x80) {
          appendHexEscape(out, 'x', cp, 2);
        } else if (cp < 0x10000) {
          appendHexEscape(out, 'u', cp, 4);
        } else {
          appendHexEscape(out, 'U', cp, 8);
        }
    }
    i += d.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace tabulon
