// The relay node's log: one line per message on standard error, with the
// local time and a component tag. The lab is run by hand and by tests, so
// plain stderr (which a launcher may redirect) is all it needs.
#pragma once

#include <string>
#include <string_view>

#include "logger/logger.h"

namespace zenmar::lab {

// A Logf writing "2026-01-02 15:04:05.000 [TAG] message" to stderr.
logger::Logf StderrLog(std::string_view tag);

// The node's own lines; verbose lines only with --verbose.
extern logger::Logf Log;
extern logger::Logf Verbose;
void SetVerbose(bool on);

// `text` with the password of every URL in it ("scheme://user:password@")
// replaced by "xxxxx": an FTP pipe's destination carries the login.
std::string WithoutPasswords(std::string_view text);

}  // namespace zenmar::lab
