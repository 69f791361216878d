#include "nodefile.h"

#include "files.h"

namespace duskhost {

namespace {

// A text item of the node file ends at a comma and a line at CR/LF: keep both out.
std::string NodeText(std::string text) {
  for (char& c : text) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') c = ' ';
  }
  return text.empty() ? "-" : text;
}

}  // namespace

std::string EncodeNodeFile(const NodeFile& node) {
  // Items 3, 4, 10, 13 and 14 are the host's own: node number, host name, seconds left,
  // the caller's screen size and an emulation name; a module needs only that they are there.
  const std::string items[14] = {std::to_string(node.PlayerIndex),
                                 std::to_string(node.GraphicsLevel),
                                 std::to_string(node.Node),
                                 "DUSKHOST",
                                 std::to_string(node.MinutesLeft),
                                 node.NameCoded,
                                 NodeText(node.FirstName),
                                 NodeText(node.LastName),
                                 NodeText(node.PortText),
                                 std::to_string(node.MinutesLeft * 60),
                                 std::to_string(node.ConnectSpeed),
                                 NodeText(node.CommType),
                                 "80x25",
                                 node.GraphicsLevel > 1 ? "ANSI" : "ASCII"};
  std::string text;
  for (const std::string& item : items) {
    std::string line = item;
    for (char& c : line) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    text += line + "\r\n";
  }
  return text;
}

void WriteNodeFile(const std::string& dir, const std::string& designation, const NodeFile& node) {
  ReplaceFileBytes(HostFile(dir, "INFO." + designation), EncodeNodeFile(node));
}

}  // namespace duskhost
