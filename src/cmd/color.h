// Coloured terminal texts: ANSI SGR colour codes, applied only when the
// output is a terminal.
#pragma once

#include <string>
#include <string_view>

namespace zenmar::cmd {

enum class Color {
  Red = 31,
  Green = 32,
  Yellow = 33,
  Blue = 34,
  Cyan = 36,
  BrightRed = 91,
};

class Painter {
 public:
  explicit Painter(bool enabled) : enabled_(enabled) {}

  // "\x1b[<code>m" + text + "\x1b[0m" when enabled, else the text unchanged.
  std::string operator()(Color color, std::string_view text) const;
  bool enabled() const { return enabled_; }

 private:
  bool enabled_;
};

// The painter for standard output: enabled exactly when it is a terminal.
Painter StdoutPainter();

}  // namespace zenmar::cmd
