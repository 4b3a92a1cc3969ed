// The masked password reader.
//
// On a terminal: the terminal is put into a raw-ish mode (no echo, no line
// editing, no signal keys) for the duration of the read and restored on
// every way out. Each typed character (a UTF-8 sequence counts once) echoes
// one "*"; Backspace/Delete erases the last character and its "*"; Enter
// (CR or LF) ends the input; Ctrl+C returns ErrInterrupted(); Ctrl+D on an
// empty input returns ErrEndOfInput() (ignored otherwise). A line end is
// written after the read, whatever its outcome.
//
// Not on a terminal: one line is read from the stream (line end removed),
// nothing is echoed, and a line end is written after it.
//
// When the input itself ends (end of file, a read error) before Enter,
// ErrInputClosed() is returned: the input will give nothing more.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "base/error.h"

namespace zenmar::cmd {

const Error& ErrInterrupted();   // "interrupted": the user pressed Ctrl+C
const Error& ErrEndOfInput();    // "EOF": Ctrl+D on an empty input
const Error& ErrInputClosed();   // "input closed": standard input ended

// The byte-level editor behind the terminal case: next_byte returns the next
// input byte, or -1 when the input ended. Echo goes to `echo` (flushed per
// character).
Result<std::string> ReadMasked(const std::function<int()>& next_byte, std::ostream& echo);

// Reads a password from terminal `fd` (raw mode, masked) when it is a
// terminal, otherwise one line from `in`; echo and the final line end go to
// `out`.
Result<std::string> ReadPassword(int fd, std::istream& in, std::ostream& out);

}  // namespace zenmar::cmd
