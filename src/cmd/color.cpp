/*
 * Wraps text in an ANSI SGR colour escape when enabled; the standard-output painter is enabled
 * only when standard output is a terminal.
 */
#include "cmd/color.h"

#include <unistd.h>

namespace zenmar::cmd {

std::string Painter::operator()(Color color, std::string_view text) const {
  if (!enabled_) return std::string(text);
  // Red, for example, gives "\x1b[31m" in front of the text.
  std::string out = "\x1b[" + std::to_string(static_cast<int>(color)) + "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

Painter StdoutPainter() { return Painter(isatty(STDOUT_FILENO) == 1); }

}  // namespace zenmar::cmd
