/*
 * Keeps the one line device and passes the door layer's calls on to it, from SerialOpen to
 * SerialClose. With no device, reads give nothing, the carrier counts as present and sends report
 * success, so callers need no check of their own.
 */
#include "door/serial/serial.h"

#include <memory>

#include "platform/platform.h"

namespace kvarn {

namespace {

std::unique_ptr<LineDevice> device;
bool carrierAbort = false;

}  // namespace

void SerialOpen(int16_t comPort, int16_t& irqLine, int16_t dataBits, int16_t parity, int32_t speed,
                int16_t flowControl, int16_t useFossil) {
  LineSettings settings;
  settings.ComPort = comPort;
  settings.IrqLine = irqLine;
  settings.DataBits = dataBits;
  settings.Parity = parity;
  settings.Speed = speed;
  settings.FlowControl = flowControl;
  settings.UseFossil = useFossil;
  carrierAbort = false;
  device = Sys().OpenLine(settings);  // nullptr for a port that names no device
  Sys().WatchLine(device.get());
}

void SerialSetCarrierAbort(int16_t on) { carrierAbort = on != 0; }

int16_t SerialCarrierLost() { return device && device->CarrierLost() ? 1 : 0; }

int16_t SerialByteWaiting() { return device && device->ByteWaiting() ? 1 : 0; }

// A received zero byte and a missing device both give 0, so ask SerialByteWaiting first.
int16_t SerialReadByte() { return device ? static_cast<int16_t>(device->ReadByte() & 0xFF) : 0; }

std::string SerialReadKey() { return device ? device->ReadKey() : std::string(); }

int16_t SerialSendByte(unsigned char byte) {
  if (!device) return 1;
  char one = static_cast<char>(byte);
  return device->Send(std::string_view(&one, 1), carrierAbort) == 1 ? 1 : 0;
}

size_t SerialSendBytes(std::string_view bytes, double patience) {
  if (!device) return bytes.size();
  device->SetSendPatience(patience);
  const size_t sent = device->Send(bytes, carrierAbort);
  // Lifts the bound again, since SerialSendByte sets none and would otherwise inherit this one.
  device->SetSendPatience(-1);
  return sent;
}

void SerialClose() {
  if (!device) return;
  // Comes before the reset, so that the platform is not left watching a destroyed device.
  Sys().WatchLine(nullptr);
  device->Close();
  device.reset();
  carrierAbort = false;
}

double SerialCarrierLookInterval() { return device ? device->CarrierLookInterval() : 0; }

bool SerialPortOpen() { return device != nullptr; }

}  // namespace kvarn
