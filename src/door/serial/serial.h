// The seven operations of the serial driver, over the platform's line back-ends: the tty
// device ("INTERNAL") or the connection on standard input/output (any other comm type).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvarn {

void SerialOpen(int16_t comPort, int16_t& irqLine, int16_t dataBits, int16_t parity, int32_t speed,
                int16_t flowControl, int16_t useFossil);
void SerialSetCarrierAbort(int16_t on);
// Non-zero when a port is open and its carrier is gone; 0 otherwise.
int16_t SerialCarrierLost();
int16_t SerialByteWaiting();
int16_t SerialReadByte();
// The next key the caller typed, after SerialByteWaiting said yes: one byte as received, or
// the byte 0 and a PC scan code for a terminal key's escape sequence (empty for a sequence
// of no PC key, or when nothing waits).
std::string SerialReadKey();
// 1 when the byte went out (or no port is open), 0 when the driver gave up.
int16_t SerialSendByte(unsigned char byte);
// Sends from the front of bytes; returns how many went out (all when no port is open), 0
// when the driver gave up or no byte found room within patience seconds (negative: no
// bound). The door layer's batched form of SerialSendByte.
size_t SerialSendBytes(std::string_view bytes, double patience = -1);
void SerialClose();
// How long a wait may go before the open line's carrier must be looked at: 0 when its loss
// wakes the wait (or no port is open).
double SerialCarrierLookInterval();

// Whether a line device is open (tests and the platform's wait use it).
bool SerialPortOpen();

}  // namespace kvarn
