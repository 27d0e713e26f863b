#include "server/tools.h"

#include <string>
#include <utility>
#include <vector>

#include "server/arguments.h"
#include "workbook/read_range.h"
#include "workbook/workbook.h"

namespace tabulon::server {

namespace {

constexpr char kPathDescription[] = "Path to the Excel file";

Parameter required(std::string name, std::string description) {
  return Parameter{std::move(name), ParameterType::kString, std::move(description), true};
}

Parameter optional(std::string name, std::string description,
                   ParameterType type = ParameterType::kString) {
  return Parameter{std::move(name), type, std::move(description), false};
}

void writeStringList(JsonWriter& writer, const std::vector<std::string>& names) {
  writer.beginArray();
  for (const std::string& name : names) writer.string(name);
  writer.endArray();
}

ToolResult namedRangeResult(const Result<workbook::NamedRange>& range) {
  if (!range.ok()) return errorResult(range.error().message());
  return jsonResult([value = range.value()](JsonWriter& w) { writeNamedRange(w, value); });
}

ToolResult listSheetsTool(const ToolCall& call) {
  Result<std::string> path = requiredString(call.arguments, "path");
  if (!path.ok()) return errorResult(path.error().message());
  Result<std::vector<std::string>> names = workbook::listSheets(path.value());
  if (!names.ok()) return errorResult(names.error().message());
  return jsonResult([value = std::move(names).value()](JsonWriter& w) {
    if (value.empty()) {
      w.null();  // a workbook without sheets lists as null, not []
    } else {
      writeStringList(w, value);
    }
  });
}

ToolResult readExcelRangeTool(const ToolCall& call) {
  Result<std::string> path = requiredString(call.arguments, "path");
  if (!path.ok()) return errorResult(path.error().message());
  Result<std::string> sheetName = requiredString(call.arguments, "sheetName");
  if (!sheetName.ok()) return errorResult(sheetName.error().message());
  Result<std::string> range = requiredString(call.arguments, "range");
  if (!range.ok()) return errorResult(range.error().message());
  Result<std::unique_ptr<workbook::PreparedRange>> prepared =
      workbook::prepareExcelRange(path.value(), sheetName.value(), range.value());
  if (!prepared.ok()) return errorResult(prepared.error().message());
  // The cells are visited while the response is written, so a large range is never held as
  // text; the prepared range keeps the workbook open until the result is gone.
  std::shared_ptr<workbook::PreparedRange> cells = std::move(prepared).value();
  return jsonResult([cells](JsonWriter& w) {
    if (cells->cellCount() == 0) {
      w.null();
      return;
    }
    w.beginArray();
    cells->visit([&w](std::string_view cell, std::string_view value) {
      w.beginObject();
      w.key("cell");
      w.string(cell);
      if (!value.empty()) {
        w.key("value");
        w.string(value);
      }
      w.endObject();
    });
    w.endArray();
  });
}

ToolResult getCellFormulaTool(const ToolCall& call) {
  Result<std::string> path = requiredString(call.arguments, "path");
  if (!path.ok()) return errorResult(path.error().message());
  Result<std::string> sheetName = requiredString(call.arguments, "sheetName");
  if (!sheetName.ok()) return errorResult(sheetName.error().message());
  Result<std::string> cell = requiredString(call.arguments, "cell");
  if (!cell.ok()) return errorResult(cell.error().message());
  Result<workbook::CellFormulaResult> formula =
      workbook::getCellFormula(path.value(), sheetName.value(), cell.value());
  if (!formula.ok()) return errorResult(formula.error().message());
  return jsonResult(
      [value = std::move(formula).value()](JsonWriter& w) { writeCellFormula(w, value); });
}

ToolResult listNamedRangesTool(const ToolCall& call) {
  Result<std::string> path = requiredString(call.arguments, "path");
  if (!path.ok()) return errorResult(path.error().message());
  Result<std::vector<workbook::NamedRange>> ranges = workbook::listNamedRanges(path.value());
  if (!ranges.ok()) return errorResult(ranges.error().message());
  return jsonResult([value = std::move(ranges).value()](JsonWriter& w) {
    w.beginArray();
    for (const workbook::NamedRange& range : value) writeNamedRange(w, range);
    w.endArray();
  });
}

ToolResult addNamedRangeTool(const ToolCall& call) {
  Result<std::string> path = requiredString(call.arguments, "path");
  if (!path.ok()) return errorResult(path.error().message());
  Result<std::string> name = requiredString(call.arguments, "name");
  if (!name.ok()) return errorResult(name.error().message());
  Result<std::string> ref = requiredString(call.arguments, "ref");
  if (!ref.ok()) return errorResult(ref.error().message());
  std::string comment = optionalString(call.arguments, "comment");
  return namedRangeResult(
      workbook::addNamedRange(path.value(), name.value(), ref.value(), comment));
}

ToolResult editNamedRangeTool(const ToolCall& call) {
  Result<std::string> path = requiredString(call.arguments, "path");
  if (!path.ok()) return errorResult(path.error().message());
  Result<std::string> name = requiredString(call.arguments, "name");
  if (!name.ok()) return errorResult(name.error().message());
  std::string newName = optionalString(call.arguments, "newName");
  std::string newRef = optionalString(call.arguments, "newRef");
  std::string newComment = optionalString(call.arguments, "newComment");
  bool clearComment = optionalBool(call.arguments, "clearComment");
  return namedRangeResult(workbook::editNamedRange(path.value(), name.value(), newName, newRef,
                                                   newComment, clearComment));
}

ToolResult removeNamedRangeTool(const ToolCall& call) {
  Result<std::string> path = requiredString(call.arguments, "path");
  if (!path.ok()) return errorResult(path.error().message());
  Result<std::string> name = requiredString(call.arguments, "name");
  if (!name.ok()) return errorResult(name.error().message());
  Result<std::string> removed = workbook::removeNamedRange(path.value(), name.value());
  if (!removed.ok()) return errorResult(removed.error().message());
  return jsonResult([value = std::move(removed).value()](JsonWriter& w) {
    w.beginObject();
    w.key("name");
    w.string(value);
    w.endObject();
  });
}

ToolResult listDataValidationsTool(const ToolCall& call) {
  Result<std::string> path = requiredString(call.arguments, "path");
  if (!path.ok()) return errorResult(path.error().message());
  Result<std::string> sheetName = requiredString(call.arguments, "sheetName");
  if (!sheetName.ok()) return errorResult(sheetName.error().message());
  Result<std::vector<workbook::DataValidationResult>> rules =
      workbook::listDataValidations(path.value(), sheetName.value());
  if (!rules.ok()) return errorResult(rules.error().message());
  return jsonResult([value = std::move(rules).value()](JsonWriter& w) {
    w.beginArray();
    for (const workbook::DataValidationResult& rule : value) writeDataValidation(w, rule);
    w.endArray();
  });
}

void writeOptional(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  w.key(key);
  w.string(*value);
}

void writeNonEmpty(JsonWriter& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.key(key);
  w.string(value);
}

void writeIfTrue(JsonWriter& w, std::string_view key, bool value) {
  if (!value) return;
  w.key(key);
  w.boolean(true);
}

}  // namespace

void writeNamedRange(JsonWriter& w, const workbook::NamedRange& range) {
  w.beginObject();
  w.key("name");
  w.string(range.name);
  w.key("ref");
  w.string(range.ref);
  if (range.sheet) {
    w.key("sheet");
    w.integer(*range.sheet);
  }
  writeOptional(w, "comment", range.comment);
  w.endObject();
}

void writeCellFormula(JsonWriter& w, const workbook::CellFormulaResult& formula) {
  w.beginObject();
  w.key("cell");
  w.string(formula.cell);
  w.key("formula");
  w.string(formula.formula);
  w.endObject();
}

void writeDataValidation(JsonWriter& w, const workbook::DataValidationResult& rule) {
  w.beginObject();
  w.key("sqref");
  w.string(rule.sqref);
  writeNonEmpty(w, "type", rule.type);
  writeNonEmpty(w, "operator", rule.operatorName);
  writeIfTrue(w, "allowBlank", rule.allowBlank);
  writeIfTrue(w, "showDropDown", rule.showDropDown);
  writeIfTrue(w, "showErrorMessage", rule.showErrorMessage);
  writeIfTrue(w, "showInputMessage", rule.showInputMessage);
  writeNonEmpty(w, "formula1", rule.formula1);
  writeNonEmpty(w, "formula2", rule.formula2);
  writeOptional(w, "errorStyle", rule.errorStyle);
  writeOptional(w, "errorTitle", rule.errorTitle);
  writeOptional(w, "error", rule.error);
  writeOptional(w, "promptTitle", rule.promptTitle);
  writeOptional(w, "prompt", rule.prompt);
  w.endObject();
}

std::unique_ptr<Server> newMCPServer() {
  auto server = std::make_unique<Server>("tabulon", std::string(version));
  ToolRegistry& tools = server->registry();

  tools.add({"list_sheets",
             "List all sheet names in an Excel file",
             {required("path", kPathDescription)}},
            listSheetsTool);
  tools.add(
      {"read_excel_range",
       "Read a specific range from an Excel sheet and return as JSON",
       {required("path", kPathDescription), required("sheetName", "Name of the sheet to read"),
        required("range", "Excel range to read (e.g., \"B6:D13\")")}},
      readExcelRangeTool);
  tools.add({"get_cell_formula",
             "Get the formula for a single cell in an Excel sheet",
             {required("path", kPathDescription),
              required("sheetName", "Name of the sheet containing the cell"),
              required("cell", "Cell reference to inspect (e.g., \"C5\")")}},
            getCellFormulaTool);
  tools.add({"list_named_ranges",
             "List all named ranges (defined names) in an Excel file",
             {required("path", kPathDescription)}},
            listNamedRangesTool);
  tools.add({"add_named_range",
             "Add or update a named range (defined name) in an Excel file",
             {required("path", kPathDescription), required("name", "Name for the named range"),
              required("ref", "Reference for the named range (e.g., \"Sheet1!A1:B2\")"),
              optional("comment", "Optional comment for the named range")}},
            addNamedRangeTool);
  tools.add(
      {"edit_named_range",
       "Edit an existing named range (defined name) in an Excel file. Errors if the range "
       "does not exist. All fields except path and name are optional.",
       {required("path", kPathDescription),
        required("name", "Current name of the named range to edit"),
        optional("newName", "New name for the named range (omit to keep current name)"),
        optional("newRef",
                 "New reference for the named range (e.g., \"Sheet1!A1:B2\"; omit to keep "
                 "current reference)"),
        optional("newComment", "New comment for the named range (omit to keep current comment)"),
        optional("clearComment", "Set to true to remove the comment entirely",
                 ParameterType::kBoolean)}},
      editNamedRangeTool);
  tools.add(
      {"remove_named_range",
       "Remove a named range (defined name) from an Excel file",
       {required("path", kPathDescription), required("name", "Name of the named range to remove")}},
      removeNamedRangeTool);
  tools.add({"list_data_validations",
             "List all data validations in a worksheet",
             {required("path", kPathDescription),
              required("sheetName", "Name of the worksheet to inspect")}},
            listDataValidationsTool);
  return server;
}

}  // namespace tabulon::server
