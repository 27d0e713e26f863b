#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/dispatch.h"
#include "server/json_writer.h"
#include "workbook/cell_formula.h"
#include "workbook/data_validation.h"
#include "workbook/defined_names.h"

namespace tabulon::server {

// The version the server reports, set once as the project's version in CMakeLists.txt.
inline constexpr std::string_view version = TABULON_VERSION;

// A named group of tools that the command line chooses.
struct ToolSet {
  std::string_view name;
  bool hasReader;  // holds a tool that changes no file
};

// The tool sets that exist, in the order the help lists them: "read" (list_sheets,
// read_excel_range, get_cell_formula, list_named_ranges, list_data_validations) and "names"
// (add_named_range, edit_named_range, remove_named_range).
std::span<const ToolSet> toolSets();

// What the server offers, as the command line chose it. The default is the server started
// without options.
struct ServerOptions {
  std::vector<std::string> toolSets = {"names", "read"};
  bool readOnly = false;                    // no tool that changes a file
  std::vector<std::string> allowedFolders;  // as given; their final paths are platform's
  bool configured = false;                  // any option given: the instructions say the above
};

// The server "tabulon" with the tool capability and the tools of the chosen sets (less those
// that change files when read-only), registered in this order: list_sheets, read_excel_range,
// get_cell_formula, list_named_ranges, add_named_range, edit_named_range, remove_named_range,
// list_data_validations. Every call first checks its "path" argument against the folders the
// process is confined to (platform/confined_path.h). When `options.configured`, initialize and
// server/discover carry instructions that name the folders and say whether files may change.
std::unique_ptr<Server> newMCPServer(const ServerOptions& options = {});

// The records as results show them: members in declared order, optional ones left out.
void writeNamedRange(JsonWriter& writer, const workbook::NamedRange& range);
void writeCellFormula(JsonWriter& writer, const workbook::CellFormulaResult& formula);
void writeDataValidation(JsonWriter& writer, const workbook::DataValidationResult& rule);

}  // namespace tabulon::server
