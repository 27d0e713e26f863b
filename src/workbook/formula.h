#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tabulon::workbook {

enum class FormulaTokenType {
  kOperand,        // see FormulaOperand
  kFunctionStart,  // "SUM(": text is the name
  kFunctionStop,   // ")" of a function
  kSubexpressionStart,
  kSubexpressionStop,
  kArgument,           // "," between arguments (also between the items of an array row)
  kArrayStart,         // "{"
  kArrayRowSeparator,  // ";" inside an array constant
  kArrayStop,          // "}"
  kPrefixOperator,     // unary "-" or "+"
  kInfixOperator,      // + - * / ^ & = < > <= >= <> and "," as the union outside a function
  kPostfixOperator,    // "%"
  kIntersection,       // white space between two references
  kWhitespace,         // any other white space; never written back
  kUnknown,            // a stray ")" and the like, kept as written
};

enum class FormulaOperand { kNone, kRange, kNumber, kText, kLogical, kError };

struct FormulaToken {
  FormulaTokenType type;
  FormulaOperand operand = FormulaOperand::kNone;
  std::string text;  // a text literal without its quotes, with "" undoubled
};

// Splits a formula (with or without a leading "=") into tokens by the Excel formula grammar.
// Any text tokenizes: unbalanced brackets and unterminated literals become tokens as written.
std::vector<FormulaToken> tokenizeFormula(std::string_view formula);

// Writes tokens back as formula text: a text literal quoted with its quotes doubled, an
// intersection as one space, white space left out, every other token as its text.
std::string formulaText(const std::vector<FormulaToken>& tokens);

// Shifts one reference operand ("A1", "$A1:B$2", "Sheet2!A:C", "'My Sheet'!3:5") by column and
// row offsets: each ":"-separated part moves unless "$" pins it; a sheet prefix stays. A part
// carried off the sheet becomes empty. A lone part of letters (a name such as TAX) stays.
std::string shiftReference(std::string_view operand, int columnOffset, int rowOffset);

// The formula of a shared-formula group member: the master's formula with every reference moved
// by the member's offset from the master.
std::string shiftFormula(std::string_view formula, int columnOffset, int rowOffset);

}  // namespace tabulon::workbook
