#include "platform/linux/telnet.h"

// libtelnet's header needs size_t before it.
#include <libtelnet.h>

#include <cstddef>
#include <stdexcept>

namespace kvarn::linuxsys {

namespace {

// No option is supported: every WILL is answered DONT and every DO is answered WONT.
const telnet_telopt_t kNoOptions[] = {{-1, 0, 0}};

constexpr char kIac = '\xff';
constexpr unsigned char kSb = 250, kSe = 240, kWill = 251, kWont = 252, kDont = 254;

}  // namespace

TelnetFilter::TelnetFilter() { Start(); }

TelnetFilter::~TelnetFilter() {
  if (telnet_ != nullptr) telnet_free(telnet_);
}

void TelnetFilter::Start() {
  if (telnet_ != nullptr) telnet_free(telnet_);
  telnet_ = telnet_init(kNoOptions, &TelnetFilter::OnEvent, 0, this);
  if (telnet_ == nullptr) throw std::bad_alloc();
  restart_ = false;
}

std::string TelnetFilter::WithoutSubnegotiations(std::string_view bytes) {
  std::string kept;
  kept.reserve(bytes.size() + 1);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    switch (stage_) {
      case Stage::Data:
        if (c == kIac) {
          stage_ = Stage::Iac;  // held until it is known whether SB follows
        } else {
          kept += c;
        }
        break;
      case Stage::Option:
        kept += c;
        stage_ = Stage::Data;
        break;
      case Stage::SubOption:
        stage_ = Stage::Sub;
        break;
      case Stage::Sub:
        if (c == kIac) stage_ = Stage::SubIac;
        break;
      case Stage::SubIac:
        if (c == kIac) {
          stage_ = Stage::Sub;  // a doubled 255 inside the subnegotiation
          break;
        }
        if (byte == kSe) {
          stage_ = Stage::Data;
          break;
        }
        [[fallthrough]];  // any other command ends the subnegotiation and counts as one
      case Stage::Iac:
        if (byte == kSb) {
          stage_ = Stage::SubOption;
          break;
        }
        kept += kIac;
        kept += c;
        stage_ = byte >= kWill && byte <= kDont ? Stage::Option : Stage::Data;
        break;
    }
  }
  return kept;
}

void TelnetFilter::Receive(std::string_view bytes, std::string& data, std::string& replies) {
  const std::string kept = WithoutSubnegotiations(bytes);
  data_ = &data;
  wire_ = &replies;
  telnet_recv(telnet_, kept.data(), kept.size());
  data_ = wire_ = nullptr;
  if (restart_) Start();
}

void TelnetFilter::Encode(std::string_view data, std::string& wire) {
  wire_ = &wire;
  telnet_send(telnet_, data.data(), data.size());
  wire_ = nullptr;
}

size_t TelnetFilter::DataSent(std::string_view data, size_t wireSent, bool& half) {
  size_t count = 0, at = 0;
  while (count < data.size()) {
    const size_t width = data[count] == kIac ? 2 : 1;
    if (at + width > wireSent) break;
    at += width;
    count++;
  }
  half = at < wireSent;
  return half ? count + 1 : count;
}

// libtelnet answers a request as one send of IAC, the verb and the option.
bool TelnetFilter::FirstAnswer(const char* bytes, size_t size) {
  if (size != 3) return true;
  const auto command = static_cast<unsigned char>(bytes[1]);
  if (command != kWont && command != kDont) return true;
  bool& given = answered_[command == kDont ? 1 : 0][static_cast<unsigned char>(bytes[2])];
  if (given) return false;
  given = true;
  return true;
}

void TelnetFilter::OnEvent(telnet_t*, telnet_event_t* event, void* self) {
  auto& filter = *static_cast<TelnetFilter*>(self);
  switch (event->type) {
    case TELNET_EV_SEND:
      if (filter.wire_ == nullptr) break;
      // While receiving, what the parser sends is its answers to requests.
      if (filter.data_ != nullptr && !filter.FirstAnswer(event->data.buffer, event->data.size))
        break;
      filter.wire_->append(event->data.buffer, event->data.size);
      break;
    case TELNET_EV_DATA:
      if (filter.data_ == nullptr || filter.restart_) break;
      for (size_t i = 0; i < event->data.size; i++) {
        const char c = event->data.buffer[i];
        const bool second = filter.afterCR_ && (c == '\n' || c == '\0');
        filter.afterCR_ = c == '\r';
        if (!second) *filter.data_ += c;
      }
      break;
    case TELNET_EV_ERROR:
      filter.restart_ = true;  // what is left of these bytes is dropped
      break;
    default:
      break;  // option requests are answered by the table; other commands mean nothing here
  }
}

}  // namespace kvarn::linuxsys
