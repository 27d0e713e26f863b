/*
 * Converts text in a named encoding to UTF-8 through iconv, with a Converter that owns the iconv
 * descriptor and closes it only when it was opened.
 */
#include <iconv.h>

#include <cerrno>

#include "platform/encoding.h"

namespace tabulon::platform {

namespace {

class Converter {
 public:
  explicit Converter(const std::string& from) : handle_(::iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) ::iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

}  // namespace

Conversion convertToUtf8(std::string_view data, const std::string& encoding, std::string& out) {
  out.clear();
  Converter converter(encoding);
  if (!converter.ok()) return Conversion::kUnsupportedEncoding;
  // Starts with room for half again the input plus 16 bytes, so 100 bytes get 166; iconv leaves
  // `in` and `inLeft` advanced, so after a resize the next round resumes where it stopped.
  out.resize(data.size() + data.size() / 2 + 16);
  // POSIX declares iconv's input as char**; it is only read.
  char* in = const_cast<char*>(data.data());
  size_t inLeft = data.size();
  size_t written = 0;
  while (inLeft > 0) {
    char* outPtr = out.data() + written;
    size_t outLeft = out.size() - written;
    size_t r = ::iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft);
    written = out.size() - outLeft;
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // Any other failure, such as a bad or unfinished sequence, keeps the part written so far.
    out.resize(written);
    return Conversion::kInvalidData;
  }
  out.resize(written);
  return Conversion::kConverted;
}

}  // namespace tabulon::platform
