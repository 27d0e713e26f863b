#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_replace.h"

namespace tabulon::archive {

// The moments of a save and the tests' seam into them: see platform/file_replace.h.
using SaveStep = platform::SaveStep;
using SaveStepHook = platform::SaveStepHook;

// Replaces the content of the file at `path` with `bytes`, creating the file when it does not
// exist, so that a failure, a crash or a kill leaves the old content complete: the temporary
// file, sync and rename (or the in-place write) of platform::replaceFileContent, whose contract
// and messages ("open <path>: <system text>", "write <path>: ...", "rename <path>: ...") hold
// here.
Status writeFileAtomically(const std::string& path, std::string_view bytes);
Status writeFileAtomically(const std::string& path, std::string_view bytes,
                           const SaveStepHook& beforeStep);

// Settles what an interrupted in-place save left for the file at `path`: the proof, actions and
// messages of platform::recoverInterruptedSave.
Status recoverInterruptedSave(const std::string& path);

}  // namespace tabulon::archive
