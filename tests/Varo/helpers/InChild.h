// Runs part of a test in a forked child, for what must not touch the test
// process (resource limits, mount namespaces) or may kill it (a fault). The
// child's findings come back as text through a pipe, with how it ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace VaroTest {

// What the child reports: lines of text; `failed` once anything failed.
class ChildLog {
 public:
  explicit ChildLog(int fd) : fd_(fd) {}
  void say(std::string const& line) {
    std::string l = line + "\n";
    if (::write(fd_, l.data(), l.size()) < 0) failed = true;
  }
  bool check(bool ok, std::string const& what) {
    if (!ok) {
      failed = true;
      say("FAILED: " + what);
    }
    return ok;
  }
  bool failed = false;

 private:
  int fd_;
};

struct ChildEnd {
  bool exited = false;
  int code = -1;    // exit code, when it exited
  int signal = 0;   // the signal that ended it, else 0
  std::string text;

  std::string describe() const {
    return (exited ? fmt::format("exit {}", code) : fmt::format("killed by signal {} ({})", signal, ::strsignal(signal))) +
           "\n" + text;
  }
};

// Exit code of a child that could not set up what it needed (not a failure
// of what it tests).
constexpr int kChildUnsupported = 77;

// Forks; the child runs `body` and exits with its result (1 when the log
// recorded a failure, kChildUnsupported for "cannot run here").
inline ChildEnd inChild(std::function<int(ChildLog&)> body) {
  int fds[2];
  ChildEnd end;
  if (::pipe(fds) != 0) {
    end.text = "pipe failed";
    return end;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ChildLog log(fds[1]);
    int code;
    try {
      code = body(log);
    } catch (std::exception const& e) {
      log.say(std::string("FAILED: exception: ") + e.what());
      code = 1;
    }
    if (code == 0 && log.failed) code = 1;
    ::_exit(code);
  }
  ::close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) end.text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : -1;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

}  // namespace VaroTest
