// Layout: the status view as a grid of styled cells, a pure function of the
// view model, the terminal size and the animation tick. The ncurses front
// (term_view.h) only copies the grid to the screen.
//
// Screen rows: 0 title; 1 the "Starting" line until the first pass; 4..13
// the device block (area at row 2, its rows 2..11); 15.. one member per row
// (area at row 12, its rows 3..). Columns are fixed for a width of 80; a
// narrower terminal still lays out for 80 and shows what fits.
#pragma once

#include <string>
#include <vector>

#include "term/view_model.h"

namespace zenmar::term {

// All on the terminal's default background.
enum class Style : unsigned char {
  Plain,  // default foreground
  Label,  // blue, bold
  Good,   // green, bold
  Bad,    // red, bold
  Warn,   // yellow, bold
  Red,    // red, not bold ("Offline")
  Blue,   // blue, not bold (member names)
};

struct Cell {
  char32_t ch = U' ';
  char32_t mark = 0;  // a zero-width character carried by a space
  Style style = Style::Plain;
  bool tail = false;  // right half of a wide character at x - 1

  bool operator==(const Cell&) const = default;
};

// Columns a character takes on a UTF-8 terminal, from the project's own
// table (char_width_table.inc, glibc's rules for C.UTF-8 applied to the
// Unicode data), whatever the process locale: 2 for wide, 0 for combining,
// -1 for control characters, surrogates and line/paragraph separators.
int CharWidth(char32_t c);

class Grid {
 public:
  Grid(int width, int height);
  int width() const { return w_; }
  int height() const { return h_; }
  const Cell& at(int x, int y) const { return cells_[static_cast<size_t>(y * w_ + x)]; }

  // Prints UTF-8 text from (x, y): a wide character advances two columns, a
  // zero-width one is shown as a space carrying it as a mark, a control
  // character (never shown raw: a name could carry an escape sequence) as
  // U+FFFD. Cells outside the grid are dropped.
  void print(int x, int y, const std::string& text, Style style);

  // Row y as UTF-8 text, wide characters once, trailing spaces removed
  // (the form of tmux's capture-pane).
  std::string text(int y) const;
  // Row y's styles, one letter per column, trailing blanks removed: ' ' a
  // blank plain cell, 'p' plain, 'L' label, 'G' good, 'B' bad, 'W' warn,
  // 'r' red, 'b' blue.
  std::string styles(int y) const;

 private:
  void put(int x, int y, Cell c);
  int w_, h_;
  std::vector<Cell> cells_;
};

inline constexpr int kMinWidth = 80;

// The screen for a terminal of width x height: the grid is max(width, 80)
// wide and `height` high (at least 1). `tick` counts the "Starting" frames
// drawn so far (1 to 3 dots).
Grid Layout(const ViewModel& vm, int width, int height, int tick);

}  // namespace zenmar::term
