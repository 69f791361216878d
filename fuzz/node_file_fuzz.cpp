// The node file reader on arbitrary file contents. A read either fails with RuntimeFailure
// and leaves NodeInfo untouched, or yields items that hold no line end, a plain name that
// is the coded one without its colour codes, and door settings that follow from the items.
// A file read with LF line ends reads exactly as the same file with CR LF.
#include <cstdlib>
#include <string>

#include "door/state.h"
#include "fuzz_setup.h"
#include "hostfiles/nodefile.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace {

using kvarn::NodeInfo;
using kvarn::NodeInfoRecord;

bool Same(const NodeInfoRecord& a, const NodeInfoRecord& b) {
  return a.PlayerIndex == b.PlayerIndex && a.GraphicsLevel == b.GraphicsLevel &&
         a.MinutesLeft == b.MinutesLeft && a.PlayerNameCoded == b.PlayerNameCoded &&
         a.PlayerName == b.PlayerName && a.FirstName == b.FirstName && a.LastName == b.LastName &&
         a.PortText == b.PortText && a.ConnectSpeed == b.ConnectSpeed && a.CommType == b.CommType;
}

bool Empty(const NodeInfoRecord& info) { return Same(info, NodeInfoRecord{}); }

bool HoldsLineEnd(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// Reads the bytes as the node file; false when the read failed.
bool Read(const std::string& bytes, NodeInfoRecord& info) {
  kvarn::fuzzing::FreshPlatform();
  const std::string path = kvarn::fuzzing::FuzzDir() + "INFO.1";
  kvarn::OverwriteFile(path, bytes);
  try {
    kvarn::ReadNodeFile(path);
  } catch (const kvarn::RuntimeFailure&) {
    if (!Empty(NodeInfo)) std::abort();  // a failed read leaves nothing half-filled
    return false;
  }
  info = NodeInfo;
  const auto& door = kvarn::DoorState;
  for (const std::string* item :
       {&info.MinutesLeft, &info.PlayerNameCoded, &info.PlayerName, &info.FirstName, &info.LastName,
        &info.PortText, &info.CommType}) {
    if (HoldsLineEnd(*item)) std::abort();
  }
  std::string plain;
  kvarn::StripColorCodes(info.PlayerNameCoded, plain);
  if (plain != info.PlayerName || plain.find('`') != std::string::npos) std::abort();
  if (plain.size() > info.PlayerNameCoded.size()) std::abort();
  if (door.PortSpeed != info.ConnectSpeed) std::abort();
  if (door.AnsiMode != (info.GraphicsLevel > 1 ? 1 : 0)) std::abort();
  if (door.UseFossil != (kvarn::TrimBlank(info.CommType) == "INTERNAL" ? 0 : 1)) std::abort();
  if (door.DataBits != 8 || door.Parity != 0 || door.FlowControl != 3 || door.IrqLine != 0)
    std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  NodeInfoRecord first;
  const bool read = Read(bytes, first);
  if (bytes.find('\r') != std::string::npos) return 0;
  std::string crlf;
  for (char c : bytes) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  NodeInfoRecord second;
  if (Read(crlf, second) != read) std::abort();
  if (read && !Same(first, second)) std::abort();
  return 0;
}
