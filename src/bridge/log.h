// The bridge layer's two log hooks, Debug and Error of a logger::Logs (its
// Info and Warn are not used). They write to standard error until the
// agent, at start, routes them into its log (SetLogHooks). The debug hook
// gets only the close banner of a connection; every other bridge line goes
// to the error hook.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "logger/logger.h"

namespace zenmar::bridge {

void SetLogHooks(logger::Logs logs);
logger::Logf DebugLog();
logger::Logf ErrorLog();

}  // namespace zenmar::bridge
