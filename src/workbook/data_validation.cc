/*
 * Extracts a worksheet's data-validation rules from its XML. parseDataValidations converts the
 * part to UTF-8 when needed and finds the top-level dataValidations and extLst elements. It parses
 * each one alone as a pugixml fragment. RuleReader fills one DataValidationResult per
 * dataValidation element, taking formulas as raw inner XML located through scanXmlElement and
 * decoded by decodeFormula. listDataValidations opens the file and keeps the parsed rules with the
 * workbook under the sheet's part name and the key "validations", so that sharedValue can hand
 * back the kept KeptRules on later calls.
 */
#include "workbook/data_validation.h"

#include <cctype>
#include <exception>
#include <pugixml.hpp>
#include <utility>

#include "workbook/workbook.h"
#include "workbook/xml.h"
#include "workbook/xml_scanner.h"

namespace tabulon::workbook {

namespace {

// appendExtensionRules reads only ext elements whose uri attribute equals this text exactly; it
// skips all others.
constexpr std::string_view kDataValidationExtensionUri = "{CCE6A557-97BC-4b89-ADB6-D9C93CAAB3DF}";

// Parses one element of the part on its own. pugixml does not resolve namespace prefixes, so the
// fragment needs none of the declarations of its ancestors; elements are matched by local name.
Status parseFragment(std::string_view part, const ElementSpan& span, pugi::xml_document* document) {
  pugi::xml_parse_result parsed;
  // Exceptions thrown while loading become an Error instead of leaving this function.
  try {
    parsed = document->load_buffer(part.data() + span.begin, span.end - span.begin,
                                   pugi::parse_default, pugi::encoding_utf8);
  } catch (const std::exception& e) {
    return Error(std::string("XML reader failed: ") + e.what());
  }
  if (!parsed) {
    std::string reason = parsed.description();
    // The reason's first letter is lowered to match the other error texts. The offset, clamped at
    // zero, is relative to the fragment, so span.begin is added to place it within the whole part.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return xmlSyntaxError(
        part, span.begin + static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0)), reason);
  }
  return Status::success();
}

std::string elementText(pugi::xml_node element) {
  std::string text;
  // Only direct text and CDATA children count; text inside nested elements is ignored.
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// Only the three references that formulas commonly hold are decoded, in one pass, so that
// "&amp;lt;" gives "&lt;"; &quot;, &apos; and numeric references stay as written.
std::string decodeFormula(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '&') {
      std::string_view rest = raw.substr(i);
      if (rest.starts_with("&amp;")) {
        decoded += '&';
        i += 5;
        continue;
      }
      if (rest.starts_with("&lt;")) {
        decoded += '<';
        i += 4;
        continue;
      }
      if (rest.starts_with("&gt;")) {
        decoded += '>';
        i += 4;
        continue;
      }
    }
    decoded += raw[i++];
  }
  // When the raw text begins with a quote, each doubled quote anywhere in the decoded text becomes
  // one. Example: "say ""hi""" becomes "say "hi"".
  if (!raw.starts_with('"')) return decoded;
  std::string collapsed;
  collapsed.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    collapsed += decoded[i];
    if (decoded[i] == '"' && i + 1 < decoded.size() && decoded[i + 1] == '"') ++i;
  }
  return collapsed;
}

// The opening and closing wrappers are removed independently, at most one of each.
std::string stripFormulaMarkup(std::string formula) {
  constexpr std::string_view kOpen = "<xm:f>";
  constexpr std::string_view kClose = "</xm:f>";
  if (std::string_view(formula).starts_with(kOpen)) formula.erase(0, kOpen.size());
  if (std::string_view(formula).ends_with(kClose)) formula.resize(formula.size() - kClose.size());
  return formula;
}

class RuleReader {
 public:
  RuleReader(std::string_view part, size_t fragmentBegin)
      : part_(part), fragmentBegin_(fragmentBegin) {}

  // Fills `rule` from a dataValidation element. An extension rule is read strictly: a flag
  // that is no boolean ("0", "1", "true", "false") is a fault, reported as false.
  Result<bool> read(pugi::xml_node element, bool extension, DataValidationResult* rule) const {
    // A missing attribute gives "" here. A missing flag below leaves its field unchanged.
    rule->sqref = element.attribute("sqref").value();
    rule->type = element.attribute("type").value();
    rule->operatorName = element.attribute("operator").value();
    const struct {
      const char* name;
      bool* field;
    } flags[] = {
        {"allowBlank", &rule->allowBlank},
        {"showDropDown", &rule->showDropDown},
        {"showErrorMessage", &rule->showErrorMessage},
        {"showInputMessage", &rule->showInputMessage},
    };
    for (const auto& flag : flags) {
      pugi::xml_attribute attribute = element.attribute(flag.name);
      if (!attribute) continue;
      std::string_view value = attribute.value();
      *flag.field = value == "1" || value == "true";
      // In extension mode, an unrecognised flag returns false rather than an Error, so the caller
      // can stop that block and keep the rules it already read.
      if (extension && !*flag.field && value != "0" && value != "false") return false;
    }
    const struct {
      const char* name;
      std::optional<std::string>* field;
    } texts[] = {
        {"errorStyle", &rule->errorStyle}, {"errorTitle", &rule->errorTitle},
        {"error", &rule->error},           {"promptTitle", &rule->promptTitle},
        {"prompt", &rule->prompt},
    };
    for (const auto& text : texts) {
      pugi::xml_attribute attribute = element.attribute(text.name);
      // An optional text is set only when its attribute exists, so an empty attribute gives ""
      // rather than nothing.
      if (attribute) *text.field = std::string(attribute.value());
    }

    std::string sqrefElement = elementText(xmlChild(element, "sqref"));
    // A sqref child element overrides the attribute. It also marks the form whose formulas are
    // wrapped in xm:f, which is stripped below.
    const bool sqrefFromElement = !sqrefElement.empty();
    if (sqrefFromElement) rule->sqref = std::move(sqrefElement);
    for (const auto& [name, field] :
         {std::pair{"formula1", &rule->formula1}, std::pair{"formula2", &rule->formula2}}) {
      pugi::xml_node formula = xmlChild(element, name);
      if (!formula) continue;
      // The raw inner XML is used instead of pugixml's text, so entities are decoded only by
      // decodeFormula's rules.
      Result<std::string_view> raw = innerXml(formula);
      if (!raw.ok()) return raw.error();
      *field = decodeFormula(raw.value());
      if (sqrefFromElement) *field = stripFormulaMarkup(std::move(*field));
    }
    return true;
  }

 private:
  // The content of an element exactly as the part holds it, found from the element's offset
  // in the fragment's buffer.
  Result<std::string_view> innerXml(pugi::xml_node element) const {
    // offset_debug gives the offset of the element's name within the fragment buffer. One byte
    // earlier is its "<", and adding fragmentBegin_ maps that position into the whole part. A
    // value below 1 means pugixml has no position for the element.
    const ptrdiff_t nameOffset = element.offset_debug();
    if (nameOffset < 1)
      return Error("XML reader lost the position of <" + std::string(element.name()) + ">");
    Result<ElementSpan> span = scanXmlElement(part_, fragmentBegin_ + nameOffset - 1);
    if (!span.ok()) return span.error();
    return part_.substr(span.value().innerBegin, span.value().innerEnd - span.value().innerBegin);
  }

  std::string_view part_;
  size_t fragmentBegin_;
};

Status appendRules(std::string_view part, const ElementSpan& span,
                   std::vector<DataValidationResult>* rules) {
  pugi::xml_document document;
  if (Status parsed = parseFragment(part, span, &document); !parsed.ok()) return parsed;
  const RuleReader reader(part, span.begin);
  // Only direct children of the fragment's root element are read; other names and non-element
  // nodes are skipped.
  for (pugi::xml_node element : document.document_element().children()) {
    if (element.type() != pugi::node_element || xmlLocalName(element) != "dataValidation") {
      continue;
    }
    DataValidationResult rule;
    Result<bool> read = reader.read(element, false, &rule);
    if (!read.ok()) return read.error();
    rules->push_back(std::move(rule));
  }
  return Status::success();
}

// Rules of the extension blocks; a block is read until its first faulty rule, keeping those
// before it.
Status appendExtensionRules(std::string_view part, const ElementSpan& span,
                            std::vector<DataValidationResult>* rules) {
  pugi::xml_document document;
  if (Status parsed = parseFragment(part, span, &document); !parsed.ok()) return parsed;
  const RuleReader reader(part, span.begin);
  for (pugi::xml_node extension : document.document_element().children()) {
    if (extension.type() != pugi::node_element || xmlLocalName(extension) != "ext" ||
        extension.attribute("uri").value() != kDataValidationExtensionUri) {
      continue;
    }
    // The flag resets for each ext element. Once it is set, the rest of that block and any later
    // dataValidations blocks in the same ext are skipped, while the next matching ext is still
    // read.
    bool fault = false;
    for (pugi::xml_node block : extension.children()) {
      if (fault) break;
      if (block.type() != pugi::node_element || xmlLocalName(block) != "dataValidations") {
        continue;
      }
      for (pugi::xml_node element : block.children()) {
        if (element.type() != pugi::node_element || xmlLocalName(element) != "dataValidation") {
          continue;
        }
        DataValidationResult rule;
        Result<bool> read = reader.read(element, true, &rule);
        // An Error, such as an innerXml failure, ends the whole parse, unlike a false result.
        if (!read.ok()) return read.error();
        if (!read.value()) {
          fault = true;
          break;
        }
        rules->push_back(std::move(rule));
      }
    }
  }
  return Status::success();
}

// A worksheet's rules, kept with the workbook's content for later calls on the unchanged file.
struct KeptRules {
  std::vector<DataValidationResult> rules;

  uint64_t memoryBytes() const {
    // This is an estimate from the vector and string capacities, counting only optional texts that
    // are set; allocator overhead is not included.
    uint64_t bytes = sizeof(KeptRules) + rules.capacity() * sizeof(DataValidationResult);
    for (const DataValidationResult& rule : rules) {
      bytes += rule.sqref.capacity() + rule.type.capacity() + rule.operatorName.capacity() +
               rule.formula1.capacity() + rule.formula2.capacity();
      for (const std::optional<std::string>* text :
           {&rule.errorStyle, &rule.errorTitle, &rule.error, &rule.promptTitle, &rule.prompt}) {
        if (*text) bytes += (*text)->capacity();
      }
    }
    return bytes;
  }
};

}  // namespace

Result<std::vector<DataValidationResult>> parseDataValidations(std::string_view worksheetXml) {
  std::string converted;
  // The converted text is kept in `converted` so that worksheetXml, now a view of it, stays valid
  // for the rest of the function.
  if (!isPlainUtf8Xml(worksheetXml)) {
    Result<std::string> utf8 = xmlToUtf8(worksheetXml);
    if (!utf8.ok()) return utf8.error();
    converted = std::move(utf8.value());
    worksheetXml = converted;
  }
  Result<std::vector<RootChild>> children =
      scanXmlDocument(worksheetXml, {"dataValidations", "extLst"});
  if (!children.ok()) return children.error();
  std::vector<DataValidationResult> rules;
  // The worksheet's own rules come first, then those of its extension list.
  for (std::string_view wanted : {"dataValidations", "extLst"}) {
    for (const RootChild& child : children.value()) {
      if (child.localName != wanted) continue;
      Status appended = wanted == "extLst" ? appendExtensionRules(worksheetXml, child.span, &rules)
                                           : appendRules(worksheetXml, child.span, &rules);
      if (!appended.ok()) return appended.error();
    }
  }
  return rules;
}

Result<std::vector<DataValidationResult>> listDataValidations(const std::string& path,
                                                              const std::string& sheetName) {
  Result<Workbook> opened = Workbook::openToRead(path);
  if (!opened.ok()) return wrap("failed to open file", opened.error());
  Workbook& workbook = opened.value();
  Result<const Sheet*> sheet = workbook.findWorksheet(sheetName);
  if (!sheet.ok()) return sheet.error();
  Result<std::shared_ptr<const std::string>> part =
      workbook.sharedPartData(sheet.value()->partName);
  if (!part.ok()) return part.error();
  Result<std::shared_ptr<const KeptRules>> rules = workbook.sharedValue<KeptRules>(
      sheet.value()->partName, "validations", [&]() -> Result<std::shared_ptr<const KeptRules>> {
        Result<std::vector<DataValidationResult>> parsed = parseDataValidations(*part.value());
        if (!parsed.ok()) return parsed.error();
        auto kept = std::make_shared<KeptRules>();
        kept->rules = std::move(parsed.value());
        return std::shared_ptr<const KeptRules>(std::move(kept));
      });
  if (!rules.ok()) return rules.error();
  // The kept vector is const, so the result is a copy, and callers cannot change the kept rules.
  return rules.value()->rules;
}

}  // namespace tabulon::workbook
