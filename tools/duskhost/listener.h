// The front door's listening socket: opened on a numeric address and port, and the
// address it was bound to (port 0 picks a free one).
#pragma once

#include <string>

namespace duskhost {

// A non-blocking, close-on-exec listening TCP socket on ADDRESS:PORT ([v6]:PORT for IPv6).
// Throws with the system's reason when it cannot listen there.
int OpenListener(const std::string& address);
// "127.0.0.1:2323": the address and port the socket is bound to.
std::string BoundAddress(int fd);
// The same of the caller at the other end of a connection.
std::string PeerAddress(int fd);

}  // namespace duskhost
