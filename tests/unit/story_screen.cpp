/*
 * Replays text, control characters and escape sequences into a grid of cells, so that a test can
 * ask what stands where and in which colour. Feed splits the bytes, handing printable ones to Put
 * and bracket sequences to Sequence; both work on one cursor that carries position and colour
 * together. Rows and columns count from 1, so index 0 of the grid is a spare. Screens cuts a
 * stream at its clears and replays each piece on a copy of the screen before it, and ScreenWith
 * searches the result.
 */
#include "story_screen.h"

#include <algorithm>
#include <cstdlib>

namespace kvarn::testing {

namespace {
constexpr int kRows = 25, kColumns = 80;
// ANSI colour 0-7 to PC colour 0-7.
constexpr int kPcOfAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
}  // namespace

TextScreen::TextScreen() { Clear(); }

// Resets the cells only: the cursor keeps its place and colours, so text after a clear goes on
// from where the cursor stood.
void TextScreen::Clear() { cells_.assign(kRows + 1, std::vector<Cell>(kColumns + 1)); }

void TextScreen::Put(char c) {
  // The wrap waits for the next character. Writing column 80 leaves the cursor at 81, so a full
  // row 25 does not scroll until something more is printed.
  if (cursor_.Column > kColumns) {
    cursor_.Column = 1;
    cursor_.Row++;
  }
  if (cursor_.Row > kRows) {
    cells_.erase(cells_.begin() + 1);
    cells_.push_back(std::vector<Cell>(kColumns + 1));
    cursor_.Row = kRows;
  }
  Cell& cell = cells_[cursor_.Row][cursor_.Column];
  cell.Ch = c;
  // Bold is added per cell and BaseFg stays 0-7, so bold and colour may come in either order: code
  // 32 with bold gives 2 + 8 = 10.
  cell.Fg = cursor_.BaseFg + (cursor_.Bold ? 8 : 0);
  cell.Bg = cursor_.Bg;
  cursor_.Column++;
}

void TextScreen::Sequence(const std::string& params, char final) {
  std::vector<int> numbers;
  size_t start = 0;
  // With <= even an empty string gives one entry, 0, which the read of numbers[0] under 'J' relies
  // on; "1;;33" gives 1, 0, 33.
  while (start <= params.size()) {
    size_t end = params.find(';', start);
    if (end == std::string::npos) end = params.size();
    numbers.push_back(std::atoi(params.substr(start, end - start).c_str()));
    start = end + 1;
  }
  switch (final) {
    case 'H':
    case 'f':
      cursor_.Row = std::clamp(numbers.size() > 0 && numbers[0] > 0 ? numbers[0] : 1, 1, kRows);
      cursor_.Column =
          std::clamp(numbers.size() > 1 && numbers[1] > 0 ? numbers[1] : 1, 1, kColumns);
      break;
    case 'J':
      if (numbers[0] == 2) Clear();
      break;
    case 'm':
      for (int n : numbers) {
        if (n == 0) {
          cursor_.BaseFg = 7;
          cursor_.Bg = 0;
          cursor_.Bold = false;
        } else if (n == 1) {
          cursor_.Bold = true;
        } else if (n == 22) {
          cursor_.Bold = false;
        } else if (n >= 30 && n <= 37) {
          cursor_.BaseFg = kPcOfAnsi[n - 30];
        } else if (n >= 40 && n <= 47) {
          cursor_.Bg = kPcOfAnsi[n - 40];
        } else if (n >= 100 && n <= 107) {
          cursor_.Bg = kPcOfAnsi[n - 100] + 8;
        }
      }
      break;
    default:
      break;
  }
}

void TextScreen::Feed(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); i++) {
    const char c = bytes[i];
    if (c == '\x1b' && i + 1 < bytes.size()) {
      const char next = bytes[i + 1];
      if (next == '7') {
        saved_ = cursor_;
        i++;
      } else if (next == '8') {
        cursor_ = saved_;
        i++;
      } else if (next == '[') {
        size_t j = i + 2;
        std::string params;
        while (j < bytes.size() &&
               ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';' || bytes[j] == '?')) {
          params += bytes[j++];
        }
        // Sequences with a '?' are skipped whole, and one cut off by the end of the bytes does
        // nothing. Leaving i on the final byte lets the loop step past it.
        if (j < bytes.size() && params.find('?') == std::string::npos) Sequence(params, bytes[j]);
        i = j;
      }
    } else if (c == '\r') {
      cursor_.Column = 1;
    } else if (c == '\n') {
      // A line feed keeps the column and, unlike the delayed wrap in Put, scrolls at once when it
      // leaves row 25.
      if (++cursor_.Row > kRows) {
        cells_.erase(cells_.begin() + 1);
        cells_.push_back(std::vector<Cell>(kColumns + 1));
        cursor_.Row = kRows;
      }
    } else if (c == '\b') {
      if (cursor_.Column > 1) cursor_.Column--;
    } else if (c == '\x0c') {
      Clear();
    } else if (static_cast<unsigned char>(c) >= 32) {
      Put(c);
    }
  }
}

std::string TextScreen::Row(int row) const {
  std::string text = Text(row, 1, kColumns);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string TextScreen::Text(int row, int column, size_t length) const {
  std::string text;
  for (int c = column; c <= kColumns && text.size() < length; c++) text += cells_[row][c].Ch;
  return text;
}

int TextScreen::Foreground(int row, int column) const { return cells_[row][column].Fg; }
int TextScreen::Background(int row, int column) const { return cells_[row][column].Bg; }

int TextScreen::RowOf(const std::string& text) const {
  for (int r = 1; r <= kRows; r++) {
    if (Row(r).find(text) != std::string::npos) return r;
  }
  return 0;
}

std::string TextScreen::Dump() const {
  std::string all;
  for (int r = 1; r <= kRows; r++) all += Row(r) + "\n";
  return all;
}

std::vector<TextScreen> Screens(const std::string& bytes) {
  std::vector<TextScreen> screens(1);
  size_t start = 0;
  for (;;) {
    size_t ansi = bytes.find("\x1b[2J", start);
    size_t feed = bytes.find('\x0c', start);
    // npos is the largest size_t, so min picks the clear that exists, or the nearer of two, and
    // gives npos only when neither is left.
    size_t clear = std::min(ansi, feed);
    screens.back().Feed(
        bytes.substr(start, clear == std::string::npos ? std::string::npos : clear - start));
    if (clear == std::string::npos) break;
    // The cursor and the colour in force carry over into the cleared screen.
    TextScreen next = screens.back();
    next.Feed("\x1b[2J");
    start = clear + (clear == ansi ? 4 : 1);
    screens.push_back(next);
  }
  return screens;
}

const TextScreen* ScreenWith(const std::vector<TextScreen>& screens, const std::string& text) {
  for (const TextScreen& screen : screens) {
    // The pointer leads into the caller's vector, which must outlive it.
    if (screen.RowOf(text) != 0) return &screen;
  }
  return nullptr;
}

}  // namespace kvarn::testing
