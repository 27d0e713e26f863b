/*
 * Forwards atomic file replacement and recovery of an interrupted save to
 * platform::replaceFileContent and platform::recoverInterruptedSave, adding nothing to their
 * results or messages.
 */
#include "archive/file_save.h"

namespace tabulon::archive {

// Passes a default-constructed SaveStepHook, so this is the three-argument overload with no step
// callback.
Status writeFileAtomically(const std::string& path, std::string_view bytes) {
  return platform::replaceFileContent(path, bytes, SaveStepHook());
}

Status writeFileAtomically(const std::string& path, std::string_view bytes,
                           const SaveStepHook& beforeStep) {
  return platform::replaceFileContent(path, bytes, beforeStep);
}

Status recoverInterruptedSave(const std::string& path) {
  return platform::recoverInterruptedSave(path);
}

}  // namespace tabulon::archive
