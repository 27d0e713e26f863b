/*
 * Parses the server's command line into a CommandLine. The result is either an action (print the
 * version or the help text) or ServerOptions holding the chosen tool sets, read-only mode and
 * allowed folders. parseCommandLine settles --version and --help first, then walks the arguments
 * once and takes the values of the options that have them. At the end it refuses a read-only
 * setting that leaves no tool. Tool-set lists go through chooseToolSets, which checks each name
 * against toolSets() and expands "all".
 */
#include "server/command_line.h"

#include <algorithm>

namespace tabulon::server {

namespace {

constexpr std::string_view kUsage =
    "Usage: tabulon [--toolsets LIST] [--read-only] [--allow-dir DIR...]\n"
    "       tabulon --version | --help\n"
    "\n"
    "An MCP server that lets an AI assistant read Excel workbooks (.xlsx, .xlsm, .xltx, .xltm,\n"
    ".xlam): sheets, displayed cell values, formulas, defined names and data validations, and\n"
    "add, edit and remove defined names.\n"
    "\n"
    "It speaks JSON-RPC 2.0 on standard input and output, one message per line, as MCP hosts\n"
    "expect; register it in the host with its absolute path. Started without options, it offers\n"
    "every tool of the default sets on any file its user may open.\n"
    "\n"
    "  --toolsets LIST    the tool sets to offer, comma-separated (default: read,names):\n"
    "                       read   list_sheets, read_excel_range, get_cell_formula,\n"
    "                              list_named_ranges, list_data_validations\n"
    "                       names  add_named_range, edit_named_range, remove_named_range\n"
    "                       all    every set\n"
    "                     A tool outside them is neither listed nor callable.\n"
    "  --read-only        offer no tool that changes a file, whatever the sets say\n"
    "                     (also --read-only=true or --read-only=false)\n"
    "  --allow-dir DIR... use only files inside these folders (symbolic links, \"..\" and\n"
    "                     relative paths are resolved first); takes every following argument\n"
    "                     up to the next that begins with \"--\", and may be repeated;\n"
    "                     --allow-dir=DIR for a folder whose name begins with \"--\". Each\n"
    "                     folder must exist. On Windows it also refuses network shares\n"
    "                     (\\\\server\\share) that no folder names.\n"
    "  --version          print the version and exit\n"
    "  --help             print this text and exit\n"
    "\n"
    "A hard link or a bind mount inside an allowed folder that reaches a file outside it cannot\n"
    "be told apart from an ordinary file there, and is used.\n";

constexpr std::string_view kAll = "all";

// Keeps empty items: "read,,names" gives "read", "", "names", and an empty list gives one empty
// item. chooseToolSets then reports that item as an unknown set.
std::vector<std::string_view> splitCommas(std::string_view list) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    // When no comma is left, the length passed is npos, which takes the rest of the list.
    items.push_back(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

std::string knownSetNames() {
  std::string names;
  for (const ToolSet& set : toolSets()) names += std::string(set.name) + ", ";
  return names + std::string(kAll);
}

Status chooseToolSets(std::string_view list, std::vector<std::string>& chosen) {
  // Cleared first, so a second --toolsets replaces the earlier choice instead of adding to it.
  chosen.clear();
  for (std::string_view item : splitCommas(list)) {
    if (item == kAll) {
      for (const ToolSet& set : toolSets()) chosen.emplace_back(set.name);
      continue;
    }
    const auto& sets = toolSets();
    if (std::none_of(sets.begin(), sets.end(), [&](const ToolSet& s) { return s.name == item; })) {
      return Error("unknown tool set " + quote(item) + " (the tool sets are: " + knownSetNames() +
                   ")");
    }
    chosen.emplace_back(item);
  }
  // Sorting and removing duplicates make the order and any repeats irrelevant: with sets read and
  // names, "names,all,read" ends as names, read.
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return Status::success();
}

// substr on an argument shorter than two characters returns what is there, so "-" or "" is simply
// no match.
bool startsWithDashes(std::string_view argument) { return argument.substr(0, 2) == "--"; }

}  // namespace

std::string_view usageText() { return kUsage; }

Result<CommandLine> parseCommandLine(const std::vector<std::string_view>& arguments) {
  CommandLine line;
  // --version counts only as the sole argument. Alongside anything else it reaches the loop and is
  // refused as an unknown argument.
  if (arguments.size() == 1 && arguments[0] == "--version") {
    line.action = CommandLine::Action::kVersion;
    return line;
  }
  // --help or -h anywhere wins over every other argument, even ones that would be refused.
  if (std::any_of(arguments.begin(), arguments.end(),
                  [](std::string_view a) { return a == "--help" || a == "-h"; })) {
    line.action = CommandLine::Action::kHelp;
    return line;
  }
  ServerOptions& options = line.options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // Set as soon as there is any argument, so only an empty command line leaves the options
    // unconfigured.
    options.configured = true;
    if (argument == "--toolsets" || argument.starts_with("--toolsets=")) {
      std::string_view list;
      if (argument == "--toolsets") {
        if (i + 1 == arguments.size()) return Error("--toolsets needs a list of tool sets");
        list = arguments[++i];
      } else {
        // Takes everything after the first '=': "--toolsets=" gives an empty list, which is
        // refused as an unknown set.
        list = argument.substr(argument.find('=') + 1);
      }
      Status chosen = chooseToolSets(list, options.toolSets);
      if (!chosen.ok()) return chosen.error();
    } else if (argument == "--read-only" || argument == "--read-only=true") {
      options.readOnly = true;
    } else if (argument == "--read-only=false") {
      options.readOnly = false;
    } else if (argument.starts_with("--read-only=")) {
      return Error(quote(argument) + ": --read-only takes true or false");
    } else if (argument.starts_with("--allow-dir=")) {
      std::string_view folder = argument.substr(argument.find('=') + 1);
      if (folder.empty()) return Error("--allow-dir needs a folder");
      options.allowedFolders.emplace_back(folder);
    } else if (argument == "--allow-dir") {
      const size_t before = options.allowedFolders.size();
      // Folders are taken until the next argument that begins with "--". Empty arguments are
      // skipped and do not count as folders.
      while (i + 1 < arguments.size() && !startsWithDashes(arguments[i + 1])) {
        if (!arguments[i + 1].empty()) options.allowedFolders.emplace_back(arguments[i + 1]);
        ++i;
      }
      // Fails when no folder followed, including when only empty arguments did.
      if (options.allowedFolders.size() == before) return Error("--allow-dir needs a folder");
    } else {
      return Error("unknown argument " + quote(argument));
    }
  }
  // Checked only after every argument has been read, so --read-only may come before or after
  // --toolsets. The check fails when no chosen set has hasReader.
  if (options.readOnly) {
    bool anyLeft = false;
    for (const ToolSet& set : toolSets()) {
      if (set.hasReader && std::find(options.toolSets.begin(), options.toolSets.end(), set.name) !=
                               options.toolSets.end()) {
        anyLeft = true;
      }
    }
    if (!anyLeft) return Error("--read-only leaves none of the tools of the sets chosen");
  }
  return line;
}

}  // namespace tabulon::server
