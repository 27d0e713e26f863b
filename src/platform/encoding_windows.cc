#include <windows.h>

#include <cctype>
#include <cstdint>

#include "platform/encoding.h"
#include "platform/windows_support.h"

namespace tabulon::platform {

namespace {

// The IANA names (and common aliases) of the encodings a part may declare, with the Windows code
// page for each. Compared without regard to case.
struct CodePageName {
  const char* name;
  UINT codePage;
};
constexpr CodePageName kCodePages[] = {
    {"UTF-8", CP_UTF8},     {"US-ASCII", 20127},    {"ASCII", 20127},       {"ISO-8859-1", 28591},
    {"ISO_8859-1", 28591},  {"LATIN1", 28591},      {"ISO-8859-2", 28592},  {"ISO-8859-3", 28593},
    {"ISO-8859-4", 28594},  {"ISO-8859-5", 28595},  {"ISO-8859-6", 28596},  {"ISO-8859-7", 28597},
    {"ISO-8859-8", 28598},  {"ISO-8859-9", 28599},  {"ISO-8859-13", 28603}, {"ISO-8859-15", 28605},
    {"WINDOWS-1250", 1250}, {"WINDOWS-1251", 1251}, {"WINDOWS-1252", 1252}, {"WINDOWS-1253", 1253},
    {"WINDOWS-1254", 1254}, {"WINDOWS-1255", 1255}, {"WINDOWS-1256", 1256}, {"WINDOWS-1257", 1257},
    {"WINDOWS-1258", 1258}, {"CP1252", 1252},       {"IBM437", 437},        {"CP437", 437},
    {"IBM850", 850},        {"CP850", 850},         {"KOI8-R", 20866},      {"KOI8-U", 21866},
    {"MACINTOSH", 10000},   {"SHIFT_JIS", 932},     {"SHIFT-JIS", 932},     {"WINDOWS-31J", 932},
    {"EUC-JP", 20932},      {"ISO-2022-JP", 50220}, {"GB2312", 936},        {"GBK", 936},
    {"GB18030", 54936},     {"BIG5", 950},          {"EUC-KR", 949},        {"KS_C_5601-1987", 949},
    {"TIS-620", 874},       {"WINDOWS-874", 874},
};

bool sameName(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) {
      return false;
    }
  }
  return i == a.size() && b[i] == '\0';
}

// UTF-16, which the code-page calls do not take: "UTF-16" reads a byte-order mark and is big
// endian without one, as iconv has it.
Conversion convertUtf16(std::string_view data, bool bigEndian, bool readMark, std::string& out) {
  size_t start = 0;
  if (readMark && data.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(data[0]);
    const auto b1 = static_cast<unsigned char>(data[1]);
    if (b0 == 0xFE && b1 == 0xFF) {
      bigEndian = true;
      start = 2;
    } else if (b0 == 0xFF && b1 == 0xFE) {
      bigEndian = false;
      start = 2;
    }
  }
  std::wstring wide;
  wide.reserve((data.size() - start) / 2);
  size_t i = start;
  for (; i + 1 < data.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(data[i]);
    const auto b1 = static_cast<unsigned char>(data[i + 1]);
    wide.push_back(static_cast<wchar_t>(bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0)));
  }
  // A lone surrogate is no text; what came before it is kept.
  for (size_t k = 0; k < wide.size(); ++k) {
    const wchar_t c = wide[k];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    if (low || (high && (k + 1 == wide.size() || wide[k + 1] < 0xDC00 || wide[k + 1] > 0xDFFF))) {
      out = toUtf8(std::wstring_view(wide).substr(0, k));
      return Conversion::kInvalidData;
    }
    if (high) ++k;
  }
  out = toUtf8(wide);
  return i == data.size() ? Conversion::kConverted : Conversion::kInvalidData;
}

}  // namespace

Conversion convertToUtf8(std::string_view data, const std::string& encoding, std::string& out) {
  out.clear();
  if (sameName(encoding, "UTF-16")) return convertUtf16(data, true, true, out);
  if (sameName(encoding, "UTF-16BE")) return convertUtf16(data, true, false, out);
  if (sameName(encoding, "UTF-16LE")) return convertUtf16(data, false, false, out);
  UINT codePage = 0;
  for (const CodePageName& entry : kCodePages) {
    if (sameName(encoding, entry.name)) {
      codePage = entry.codePage;
      break;
    }
  }
  if (codePage == 0 || !::IsValidCodePage(codePage)) return Conversion::kUnsupportedEncoding;
  if (data.empty()) return Conversion::kConverted;
  if (data.size() > INT32_MAX) return Conversion::kInvalidData;
  const int size = static_cast<int>(data.size());
  // Bytes that are no text in the code page fail the whole conversion; where the code page
  // takes no such check (ISO-2022, GB18030) the system substitutes instead.
  const DWORD strict = codePage == 50220 || codePage == 54936 ? 0 : MB_ERR_INVALID_CHARS;
  const int n = ::MultiByteToWideChar(codePage, strict, data.data(), size, nullptr, 0);
  if (n <= 0) return Conversion::kInvalidData;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, strict, data.data(), size, wide.data(), n);
  out = toUtf8(wide);
  return Conversion::kConverted;
}

}  // namespace tabulon::platform
