#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/tools.h"

namespace tabulon::server {

// What the command line asks for.
struct CommandLine {
  enum class Action { kServe, kHelp, kVersion };
  Action action = Action::kServe;
  ServerOptions options;
};

// Parses the arguments after the program's name:
//   --toolsets LIST (or --toolsets=LIST): comma-separated tool sets (toolSets()), or "all";
//   --read-only, --read-only=true, --read-only=false;
//   --allow-dir DIR...: every following argument up to the next that begins with "--";
//   --allow-dir=DIR: one folder, whatever its name begins with;
//   --help (-h), --version: alone.
// Folders are only collected here; confineToFolders checks them. Errors name the argument:
// `unknown argument "--x"`, `unknown tool set "cells" (the tool sets are: read, names, all)`,
// `--allow-dir needs a folder`, `--read-only leaves no tool of the sets "names"`, ...
Result<CommandLine> parseCommandLine(const std::vector<std::string_view>& arguments);

// The text --help prints.
std::string_view usageText();

}  // namespace tabulon::server
