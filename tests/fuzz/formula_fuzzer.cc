// A formula through the tokenizer, the writer and the shared-formula shift. Input: two bytes
// giving the column and row offsets, then the formula.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "workbook/formula.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Offsets up to a whole sheet's width and height either way.
  int columnOffset = (static_cast<int8_t>(data[0])) * 129;
  int rowOffset = (static_cast<int8_t>(data[1])) * 8257;
  std::string_view formula(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<tabulon::workbook::FormulaToken> tokens = tabulon::workbook::tokenizeFormula(formula);
  std::string text = tabulon::workbook::formulaText(tokens);
  (void)tabulon::workbook::shiftFormula(formula, columnOffset, rowOffset);
  for (const tabulon::workbook::FormulaToken& token : tokens) {
    if (token.operand == tabulon::workbook::FormulaOperand::kRange) {
      (void)tabulon::workbook::shiftReference(token.text, columnOffset, rowOffset);
      (void)tabulon::workbook::shiftReference(token.text, -columnOffset, -rowOffset);
    }
  }
  (void)tabulon::workbook::tokenizeFormula(text);
  return 0;
}
