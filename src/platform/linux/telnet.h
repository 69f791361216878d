// The telnet side of a caller's line on a socket. The bytes the caller's client sends are
// parsed (libtelnet): commands and subnegotiations are taken out, an option the client asks
// for is refused (WONT or DONT), so the client never waits on us, and the Enter key's CR LF
// or CR NUL is one CR. Outgoing data has each byte 255 doubled. Nothing is ever offered.
// Subnegotiations mean nothing to a door that agrees to no option: they are cut out before
// the parser sees them, so none can switch it into a mode (compression, a half-read
// environment list) where later bytes would be taken wrongly. Each refusal goes to the
// client once: a client that asks again and again (and perhaps never reads) is answered
// the first time only, so what is held for it stays a few hundred bytes at most.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct telnet_t;
union telnet_event_t;

namespace kvarn::linuxsys {

class TelnetFilter {
 public:
  TelnetFilter();
  ~TelnetFilter();
  TelnetFilter(const TelnetFilter&) = delete;
  TelnetFilter& operator=(const TelnetFilter&) = delete;

  // Takes bytes as they came from the client: the data bytes are appended to data, the
  // answers the client must get to replies.
  void Receive(std::string_view bytes, std::string& data, std::string& replies);
  // Appends the wire form of the data to wire.
  void Encode(std::string_view data, std::string& wire);
  // Of a send of the data's wire form cut short after wireSent bytes: how many data bytes
  // went. A 255 of which only the first of its two went counts as gone, and half is set:
  // the other must follow before anything else.
  static size_t DataSent(std::string_view data, size_t wireSent, bool& half);

 private:
  // Where the incoming bytes stand in the telnet grammar, as far as subnegotiations go.
  enum class Stage { Data, Iac, Option, SubOption, Sub, SubIac };

  static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
  void Start();
  // The bytes without their subnegotiations.
  std::string WithoutSubnegotiations(std::string_view bytes);

  telnet_t* telnet_ = nullptr;
  std::string* data_ = nullptr;  // where data events go during a call
  std::string* wire_ = nullptr;  // where bytes for the client go during a call
  Stage stage_ = Stage::Data;
  // Whether an answer is the first of its kind: WONT or DONT of one option.
  bool FirstAnswer(const char* bytes, size_t size);

  bool answered_[2][256] = {};  // the refusals already given: WONT, DONT by option
  bool afterCR_ = false;  // the last data byte was a CR: a LF or NUL after it is dropped
  bool restart_ = false;  // the parser failed: the next bytes meet a fresh one
};

}  // namespace kvarn::linuxsys
