/*
 * Tokenizes spreadsheet formula text, writes tokens back as text and moves cell references for
 * shared formulas. In its first pass tokenizeFormula gathers operand characters in a buffer, which
 * each operator, bracket or separator flushes as a range operand. It keeps a stack of open
 * function, subexpression and array brackets to tell argument commas from union commas. A second
 * pass relabels white space, signs and operands from their neighbours. shiftFormula tokenizes,
 * passes each range operand through shiftReference (whose shiftPart moves each ":"-separated part)
 * and writes the result back with formulaText.
 */
#include "workbook/formula.h"

#include <algorithm>
#include <array>
#include <optional>

#include "workbook/cell_ref.h"

namespace tabulon::workbook {

namespace {

// The error values an operand can start with; errorLiteralAt takes the longest one that matches,
// so the order of this table does not decide a match.
constexpr std::array<std::string_view, 17> kErrorLiterals = {
    "#NULL!",    "#DIV/0!",       "#VALUE!", "#REF!",      "#NAME?",  "#NUM!",
    "#N/A",      "#GETTING_DATA", "#SPILL!", "#CALC!",     "#FIELD!", "#BLOCKED!",
    "#CONNECT!", "#UNKNOWN!",     "#BUSY!",  "#EXTERNAL!", "#PYTHON!"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return upper(x) == upper(y); });
}

// The error literal that starts the text, longest first, letter case ignored.
std::string_view errorLiteralAt(std::string_view text) {
  std::string_view best;
  for (std::string_view literal : kErrorLiterals) {
    if (literal.size() > best.size() && text.size() >= literal.size() &&
        equalsIgnoringCase(text.substr(0, literal.size()), literal)) {
      best = literal;
    }
  }
  return best;
}

// A number's mantissa followed by "E", waiting for the exponent's sign ("1.5E", "2e").
bool isMantissaWithExponentMark(std::string_view token) {
  // At least one mantissa digit is needed: "1.E" and "2e" qualify, while ".E" and "A1E" do not, so
  // in "A1E-1" the "-" stays a subtraction.
  if (token.size() < 2 || (token.back() != 'E' && token.back() != 'e')) return false;
  token.remove_suffix(1);
  bool digit = false;
  bool point = false;
  for (char c : token) {
    if (isDigit(c)) {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// "1.", ".5" and "2E+3" pass, while "E3" and "1E" fail; no sign is accepted in front, as the
// tokenizer makes signs operators.
bool isNumber(std::string_view text) {
  size_t i = 0;
  bool digits = false;
  while (i < text.size() && isDigit(text[i])) ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i == start) return false;
  }
  return i == text.size();
}

bool isOperandEnd(const FormulaToken& t) {
  return t.type == FormulaTokenType::kOperand || t.type == FormulaTokenType::kFunctionStop ||
         t.type == FormulaTokenType::kSubexpressionStop;
}

bool isOperandStart(const FormulaToken& t) {
  return t.type == FormulaTokenType::kOperand || t.type == FormulaTokenType::kFunctionStart ||
         t.type == FormulaTokenType::kSubexpressionStart;
}

// A sign is an operator between two values after a value, else the sign of what follows.
bool endsValue(const FormulaToken& t) {
  return isOperandEnd(t) || t.type == FormulaTokenType::kPostfixOperator ||
         t.type == FormulaTokenType::kArrayStop;
}

// What each entry of the bracket stack opened; ")" and "}" close only an entry of their own kind
// and otherwise become kUnknown tokens.
enum class Open { kFunction, kSubexpression, kArray };

}  // namespace

std::vector<FormulaToken> tokenizeFormula(std::string_view formula) {
  if (!formula.empty() && formula[0] == '=') formula.remove_prefix(1);
  std::vector<FormulaToken> tokens;
  std::vector<Open> open;
  std::string token;
  // Each flushed buffer starts as a range operand; the second pass relabels numbers and TRUE or
  // FALSE, so "12" and "A1" look alike until then. clear() makes the moved-from string empty again
  // before it is reused.
  auto flush = [&] {
    if (token.empty()) return;
    tokens.push_back({FormulaTokenType::kOperand, FormulaOperand::kRange, std::move(token)});
    token.clear();
  };
  auto push = [&](FormulaTokenType type, std::string_view text) {
    flush();
    tokens.push_back({type, FormulaOperand::kNone, std::string(text)});
  };
  size_t n = formula.size();
  size_t i = 0;
  while (i < n) {
    char c = formula[i];
    // A text literal: a doubled quote inside it stands for one quote, and a literal with no
    // closing quote runs to the end of the formula and still yields a text operand.
    if (c == '"') {
      flush();
      std::string literal;
      size_t j = i + 1;
      while (j < n) {
        if (formula[j] == '"') {
          if (j + 1 < n && formula[j + 1] == '"') {
            literal.push_back('"');
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        literal.push_back(formula[j++]);
      }
      tokens.push_back({FormulaTokenType::kOperand, FormulaOperand::kText, std::move(literal)});
      i = j;
      continue;
    }
    if (c == '\'') {
      // A quoted sheet name belongs to the reference that follows it.
      token.push_back(c);
      size_t j = i + 1;
      while (j < n) {
        if (formula[j] == '\'') {
          if (j + 1 < n && formula[j + 1] == '\'') {
            token.append("''");
            j += 2;
            continue;
          }
          // The closing quote stays in the buffer too, so "'My Sheet'!A1" remains one operand;
          // without a closing quote the rest of the formula joins it.
          token.push_back('\'');
          ++j;
          break;
        }
        token.push_back(formula[j++]);
      }
      i = j;
      continue;
    }
    if (c == '[') {
      // Workbook indexes and structured references, brackets nested.
      size_t depth = 0;
      // depth counts the "[" seen, so "[Table1[[#Headers],[Col]]]" ends only at the "]" matching
      // the first one; every character inside, commas included, joins the operand buffer, and an
      // unbalanced "[" takes the rest of the formula.
      size_t j = i;
      while (j < n) {
        char d = formula[j++];
        token.push_back(d);
        if (d == '[') ++depth;
        if (d == ']' && --depth == 0) break;
      }
      i = j;
      continue;
    }
    // An error literal is recognised only where an operand starts: in "Sheet1!#REF!" the "#" joins
    // the buffer, and a "#" matching no literal falls through to the cases below. The operand
    // keeps the letter case as written.
    if (c == '#' && token.empty()) {
      std::string_view literal = errorLiteralAt(formula.substr(i));
      if (!literal.empty()) {
        tokens.push_back({FormulaTokenType::kOperand, FormulaOperand::kError,
                          std::string(formula.substr(i, literal.size()))});
        i += literal.size();
        continue;
      }
    }
    if ((c == '+' || c == '-') && isMantissaWithExponentMark(token)) {
      token.push_back(c);
      ++i;
      continue;
    }
    // Inside an array constant ";" separates rows and "}" closes it; elsewhere both become
    // kUnknown tokens, so unbalanced text still tokenizes.
    bool inArray = !open.empty() && open.back() == Open::kArray;
    if (c == '{') {
      push(FormulaTokenType::kArrayStart, "{");
      open.push_back(Open::kArray);
      ++i;
      continue;
    }
    if (c == ';' || c == '}') {
      if (!inArray) {
        push(FormulaTokenType::kUnknown, std::string_view(&formula[i], 1));
      } else if (c == ';') {
        push(FormulaTokenType::kArrayRowSeparator, ";");
      } else {
        push(FormulaTokenType::kArrayStop, "}");
        open.pop_back();
      }
      ++i;
      continue;
    }
    if (isSpace(c)) {
      size_t j = i;
      while (j < n && isSpace(formula[j])) ++j;
      push(FormulaTokenType::kWhitespace, formula.substr(i, j - i));
      i = j;
      continue;
    }
    if (i + 1 < n && (c == '<' || c == '>')) {
      std::string_view pair = formula.substr(i, 2);
      if (pair == ">=" || pair == "<=" || pair == "<>") {
        push(FormulaTokenType::kInfixOperator, pair);
        i += 2;
        continue;
      }
    }
    if (std::string_view("+-*/^&=<>").find(c) != std::string_view::npos) {
      push(FormulaTokenType::kInfixOperator, std::string_view(&formula[i], 1));
      ++i;
      continue;
    }
    if (c == '%') {
      push(FormulaTokenType::kPostfixOperator, "%");
      ++i;
      continue;
    }
    // Buffered text before "(" is the function's name and is taken whole rather than flushed as an
    // operand, so "SUM(" gives one kFunctionStart token; after white space or an operator the
    // buffer is empty and "(" opens a subexpression.
    if (c == '(') {
      if (!token.empty()) {
        tokens.push_back({FormulaTokenType::kFunctionStart, FormulaOperand::kNone, token});
        token.clear();
        open.push_back(Open::kFunction);
      } else {
        push(FormulaTokenType::kSubexpressionStart, "(");
        open.push_back(Open::kSubexpression);
      }
      ++i;
      continue;
    }
    // Inside a function call or an array constant a comma separates arguments or items; at the top
    // level or inside plain parentheses, as in "(A1,B1)", it is the union operator.
    if (c == ',') {
      bool argument = !open.empty() && open.back() != Open::kSubexpression;
      push(argument ? FormulaTokenType::kArgument : FormulaTokenType::kInfixOperator, ",");
      ++i;
      continue;
    }
    if (c == ')') {
      if (!open.empty() && open.back() == Open::kFunction) {
        push(FormulaTokenType::kFunctionStop, ")");
        open.pop_back();
      } else if (!open.empty() && open.back() == Open::kSubexpression) {
        push(FormulaTokenType::kSubexpressionStop, ")");
        open.pop_back();
      } else {
        push(FormulaTokenType::kUnknown, ")");
      }
      ++i;
      continue;
    }
    // Every other character, letters, digits, "$", "!", ":" and "." among them, extends the
    // operand buffer, so "Sheet1!$A$1:B2" stays one operand.
    token.push_back(c);
    ++i;
  }
  flush();

  // Second pass: white space between two values is the intersection operator, a sign after no
  // value is a prefix, and operands are told apart.
  const FormulaToken* previous = nullptr;
  for (size_t k = 0; k < tokens.size(); ++k) {
    FormulaToken& t = tokens[k];
    // White space does not become `previous` unless it turns into an intersection. In "A1 -B1" the
    // run is followed by an operator, so the "-" still sees A1 and stays a subtraction; in "A1:B5
    // C3" the run sits between two values and becomes the intersection operator.
    if (t.type == FormulaTokenType::kWhitespace) {
      const FormulaToken* following = nullptr;
      for (size_t m = k + 1; m < tokens.size() && following == nullptr; ++m) {
        if (tokens[m].type != FormulaTokenType::kWhitespace) following = &tokens[m];
      }
      if (previous != nullptr && following != nullptr && isOperandEnd(*previous) &&
          isOperandStart(*following)) {
        t.type = FormulaTokenType::kIntersection;
        previous = &t;
      }
      continue;
    }
    // A sign at the start, after "(", "," or another operator becomes a prefix, so "=-A1" and
    // "=2*-3" negate, while after ")", "%" or "}" it stays infix.
    if (t.type == FormulaTokenType::kInfixOperator && (t.text == "-" || t.text == "+") &&
        (previous == nullptr || !endsValue(*previous))) {
      t.type = FormulaTokenType::kPrefixOperator;
    }
    // Only buffered operands are relabelled, TRUE and FALSE in any letter case: "1E5" and ".5"
    // become numbers, while "A1", "1:3" and names stay ranges.
    if (t.type == FormulaTokenType::kOperand && t.operand == FormulaOperand::kRange) {
      if (equalsIgnoringCase(t.text, "TRUE") || equalsIgnoringCase(t.text, "FALSE")) {
        t.operand = FormulaOperand::kLogical;
      } else if (isNumber(t.text)) {
        t.operand = FormulaOperand::kNumber;
      }
    }
    previous = &t;
  }
  return tokens;
}

std::string formulaText(const std::vector<FormulaToken>& tokens) {
  std::string out;
  for (const FormulaToken& t : tokens) {
    switch (t.type) {
      case FormulaTokenType::kOperand:
        if (t.operand == FormulaOperand::kText) {
          out.push_back('"');
          for (char c : t.text) {
            if (c == '"') out.push_back('"');
            out.push_back(c);
          }
          out.push_back('"');
        } else {
          out += t.text;
        }
        break;
      case FormulaTokenType::kFunctionStart:
        out += t.text;
        out.push_back('(');
        break;
      case FormulaTokenType::kIntersection:
        out.push_back(' ');
        break;
      case FormulaTokenType::kWhitespace:
        break;
      default:
        out += t.text;
        break;
    }
  }
  return out;
}

namespace {

bool allOf(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}

// One part of a reference, after its sheet prefix. Nothing when it is no reference (a name, an
// error literal) and stays as written; the empty text when the shift carries it off the sheet.
std::optional<std::string> shiftPart(std::string_view part, int columnOffset, int rowOffset,
                                     bool alone) {
  // bare is the part without any "$"; pinnedFirst marks a "$" before the first character and
  // pinnedLater one further on, which in a cell reference pins the row.
  std::string bare;
  for (char c : part) {
    if (c != '$') bare.push_back(c);
  }
  bool pinnedFirst = !part.empty() && part[0] == '$';
  bool pinnedLater = part.find('$', 1) != std::string_view::npos;
  // Letters only: a column of a range such as "B:D", shifted by +2 to "D" or by -2 off the sheet
  // to the empty text; a "$"-pinned column stays as written.
  if (allOf(bare, isLetter)) {
    // A lone word is a defined name, not a column: only "A:C" names columns.
    if (alone || pinnedFirst) return std::nullopt;
    Result<int> column = columnNumber(bare);
    if (!column.ok()) return std::nullopt;
    int moved = column.value() + columnOffset;
    if (moved < 1 || moved > kMaxColumn) return std::string();
    return columnLetters(moved);
  }
  // Digits only: a row of a range such as "3:5". More than seven digits, or a row outside the
  // sheet, is no row and stays as written, which also keeps std::stoi within int range.
  if (allOf(bare, isDigit)) {
    if (pinnedFirst || bare.size() > 7) return std::nullopt;
    int row = std::stoi(bare);
    if (row < 1 || row > kMaxRow) return std::nullopt;
    int moved = row + rowOffset;
    if (moved < 1 || moved > kMaxRow) return std::string();
    return std::to_string(moved);
  }
  if (bare.empty() || !isLetter(bare[0])) return std::nullopt;
  for (char c : bare) {
    if (!isLetter(c) && !isDigit(c)) return std::nullopt;
  }
  Result<CellRef> ref = parseCellRef(bare);
  if (!ref.ok()) return std::nullopt;
  // Each "$" pins only its own axis: shifting by one column and one row, "$B3" gives "$B4", "B$3"
  // gives "C$3" and "$B$3" stays.
  if (pinnedFirst && pinnedLater) return std::string(part);
  int column = ref.value().column + (pinnedFirst ? 0 : columnOffset);
  int row = ref.value().row + (pinnedLater ? 0 : rowOffset);
  if (column < 1 || column > kMaxColumn || row < 1 || row > kMaxRow) return std::string();
  std::string out;
  if (pinnedFirst) out.push_back('$');
  out += columnLetters(column);
  if (pinnedLater) out.push_back('$');
  out += std::to_string(row);
  return out;
}

}  // namespace

// Splitting at every ":" and keeping the text up to the last "!" of a part as its prefix lets
// "Sheet2!A1:B2" move both corners and "'My Sheet'!3:5" keep its quoted name; `alone` holds only
// for an operand without ":".
std::string shiftReference(std::string_view operand, int columnOffset, int rowOffset) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = operand.find(':', start);
    parts.push_back(operand.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(':');
    std::string_view part = parts[k];
    size_t bang = part.rfind('!');
    std::string_view prefix = bang == std::string_view::npos ? "" : part.substr(0, bang + 1);
    std::string_view reference = part.substr(prefix.size());
    std::optional<std::string> shifted =
        shiftPart(reference, columnOffset, rowOffset, parts.size() == 1);
    out += prefix;
    // A part that shiftPart leaves alone is copied as written; one carried off the sheet adds
    // nothing after its prefix, so "A1" shifted up by one row becomes the empty text.
    out += shifted ? std::string_view(*shifted) : reference;
  }
  return out;
}

// Only range operands move: text literals, numbers, error values, logicals and function names pass
// through, and the result has no leading "=" or plain white space.
std::string shiftFormula(std::string_view formula, int columnOffset, int rowOffset) {
  std::vector<FormulaToken> tokens = tokenizeFormula(formula);
  for (FormulaToken& t : tokens) {
    if (t.type == FormulaTokenType::kOperand && t.operand == FormulaOperand::kRange) {
      t.text = shiftReference(t.text, columnOffset, rowOffset);
    }
  }
  return formulaText(tokens);
}

}  // namespace tabulon::workbook
