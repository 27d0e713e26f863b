/*
 * Tests three formula entry points: tokenizeFormula splits text into typed tokens, formulaText
 * writes tokens back as text, and shiftFormula moves cell references by column and row offsets.
 * Token lists are compared through describe, which turns them into short strings. The cases
 * include malformed input such as stray closers, unterminated literals and references pushed off
 * the grid. A seeded random run then checks that any mix of syntax pieces shifts to output of
 * bounded size.
 */
#include "workbook/formula.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tabulon::workbook {
namespace {

// Gives each token a tag, adds ":" after the tag for operands, functions, operators and unknown
// tokens, then adds the token text, with tokens separated by single spaces. For example "SUM("
// becomes "F:SUM", and its closing token becomes "F" followed by its text ")", giving "F)". The
// same tag "S", "Y" or "F" is used for both ends of a pair, so the bracket text tells them apart.
std::string describe(const std::vector<FormulaToken>& tokens) {
  std::string out;
  for (const FormulaToken& t : tokens) {
    if (!out.empty()) out += " ";
    switch (t.type) {
      case FormulaTokenType::kOperand:
        switch (t.operand) {
          case FormulaOperand::kRange:
            out += "R:";
            break;
          case FormulaOperand::kNumber:
            out += "N:";
            break;
          case FormulaOperand::kText:
            out += "T:";
            break;
          case FormulaOperand::kLogical:
            out += "L:";
            break;
          case FormulaOperand::kError:
            out += "E:";
            break;
          case FormulaOperand::kNone:
            out += "?:";
            break;
        }
        break;
      case FormulaTokenType::kFunctionStart:
        out += "F:";
        break;
      case FormulaTokenType::kFunctionStop:
        out += "F";
        break;
      case FormulaTokenType::kSubexpressionStart:
        out += "S";
        break;
      case FormulaTokenType::kSubexpressionStop:
        out += "S";
        break;
      case FormulaTokenType::kArgument:
        out += "A";
        break;
      case FormulaTokenType::kArrayStart:
        out += "Y";
        break;
      case FormulaTokenType::kArrayRowSeparator:
        out += "Y";
        break;
      case FormulaTokenType::kArrayStop:
        out += "Y";
        break;
      case FormulaTokenType::kPrefixOperator:
        out += "P:";
        break;
      case FormulaTokenType::kInfixOperator:
        out += "I:";
        break;
      case FormulaTokenType::kPostfixOperator:
        out += "O:";
        break;
      case FormulaTokenType::kIntersection:
        out += "X";
        break;
      case FormulaTokenType::kWhitespace:
        out += "W";
        break;
      case FormulaTokenType::kUnknown:
        out += "U:";
        break;
    }
    // Whitespace and intersection tokens show as bare tags, so the expected strings do not depend
    // on how many spaces the formula holds.
    if (t.type != FormulaTokenType::kWhitespace && t.type != FormulaTokenType::kIntersection) {
      out += t.text;
    }
  }
  return out;
}

// The last three cases cover malformed input: a surplus ")" comes back as an unknown token, an
// unterminated string still yields its text, and "SUM(" yields a function start with no stop.
TEST(FormulaTokenizerTest, SplitsByTheFormulaGrammar) {
  const struct {
    const char* formula;
    const char* tokens;
  } cases[] = {
      {"A1*2", "R:A1 I:* N:2"},
      {"=SUM(A1:A3)", "F:SUM R:A1:A3 F)"},
      {"-A1+-2%", "P:- R:A1 I:+ P:- N:2 O:%"},
      {"\"say \"\"hi\"\"\"&B2", "T:say \"hi\" I:& R:B2"},
      {"IF(A1>=1.5E+3,TRUE,#N/A)", "F:IF R:A1 I:>= N:1.5E+3 A, L:TRUE A, E:#N/A F)"},
      {"'My Sheet'!B$2+Sheet2!A1", "R:'My Sheet'!B$2 I:+ R:Sheet2!A1"},
      {"'it''s'!A1", "R:'it''s'!A1"},
      {"SUM(A1:B2 B1:C3)", "F:SUM R:A1:B2 X R:B1:C3 F)"},
      {"SUM( A1 , A2 )", "F:SUM W R:A1 W A, W R:A2 W F)"},
      {"{1,2;3,4}", "Y{ N:1 A, N:2 Y; N:3 A, N:4 Y}"},
      {"(A1,B1)", "S( R:A1 I:, R:B1 S)"},
      {"Table1[[#This Row],[Col 1]]*2", "R:Table1[[#This Row],[Col 1]] I:* N:2"},
      {"[1]Sheet1!A1<>#REF!", "R:[1]Sheet1!A1 I:<> E:#REF!"},
      {"A1)", "R:A1 U:)"},
      {"\"open", "T:open"},
      {"SUM(", "F:SUM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(describe(tokenizeFormula(c.formula)), c.tokens);
  }
}

// Whitespace tokens are dropped, but a run of spaces used as an intersection comes back as one
// space. A leading "=" is dropped, doubled quotes inside a literal are written doubled again, and
// an unterminated literal gets its closing quote.
TEST(FormulaTokenizerTest, WritesTokensBackWithoutStrayWhiteSpace) {
  const struct {
    const char* formula;
    const char* text;
  } cases[] = {
      {"SUM( A1 , A2 )", "SUM(A1,A2)"},
      {"\"a\"\"b\" & \"c\"", "\"a\"\"b\"&\"c\""},
      {"SUM(A1:B2   B1:C3)", "SUM(A1:B2 B1:C3)"},
      {"{1,\"x\";TRUE,#N/A}", "{1,\"x\";TRUE,#N/A}"},
      {"=+A1", "+A1"},
      {"\"open", "\"open\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(formulaText(tokenizeFormula(c.formula)), c.text);
  }
}

// A part marked with "$" stays fixed: "$A1" shifted by 1 column and 2 rows keeps column A and
// gives row 1+2=3, so "$A3". Names such as TAX, function names such as LOG10, quoted text, errors
// and array constants are unchanged. A reference pushed past the grid edge or below A1 is dropped,
// so "B2" shifted by -2 columns gives "".
TEST(FormulaShiftTest, MovesReferencesByTheOffsets) {
  const struct {
    const char* formula;
    int columns;
    int rows;
    const char* shifted;
  } cases[] = {
      {"A1*2", 0, 2, "A3*2"},
      {"$A1+A$1+$A$1+SUM(A:A)", 1, 2, "$A3+B$1+$A$1+SUM(B:B)"},
      {"Sheet2!A1", 0, 1, "Sheet2!A2"},
      {"SUM( A1 , A2 )", 0, 0, "SUM(A1,A2)"},
      {"'My Sheet'!B$2*C3", 2, 5, "'My Sheet'!D$2*E8"},
      {"SUM(3:5)+SUM($3:4)", 0, 1, "SUM(4:6)+SUM($3:5)"},
      {"SUM(A:C)+$B:B", 3, 0, "SUM(D:F)+$B:E"},
      {"a1+b$2", 1, 1, "B2+C$2"},
      {"TAX*A1", 1, 1, "TAX*B2"},
      {"Sheet2!TAX", 1, 1, "Sheet2!TAX"},
      {"\"A1\"&A1", 1, 0, "\"A1\"&B1"},
      {"#REF!+Sheet1!#REF!", 1, 1, "#REF!+Sheet1!#REF!"},
      {"XFD1+A1048576", 1, 1, "+"},
      {"B2", -1, -1, "A1"},
      {"B2", -2, 0, ""},
      {"SUM(A1:XFD1)", 1, 0, "SUM(B1:)"},
      {"{1,2;3,4}*A1", 0, 1, "{1,2;3,4}*A2"},
      {"LOG10(A1)", 0, 1, "LOG10(A2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(shiftFormula(c.formula, c.columns, c.rows), c.shifted);
  }
}

TEST(FormulaShiftTest, AnyTextTokenizesWithoutFault) {
  // Pieces of formula syntax in random order: unbalanced brackets, unterminated literals, stray
  // separators. Each must come back as some text, quickly.
  const char* pieces[] = {"(", ")", "{",  "}", "[", "]", "\"", "'", "#", "#N/A", ",",    ";",  ":",
                          "!", " ", "A1", "$", "E", "1", "+",  "-", "%", "<>",   "SUM(", "\n", "x"};
  // A fixed seed makes every run build the same 20000 formulas of 0 to 23 pieces, with both
  // offsets in -2..2.
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string formula;
    int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) formula += pieces[random() % std::size(pieces)];
    std::string shifted = shiftFormula(formula, static_cast<int>(random() % 5) - 2,
                                       static_cast<int>(random() % 5) - 2);
    // The bound allows shifting to lengthen the output, for example when closing quotes are added,
    // but it fails on output that grows without limit.
    EXPECT_LE(shifted.size(), formula.size() * 3 + 8) << formula;
  }
}

}  // namespace
}  // namespace tabulon::workbook
