#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tabulon::server {

// Appends the quoted JSON form of a string: `"` and `\` escaped, \n \r \t \b \f, every other
// control character as \u00xx, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 and \u2029, each byte that is not part of valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view value);

// Appends `text` escaped as the inside of a JSON string (no surrounding quotes), by the same
// rules as appendJsonString.
void appendJsonEscaped(std::string& out, std::string_view text);

// Appends what appendJsonEscaped gives for the output of appendJsonString(value), in one pass:
// a string inside a JSON text that itself travels as a JSON string.
void appendJsonStringEscapedTwice(std::string& out, std::string_view value);

// Appends a number in the shortest form that reads back as the same double, plain between 1e-6
// and 1e21: 7.0 gives "7", 1000000 "1000000", 0.1 "0.1", 1e21 "1e+21", 2.5e-7 "2.5e-7".
void appendJsonNumber(std::string& out, double value);

// Receives a text in pieces: plain text, and strings to be written in their quoted JSON form.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void text(std::string_view piece) = 0;
  virtual void jsonString(std::string_view value) = 0;
  // True when the sink carries the text inside a JSON string, escaping it once more.
  virtual bool embeds() const = 0;
  // Text already in the form the sink gives (escaped once more when it embeds), taken as it is.
  virtual void formed(std::string_view piece) = 0;
};

// Appends the text to a string as it is.
class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void text(std::string_view piece) override { out_.append(piece); }
  void jsonString(std::string_view value) override { appendJsonString(out_, value); }
  bool embeds() const override { return false; }
  void formed(std::string_view piece) override { out_.append(piece); }

 private:
  std::string& out_;
};

// Appends the text escaped as the inside of a JSON string, so that a whole JSON document can be
// embedded in a message line without being built first. Whenever the buffer holds at least
// `flushBytes`, it is handed to `flush`, which consumes it (and may clear it).
class EmbeddedTextSink final : public TextSink {
 public:
  EmbeddedTextSink(std::string& buffer, size_t flushBytes, std::function<void(std::string&)> flush)
      : buffer_(buffer), flushBytes_(flushBytes), flush_(std::move(flush)) {}
  void text(std::string_view piece) override;
  void jsonString(std::string_view value) override;
  bool embeds() const override { return true; }
  void formed(std::string_view piece) override;

 private:
  void maybeFlush();

  std::string& buffer_;
  size_t flushBytes_;
  std::function<void(std::string&)> flush_;
};

enum class JsonLayout {
  kCompact,   // no white space at all
  kIndented,  // two spaces per level, one member or element per line, ": " after keys
};

// Writes one JSON value incrementally. In the indented layout every array element and object
// member starts on its own line, a closing bracket stands on its own line at the indentation of
// its opening line, an empty array or object stays "[]" or "{}", and nothing precedes the first
// line or follows the last. The text is built in the sink's form and handed on whenever a few
// kilobytes have gathered and when the value is complete.
class JsonWriter {
 public:
  JsonWriter(TextSink& sink, JsonLayout layout)
      : sink_(sink), layout_(layout), embeds_(sink.embeds()) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view value);
  void number(double value);
  void integer(long long value);
  void boolean(bool value);
  void null();
  // An object whose members are all strings, as beginObject(), then key() and string() for
  // each member, then endObject() would write it, in one step. A member with a null value is
  // left out.
  struct StringMember {
    std::string_view key;
    const std::string_view* value;
    // Set when the caller knows the value holds only characters that need no escape, such as a
    // cell name's letters and digits: the check is then left out.
    bool plain = false;
  };
  void stringObject(std::initializer_list<StringMember> members);

  // A run of objects of two string members, each written as stringObject() writes
  // {{key0, &first, firstPlain}, {key1, &second, secondPlain}}, except that an empty `second`
  // leaves its member out; the usual later elements of an array are written in one loop.
  struct StringPair {
    std::string_view first;
    std::string_view second;
    bool firstPlain = false;
    bool secondPlain = false;
  };
  void stringPairObjects(std::string_view key0, std::string_view key1,
                         std::span<const StringPair> pairs);

  // The bytes of text written so far, in the sink's form, whether handed on yet or not.
  uint64_t bytesWritten() const { return handedOn_ + used_; }

  bool embeds() const { return embeds_; }
  // The arrays and objects open now.
  size_t depth() const { return hasItems_.size(); }
  JsonLayout layout() const { return layout_; }

  // Writing an array's later elements apart, to be joined to another writer's text: a new
  // writer continues an array `depth` levels down (1 for the top-level value) that has
  // elements already; flush() then hands on all of its text, without closing anything.
  void continueArray(size_t depth);
  void flush();
  // Takes text in the sink's form that such a writer gave for the open array's later elements,
  // with the same layout and depth. The array has at least one element already.
  void laterElements(std::string_view formed);

 private:
  void beforeValue();
  void close(char bracket);
  void newLine(size_t depth);
  void appendString(std::string_view value);
  // Hands the text gathered so far to the sink when the time has come (see above).
  void handOn();
  // Works out the text around the values of objects with these members' keys at `depth`.
  void prepareRecord(std::initializer_list<StringMember> members, size_t depth);
  // Makes record_ hold the pieces for these members' keys at `depth`, unless it does already.
  void useRecord(std::initializer_list<StringMember> members, size_t depth);
  // True when the next value is a later element of an open array.
  bool atLaterElement() const { return !afterKey_ && !hasItems_.empty() && hasItems_.back(); }
  // Where `bytes` more bytes of text go; put() takes them.
  char* room(size_t bytes) {
    if (out_.size() - used_ < bytes) grow(bytes);
    return out_.data() + used_;
  }
  void grow(size_t bytes);
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }

  TextSink& sink_;
  JsonLayout layout_;
  bool embeds_;
  std::vector<bool> hasItems_;  // one entry per open array or object
  bool afterKey_ = false;
  std::string out_;  // text not yet handed on, in the sink's form: its first used_ bytes
  size_t used_ = 0;
  uint64_t handedOn_ = 0;
  // The text around the values of the last objects written by stringObject(), for their keys
  // and depth: before the first value shown and before each later one, and the closing.
  struct RecordPieces {
    size_t depth = 0;
    std::vector<std::string> keys;
    std::vector<std::string> firstPrefix;
    std::vector<std::string> nextPrefix;
    std::string close;
    std::string separator;          // before a later element of the enclosing array
    std::string separatorAndFirst;  // the separator and the first prefix, one after the other
  };
  static constexpr size_t kMaxRecordMembers = 8;
  RecordPieces record_;
  std::string scratch_;
};

}  // namespace tabulon::server
