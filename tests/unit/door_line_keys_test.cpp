// What the caller's line and the local keyboard make of a terminal's bytes (one decoder for
// both), and how much of the data a telnet send cut short has taken.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/keys.h"
#include "platform/linux/lines.h"
#include "platform/linux/telnet.h"

namespace kvarn::linuxsys {
namespace {

std::string Ext(int scan) { return std::string{'\0', static_cast<char>(scan)}; }

TEST(LineKeys, EachSideTakesTheFirstKeyOfTheBytes) {
  const struct {
    const char* Name;
    std::string Bytes;
    bool Complete;
    std::string Local, Line;  // the key each side takes
    size_t LocalTaken, LineTaken;
  } kCases[] = {
      {"a plain key", "ab", false, "a", "a", 1, 1},
      {"DEL", "\x7f", false, "\b", "\x7f", 1, 1},
      {"a byte 0", std::string(1, '\0'), false, Ext(3), std::string(1, '\0'), 1, 1},
      {"Home", "\x1b[Hh", false, Ext(71), Ext(71), 3, 3},
      {"F1", "\x1bOPh", false, Ext(59), Ext(59), 3, 3},
      {"PgDn", "\x1b[6~", false, Ext(81), Ext(81), 4, 4},
      {"Ctrl-Up", "\x1b[1;5A", false, Ext(72), Ext(72), 6, 6},
      {"Linux console F2", "\x1b[[B", false, Ext(60), Ext(60), 4, 4},
      {"a focus report", "\x1b[Ih", false, "", "", 3, 3},
      {"ESC and a letter", "\x1bh", false, Ext(35), "\x1b", 2, 1},
      {"ESC O and an unknown letter", "\x1bOZ", false, Ext(24), "", 2, 3},
      {"ESC O and a digit", "\x1bO5", false, Ext(24), "\x1b", 2, 1},
      {"ESC O, more may come", "\x1bO", false, "", "", 0, 0},
      {"ESC O, nothing more", "\x1bO", true, Ext(24), "\x1b", 2, 1},
      {"ESC [, more may come", "\x1b[", false, "", "", 0, 0},
      {"ESC [, nothing more", "\x1b[", true, "\x1b", "\x1b", 1, 1},
      {"a lone ESC, more may come", "\x1b", false, "", "", 0, 0},
      {"a lone ESC", "\x1b", true, "\x1b", "\x1b", 1, 1},
      {"two ESCs", "\x1b\x1b", false, "\x1b", "\x1b", 1, 1},
      {"a control sequence past the bound, unfinished", "\x1b[" + std::string(30, '1'), false, "",
       "", 32, 32},
      {"one within the bound, unfinished", "\x1b[" + std::string(29, '1'), false, "", "", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    size_t taken = 99;
    KeyDecoding local, line;
    EXPECT_EQ(TakeKey(c.Bytes, c.Complete, KeySource::LocalKeyboard, taken, local), c.Local);
    EXPECT_EQ(taken, c.LocalTaken);
    taken = 99;
    EXPECT_EQ(TakeKey(c.Bytes, c.Complete, KeySource::CallerLine, taken, line), c.Line);
    EXPECT_EQ(taken, c.LineTaken);
  }
}

// The keys a side reads from bytes that arrive in the given pieces, decoded as the readers
// do: what is taken leaves the buffer, an unfinished sequence waits for the next piece.
std::vector<std::string> KeysOf(const std::vector<std::string>& pieces, KeySource source,
                                size_t& mostHeld) {
  std::vector<std::string> keys;
  KeyDecoding decoding;
  std::string buffer;
  mostHeld = 0;
  for (size_t i = 0; i <= pieces.size(); i++) {
    const bool last = i == pieces.size();
    if (!last) buffer += pieces[i];
    mostHeld = std::max(mostHeld, buffer.size());
    for (;;) {
      size_t taken = 0;
      std::string key = TakeKey(buffer, last, source, taken, decoding);
      if (taken == 0) break;
      buffer.erase(0, taken);
      if (!key.empty()) keys.push_back(key);
    }
  }
  return keys;
}

std::vector<std::string> Split(const std::string& bytes, size_t size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
  return pieces;
}

// A control sequence of any length is one key of no answer up to its final byte, however it
// arrives; its bytes past the bound are not held.
TEST(LineKeys, ALongControlSequenceIsOneKeyOfNoAnswerUpToItsFinalByte) {
  const std::string attributes = "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";
  const std::string digits = "\x1b[" + std::string(10000, '7') + "T";
  const struct {
    const char* Name;
    std::vector<std::string> Pieces;
    std::vector<std::string> Keys;
  } kCases[] = {
      {"device attributes at once", {attributes + "h"}, {"h"}},
      {"device attributes a byte at a time", Split(attributes + "h", 1), {"h"}},
      {"device attributes, the bound's first 33 bytes, then the rest",
       {attributes.substr(0, 33), attributes.substr(33) + "h"},
       {"h"}},
      {"10,000 digits in one piece", {digits + "h"}, {"h"}},
      {"10,000 digits as a line's reads bring them", Split(digits + "h", 4096), {"h"}},
      {"10,000 digits a byte at a time", Split(digits + "h", 1), {"h"}},
      {"a long one cut short by Enter: Enter is read", {"\x1b[" + std::string(40, '1') + "\rh"},
       {"\r", "h"}},
      {"a long one, then another sequence", {digits + "\x1b[A" + "h"}, {Ext(72), "h"}},
  };
  for (KeySource source : {KeySource::LocalKeyboard, KeySource::CallerLine}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(source == KeySource::LocalKeyboard ? "local: " : "line: ") + c.Name);
      size_t mostHeld = 0;
      EXPECT_EQ(KeysOf(c.Pieces, source, mostHeld), c.Keys);
      size_t largest = 0;
      for (const auto& piece : c.Pieces) largest = std::max(largest, piece.size());
      EXPECT_LE(mostHeld, largest + kLongestSequence);
    }
  }
}

// What the telnet filter takes as data, and what it answers, for a few client streams.
TEST(LineKeys, TheTelnetFilterPassesDataAndRefusesEachRequestOnce) {
  const struct {
    const char* Name;
    std::string Bytes, Data, Replies;
  } kCases[] = {
      {"an option byte of 255 is no command", "\xff\xfb\xff\xfa" "ab", "\xfa" "ab", "\xff\xfe\xff"},
      {"a request asked three times", "\xff\xfd\x18\xff\xfd\x18" "a\xff\xfd\x18", "a", "\xff\xfc\x18"},
      {"WILL and DO of one option", "\xff\xfb\x01\xff\xfd\x01", "", "\xff\xfe\x01\xff\xfc\x01"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TelnetFilter filter;
    std::string data, replies;
    filter.Receive(c.Bytes, data, replies);
    EXPECT_EQ(data, c.Data);
    EXPECT_EQ(replies, c.Replies);
  }
}

TEST(LineKeys, ASendCutShortCountsTheDataWhoseWireFormWent) {
  const std::string data =
      "ab\xff"
      "c";  // on the wire: a b 255 255 c
  const struct {
    size_t WireSent, DataSent;
    bool Half;
  } kCases[] = {{0, 0, false}, {2, 2, false}, {3, 3, true}, {4, 3, false}, {5, 4, false}};
  for (const auto& c : kCases) {
    bool half = !c.Half;
    EXPECT_EQ(TelnetFilter::DataSent(data, c.WireSent, half), c.DataSent) << c.WireSent;
    EXPECT_EQ(half, c.Half) << c.WireSent;
  }
}

// Everything the socket holds for its reader now.
std::string ReadAvailable(int fd) {
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    all.append(buffer, static_cast<size_t>(n));
  return all;
}

// A telnet client's request that comes while the line to it is full (it has not read for a
// while): the refusal is held, and goes out once, before the next data.
TEST(LineKeys, ARefusalHeldByAFullLineGoesOutOnceBeforeTheNextData) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The line is standard input and output: the test's own are put back before it checks.
  std::fflush(stdout);
  const int savedIn = ::dup(STDIN_FILENO), savedOut = ::dup(STDOUT_FILENO);
  ::dup2(pair[0], STDIN_FILENO);
  ::dup2(pair[0], STDOUT_FILENO);
  std::string filled, drained, after;
  bool keyWaiting = true;
  size_t sent = 0;
  {
    auto line = OpenStdioLine(TelnetMode::On, 38400);
    for (const size_t chunk : {size_t{4096}, size_t{1}}) {
      const std::string junk(chunk, 'j');
      for (ssize_t n; (n = ::send(STDOUT_FILENO, junk.data(), chunk, MSG_DONTWAIT)) > 0;)
        filled.append(static_cast<size_t>(n), 'j');
    }
    if (::write(pair[1], "\xff\xfd\x01", 3) == 3) keyWaiting = line->ByteWaiting();  // DO ECHO
    drained = ReadAvailable(pair[1]);
    sent = line->Send("x", false);
    after = ReadAvailable(pair[1]);
    line->Close();
  }
  ::dup2(savedIn, STDIN_FILENO);
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedIn);
  ::close(savedOut);
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_FALSE(keyWaiting);  // a request is no key
  EXPECT_FALSE(filled.empty());
  EXPECT_TRUE(drained == filled) << drained.size() << " of " << filled.size();
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(after, "\xff\xfc\x01x");  // WONT ECHO, then the data
}

}  // namespace
}  // namespace kvarn::linuxsys
