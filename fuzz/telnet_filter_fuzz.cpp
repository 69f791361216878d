// The telnet filter of a socket line: arbitrary bytes from a client, cut into reads at
// arbitrary places. The data it gives must be exactly what a plain reading of the telnet
// grammar gives (so no byte of a command or subnegotiation ever becomes a key, IAC IAC is
// one 255, and the Enter key's second byte is dropped); its answers are refusals only; and
// outgoing data comes out with each 255 doubled.
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/telnet.h"

namespace {

constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDont = 254;

// The grammar, read once by hand: IAC IAC is a 255; IAC WILL, WONT, DO or DONT takes one
// more byte; IAC SB takes an option byte and runs to IAC SE, a doubled 255 inside it, and
// any other command after an IAC inside it ends it and counts as that command.
class Model {
 public:
  void Take(unsigned char c) {
    switch (state_) {
      case State::Data:
        if (c == kIac) {
          state_ = State::Iac;
        } else {
          Data(c);
        }
        break;
      case State::Iac:
        Command(c);
        break;
      case State::Option:
        state_ = State::Data;
        break;
      case State::SubOption:
        state_ = State::Sub;
        break;
      case State::Sub:
        if (c == kIac) state_ = State::SubIac;
        break;
      case State::SubIac:
        if (c == kIac) {
          state_ = State::Sub;
        } else if (c == kSe) {
          state_ = State::Data;
        } else {
          Command(c);
        }
        break;
    }
  }
  const std::string& Out() const { return out_; }

 private:
  enum class State { Data, Iac, Option, SubOption, Sub, SubIac };

  void Command(unsigned char c) {
    state_ = State::Data;
    if (c == kIac) {
      Data(c);
    } else if (c == kSb) {
      state_ = State::SubOption;
    } else if (c >= kWill && c <= kDont) {
      state_ = State::Option;
    }
  }
  void Data(unsigned char c) {
    const bool second = afterCR_ && (c == '\n' || c == '\0');
    afterCR_ = c == '\r';
    if (!second) out_ += static_cast<char>(c);
  }

  State state_ = State::Data;
  bool afterCR_ = false;
  std::string out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cut = data[0] % 16 + 1;  // reads of cut, 2 cut, 3 cut... bytes, repeating
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  kvarn::linuxsys::TelnetFilter filter;
  Model model;
  std::string got, replies;
  for (size_t at = 0, read = 0; at < bytes.size(); read++) {
    size_t length = std::min(bytes.size() - at, cut * (read % 3 + 1));
    std::string_view chunk = bytes.substr(at, length);
    at += length;
    filter.Receive(chunk, got, replies);
    for (unsigned char c : chunk) model.Take(c);
  }
  if (got != model.Out()) std::abort();
  // Only refusals: IAC WONT or IAC DONT and the option.
  if (replies.size() % 3 != 0) std::abort();
  for (size_t i = 0; i < replies.size(); i += 3) {
    const auto verb = static_cast<unsigned char>(replies[i + 1]);
    if (static_cast<unsigned char>(replies[i]) != kIac || (verb != 252 && verb != kDont))
      std::abort();
  }

  std::string wire, doubled;
  filter.Encode(bytes, wire);
  for (char c : bytes) {
    doubled += c;
    if (static_cast<unsigned char>(c) == kIac) doubled += c;
  }
  if (wire != doubled) std::abort();
  return 0;
}
