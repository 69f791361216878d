// kvarn --check [DIR]: a diagnosis of a host directory for the user it runs as; it changes
// no host file.
// It finds files the way a visit does and reads them with the visit's own readers, then
// says on standard output, one finding a line, what a visit or INSTALL would meet there.
#pragma once

#include <string>

namespace kvarn {

// DIR "" is the host directory a visit started as startedAs would use. Writes nothing but
// the file system trial's names of its own, which it removes again; takes no lock, opens
// nothing a node file's text names. Returns 0 when nothing is wrong,
// 1 otherwise.
int RunCheck(const std::string& startedAs, const std::string& dir);

}  // namespace kvarn
