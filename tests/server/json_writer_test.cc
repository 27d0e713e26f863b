/*
 * Tests the JSON writer and its string and number helpers. appendJsonString quotes and escapes
 * text one byte at a time, and it is the reference that JsonWriter's strings, string objects and
 * runs of pair objects must match byte for byte. A JsonWriter writes into a TextSink. StringSink
 * appends plain text, while EmbeddedTextSink escapes the output again so it can sit inside a JSON
 * string, handing gathered text to a callback once it passes a limit. The tests cover both
 * layouts, and check that text written in pieces or by separate writers joins into what one writer
 * writes.
 */
#include "server/json_writer.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "server/tool_result.h"

namespace tabulon::server {
namespace {

// Returns the reference quoting of a value so that table cases can compare against it directly.
std::string jsonString(std::string_view value) {
  std::string out;
  appendJsonString(out, value);
  return out;
}

const struct {
  std::string_view value;
  std::string_view written;
} kEscapeCases[] = {
    {"plain text", R"("plain text")"},
    {"", R"("")"},
    {"quote \" backslash \\", R"("quote \" backslash \\")"},
    {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
    {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
    {"\x7f", "\"\x7f\""},
    {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
    {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
    {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
    {"\xff", R"("\ufffd")"},
    {"a\xc3", R"("a\ufffd")"},                              // truncated sequence
    {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong slash: each byte replaced
    {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate encoded in UTF-8
    {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
    {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a genuine U+FFFD stays as it is
};

TEST(JsonWriterTest, StringsAreEscapedByTheTable) {
  for (const auto& c : kEscapeCases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(jsonString(c.value), c.written);
  }
}

TEST(JsonWriterTest, EscapingTwiceEqualsEscapingTheQuotedForm) {
  for (const auto& c : kEscapeCases) {
    SCOPED_TRACE(c.written);
    std::string twice;
    // appendJsonEscaped escapes without adding quotes. Escaping the quoted single-pass form with
    // it must therefore equal the one call that does both passes.
    appendJsonStringEscapedTwice(twice, c.value);
    std::string expected;
    appendJsonEscaped(expected, jsonString(c.value));
    EXPECT_EQ(twice, expected);
  }
  std::string twice;
  appendJsonStringEscapedTwice(twice, "a<\"\n");
  EXPECT_EQ(twice, R"(\"a\\u003c\\\"\\n\")");
}

TEST(JsonWriterTest, NumbersUseTheShortestRoundTripForm) {
  const struct {
    double value;
    const char* written;
  } cases[] = {
      {7.0, "7"},           {-3, "-3"},
      {0.1, "0.1"},         {1.5, "1.5"},
      {1e21, "1e+21"},      {123456789012.0, "123456789012"},
      {2.5e-7, "2.5e-7"},   {9007199254740993.0, "9007199254740992"},
      {1000000, "1000000"}, {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},   {-1.5e300, "-1.5e+300"},
      {0.0, "0"},           {-0.0, "-0"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string out;
    // Integers up to 1e20 are written in full, and 1e21 switches to an exponent. Small values
    // switch at 1e-7, so 1e-6 stays fixed. 9007199254740993 has no exact double and is written as
    // its neighbour 2^53. -0 keeps its sign.
    appendJsonNumber(out, c.value);
    EXPECT_EQ(out, c.written);
  }
}

// Runs a producer on a fresh indented writer over a string sink and returns all it wrote.
std::string indented(const JsonProducer& produce) {
  std::string out;
  StringSink sink(out);
  JsonWriter writer(sink, JsonLayout::kIndented);
  produce(writer);
  return out;
}

TEST(JsonWriterTest, IndentedLayout) {
  // In the indented layout each element sits on its own line, two spaces deeper than its
  // container, and keys are followed by ": ". Empty containers stay as [] or {}.
  const struct {
    const char* name;
    JsonProducer produce;
    const char* text;
  } cases[] = {
      {"string list",
       [](JsonWriter& w) {
         w.beginArray();
         w.string("Sheet1");
         w.string("Data");
         w.endArray();
       },
       "[\n  \"Sheet1\",\n  \"Data\"\n]"},
      {"records",
       [](JsonWriter& w) {
         w.beginArray();
         w.beginObject();
         w.key("cell");
         w.string("A1");
         w.key("value");
         w.string("x");
         w.endObject();
         w.beginObject();
         w.key("cell");
         w.string("A2");
         w.endObject();
         w.endArray();
       },
       "[\n  {\n    \"cell\": \"A1\",\n    \"value\": \"x\"\n  },\n  {\n    \"cell\": \"A2\"\n  "
       "}\n]"},
      {"records of string members in one step, a null member left out",
       [](JsonWriter& w) {
         std::string_view a1 = "A1", x = "x", a2 = "A2", quoted = "\"<";
         w.beginArray();
         // stringObject writes the members in the order given. A member whose value pointer is
         // null is left out, and an empty list writes {}.
         w.stringObject({{"cell", &a1}, {"value", &x}});
         w.stringObject({{"cell", &a2}, {"value", nullptr}});
         w.stringObject({});
         w.beginObject();
         w.key("inner");
         w.stringObject({{"q", &quoted}});
         w.endObject();
         w.endArray();
       },
       "[\n  {\n    \"cell\": \"A1\",\n    \"value\": \"x\"\n  },\n  {\n    \"cell\": \"A2\"\n  "
       "},\n  {},\n  {\n    \"inner\": {\n      \"q\": \"\\\"\\u003c\"\n    }\n  }\n]"},
      {"empty containers stay on one line",
       [](JsonWriter& w) {
         w.beginObject();
         w.key("list");
         w.beginArray();
         w.endArray();
         w.key("object");
         w.beginObject();
         w.endObject();
         w.key("n");
         w.integer(-12);
         w.key("b");
         w.boolean(false);
         w.endObject();
       },
       "{\n  \"list\": [],\n  \"object\": {},\n  \"n\": -12,\n  \"b\": false\n}"},
      {"empty list",
       [](JsonWriter& w) {
         w.beginArray();
         w.endArray();
       },
       "[]"},
      {"null", [](JsonWriter& w) { w.null(); }, "null"},
      {"nested arrays",
       [](JsonWriter& w) {
         w.beginArray();
         w.beginArray();
         w.integer(1);
         w.endArray();
         w.endArray();
       },
       "[\n  [\n    1\n  ]\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indented(c.produce), c.text);
  }
}

// Every byte value, at every place of texts up to forty bytes (past two blocks of sixteen), is
// escaped by the writer's strings and string objects exactly as by appendJsonString, which looks at
// one byte at a time.
TEST(JsonWriterTest, EveryByteAtEveryPlaceIsEscapedAlike) {
  // Forty lengths, every position and all 256 byte values come to 820 × 256 = 209920 cases.
  // ASSERT_EQ stops at the first mismatch, so a single fault does not flood the output.
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        std::string expected;
        appendJsonString(expected, text);
        std::string_view value = text;
        std::string written;
        StringSink sink(written);
        JsonWriter writer(sink, JsonLayout::kCompact);
        writer.beginArray();
        writer.string(text);
        writer.stringObject({{"v", &value}});
        writer.endArray();
        // The writer must match the byte-at-a-time reference both for an array element and for a
        // member value.
        ASSERT_EQ(written, "[" + expected + ",{\"v\":" + expected + "}]")
            << "byte " << byte << " at " << at << " of " << length;
      }
    }
  }
}

// The text around the values is reused only for the same keys, whatever memory they are in.
TEST(JsonWriterTest, StringObjectsFollowTheirKeysWhenAKeyBufferChanges) {
  std::string key = "cell";
  std::string_view value = "A1";
  std::string written;
  StringSink sink(written);
  JsonWriter writer(sink, JsonLayout::kCompact);
  writer.beginArray();
  writer.stringObject({{key, &value}});
  // This changes the text but not the buffer. A writer that reused text kept for this memory would
  // write "cell" again, while the expected output shows "kell".
  key[0] = 'k';
  writer.stringObject({{key, &value}});
  writer.stringObject({{key, &value}, {"value", &value}});
  writer.endArray();
  EXPECT_EQ(written, R"([{"cell":"A1"},{"kell":"A1"},{"kell":"A1","value":"A1"}])");
}

// A run of pair objects is written exactly as the same objects one by one, in every layout and
// sink, from the first element of an array on, with values that need escapes, left-out members,
// and a record of other keys in between.
TEST(JsonWriterTest, PairObjectRunsWriteWhatSingleObjectsWrite) {
  // The fields are first, second, firstPlain and secondPlain. The flags appear in several
  // combinations and are left to their defaults in some rows. An empty second is what single
  // passes as null, so runs must leave those values out too.
  const std::vector<JsonWriter::StringPair> pairs = {
      {"A1", "12", true, true},  {"B1", "", true, false},        {"C1", "P&L", true, false},
      {"D1", "caf\u00e9", true}, {"E1", "x\"y\n", false, false}, {"AB12", "-0.5", true, true},
      {"k<", "v", false, false}, {"", "", false, false},         {"Z9", "TRUE", true, true}};
  auto single = [](JsonWriter& w, const JsonWriter::StringPair& p) {
    w.stringObject({{"cell", &p.first, p.firstPlain},
                    {"value", p.second.empty() ? nullptr : &p.second, p.secondPlain}});
  };
  for (JsonLayout layout : {JsonLayout::kCompact, JsonLayout::kIndented}) {
    for (bool embedded : {false, true}) {
      // Splitting at every index from 0 to the end puts the other object before, between and after
      // the runs, including an empty run on either side.
      for (size_t split = 0; split <= pairs.size(); ++split) {
        auto write = [&](bool asRuns) {
          std::string out;
          StringSink plainSink(out);
          // The embedded sink's buffer is out itself and its callback leaves it alone, so either
          // sink leaves the whole text in out for the comparison.
          EmbeddedTextSink embeddedSink(out, SIZE_MAX, [](std::string&) {});
          TextSink& sink = embedded ? static_cast<TextSink&>(embeddedSink) : plainSink;
          JsonWriter w(sink, layout);
          w.beginObject();
          w.key("cells");
          w.beginArray();
          std::span<const JsonWriter::StringPair> all(pairs);
          if (asRuns) {
            w.stringPairObjects("cell", "value", all.first(split));
          } else {
            for (const auto& p : all.first(split)) single(w, p);
          }
          std::string_view other = "o";
          w.stringObject({{"other", &other}});
          if (asRuns) {
            w.stringPairObjects("cell", "value", all.subspan(split));
          } else {
            for (const auto& p : all.subspan(split)) single(w, p);
          }
          w.endArray();
          w.endObject();
          return out;
        };
        SCOPED_TRACE(std::to_string(split) + (embedded ? " embedded" : "") +
                     (layout == JsonLayout::kIndented ? " indented" : ""));
        EXPECT_EQ(write(true), write(false));
      }
    }
  }
}

TEST(JsonWriterTest, LaterElementsWrittenApartJoinAsOneWriterWritesThem) {
  const std::vector<JsonWriter::StringPair> pairs = {
      {"A1", "12", true, true},   {"B1", "", true, false}, {"C1", "P&L", true, false},
      {"D1", "x\"y\n", true},     {"E1", "caf\u00e9"},     {"F1", "-0.5", true, true},
      {"G1", "TRUE", true, true}, {"H1", "", true, false}};
  for (JsonLayout layout : {JsonLayout::kCompact, JsonLayout::kIndented}) {
    for (bool embedded : {false, true}) {
      // Starting at 1 keeps the first writer's run non-empty, so the joined elements always follow
      // one already written.
      for (size_t split = 1; split <= pairs.size(); ++split) {
        auto write = [&](bool apart) {
          std::string out;
          StringSink plainSink(out);
          EmbeddedTextSink embeddedSink(out, 16, [](std::string&) {});
          TextSink& sink = embedded ? static_cast<TextSink&>(embeddedSink) : plainSink;
          JsonWriter w(sink, layout);
          w.beginObject();
          w.key("cells");
          w.beginArray();
          std::span<const JsonWriter::StringPair> all(pairs);
          w.stringPairObjects("cell", "value", all.first(split));
          if (apart) {
            std::string later;
            StringSink laterPlain(later);
            EmbeddedTextSink laterEmbedded(later, SIZE_MAX, [](std::string&) {});
            TextSink& laterSink = embedded ? static_cast<TextSink&>(laterEmbedded) : laterPlain;
            JsonWriter other(laterSink, w.layout());
            // Taking the first writer's depth lets the second write its elements as if they
            // followed earlier ones in that array, with the separators and indentation that
            // implies.
            other.continueArray(w.depth());
            other.stringPairObjects("cell", "value", all.subspan(split));
            other.flush();
            const uint64_t before = w.bytesWritten();
            // The spliced text counts toward bytesWritten, exactly its own length.
            w.laterElements(later);
            EXPECT_EQ(w.bytesWritten(), before + later.size());
          } else {
            w.stringPairObjects("cell", "value", all.subspan(split));
          }
          w.endArray();
          w.endObject();
          return out;
        };
        SCOPED_TRACE(std::to_string(split) + (embedded ? " embedded" : "") +
                     (layout == JsonLayout::kIndented ? " indented" : ""));
        EXPECT_EQ(write(true), write(false));
      }
    }
  }
}

TEST(JsonWriterTest, CompactLayoutHasNoWhiteSpace) {
  std::string out;
  StringSink sink(out);
  JsonWriter w(sink, JsonLayout::kCompact);
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.number(1);
  w.string("<");
  w.null();
  w.endArray();
  w.key("b");
  w.beginObject();
  w.endObject();
  w.endObject();
  // No spaces or line feeds appear anywhere, and < is escaped here just as in the indented layout.
  EXPECT_EQ(out, R"({"a":[1,"\u003c",null],"b":{}})");
}

// Deep nesting passes the indentation the writer keeps ready-made; a long value passes the
// text it gathers before handing it on. Both layouts, plain and embedded, give the same text.
TEST(JsonWriterTest, DeepNestingAndLongValuesKeepTheLayout) {
  const std::string longValue(10000, 'x');
  JsonProducer produce = [&](JsonWriter& w) {
    for (int i = 0; i < 24; ++i) w.beginArray();
    w.string("deep \"<\u00e9>\"");
    w.integer(-12);
    w.string(longValue);
    for (int i = 0; i < 24; ++i) w.endArray();
  };
  std::string expected;
  // Each opening bracket adds a line and two more spaces, so the elements inside all 24 levels sit
  // at 48 spaces. The closing brackets step back out the same way.
  for (int i = 0; i < 24; ++i) expected += "[\n" + std::string(2 * (i + 1), ' ');
  expected += "\"deep \\\"\\u003c\u00e9\\u003e\\\"\",\n" + std::string(48, ' ') + "-12,\n" +
              std::string(48, ' ') + "\"" + longValue + "\"";
  for (int i = 23; i >= 0; --i) expected += "\n" + std::string(2 * i, ' ') + "]";
  EXPECT_EQ(indented(produce), expected);

  std::string embedded;
  std::string buffer;
  // The callback moves the gathered text into embedded and clears it. Whatever is still in the
  // buffer when the producer ends is appended afterwards, and the whole must equal the indented
  // text escaped once.
  EmbeddedTextSink sink(buffer, 100, [&](std::string& pending) {
    embedded += pending;
    pending.clear();
  });
  JsonWriter writer(sink, JsonLayout::kIndented);
  produce(writer);
  embedded += buffer;
  std::string escaped;
  appendJsonEscaped(escaped, expected);
  EXPECT_EQ(embedded, escaped);
}

TEST(JsonWriterTest, EmbeddedSinkEscapesTheWholeTextAcrossFlushes) {
  JsonProducer produce = [](JsonWriter& w) {
    w.beginArray();
    // Each round writes one object through key and string calls and one through stringObject, with
    // a value only on even rounds, so both paths pass through the sink in mixed order.
    for (int i = 0; i < 500; ++i) {
      w.beginObject();
      w.key("cell");
      w.string("A" + std::to_string(i));
      w.key("value");
      w.string("a \"quoted\" <tag> & \\ line\nbreak \xff \u2028");
      w.endObject();
      std::string name = "B" + std::to_string(i);
      std::string_view cell = name;
      std::string_view value = "\"<\u00e9>\"";
      w.stringObject({{"cell", &cell}, {"value", i % 2 == 0 ? &value : nullptr}});
    }
    w.stringObject({});
    w.endArray();
  };
  std::string expected;
  appendJsonEscaped(expected, indented(produce));

  std::string flushed;
  std::string buffer;
  int flushes = 0;
  // A 64-byte limit makes the sink hand text on in the middle of objects and strings, so escapes
  // must come out right across those boundaries.
  EmbeddedTextSink sink(buffer, 64, [&](std::string& pending) {
    flushed += pending;
    pending.clear();
    ++flushes;
  });
  JsonWriter writer(sink, JsonLayout::kIndented);
  produce(writer);
  flushed += buffer;
  EXPECT_EQ(flushed, expected);
  // More than ten flushes shows the limit was actually reached many times during the writing.
  EXPECT_GT(flushes, 10);
}

}  // namespace
}  // namespace tabulon::server
