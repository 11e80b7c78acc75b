// Sockets of the abstract namespace opened the way any neighbour process
// may open them, without the channel's own code: to hold a writer's
// connections or its name, or to speak its wire form with a made-up pid.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace TestSupport {

inline sockaddr_un abstractAddress(std::string const& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// A connection to `name`, made without waiting; -1 when refused or when the
// listener's backlog is full.
inline int rawConnect(std::string const& name) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_un a = abstractAddress(name, len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The same, trying again while it fails (nobody listens yet, or the backlog
// is full), for `ms` milliseconds at most.
inline int rawConnectWithin(std::string const& name, int ms) {
  int fd = rawConnect(name);
  for (int t = 0; t < ms && fd < 0; ++t) {
    ::usleep(1000);
    fd = rawConnect(name);
  }
  return fd;
}

// A listener bound to `name`; -1 when another process holds it.
inline int rawListen(std::string const& name, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_un a = abstractAddress(name, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One message in the channel's wire form: its type (1 hello, 2 applied),
// the pid the sender claims, and a value (a hello's table id, a sequence).
inline bool rawSend(int fd, std::uint32_t type, std::uint32_t pid, std::uint64_t value) {
  struct {
    std::uint32_t type, pid;
    std::uint64_t value;
  } m{type, pid, value};
  return ::send(fd, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
}

}  // namespace TestSupport
