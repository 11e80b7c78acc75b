// A small file system of one's own for tests of full shared memory: a tmpfs
// mounted in a private mount namespace of the calling process (a forked
// child: the mount stays there), and a filler that takes every page left.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace VaroTest {

// A private tmpfs of `bytes` at `dir`, in a mount namespace of this process
// alone; empty, or why the machine refuses it.
inline std::string mountPrivateTmpfs(std::string const& dir, unsigned bytes) {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without the privilege, a user namespace of one's own may grant it.
    std::string uidMap = fmt::format("0 {} 1", ::getuid());
    std::string gidMap = fmt::format("0 {} 1", ::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return fmt::format("unshare: {}", std::strerror(errno));
    }
    auto put = [](char const* file, std::string const& text) {
      int fd = ::open(file, O_WRONLY);
      bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uidMap) ||
        !put("/proc/self/gid_map", gidMap)) {
      return "cannot map ids in a user namespace";
    }
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fmt::format("making mounts private: {}", std::strerror(errno));
  }
  std::string options = fmt::format("size={}", bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return fmt::format("mount tmpfs: {}", std::strerror(errno));
  }
  return {};
}

// Takes every page the file system has left.
inline void fill(std::string const& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0666);
  std::string block(4096, 'x');
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace VaroTest
