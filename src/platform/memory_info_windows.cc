#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/memory_info.h"

namespace tabulon::platform {

// Physical memory, the address space this process has, and a job's limit on its memory (what a
// container or a service manager sets), whichever is least.
uint64_t availableMemory() {
  uint64_t memory = UINT64_MAX;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (::GlobalMemoryStatusEx(&status)) {
    if (status.ullTotalPhys != 0) memory = std::min<uint64_t>(memory, status.ullTotalPhys);
    if (status.ullTotalVirtual != 0) memory = std::min<uint64_t>(memory, status.ullTotalVirtual);
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                  nullptr)) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0 && job.ProcessMemoryLimit != 0) {
      memory = std::min<uint64_t>(memory, job.ProcessMemoryLimit);
    }
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0 && job.JobMemoryLimit != 0) {
      memory = std::min<uint64_t>(memory, job.JobMemoryLimit);
    }
  }
  return memory;
}

}  // namespace tabulon::platform
