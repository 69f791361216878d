// A small model of an 80 x 25 ANSI text screen for the story tests: cursor moves, screen
// clears, colours (as PC colours), save and restore of the cursor. Enough to read back what
// the door layer and the local status line draw, row by row and in colour.
#pragma once

#include <string>
#include <vector>

namespace kvarn::testing {

class TextScreen {
 public:
  TextScreen();
  void Feed(const std::string& bytes);
  // The row (1-25) with its trailing blanks removed.
  std::string Row(int row) const;
  // length characters from row, column (both from 1).
  std::string Text(int row, int column, size_t length) const;
  // The PC colours of one cell.
  int Foreground(int row, int column) const;
  int Background(int row, int column) const;
  // The first row holding the text, or 0.
  int RowOf(const std::string& text) const;
  // The whole screen, rows 1-25 joined by line feeds (for failure messages).
  std::string Dump() const;

 private:
  struct Cell {
    char Ch = ' ';
    int Fg = 7;
    int Bg = 0;
  };
  struct Cursor {
    int Row = 1, Column = 1, BaseFg = 7, Bg = 0;
    bool Bold = false;
  };
  void Put(char c);
  void Sequence(const std::string& params, char final);
  void Clear();

  std::vector<std::vector<Cell>> cells_;
  Cursor cursor_, saved_;
};

// The screens of a byte stream: a new screen starts at every clear (ESC [2J or a form feed);
// the first element is what came before the first clear.
std::vector<TextScreen> Screens(const std::string& bytes);

// The first screen holding the text, or nullptr.
const TextScreen* ScreenWith(const std::vector<TextScreen>& screens, const std::string& text);

}  // namespace kvarn::testing
