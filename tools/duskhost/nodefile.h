// The node file INFO.<node> that the host writes before it starts a module.
#pragma once

#include <cstdint>
#include <string>

namespace duskhost {

// The node file a host writes before it starts a module: 14 items, one per line.
struct NodeFile {
  int PlayerIndex = 0;
  int GraphicsLevel = 3;
  int MinutesLeft = 60;
  std::string NameCoded;
  std::string FirstName, LastName;
  std::string PortText = "0";
  int32_t ConnectSpeed = 0;
  std::string CommType = "LOCAL";
  int Node = 0;
};
std::string EncodeNodeFile(const NodeFile& node);
void WriteNodeFile(const std::string& dir, const std::string& designation, const NodeFile& node);

}  // namespace duskhost
