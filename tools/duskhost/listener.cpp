/*
 * Turns an ADDRESS:PORT string into a listening socket, and turns a socket's local or remote end
 * back into text. Whoever calls OpenListener owns the descriptor it returns and has to close it.
 * The two address functions only query a descriptor through one shared helper, and nothing is
 * remembered between calls.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace duskhost {

int OpenListener(const std::string& address) {
  // The last colon marks the port, so "[::1]:2323" splits into "[::1]" and "2323".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("--listen wants ADDRESS:PORT");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  // getaddrinfo takes an IPv6 address without its brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // An empty host, as in ":2323", is passed as null, which with AI_PASSIVE means the wildcard
  // address.
  if (int e = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      e != 0) {
    throw std::runtime_error("cannot listen on " + address + ": " + ::gai_strerror(e));
  }
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // The reason is copied first, because close may change errno.
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(found);
    throw std::runtime_error("cannot listen on " + address + ": " + why);
  }
  ::freeaddrinfo(found);
  return fd;
}

namespace {

// The address and port of one end of a connection, or of a listening socket.
std::string AddressOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  // Any family but the two below, such as the zeroed one left by a failed query, reads "?:0".
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

std::string BoundAddress(int fd) { return AddressOf(fd, false); }
std::string PeerAddress(int fd) { return AddressOf(fd, true); }

}  // namespace duskhost
