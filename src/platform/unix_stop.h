#pragma once

// Unix only: how a termination event is made, which differs between Linux (signalfd) and
// portable POSIX (a handler writing to a pipe).

#include "base/error.h"
#include "platform/native_handle.h"

namespace tabulon::platform {

// Starts delivering SIGINT and SIGTERM to a descriptor that becomes readable when one arrives:
// `wait` is polled; `set`, when there is one, is written to set the event by hand.
Status catchTermination(NativeHandle& wait, NativeHandle& set);

// Stops delivering them to `wait`, before the descriptors are closed.
void releaseTermination(NativeHandle wait);

}  // namespace tabulon::platform
