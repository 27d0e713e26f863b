#include "workbook/defined_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "support/package_builder.h"
#include "support/temp_dir.h"
#include "workbook/workbook.h"
#include "workbook/xml.h"

namespace tabulon::workbook {
namespace {

using testing::PackageBuilder;
using testing::TempDir;

constexpr const char* kInvalidNameTail =
    ", the name should be starts with a letter or underscore, can not include a space or "
    "character, and can not conflict with an existing name in the workbook";

std::string invalidName(const std::string& quoted) {
  return "invalid name " + quoted + kInvalidNameTail;
}

// Opens a workbook with these sheets and this content of <definedNames> (none when empty).
Workbook openBook(const TempDir& dir, const std::vector<std::string>& sheets,
                  const std::string& definedNames) {
  PackageBuilder builder;
  for (const std::string& sheet : sheets) builder.sheet(sheet);
  if (!definedNames.empty())
    builder.workbookExtra("<definedNames>" + definedNames + "</definedNames>");
  std::string path = dir.file("book.xlsx");
  builder.writeTo(path);
  Result<Workbook> opened = Workbook::open(path);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  return std::move(opened).value();
}

// The workbook element's children from <sheets> on, as the save would write them.
std::string afterSheets(Workbook& workbook) {
  std::string out;
  struct Writer : pugi::xml_writer {
    std::string* out;
    void write(const void* data, size_t size) override {
      out->append(static_cast<const char*>(data), size);
    }
  } writer;
  writer.out = &out;
  bool seen = false;
  for (pugi::xml_node child : workbook.workbookDocument().document_element().children()) {
    if (xmlLocalName(child) == "sheets") {
      seen = true;
      continue;
    }
    if (seen) child.print(writer, "", pugi::format_raw);
  }
  return out;
}

TEST(SetDefinedNameTest, ChecksRunInOrderAndLeaveTheNamesAlone) {
  const std::string letters255(255, 'a');
  std::string smiles128;  // 128 characters outside the BMP: 256 UTF-16 units
  for (int i = 0; i < 128; ++i) smiles128 += "\xF0\x9F\x98\x80";
  const struct {
    std::string name;
    std::string ref;
    std::string comment;
    std::optional<size_t> sheet;
    std::string message;
  } cases[] = {
      {"", "A!$A$1", "", std::nullopt, "parameter is invalid"},
      {"x", "", "", std::nullopt, "parameter is invalid"},
      {"1x", "", "", std::nullopt, "parameter is invalid"},
      {letters255 + "a", "A!$A$1", "", std::nullopt,
       "the name length exceeds the 255 characters limit"},
      {smiles128, "A!$A$1", "", std::nullopt, "the name length exceeds the 255 characters limit"},
      {letters255 + " ", "A!$A$1", "", std::nullopt,
       "the name length exceeds the 255 characters limit"},
      {"1abc", "A!$A$1", "", std::nullopt, invalidName(R"("1abc")")},
      {".abc", "A!$A$1", "", std::nullopt, invalidName(R"(".abc")")},
      {"?abc", "A!$A$1", "", std::nullopt, invalidName(R"("?abc")")},
      {"my name", "A!$A$1", "", std::nullopt, invalidName(R"("my name")")},
      {"my-name", "A!$A$1", "", std::nullopt, invalidName(R"("my-name")")},
      {"a\"b", "A!$A$1", "", std::nullopt, invalidName(R"("a\"b")")},
      {"a\xFF", "A!$A$1", "", std::nullopt, invalidName(R"("a\xff")")},
      {"\xF0\x9F\x98\x80", "A!$A$1", "", std::nullopt, invalidName("\"\xF0\x9F\x98\x80\"")},
      {"ok", "A!$A$1\x01", "", std::nullopt,
       "the reference holds a character that a workbook file cannot store"},
      {"ok", "A!$A$1", "bad\xEF\xBF\xBE", std::nullopt,
       "the comment holds a character that a workbook file cannot store"},
      {"Total", "A!$A$9", "", std::nullopt, "the same name already exists on the scope"},
      {"Far", "A!$A$9", "", std::nullopt, "the same name already exists on the scope"},
      {"Neg", "A!$A$9", "", std::nullopt, "the same name already exists on the scope"},
      {"Local", "A!$A$9", "", 1, "the same name already exists on the scope"},
      // Sheet 2 has the same name as sheet 1, so a name scoped to either counts.
      {"Local", "A!$A$9", "", 2, "the same name already exists on the scope"},
  };
  const std::string stored =
      "<definedName name=\"Total\">A!$A$1</definedName>"
      "<definedName name=\"Far\" localSheetId=\"7\">A!$A$1</definedName>"
      "<definedName name=\"Neg\" localSheetId=\"-1\">A!$A$1</definedName>"
      "<definedName name=\"Local\" localSheetId=\"1\">B!$A$1</definedName>";
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.ref);
    Workbook workbook = openBook(dir, {"A", "B", "B"}, stored);
    std::string before = afterSheets(workbook);
    Status set = setDefinedName(workbook, c.name, c.ref, c.comment, c.sheet);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().message(), c.message);
    EXPECT_EQ(afterSheets(workbook), before);
  }
}

TEST(SetDefinedNameTest, AppendsExactlyNameCommentScopeAndText) {
  const struct {
    const char* label;
    std::string stored;  // <definedNames> content, none when empty
    std::string name;
    std::string ref;
    std::string comment;
    std::optional<size_t> sheet;
    std::string expected;  // the workbook element after <sheets>
  } cases[] = {
      {"first name of a workbook", "", "Total", "A!$A$1", "", std::nullopt,
       R"(<definedNames><definedName name="Total">A!$A$1</definedName></definedNames>)"},
      {"comment and sheet scope", "", "_x.1?", "=SUM(B!A1:A3)&\"<\"", "a & b", 1,
       R"(<definedNames><definedName name="_x.1?" comment="a &amp; b" localSheetId="1">)"
       R"(=SUM(B!A1:A3)&amp;"&lt;"</definedName></definedNames>)"},
      {"appended last, beside other scopes and other cases",
       R"(<definedName name="n" localSheetId="0" hidden="1">A!$A$1</definedName>)"
       R"(<definedName name="N">A!$A$2</definedName>)",
       "n", "A!$A$3", "", std::nullopt,
       R"(<definedNames><definedName name="n" localSheetId="0" hidden="1">A!$A$1</definedName>)"
       R"(<definedName name="N">A!$A$2</definedName><definedName name="n">A!$A$3</definedName>)"
       R"(</definedNames>)"},
      {"a name shaped like a cell, backslash start, non-ASCII letters", "", "\\A1\xC3\xA9", "1", "",
       std::nullopt,
       "<definedNames><definedName name=\"\\A1\xC3\xA9\">1</definedName></definedNames>"},
      {"255 units pass", "", std::string(255, 'b'), "1", "", std::nullopt,
       "<definedNames><definedName name=\"" + std::string(255, 'b') +
           "\">1</definedName></definedNames>"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Workbook workbook = openBook(dir, {"A", "B"}, c.stored);
    Status set = setDefinedName(workbook, c.name, c.ref, c.comment, c.sheet);
    ASSERT_TRUE(set.ok()) << set.error().message();
    EXPECT_EQ(afterSheets(workbook), c.expected);
  }
}

TEST(SetDefinedNameTest, NewDefinedNamesStandsInItsSchemaPosition) {
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const struct {
    const char* label;
    std::string workbook;
    std::string expected;
  } cases[] = {
      {"before calcPr",
       "<workbook xmlns=\"" + ns + "\"><sheets/><calcPr calcId=\"1\"/><extLst/></workbook>",
       "<workbook xmlns=\"" + ns + "\"><sheets/><definedNames><definedName name=\"n\">1" +
           "</definedName></definedNames><calcPr calcId=\"1\"/><extLst/></workbook>"},
      {"after functionGroups and externalReferences, before oleSize",
       "<workbook xmlns=\"" + ns +
           "\"><sheets/><functionGroups/><externalReferences/><oleSize ref=\"A1\"/></workbook>",
       "<workbook xmlns=\"" + ns +
           "\"><sheets/><functionGroups/><externalReferences/><definedNames><definedName "
           "name=\"n\">1</definedName></definedNames><oleSize ref=\"A1\"/></workbook>"},
      {"last when nothing follows", "<workbook xmlns=\"" + ns + "\"><sheets/></workbook>",
       "<workbook xmlns=\"" + ns +
           "\"><sheets/><definedNames><definedName name=\"n\">1</definedName></definedNames>"
           "</workbook>"},
      {"prefixed workbook element",
       "<x:workbook xmlns:x=\"" + ns + "\"><x:sheets/><x:calcPr/></x:workbook>",
       "<x:workbook xmlns:x=\"" + ns +
           "\"><x:sheets/><x:definedNames><x:definedName name=\"n\">1</x:definedName>"
           "</x:definedNames><x:calcPr/></x:workbook>"},
      {"extension element of another namespace is no later child",
       "<workbook xmlns=\"" + ns + "\" xmlns:e=\"urn:e\"><sheets/><e:calcPr/></workbook>",
       "<workbook xmlns=\"" + ns +
           "\" xmlns:e=\"urn:e\"><sheets/><e:calcPr/><definedNames><definedName name=\"n\">1"
           "</definedName></definedNames></workbook>"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PackageBuilder builder;
    builder.part("xl/workbook.xml", c.workbook);
    builder.writeTo(dir.file("book.xlsx"));
    Result<Workbook> opened = Workbook::open(dir.file("book.xlsx"));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_TRUE(setDefinedName(opened.value(), "n", "1", "", std::nullopt).ok());
    struct Writer : pugi::xml_writer {
      std::string out;
      void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
      }
    } writer;
    opened.value().workbookDocument().save(writer, "",
                                           pugi::format_raw | pugi::format_no_declaration);
    EXPECT_EQ(writer.out, c.expected);
  }
}

TEST(DeleteDefinedNameTest, RemovesTheFirstMatchInItsScope) {
  const std::string stored = R"(<definedName name="n" localSheetId="1">B</definedName>)"
                             R"(<definedName name="n">W1</definedName>)"
                             R"(<definedName name="n">W2</definedName>)"
                             R"(<definedName name="far" localSheetId="3">F</definedName>)"
                             R"(<definedName name="neg" localSheetId="-1">N</definedName>)"
                             R"(<definedName name="only">O</definedName>)";
  const struct {
    const char* label;
    std::vector<std::string> sheets;
    std::string name;
    std::optional<std::string> sheet;
    std::string message;   // empty: success
    std::string expected;  // the names left, by refers-to text
  } cases[] = {
      {"workbook scope takes the first without an id",
       {"A", "B"},
       "n",
       std::nullopt,
       "",
       "B W2 F N O"},
      {"sheet scope by name", {"A", "B"}, "n", "B", "", "W1 W2 F N O"},
      {"sheet name compared exactly",
       {"A", "B"},
       "n",
       "b",
       "no defined name on the scope",
       "B W1 W2 F N O"},
      {"name compared exactly",
       {"A", "B"},
       "N",
       std::nullopt,
       "no defined name on the scope",
       "B W1 W2 F N O"},
      {"id past the sheets matches no scope",
       {"A", "B"},
       "far",
       std::nullopt,
       "no defined name on the scope",
       "B W1 W2 F N O"},
      {"negative id matches no scope",
       {"A", "B"},
       "neg",
       std::nullopt,
       "no defined name on the scope",
       "B W1 W2 F N O"},
      {"a sheet of the same name matches", {"A", "B", "B"}, "n", "B", "", "W1 W2 F N O"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Workbook workbook = openBook(dir, c.sheets, stored);
    std::optional<std::string_view> sheet;
    if (c.sheet) sheet = *c.sheet;
    Status deleted = deleteDefinedName(workbook, c.name, sheet);
    EXPECT_EQ(deleted.ok() ? "" : deleted.error().message(), c.message);
    std::string left;
    for (const DefinedName& name : definedNames(workbook)) {
      left += (left.empty() ? "" : " ") + name.refersTo;
    }
    EXPECT_EQ(left, c.expected);
  }
}

TEST(DeleteDefinedNameTest, TheLastNameTakesTheEmptyListWithIt) {
  TempDir dir;
  Workbook workbook = openBook(dir, {"A"}, R"(<definedName name="n">1</definedName>)");
  ASSERT_TRUE(deleteDefinedName(workbook, "n", std::nullopt).ok());
  EXPECT_EQ(afterSheets(workbook), "");
}

TEST(LookupDefinedNameTest, FindsTheFirstOfThatExactName) {
  TempDir dir;
  Workbook workbook = openBook(dir, {"A", "B"},
                               R"(<definedName name="Total" localSheetId="1" comment="c">)"
                               R"(B!$A$1</definedName><definedName name="Total">A!$A$1)"
                               R"(</definedName><definedName name="x" localSheetId=" +0 ">)"
                               R"(1</definedName><definedName name="y" localSheetId="z">)"
                               R"(2</definedName>)");
  const struct {
    std::string name;
    bool found;
    std::string ref;
    std::string comment;
    std::optional<long long> id;
  } cases[] = {
      {"Total", true, "B!$A$1", "c", 1}, {"total", false, "", "", std::nullopt},
      {"x", true, "1", "", 0},           {"y", true, "2", "", std::nullopt},
      {"", false, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DefinedName> found = lookupDefinedName(workbook, c.name);
    ASSERT_EQ(found.has_value(), c.found);
    if (!found) continue;
    EXPECT_EQ(found->refersTo, c.ref);
    EXPECT_EQ(found->comment, c.comment);
    EXPECT_EQ(found->localSheetId, c.id);
  }
}

}  // namespace
}  // namespace tabulon::workbook
