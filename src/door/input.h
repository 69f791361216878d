// Keys from the local keyboard and the caller's line, the one-key question, the caller's
// time limit, pauses and the tick clock. Every wait blocks in the platform (poll), and on
// every wake does what one turn of the polling loop does.
#pragma once

#include <cstdint>
#include <string>

namespace kvarn {

// "ABC...Zabc...z1234567890 ?.,';:][}{=+-_)(*&^%$#@!\|": 89 characters.
extern const std::string DefaultKeySet;

// The time-of-day clock in seconds since midnight, to the hundredth (does not wrap).
double Clock();
// The 18.2-per-second tick count.
uint32_t TickCount();

// One key without waiting: empty, one byte, or byte 0 + scan code (local extended key). A
// bare LF (not right after a CR of the same side) is Enter, CR.
std::string DoorReadKey();
// Forgets the last key of each side (what a bare LF is judged by): a new visit's start.
void ResetKeyHistory();
// The next byte from the caller, or empty.
std::string DoorReadRemote();
// Waits for one key out of allowedKeys (empty: DefaultKeySet + Backspace + Enter); writes
// the prompt and a blank before, the echo text and a line end after. Only maxLength -1
// (one key) is used. When no key at all comes for Settings.Inactivity minutes (0: never),
// the visit ends as at the time limit.
void DoorInputLine(const std::string& echoText, const std::string& promptText, std::string& result,
                   int16_t maxLength, const std::string& allowedKeys);
// EndTime = clock + seconds, rounded half to even.
void SetTimeLimit(int32_t seconds);
// Ends the visit with "Time Has EXPIRED" when the time is up.
void CheckTimeLeft();
// Blanks row 25 of the local screen without moving the cursor.
void EraseLocalStatusLine();
// count line ends (at least one).
void DoorNewLines(int16_t count);
// Waits seconds on the clock, throwing away keys that arrive.
void DoorPause(int16_t seconds);
// The door layer's one wait: sleeps in the platform's wait for up to seconds (the caller's
// next deadline), waking early for a key, a line byte, a hang-up of the line or a signal,
// and never longer than a line whose lost carrier wakes nothing may go unlooked at. The
// caller then does one turn of its loop (carrier, keys, end requests, its deadline).
void DoorWait(double seconds);
// Waits for the given number of tick changes; watches neither carrier nor time.
void Delay(int32_t ticks);
// Delay for the lock waits: the same ticks, but a caller who hangs up meanwhile ends the
// run as during a key wait (the wait wakes at the line's hang-up, or looks on the line's
// slow look where a lost carrier wakes nothing), and so do a termination request and a
// local terminal's hang-up. Keys typed meanwhile stay for the next question.
void DelayWatchingCarrier(int32_t ticks);

}  // namespace kvarn
