// The host's node file INFO.<node>: fourteen items, normally one a line, read with three
// item readers (text, number, whole line). CR LF and LF line ends read alike; in a CR LF
// file a line feed at the start of an item is a stray one and is skipped.
#include "hostfiles/nodefile.h"

#include <limits>

#include "door/input.h"
#include "door/state.h"
#include "platform/files.h"
#include "platform/files/bounded.h"
#include "platform/platform.h"
#include "platform/rounding.h"
#include "platform/random.h"

namespace kvarn {

namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kEndOfFileMark = 26;  // DOS text files may end with Ctrl-Z

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads items one after the other from the file's text.
class ItemReader {
 public:
  ItemReader(std::string text, std::string path) : text_(std::move(text)), path_(std::move(path)) {
    size_t mark = text_.find(kEndOfFileMark);
    if (mark != std::string::npos) text_.resize(mark);
    // The first line end tells how the host ends its lines.
    size_t end = text_.find_first_of("\r\n");
    crLfFile_ = end != std::string::npos && text_[end] == kCarriageReturn;
  }

  // Leading blanks and tabs are skipped, and stray line feeds in a CR LF file. A quoted item
  // runs to the next double quote (never past its line), and only blanks may follow it; any
  // other item ends at the first comma or the line end, without its trailing blanks. An
  // empty line is an empty item, whether it ends in CR LF or, in an LF file, in LF alone.
  std::string Text(int item) {
    SkipLeading();
    RequireMore(item);
    std::string value;
    if (text_[pos_] == '"') {
      pos_++;
      while (pos_ < text_.size() && text_[pos_] != '"' && !AtLineEnd()) value += text_[pos_++];
      if (pos_ < text_.size() && text_[pos_] == '"') pos_++;
      SkipBlanks();
      if (!AtItemEnd()) Fail(item, "characters after a quoted text");
    } else {
      while (!AtItemEnd()) value += text_[pos_++];
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    EndItem();
    return value;
  }

  // Blanks, an optional sign, digits (a fraction is rounded), blanks, then a comma or the
  // line end; anything else is a malformed file.
  double Number(int item, double lowest, double highest) {
    SkipLeading();
    RequireMore(item);
    size_t start = pos_;
    if (text_[pos_] == '+' || text_[pos_] == '-') pos_++;
    size_t digits = 0;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) {
      pos_++;
      digits++;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      pos_++;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) {
        pos_++;
        digits++;
      }
    }
    if (digits == 0) Fail(item, "no number");
    double value = RoundHalfToEven(std::strtod(text_.substr(start, pos_ - start).c_str(), nullptr));
    SkipBlanks();
    if (!AtItemEnd()) Fail(item, "characters after the number");
    if (value < lowest || value > highest) Fail(item, "number out of range");
    EndItem();
    return value;
  }

  // Every character up to the line end.
  std::string WholeLine(int item) {
    SkipStrayLineFeeds();
    RequireMore(item);
    std::string value;
    while (!AtLineEnd()) value += text_[pos_++];
    EndItem();
    return value;
  }

 private:
  bool AtLineEnd() const {
    return pos_ >= text_.size() || text_[pos_] == kCarriageReturn || text_[pos_] == kLineFeed;
  }
  bool AtItemEnd() const { return AtLineEnd() || text_[pos_] == ','; }
  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) pos_++;
  }
  // A line feed where an item of a CR LF file starts ends no line: it is skipped, so an
  // extra one never becomes an empty item that shifts every later item.
  void SkipStrayLineFeeds() {
    while (crLfFile_ && pos_ < text_.size() && text_[pos_] == kLineFeed) pos_++;
  }
  void SkipLeading() {
    for (;;) {
      SkipBlanks();
      if (!crLfFile_ || pos_ >= text_.size() || text_[pos_] != kLineFeed) return;
      pos_++;
    }
  }
  // Steps over the comma or the line end (CR LF, LF or a lone CR) that ends an item.
  void EndItem() {
    if (pos_ >= text_.size()) return;
    if (text_[pos_] == ',') {
      pos_++;
      return;
    }
    if (text_[pos_] == kCarriageReturn) pos_++;
    if (pos_ < text_.size() && text_[pos_] == kLineFeed) pos_++;
  }
  void RequireMore(int item) {
    if (pos_ >= text_.size()) Fail(item, "missing");
  }
  [[noreturn]] void Fail(int item, const std::string& what) const {
    throw RuntimeFailure("node file " + path_ + ": item " + std::to_string(item) + ": " + what);
  }

  std::string text_;
  std::string path_;
  size_t pos_ = 0;
  bool crLfFile_ = false;
};

// A whole number in the given range from a fractional value, rounded half to even; a value
// outside it is a failure of the file.
int32_t RoundedInRange(double value, double lowest, double highest, const std::string& what) {
  double rounded = RoundHalfToEven(value);
  if (!(rounded >= lowest && rounded <= highest)) throw RuntimeFailure("node file: " + what + " out of range");
  return static_cast<int32_t>(rounded);
}

}  // namespace

constexpr double kShortLowest = std::numeric_limits<int16_t>::min();
constexpr double kShortHighest = std::numeric_limits<int16_t>::max();
constexpr double kLongLowest = std::numeric_limits<int32_t>::min();
constexpr double kLongHighest = std::numeric_limits<int32_t>::max();

NodeInfoRecord ReadNodeInfo(const std::string& path) {
  ItemReader in(ReadWholeFileBounded(path, kNodeFileLimit), path);
  NodeInfoRecord info;
  info.PlayerIndex = static_cast<int16_t>(in.Number(1, kShortLowest, kShortHighest));
  info.GraphicsLevel = static_cast<int16_t>(in.Number(2, kShortLowest, kShortHighest));
  in.Text(3);
  in.Text(4);
  info.MinutesLeft = in.Text(5);
  info.PlayerNameCoded = in.WholeLine(6);
  info.FirstName = in.Text(7);
  info.LastName = in.Text(8);
  info.PortText = in.Text(9);
  in.Number(10, kLongLowest, kLongHighest);
  info.ConnectSpeed = static_cast<int32_t>(in.Number(11, kLongLowest, kLongHighest));
  info.CommType = in.Text(12);
  in.Text(13);
  in.Text(14);
  StripColorCodes(info.PlayerNameCoded, info.PlayerName);
  return info;
}

int32_t SecondsAllowed(const NodeInfoRecord& info) {
  return RoundedInRange(NumericValue(info.MinutesLeft) * 60.0, kLongLowest, kLongHighest,
                        "minutes left");
}

int16_t ComPortOf(const NodeInfoRecord& info) {
  return static_cast<int16_t>(
      RoundedInRange(NumericValue(info.PortText), kShortLowest, kShortHighest, "port"));
}

void ReadNodeFile(const std::string& path) {
  NodeInfoRecord info = ReadNodeInfo(path);
  const int32_t seconds = SecondsAllowed(info);
  const int16_t comPort = ComPortOf(info);
  NodeInfo = info;

  // The visit's clock starts here, before the port is open.
  SetTimeLimit(seconds);
  if (NodeInfo.GraphicsLevel > 1) DoorState.AnsiMode = 1;
  SeedRandom(static_cast<uint32_t>(RemainderOf(Sys().TimeOfDay(), 86400.0) * 100.0));
  DoorState.ComPort = comPort;
  DoorState.PortSpeed = NodeInfo.ConnectSpeed;
  DoorState.Parity = 0;
  DoorState.DataBits = 8;
  DoorState.IrqLine = 0;
  DoorState.FlowControl = 3;
  DoorState.UseFossil = TrimBlank(NodeInfo.CommType) == "INTERNAL" ? 0 : 1;
}

void StripColorCodes(const std::string& source, std::string& target) {
  const size_t n = source.size();
  for (size_t i = 0; i < n; i++) {
    if (source[i] == '`') {
      i++;  // the code's character goes with it; a back-quote at the end goes alone
    } else {
      target += source[i];
    }
  }
}

double NumericValue(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size() && (IsBlank(text[pos]) || text[pos] == kLineFeed)) pos++;
  size_t start = pos;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) pos++;
  size_t digits = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    pos++;
    digits++;
  }
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    while (pos < text.size() && IsDigit(text[pos])) {
      pos++;
      digits++;
    }
  }
  if (digits == 0) return 0.0;
  // An exponent counts only when digits follow it.
  if (pos < text.size() && (text[pos] == 'E' || text[pos] == 'e' || text[pos] == 'D' || text[pos] == 'd')) {
    size_t exponent = pos + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) exponent++;
    if (exponent < text.size() && IsDigit(text[exponent])) {
      pos = exponent;
      while (pos < text.size() && IsDigit(text[pos])) pos++;
    }
  }
  std::string number = text.substr(start, pos - start);
  for (char& c : number) {
    if (c == 'D' || c == 'd') c = 'E';
  }
  // A value too large for a double is infinite, which every rounding caller refuses.
  return std::strtod(number.c_str(), nullptr);
}

}  // namespace kvarn
