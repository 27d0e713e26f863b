#include "workbook/data_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace tabulon::workbook {
namespace {

constexpr const char* kNamespaces =
    R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
    R"(xmlns:x14ac="http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac")";

constexpr const char* kExtensionUri = "{CCE6A557-97BC-4b89-ADB6-D9C93CAAB3DF}";

std::string worksheet(const std::string& afterSheetData, const std::string& sheetData = "") {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet ") +
         kNamespaces + "><sheetData>" + sheetData + "</sheetData>" + afterSheetData +
         "</worksheet>";
}

std::string ownRules(const std::string& rules) {
  return "<dataValidations count=\"1\">" + rules + "</dataValidations>";
}

std::string extensionList(const std::string& exts) { return "<extLst>" + exts + "</extLst>"; }

std::string extension(const std::string& rules, const std::string& uri = kExtensionUri) {
  return "<ext uri=\"" + uri +
         "\" xmlns:x14=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/main\">"
         "<x14:dataValidations count=\"1\" "
         "xmlns:xm=\"http://schemas.microsoft.com/office/excel/2006/main\">" +
         rules + "</x14:dataValidations></ext>";
}

std::string extensionRule(const std::string& attributes, const std::string& formula,
                          const std::string& sqref) {
  return "<x14:dataValidation " + attributes + "><x14:formula1><xm:f>" + formula +
         "</xm:f></x14:formula1><xm:sqref>" + sqref + "</xm:sqref></x14:dataValidation>";
}

// The members a rule shows in its JSON object, in their order, as one line.
std::string describe(const DataValidationResult& rule) {
  std::string out = "sqref=" + rule.sqref;
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) out += std::string(" ") + key + "=" + value;
  };
  auto flag = [&](const char* key, bool value) {
    if (value) out += std::string(" ") + key;
  };
  auto optional = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out += std::string(" ") + key + "=" + *value;
  };
  text("type", rule.type);
  text("operator", rule.operatorName);
  flag("allowBlank", rule.allowBlank);
  flag("showDropDown", rule.showDropDown);
  flag("showErrorMessage", rule.showErrorMessage);
  flag("showInputMessage", rule.showInputMessage);
  text("formula1", rule.formula1);
  text("formula2", rule.formula2);
  optional("errorStyle", rule.errorStyle);
  optional("errorTitle", rule.errorTitle);
  optional("error", rule.error);
  optional("promptTitle", rule.promptTitle);
  optional("prompt", rule.prompt);
  return out;
}

std::vector<std::string> describeAll(const std::string& xml) {
  Result<std::vector<DataValidationResult>> rules = parseDataValidations(xml);
  if (!rules.ok()) return {"error: " + rules.error().message()};
  std::vector<std::string> lines;
  for (const DataValidationResult& rule : rules.value()) lines.push_back(describe(rule));
  return lines;
}

TEST(DataValidationTest, OwnRulesKeepStoredValues) {
  const struct {
    const char* rule;
    const char* expected;
  } cases[] = {
      {R"(<dataValidation type="list" allowBlank="1" showErrorMessage="1" sqref="B2:B20">)"
       R"(<formula1>"Yes,No"</formula1></dataValidation>)",
       R"(sqref=B2:B20 type=list allowBlank showErrorMessage formula1="Yes,No")"},
      {R"(<dataValidation type="list" sqref="A1" errorTitle=""><formula1>$C$1:$C$3</formula1>)"
       R"(</dataValidation>)",
       "sqref=A1 type=list formula1=$C$1:$C$3 errorTitle="},
      {R"(<dataValidation type="whole" sqref="A1:A10 C3"><formula1>1</formula1>)"
       R"(<formula2>10</formula2></dataValidation>)",
       "sqref=A1:A10 C3 type=whole formula1=1 formula2=10"},
      {R"(<dataValidation type="custom" sqref="A1"><formula1>A1&lt;10</formula1></dataValidation>)",
       "sqref=A1 type=custom formula1=A1<10"},
      {R"(<dataValidation type="custom" sqref="A1"><formula1>A1&gt;=B1&amp;C1</formula1>)"
       R"(</dataValidation>)",
       "sqref=A1 type=custom formula1=A1>=B1&C1"},
      // One pass: the "&" made from "&amp;" does not start a new reference.
      {R"(<dataValidation type="custom" sqref="A1"><formula1>"&amp;lt;"</formula1>)"
       R"(</dataValidation>)",
       R"(sqref=A1 type=custom formula1="&lt;")"},
      {R"(<dataValidation type="list" sqref="A1"><formula1>&quot;x&quot;</formula1>)"
       R"(</dataValidation>)",
       "sqref=A1 type=list formula1=&quot;x&quot;"},
      {R"(<dataValidation type="list" sqref="A1"><formula1>"say ""hi"",bye"</formula1>)"
       R"(</dataValidation>)",
       R"(sqref=A1 type=list formula1="say "hi",bye")"},
      // Doubled quotes collapse only in a text that begins with one.
      {R"(<dataValidation type="custom" sqref="A1"><formula1>A1&lt;&gt;""""</formula1>)"
       R"(</dataValidation>)",
       R"(sqref=A1 type=custom formula1=A1<>"""")"},
      {R"(<dataValidation type="list" showDropDown="1" sqref="D1"><formula1>"a,b"</formula1>)"
       R"(</dataValidation>)",
       R"(sqref=D1 type=list showDropDown formula1="a,b")"},
      {R"(<dataValidation type="decimal" operator="notBetween" allowBlank="true" )"
       R"(showInputMessage="yes" showErrorMessage="0" sqref="E1"><formula1>0.5</formula1>)"
       R"(<formula2>1.5</formula2></dataValidation>)",
       "sqref=E1 type=decimal operator=notBetween allowBlank formula1=0.5 formula2=1.5"},
      {R"(<dataValidation sqref="F1" errorStyle="warning" errorTitle="Oops" )"
       R"(error="a &amp; b&#10;c" promptTitle="&#x41;" prompt='say "x"'/>)",
       "sqref=F1 errorStyle=warning errorTitle=Oops error=a & b\nc promptTitle=A "
       "prompt=say \"x\""},
      {R"(<dataValidation type="date" operator="greaterThan" sqref="G1"><formula1/>)"
       R"(</dataValidation>)",
       "sqref=G1 type=date operator=greaterThan"},
      // Markup and line ends inside a formula element come back as written.
      {"<dataValidation type=\"custom\" sqref=\"H1\"><formula1>A1<!-- c -->\r\n+1</formula1>"
       "</dataValidation>",
       "sqref=H1 type=custom formula1=A1<!-- c -->\r\n+1"},
      {R"(<dataValidation type="list" sqref="I1"><formula1><![CDATA[a<b]]></formula1>)"
       R"(</dataValidation>)",
       "sqref=I1 type=list formula1=<![CDATA[a<b]]>"},
      {R"(<dataValidation type="list" sqref="J1"><formula1>"Ünïcødé,ß"</formula1>)"
       R"(</dataValidation>)",
       R"(sqref=J1 type=list formula1="Ünïcødé,ß")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(describeAll(worksheet(ownRules(c.rule))), std::vector<std::string>{c.expected});
  }
}

TEST(DataValidationTest, SheetWithoutRulesGivesAnEmptyList) {
  const char* cases[] = {
      "",
      "<dataValidations count=\"0\"/>",
      "<dataValidations count=\"0\"></dataValidations>",
      ("<extLst><ext uri=\"{78C0D931-6437-407d-A8EE-F0AAD7539E65}\"><x:y xmlns:x=\"u\"/></ext>"
       "</extLst>"),
  };
  for (const char* after : cases) {
    SCOPED_TRACE(after);
    Result<std::vector<DataValidationResult>> rules = parseDataValidations(worksheet(after));
    ASSERT_TRUE(rules.ok()) << rules.error().message();
    EXPECT_TRUE(rules.value().empty());
  }
}

TEST(DataValidationTest, OwnRulesComeBeforeExtensionRules) {
  const std::string own = ownRules(
      R"(<dataValidation type="whole" sqref="A1"><formula1>1</formula1></dataValidation>)"
      R"(<dataValidation type="list" sqref="A2"><formula1>"p,q"</formula1></dataValidation>)");
  // The extension list is written before the rules here; the order of the result stays.
  const std::string ext = extensionList(extension(extensionRule(
      R"(type="list" allowBlank="1" showErrorMessage="1")", "Lists!$A$1:$A$3", "B1:B5")));
  EXPECT_EQ(describeAll(worksheet(ext + own)),
            (std::vector<std::string>{
                "sqref=A1 type=whole formula1=1",
                R"(sqref=A2 type=list formula1="p,q")",
                "sqref=B1:B5 type=list allowBlank showErrorMessage formula1=Lists!$A$1:$A$3",
            }));
}

TEST(DataValidationTest, ExtensionRulesReadFromTheirOwnElements) {
  const struct {
    const char* name;
    std::string exts;
    std::vector<std::string> expected;
  } cases[] = {
      {"formula2 and escapes",
       extension(R"(<x14:dataValidation type="decimal" operator="between" sqref="Z9">)"
                 R"(<x14:formula1><xm:f>Other!$A$1&lt;2</xm:f></x14:formula1>)"
                 R"(<x14:formula2><xm:f>Other!$B$1</xm:f></x14:formula2>)"
                 R"(<xm:sqref>C1:C4 D7</xm:sqref></x14:dataValidation>)"),
       {"sqref=C1:C4 D7 type=decimal operator=between formula1=Other!$A$1<2 "
        "formula2=Other!$B$1"}},
      {"an empty sqref element leaves the attribute and the markup",
       extension(R"(<x14:dataValidation type="list" sqref="Q1"><x14:formula1><xm:f>A</xm:f>)"
                 R"(</x14:formula1><xm:sqref></xm:sqref></x14:dataValidation>)"),
       {"sqref=Q1 type=list formula1=<xm:f>A</xm:f>"}},
      {"other prefixes are matched by local name; only <xm:f> is stripped",
       R"(<ext uri="{CCE6A557-97BC-4b89-ADB6-D9C93CAAB3DF}"><a:dataValidations xmlns:a="x">)"
       R"(<a:dataValidation type="list"><a:formula1><m:f>S!A1</m:f></a:formula1>)"
       R"(<m:sqref>E5</m:sqref></a:dataValidation></a:dataValidations></ext>)",
       {"sqref=E5 type=list formula1=<m:f>S!A1</m:f>"}},
      {"other uris and a differently cased uri are skipped",
       extension(extensionRule(R"(type="list")", "S!A1", "A1"),
                 "{78C0D931-6437-407d-A8EE-F0AAD7539E65}") +
           extension(extensionRule(R"(type="list")", "S!A2", "A2"),
                     "{CCE6A557-97BC-4B89-ADB6-D9C93CAAB3DF}") +
           extension(extensionRule(R"(type="list")", "S!A3", "A3")),
       {"sqref=A3 type=list formula1=S!A3"}},
      {"a faulty rule ends its block; the rules before it and later blocks stay",
       extension(extensionRule(R"(type="list")", "S!A1", "A1") +
                 extensionRule(R"(type="list" allowBlank="maybe")", "S!A2", "A2") +
                 extensionRule(R"(type="list")", "S!A3", "A3")) +
           extension(extensionRule(R"(type="list" allowBlank="false")", "S!A4", "A4")),
       {"sqref=A1 type=list formula1=S!A1", "sqref=A4 type=list formula1=S!A4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeAll(worksheet(extensionList(c.exts))), c.expected);
  }
}

TEST(DataValidationTest, PrefixedWorksheetElements) {
  const std::string xml =
      R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<x:sheetData/><x:dataValidations count="1"><x:dataValidation type="list" sqref="A1">)"
      R"(<x:formula1>"a,b"</x:formula1></x:dataValidation></x:dataValidations></x:worksheet>)";
  EXPECT_EQ(describeAll(xml), std::vector<std::string>{R"(sqref=A1 type=list formula1="a,b")"});
}

TEST(DataValidationTest, MarkupHiddenInCellDataIsNotRead) {
  const std::string decoy =
      R"(<dataValidations><dataValidation type="list" sqref="Z1"/></dataValidations>)";
  const std::string sheetData = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t><![CDATA[" +
                                decoy + "]]></t></is></c></row><!-- " + decoy + " --><?pi " +
                                decoy + "?>";
  EXPECT_EQ(describeAll(worksheet("", sheetData)), std::vector<std::string>{});
}

TEST(DataValidationTest, PartsInOtherEncodings) {
  // "é" in ISO-8859-1, and a whole part in UTF-16LE with a byte-order mark.
  const std::string latin1 =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><worksheet><dataValidations>"
      "<dataValidation sqref=\"A1\" prompt=\"caf\xE9\"/></dataValidations></worksheet>";
  EXPECT_EQ(describeAll(latin1), std::vector<std::string>{"sqref=A1 prompt=café"});

  const std::string source = worksheet(ownRules(R"(<dataValidation sqref="B2" prompt="ü"/>)"));
  std::string_view utf8 = source;
  std::string utf16("\xFF\xFE", 2);
  for (utf8::Decoded d; !utf8.empty(); utf8.remove_prefix(d.length)) {
    d = utf8::decode(utf8);  // all in the Basic Multilingual Plane
    utf16 += static_cast<char>(d.codePoint & 0xFF);
    utf16 += static_cast<char>(d.codePoint >> 8);
  }
  EXPECT_EQ(describeAll(utf16), std::vector<std::string>{"sqref=B2 prompt=ü"});
}

TEST(DataValidationTest, MalformedPartsFailWithTheirLine) {
  const struct {
    std::string xml;
    const char* message;
  } cases[] = {
      {"", "EOF"},
      {"<?xml version=\"1.0\"?>\n  ", "EOF"},
      {"<worksheet>\n<sheetData>\n<row><c></row></sheetData></worksheet>",
       "XML syntax error on line 3: element <c> closed by </row>"},
      {"<worksheet>\n<sheetData>\n<row><c><v>1</v></c>",
       "XML syntax error on line 3: unexpected EOF"},
      {"<worksheet><sheetData>\n\n<row><c><v>&nbsp;</v></c></row></sheetData></worksheet>",
       "XML syntax error on line 3: invalid character entity &nbsp;"},
      {"<worksheet><sheetData><row><c><v>a & b</v></c></row></sheetData></worksheet>",
       "XML syntax error on line 1: invalid character entity & (no semicolon)"},
      {"<worksheet><sheetData><row><c><v>&#0;</v></c></row></sheetData></worksheet>",
       "XML syntax error on line 1: invalid character entity &#0;"},
      {"<worksheet><sheetData><row r=1/></sheetData></worksheet>",
       "XML syntax error on line 1: unquoted or missing attribute value in element"},
      {"<worksheet><sheetData><row r=\"1\"s=\"2\"/></sheetData></worksheet>",
       "XML syntax error on line 1: missing space before attribute \"s\""},
      {"<worksheet><sheetData><row r></row></sheetData></worksheet>",
       "XML syntax error on line 1: attribute name without = in element"},
      {"<worksheet>\n<dataValidations><dataValidation sqref=\"a<b\"/></dataValidations>"
       "</worksheet>",
       "XML syntax error on line 2: unescaped < inside attribute value"},
      {"<worksheet><sheetData><row><c><v>\xC3\x28</v></c></row></sheetData></worksheet>",
       "XML syntax error on line 1: invalid UTF-8"},
      {"<worksheet><sheetData><row><c><v>\x01</v></c></row></sheetData></worksheet>",
       "XML syntax error on line 1: illegal character code U+0001"},
      {"<worksheet><sheetData><!-- a -- b --></sheetData></worksheet>",
       "XML syntax error on line 1: invalid sequence \"--\" not allowed in comments"},
      {"<worksheet><sheetData><![CDATA[x</sheetData></worksheet>",
       "XML syntax error on line 1: unexpected EOF in CDATA section"},
      {"<worksheet/>\n<worksheet/>",
       "XML syntax error on line 2: unexpected content after the root element"},
      {"text<worksheet/>",
       "XML syntax error on line 1: unexpected content before the root element"},
      {" <?xml version=\"1.0\"?><worksheet/>",
       "XML syntax error on line 1: XML declaration allowed only at the start of the document"},
      {"<worksheet><sheetData></worksheet>",
       "XML syntax error on line 1: element <sheetData> closed by </worksheet>"},
      {"<worksheet><sheetData>< row/></sheetData></worksheet>",
       "XML syntax error on line 1: expected element name after <"},
      // Faults inside the elements that are read are reported with their line in the part.
      {"<worksheet>\n<sheetData/>\n<extLst>\n<ext uri=\"x\">\n<a></b></ext></extLst></worksheet>",
       "XML syntax error on line 5: element <a> closed by </b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    Result<std::vector<DataValidationResult>> rules = parseDataValidations(c.xml);
    ASSERT_FALSE(rules.ok());
    EXPECT_EQ(rules.error().message(), c.message);
  }
}

TEST(DataValidationTest, EveryTruncatedPartFails) {
  const std::string xml =
      worksheet(ownRules(R"(<dataValidation type="list" sqref="A1" prompt="p&#10;q">)"
                         R"(<formula1>"a,""b"""</formula1></dataValidation>)") +
                    extensionList(extension(extensionRule(R"(type="list")", "S!A1", "C1"))),
                R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a&amp;b</t></is></c></row><!-- x -->)"
                "<![CDATA[y]]>");
  ASSERT_EQ(describeAll(xml).size(), 2u);
  for (size_t length = 0; length < xml.size(); ++length) {
    SCOPED_TRACE(xml.substr(0, length));
    Result<std::vector<DataValidationResult>> rules =
        parseDataValidations(std::string_view(xml).substr(0, length));
    ASSERT_FALSE(rules.ok());
    if (rules.error().message() != "EOF") {
      EXPECT_TRUE(rules.error().message().starts_with("XML syntax error on line "))
          << rules.error().message();
    }
  }
}

TEST(DataValidationTest, DeepNestingFailsInsteadOfGrowingWithoutBound) {
  std::string xml = "<worksheet><sheetData>";
  for (int i = 0; i < 20000; ++i) xml += "<a>";
  Result<std::vector<DataValidationResult>> rules = parseDataValidations(xml);
  ASSERT_FALSE(rules.ok());
  EXPECT_EQ(rules.error().message(), "XML syntax error on line 1: exceeded max depth");
}

TEST(DataValidationTest, LargeSheetWithRulesAfterItsCells) {
  std::string sheetData;
  for (int row = 1; row <= 20000; ++row) {
    const std::string r = std::to_string(row);
    sheetData += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" + r + "</v></c><c r=\"B" + r +
                 "\" t=\"inlineStr\"><is><t>x &amp; &lt;y&gt; \xC3\xA9</t></is></c></row>\n";
  }
  const std::string xml =
      worksheet(ownRules(R"(<dataValidation type="whole" sqref="A1:A20000"><formula1>0</formula1>)"
                         R"(</dataValidation>)"),
                sheetData);
  EXPECT_EQ(describeAll(xml), std::vector<std::string>{"sqref=A1:A20000 type=whole formula1=0"});
}

}  // namespace
}  // namespace tabulon::workbook
