// The front door's log: one line on standard output per call, player, module and ending,
// each with the local time, so a sysop can follow the board (`duskhost serve | tee log`).
#pragma once

#include <string>

namespace duskhost {

// "2027-01-04 16:20:03 node 2: text" (node 0: no node yet).
void LogLine(int node, const std::string& text);

}  // namespace duskhost
