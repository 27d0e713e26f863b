#pragma once

#include <memory>
#include <string_view>

#include "server/dispatch.h"
#include "server/json_writer.h"
#include "workbook/cell_formula.h"
#include "workbook/data_validation.h"
#include "workbook/defined_names.h"

namespace tabulon::server {

// The version the server reports, set once as the project's version in CMakeLists.txt.
inline constexpr std::string_view version = TABULON_VERSION;

// The server "tabulon" with the tool capability and the eight tools, registered in this order:
// list_sheets, read_excel_range, get_cell_formula, list_named_ranges, add_named_range,
// edit_named_range, remove_named_range, list_data_validations.
std::unique_ptr<Server> newMCPServer();

// The records as results show them: members in declared order, optional ones left out.
void writeNamedRange(JsonWriter& writer, const workbook::NamedRange& range);
void writeCellFormula(JsonWriter& writer, const workbook::CellFormulaResult& formula);
void writeDataValidation(JsonWriter& writer, const workbook::DataValidationResult& rule);

}  // namespace tabulon::server
