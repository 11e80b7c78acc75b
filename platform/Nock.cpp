#include "platform/Nock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <pthread.h>
#include <string>
#include <time.h>
#include <utility>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/sockios.h>

#include "platform/SharedMem.h"

namespace Nock {

unsigned Impl::forks = 0;

namespace {

std::atomic<std::uint32_t> nextTable{1};

// One message on a connection. The sender's pid travels along, but the
// writer takes its readers' pids from the kernel.
enum : std::uint32_t { kHello = 1, kApplied = 2, kSleep = 3, kWake = 4, kWelcome = 5 };
struct Message {
  std::uint32_t type;
  std::uint32_t pid;
  std::uint64_t value;
};

// Connections accepted in one round at most, so that a flood of them cannot
// hold a service call; the rest wait for the next round.
constexpr int kAcceptBatch = 256;
// Messages read from one connection in one round at most, for the same
// reason: the descriptor stays readable and the next round reads on.
constexpr int kMessageBatch = 64;
// Descriptors below the process's limit that connections never take: the
// writer needs some for its own files.
constexpr int kKeptDescriptors = 16;
// Names tried after the default one when another process holds it.
constexpr int kNameTries = 8;
// No deadline.
constexpr double kNever = std::numeric_limits<double>::infinity();
// How often a reserve that could not be opened is tried again.
constexpr double kSpareRetry = Mem::Sentry::kCheckInterval;

// What an epoll event names. A parked connection is one whose hello named
// a writer that does not listen yet: the epoll set watches it for its
// hang-up only, what it sent after its hello waits unread, and the writer
// takes it in when it listens.
struct Handle {
  enum Kind { kAcceptor, kPending, kWriterPeer, kReader, kAwake, kTimer, kParked } kind;
  int fd;
  WriterNockSm* writer = nullptr;  // a peer's or a parked connection's
  ReaderNockSm* reader = nullptr;
  double since = 0;  // when a pending connection was accepted
};

// The process's service state. It belongs to the process that made it: a
// forked child makes its own, and leaves the parent's as the fork caught it.
struct Process {
  Process* parents = nullptr;  // the ancestors', never touched again
  int pid = -1;
  int epfd = -1;
  // Bound when the process first needs its name, listening once a writer
  // enables it.
  int acceptor = -1;
  std::string acceptorName;
  bool listening = false;
  // Closed to accept a connection and close it when the process is out of
  // descriptors, then opened again. When it cannot be opened, and while the
  // acceptor is out of the epoll set (out of descriptors with no reserve to
  // take a connection through: a level-triggered acceptor it cannot empty
  // would make every wait return at once), both are tried again at
  // `spareTry`, kSpareRetry after the last try.
  int reserveFd = -1;
  bool acceptorPaused = false;
  double spareTry = 0;
  // Accepted connections that have not said hello yet.
  unsigned pending = 0;
  // Readable while a client asked to be called again at once.
  int awakeFd = -1;
  bool awakeRaised = false;
  bool awakeWanted = false;
  // Readable once the earliest deadline has come: armed for `armed`
  // (kNever: off). The deadlines are the descriptors' own, asked again in
  // every handleDescriptors; those the intervals asked, which stand until
  // the timer fires in a service call (every interval then asks again when
  // its user consults it in that call); and the one-shot ones (wakeAt),
  // each kept in `oneShots` (ascending, no two alike, on a millisecond
  // grid) until its time has come. `asked` is the earliest of the last two.
  // The timer is armed at the end of a call, between calls at once.
  int timerFd = -1;
  double armed = kNever;
  double descriptorsWake = kNever;
  double asked = kNever;
  std::vector<double> oneShots;
  // Service calls under way (a callback may call it again).
  unsigned depth = 0;
  std::map<int, Handle*> handles;
  std::map<std::uint64_t, WriterNockSm*> writers;
  Dulo::Util::RoundList<Serviced> clients;
  // Counts the handles closed, so that a round in which none was closed
  // trusts the events it took.
  std::uint64_t unwatched = 0;
  // In a child forked by another thread: the exception this state's call
  // under way had kept, which that call, not going on, never raises.
  std::exception_ptr othersKept;
};

// The process's state once made; none in a forked child until it makes its
// own, the parent's being left in `abandoned`.
Process* current = nullptr;
Process* abandoned = nullptr;

// The numbers of the descriptors the service state holds, a bit each, for
// a forked child to close its copies of at the fork (closed later, a number
// may have become the child's own). Another thread may fork while this one
// changes it, so it is whole at every instant: a bit is set once its
// descriptor is open and cleared before it is closed, and a larger table is
// filled in before it is published (the smaller ones are kept, reachable,
// and never written again).
struct Owned {
  using Word = unsigned long;
  static constexpr unsigned kBits = sizeof(Word) * 8;
  std::size_t words;
  std::atomic<Word>* bits;
  Owned* smaller;
};
std::atomic<Owned::Word> firstOwnedBits[16];
Owned firstOwned{16, firstOwnedBits, nullptr};
std::atomic<Owned*> owned{&firstOwned};

// Records `fd` (when it is one) as the service state's; answers it.
int kept(int fd) {
  if (fd < 0) return fd;
  Owned* t = owned.load(std::memory_order_relaxed);
  std::size_t w = static_cast<unsigned>(fd) / Owned::kBits;
  if (w >= t->words) {
    std::size_t words = std::max(w + 1, 2 * t->words);
    auto* bigger = new Owned{words, new std::atomic<Owned::Word>[words], t};
    for (std::size_t i = 0; i < words; ++i) {
      bigger->bits[i].store(i < t->words ? t->bits[i].load(std::memory_order_relaxed) : 0,
                            std::memory_order_relaxed);
    }
    owned.store(bigger, std::memory_order_release);
    t = bigger;
  }
  t->bits[w].fetch_or(Owned::Word{1} << (fd % Owned::kBits), std::memory_order_seq_cst);
  return fd;
}

// Closes a descriptor of the service state, its record cleared first.
void closeKept(int fd) {
  if (fd < 0) return;
  Owned* t = owned.load(std::memory_order_relaxed);
  std::size_t w = static_cast<unsigned>(fd) / Owned::kBits;
  if (w < t->words) {
    t->bits[w].fetch_and(~(Owned::Word{1} << (fd % Owned::kBits)), std::memory_order_seq_cst);
  }
  ::close(fd);
}

// The calling thread, read without a call: the thread pointer, which is
// what pthread_self answers.
inline void const* thisThread() { return __builtin_thread_pointer(); }

// The exception a service call keeps for its caller (see keptForCaller),
// and the thread whose call kept it.
std::exception_ptr keptFailure;
void const* keptBy = nullptr;

// The process's service frames under way, of both kinds (service,
// Mem::Sentry::serviceAll), innermost first. Each lives on the stack of the
// thread that made it and names that thread: what was kept goes out of the
// thread's outermost. One list for the process rather than a count per
// thread: the library is also loaded with dlopen, where the static TLS block
// may have no room, and a dynamic TLS access costs every round a call. The
// service is entered by one thread at a time, which alone changes the list;
// another thread may fork meanwhile, so the list is whole at every instant:
// a frame is filled in before it is published, and every change is one
// store.
std::atomic<Impl::ServiceFrame*> innermost{nullptr};

// Whether the calling thread has a service frame under way.
bool inFrame() {
  void const* self = thisThread();
  for (Impl::ServiceFrame const* f = innermost.load(std::memory_order_relaxed); f;
       f = f->outer_.load(std::memory_order_relaxed)) {
    if (f->thread_ == self) return true;
  }
  return false;
}

// In a forked child, at the fork, in whichever thread forked: closes the
// child's copies of what the parent's state held, clearing their record,
// counts the fork and lets go of the parent's state. It reads nothing but
// the record and the list of frames, and frees nothing: the other threads' structures may be half
// changed, and the child may be about to exec.
void forked() {
  Owned* t = owned.load(std::memory_order_acquire);
  for (std::size_t w = 0; w < t->words; ++w) {
    Owned::Word bits = t->bits[w].exchange(0);
    for (; bits; bits &= bits - 1) {
      ::close(static_cast<int>(w * Owned::kBits + static_cast<unsigned>(__builtin_ctzl(bits))));
    }
  }
  // Only the forking thread goes on in the child, and with it only its own
  // call: what a call of another thread kept goes with the parent's state
  // (swapped, so that nothing is freed; a call keeps one only once the
  // state is made). The other threads' frames go too, as the child may give
  // their stacks to threads of its own; the forking thread keeps its own, as
  // the call it forked in goes on.
  void const* self = thisThread();
  if (keptFailure && current && keptBy != self) std::swap(keptFailure, current->othersKept);
  for (std::atomic<Impl::ServiceFrame*>* link = &innermost; Impl::ServiceFrame* f = link->load();) {
    if (f->thread_ == self) {
      link = &f->outer_;
    } else {
      link->store(f->outer_.load());
    }
  }
  ++Impl::forks;
  if (current) abandoned = current;
  current = nullptr;
}

[[maybe_unused]] bool const forksNoted = (::pthread_atfork(nullptr, nullptr, &forked), true);

// Makes the state: first use, or a forked child's first use of its own.
[[gnu::noinline]] Process& renewProcess() {
  auto* p = new Process;
  p->parents = abandoned;
  Dulo::Util::Interval::askAgain();  // what the parent's intervals asked is the parent's
  p->pid = ::getpid();
  p->epfd = kept(::epoll_create1(EPOLL_CLOEXEC));
  auto watched = [&](int fd, Handle::Kind kind) {
    if (fd < 0) return -1;
    auto* h = new Handle{kind, kept(fd)};
    p->handles[fd] = h;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = h;
    ::epoll_ctl(p->epfd, EPOLL_CTL_ADD, fd, &ev);
    return fd;
  };
  p->awakeFd = watched(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), Handle::kAwake);
  p->timerFd =
      watched(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), Handle::kTimer);
  current = p;
  return *p;
}

// Called several times in every round: the check is inline.
inline Process& process() {
  if (current) [[likely]] return *current;
  return renewProcess();
}

// Arms the timer for `when` (kNever: off).
void arm(Process& p, double when) {
  if (p.timerFd < 0) return;
  itimerspec t{};
  if (when != kNever) {
    // Rounded up: the timer never fires before the deadline.
    double whole = std::floor(when);
    long ns = static_cast<long>(std::ceil((when - whole) * 1e9));
    auto sec = static_cast<decltype(t.it_value.tv_sec)>(whole);
    if (ns >= 1000000000L) {
      ++sec;
      ns -= 1000000000L;
    }
    if (sec <= 0 && ns <= 0) ns = 1;  // all zero would disarm it
    t.it_value.tv_sec = sec;
    t.it_value.tv_nsec = ns;
  }
  if (::timerfd_settime(p.timerFd, TFD_TIMER_ABSTIME, &t, nullptr) == 0) p.armed = when;
}

// Arms the timer for the earliest deadline; no system call when that did
// not move.
void settleTimer(Process& p) {
  double want = std::min(p.descriptorsWake, p.asked);
  if (want != p.armed) arm(p, want);
}

// A deadline of the descriptors' own.
void descriptorsWakeAt(Process& p, double when) {
  p.descriptorsWake = std::min(p.descriptorsWake, when);
}

// The longest abstract socket name: all of the address but its leading NUL.
constexpr std::size_t kMaxSocketName = sizeof(sockaddr_un::sun_path) - 1;

sockaddr_un addressOf(std::string_view name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::size_t n = std::min(name.size(), kMaxSocketName);
  std::memcpy(a.sun_path + 1, name.data(), n);  // abstract: leading NUL
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

std::string defaultName() { return fmt::format("vede-shocket-{}", ::getpid()); }

// Puts `h` in the epoll set (`op` EPOLL_CTL_ADD), or changes what it is
// watched for (EPOLL_CTL_MOD): all it sends, or (`hangUpOnly`, a parked
// connection) only its hang-up.
void listenTo(Process& p, Handle* h, int op = EPOLL_CTL_ADD, bool hangUpOnly = false) {
  epoll_event ev{};
  ev.events = hangUpOnly ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = h;
  ::epoll_ctl(p.epfd, op, h->fd, &ev);
}

void watch(Handle* h) {
  Process& p = process();
  p.handles[h->fd] = h;
  if (h->kind == Handle::kPending) ++p.pending;
  listenTo(p, h);
}

void unwatch(int fd) {
  Process& p = process();
  auto it = p.handles.find(fd);
  if (it == p.handles.end()) return;
  ::epoll_ctl(p.epfd, EPOLL_CTL_DEL, fd, nullptr);
  if (it->second->kind == Handle::kPending) --p.pending;
  delete it->second;
  p.handles.erase(it);
  ++p.unwatched;
  closeKept(fd);
}

template <class... Args>
void trace(Dulo::Platform::DebugHandler const& h, unsigned level, char const* function, int line,
           char const* format, Args const&... args) {
  if (h.levelEnabled(level))
    Dulo::Impl::trace(h, level, "Nock", "platform/Nock", function, line, format, args...);
}

// Binds the process's acceptor to a name no other process holds. The
// default name first; when it is taken, names with a random suffix, which
// the socket-name parser still reads the pid from.
void bindAcceptor(Dulo::Platform::DebugHandler const& handler) {
  Process& p = process();
  if (p.acceptor >= 0) return;
  int fd = kept(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd < 0) {
    trace(handler, 0, "bindAcceptor", __LINE__, "cannot open socket {}: {}", defaultName(),
          std::strerror(errno));
    return;
  }
  std::string name = defaultName();
  for (int attempt = 0;; ++attempt) {
    socklen_t len;
    sockaddr_un a = addressOf(name, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) break;
    int err = errno;
    trace(handler, 0, "bindAcceptor", __LINE__, "cannot bind socket {}: {}", name,
          std::strerror(err));
    std::uint32_t suffix = 0;
    if (err != EADDRINUSE || attempt == kNameTries ||
        ::getrandom(&suffix, sizeof suffix, 0) != static_cast<ssize_t>(sizeof suffix)) {
      closeKept(fd);
      return;
    }
    name = fmt::format("{}-{:08x}", defaultName(), suffix);
  }
  if (name != defaultName()) {
    trace(handler, 0, "bindAcceptor", __LINE__, "socket {} bound in place of {}", name,
          defaultName());
  }
  p.acceptor = fd;
  p.acceptorName = name;
}

// Accepts one connection and closes it at once, through the reserved
// descriptor; false when none could be taken.
bool acceptAndDrop(Process& p) {
  if (p.reserveFd < 0) return false;
  closeKept(p.reserveFd);
  int fd = ::accept4(p.acceptor, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  p.reserveFd = kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return fd >= 0;
}

// Takes the acceptor out of the epoll set until the next try (see Process).
void pauseAcceptor(Process& p) {
  ::epoll_ctl(p.epfd, EPOLL_CTL_DEL, p.acceptor, nullptr);
  p.acceptorPaused = true;
  p.spareTry = now() + kSpareRetry;
}

void acceptAll(Process& p);

// Opens the reserve again and puts the acceptor back, at the bounded rate,
// taking what waits at once: an acceptor still out of descriptors is taken
// out again in the same call.
void restoreSpare(Process& p) {
  double t = now();
  if (t >= p.spareTry) {
    p.spareTry = t + kSpareRetry;
    if (p.reserveFd < 0) p.reserveFd = kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto it = p.handles.find(p.acceptor);
    if (p.acceptorPaused && it != p.handles.end()) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = it->second;
      if (::epoll_ctl(p.epfd, EPOLL_CTL_ADD, p.acceptor, &ev) == 0) {
        p.acceptorPaused = false;
        acceptAll(p);
      }
    }
  }
  if (p.reserveFd < 0 || p.acceptorPaused) descriptorsWakeAt(p, p.spareTry);
}

bool sendMessage(int fd, std::uint32_t type, std::uint64_t value) {
  Message m{type, static_cast<std::uint32_t>(process().pid), value};
  return ::send(fd, &m, sizeof m, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
}

void ensureListening(Dulo::Platform::DebugHandler const& handler) {
  Process& p = process();
  bindAcceptor(handler);
  if (p.acceptor < 0 || p.listening) return;
  if (::listen(p.acceptor, 64) != 0) {
    trace(handler, 0, "ensureListening", __LINE__, "cannot listen on socket {}: {}",
          p.acceptorName, std::strerror(errno));
    return;
  }
  p.listening = true;
  if (p.reserveFd < 0) p.reserveFd = kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  watch(new Handle{Handle::kAcceptor, p.acceptor});
}

// Takes in the connection `h` whose hello named `w`; false when `w` refuses
// it (the caller closes it).
bool admit(Handle* h, WriterNockSm* w) {
  if (!w->peerHello(h->fd)) return false;
  if (h->kind == Handle::kPending) --process().pending;
  h->kind = Handle::kWriterPeer;
  h->writer = w;
  return true;
}

// Reads the messages waiting on `h`, kMessageBatch at most; false once the
// peer has closed. `more`: some may be left for the next round (or for the
// writer a parked connection waits for).
bool drain(Handle* h, bool* more = nullptr) {
  for (int read = 0;; ++read) {
    if (read == kMessageBatch) {
      if (more) *more = true;
      return true;
    }
    Message m;
    ssize_t n = ::recv(h->fd, &m, sizeof m, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof m)) {
      Process& p = process();
      switch (h->kind) {
        case Handle::kPending: {
          auto it = m.type == kHello ? p.writers.find(m.value) : p.writers.end();
          if (it == p.writers.end()) return false;
          if (!it->second->listening()) {
            // Its writer is starting up: it takes the reader in when it
            // listens, with what the reader sends meanwhile; a peer that
            // hangs up before is closed.
            listenTo(p, h, EPOLL_CTL_MOD, true);
            --p.pending;
            h->kind = Handle::kParked;
            h->writer = it->second;
            if (more) *more = true;
            return true;
          }
          if (!admit(h, it->second)) return false;
          break;
        }
        case Handle::kWriterPeer:
          h->writer->peerMessage(h->fd, m.type, m.value);
          break;
        case Handle::kReader:
          h->reader->message(m.type, m.value);
          break;
        default:
          break;
      }
      continue;
    }
    if (n == 0) return false;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The lowest descriptor a connection may not keep. Descriptors are handed
// out lowest first, so one at or above it leaves fewer than
// kKeptDescriptors free.
int descriptorCeiling() {
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(rl.rlim_cur) - kKeptDescriptors;
}

// Takes what waits on the acceptor. A connection the process has no
// descriptor to spare for is accepted and closed, so that the backlog never
// stays full.
void acceptAll(Process& p) {
  int ceiling = descriptorCeiling();
  for (int n = 0; n < kAcceptBatch; ++n) {
    int fd = ::accept4(p.acceptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0 && fd >= ceiling) {
      ::close(fd);
      continue;
    }
    if (fd >= 0) {
      auto* h = new Handle{Handle::kPending, kept(fd)};
      h->since = now();
      watch(h);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    bool outOfDescriptors = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    if (!outOfDescriptors) return;
    if (!acceptAndDrop(p)) {
      pauseAcceptor(p);
      return;
    }
  }
}

void closed(Handle* h) {
  Process& p = process();
  int fd = h->fd;
  if (h->kind == Handle::kWriterPeer) h->writer->peerClosed(fd);
  if (h->kind == Handle::kReader) {
    // The reader keeps its descriptor number until it disconnects.
    ::epoll_ctl(p.epfd, EPOLL_CTL_DEL, fd, nullptr);
    h->reader->closedByPeer();  // may disconnect, which deletes h
    return;
  }
  unwatch(fd);
}

void handle(Handle* h, std::uint32_t events) {
  Process& p = process();
  if (h->kind == Handle::kAwake) return;  // stays readable until lowered
  if (h->kind == Handle::kTimer) {
    std::uint64_t expirations;
    if (::read(h->fd, &expirations, sizeof expirations) == sizeof expirations || errno == EAGAIN) {
      p.armed = kNever;  // armed again at the end of the call
    }
    // Outside a service call, or inside one a callback made, the clients
    // that asked are not all called after this: what they asked stands.
    if (p.depth == 1) {
      // The one-shot deadlines still to come stand; the intervals ask again.
      auto come = std::upper_bound(p.oneShots.begin(), p.oneShots.end(), now());
      p.oneShots.erase(p.oneShots.begin(), come);
      p.asked = p.oneShots.empty() ? kNever : p.oneShots.front();
      Dulo::Util::Interval::askAgain();
    }
    return;
  }
  if (h->kind == Handle::kAcceptor) {
    acceptAll(p);
    return;
  }
  if (h->kind == Handle::kParked) {
    closed(h);  // watched for its hang-up only
    return;
  }
  // A peer that closed after sending is closed once all it sent is read.
  bool more = false;
  bool open = drain(h, &more);
  if (open && (more || !(events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)))) return;
  closed(h);
}

// Closes the accepted connections that have said nothing for
// kHelloTimeout: a reader sends its hello with its connect, and a silent
// connection only holds one of the process's descriptors.
void dropSilent(Process& p) {
  if (!p.pending) return;
  double t = now();
  double first = kNever;  // the earliest accepted of those left
  std::vector<Handle*> stale;
  for (auto const& [fd, h] : p.handles) {
    if (h->kind != Handle::kPending) continue;
    if (t - h->since >= kHelloTimeout) {
      stale.push_back(h);
    } else {
      first = std::min(first, h->since);
    }
  }
  for (Handle* h : stale) {
    bool open = drain(h);  // a hello that came late still counts
    if (!open) {
      closed(h);
    } else if (h->kind == Handle::kPending) {
      unwatch(h->fd);
    }
  }
  if (first != kNever) descriptorsWakeAt(p, first + kHelloTimeout);
}

}  // namespace

ShocketAcceptSm& ShocketAcceptSm::shocketAcceptSm() {
  static ShocketAcceptSm* acceptor = new ShocketAcceptSm;
  return *acceptor;
}

Dulo::String ShocketAcceptSm::socketName() const {
  Process& p = process();
  bindAcceptor(Dulo::Platform::debugHandler("Nock"));
  return Dulo::String(p.acceptor >= 0 ? p.acceptorName : defaultName());
}

// ---------------------------------------------------------- service

Serviced::Serviced() { process().clients.add(this); }
Serviced::~Serviced() { process().clients.remove(this); }

void Serviced::serviceFailed(std::exception_ptr const& raised) {
  traceFailure(Dulo::Platform::debugHandler("Nock"), raised);
}

void Serviced::traceFailure(Dulo::Platform::DebugHandler const& handler,
                            std::exception_ptr const& raised) {
  trace(handler, 0, "service", __LINE__, "service raised: {}", Dulo::exceptionText(raised));
}

int pollFd() { return process().epfd; }

namespace {

// The timeout first: service() passes it on from where it came in.
void descriptors(int timeoutMs, Process& p) {
  p.descriptorsWake = kNever;
  epoll_event events[64];
  int n = ::epoll_wait(p.epfd, events, 64, timeoutMs);
  std::uint64_t unwatched = p.unwatched;
  for (int i = 0; i < n; ++i) {
    auto* h = static_cast<Handle*>(events[i].data.ptr);
    // A handle closed by an earlier event of this round is gone.
    if (p.unwatched != unwatched) {
      bool live = false;
      for (auto const& [fd, x] : p.handles) live |= x == h;
      if (!live) continue;
    }
    handle(h, events[i].events);
  }
  if (p.listening && (p.reserveFd < 0 || p.acceptorPaused)) restoreSpare(p);
  dropSilent(p);
}

}  // namespace

void handleDescriptors(int timeoutMs) {
  Process& p = process();
  descriptors(timeoutMs, p);
  if (p.depth == 0) settleTimer(p);
}

namespace {

void raiseAwake(Process& p) {
  std::uint64_t one = 1;
  p.awakeRaised = ::write(p.awakeFd, &one, sizeof one) == sizeof one;
}

// The exception an application's callback raised last.
std::exception_ptr callbackFailure;

}  // namespace

int Impl::closedAtFork(int fd) { return kept(fd); }
void Impl::closeRecorded(int fd) { closeKept(fd); }

void callbackRaised() { callbackFailure = std::current_exception(); }
bool raisedByCallback(std::exception_ptr const& raised) {
  return raised && raised == callbackFailure;
}
void rethrowCallback(std::exception_ptr const& raised) {
  if (!raised) return;
  callbackFailure = raised;
  std::rethrow_exception(raised);
}

bool keptForCaller(std::exception_ptr const& raised) {
  if (!raisedByCallback(raised)) return false;
  stayAwake();
  if (keptFailure) return false;
  keptFailure = raised;
  keptBy = thisThread();
  return true;
}

void raiseKept() {
  // Out of the thread's outermost frame, in the thread that kept it.
  if (keptFailure && keptBy == thisThread() && !inFrame()) {
    rethrowCallback(std::exchange(keptFailure, nullptr));
  }
}

Impl::ServiceFrame::ServiceFrame()
    : outer_(innermost.load(std::memory_order_relaxed)), thread_(thisThread()) {
  innermost.store(this, std::memory_order_release);
}

Impl::ServiceFrame::~ServiceFrame() {
  ServiceFrame* outer = outer_.load(std::memory_order_relaxed);
  ServiceFrame* f = innermost.load(std::memory_order_relaxed);
  if (f == this) [[likely]] {
    innermost.store(outer, std::memory_order_release);
    return;
  }
  // Left while a frame of another thread, made later, is under way (a
  // callback handed the service to that thread and went on).
  for (; f; f = f->outer_.load(std::memory_order_relaxed)) {
    if (f->outer_.load(std::memory_order_relaxed) == this) {
      f->outer_.store(outer, std::memory_order_release);
      return;
    }
  }
}

void service(int timeoutMs) {
  Process& p = process();
  // Nobody has asked to stay awake between calls (awakeWanted): the
  // outermost call clears it as it settles it, or as it is left by what no
  // handler took.
  try {
    // A call of the process's and a frame of the thread's.
    struct Depth {
      unsigned& d;
      explicit Depth(unsigned& depth) : d(depth) { ++d; }
      ~Depth() { --d; }
    } inCall(p.depth);
    Impl::ServiceFrame frame;
    descriptors(timeoutMs, p);
    // What a client or a mounter raises is its table's: the call goes on.
    // A child forked by a client calls none of the parent's after it.
    p.clients.forEach([&p](Serviced& c) { if (current == &p) [[likely]] c.service(); },
                      [](Serviced* c) {
                        std::exception_ptr raised = std::current_exception();
                        if (keptForCaller(raised)) return;
                        try {
                          if (c) {
                            c->serviceFailed(raised);
                          } else {
                            Serviced::traceFailure(Dulo::Platform::debugHandler("Nock"), raised);
                          }
                        } catch (...) {
                          Serviced::traceFailure(Dulo::Platform::debugHandler("Nock"),
                                                 std::current_exception());
                        }
                      });
    // Then the mounters, from a clean stack: what the clients reported
    // (a disconnection, a completed flush) is acted on in the same call.
    Mem::Sentry::serviceMounters();
  } catch (...) {
    if (p.depth == 0) p.awakeWanted = false;
    throw;
  }
  if (p.depth) return;  // the outermost call settles
  // Forked in the call: the child's own state was made as between calls.
  if (current == &p) [[likely]] {
    settleTimer(p);
    // Idle: nothing to settle, and nothing kept (keeping asks to stay awake).
    if (!p.awakeWanted && !p.awakeRaised) [[likely]] return;
    bool wanted = std::exchange(p.awakeWanted, false);
    if (p.awakeFd >= 0 && wanted != p.awakeRaised) {
      if (wanted) {
        raiseAwake(p);
      } else {
        std::uint64_t one;
        if (::read(p.awakeFd, &one, sizeof one) == sizeof one || errno == EAGAIN) {
          p.awakeRaised = false;
        }
      }
    }
  }
  // A callback's exception goes to the caller once the call is settled.
  if (keptFailure) raiseKept();
}

void stayAwake() {
  Process& p = process();
  if (p.depth) {
    p.awakeWanted = true;
  } else if (!p.awakeRaised && p.awakeFd >= 0) {
    raiseAwake(p);
  }
}

namespace {

// A deadline of the clients' or mounters': armed at once between calls.
void ask(Process& p, double when) {
  if (when >= p.asked) return;
  p.asked = when;
  if (p.depth == 0 && when < p.armed) arm(p, when);
}

// Everything paced by an interval asks for its wake-ups here: each asks
// again once the timer fired in a service call.
[[maybe_unused]] bool const intervalsWake =
    (Dulo::Util::Interval::wakeHookIs([](double when) { ask(process(), when); }), true);

}  // namespace

void wakeAt(double when) {
  Process& p = process();
  // On a millisecond grid, rounded up: a caller that asks anew in every
  // call of a busy loop keeps a few hundred at most, never one early.
  when = std::ceil(when * 1000) / 1000;
  auto at = std::lower_bound(p.oneShots.begin(), p.oneShots.end(), when);
  if (at == p.oneShots.end() || *at != when) p.oneShots.insert(at, when);
  ask(p, when);
}

double now() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ----------------------------------------------------------- writer

WriterNockSm::WriterNockSm(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root,
                           bool local)
    : handler_(&handler),
      root_(root),
      local_(local),
      tableId_((static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) << 32) |
               nextTable++) {
  // The name goes into the owner record before the writer listens: bound
  // now, a failure is traced as this table's. The acceptor listens from
  // now on, so that a reader that connects while the writer is starting
  // up is not refused: its hello waits for doEnableListen.
  if (!local_ && root_.shared()) {
    ensureListening(handler);
    process().writers[tableId_] = this;
  }
}

WriterNockSm::~WriterNockSm() { onDetach(); }

namespace {

// The connections parked for `w`.
std::vector<Handle*> parkedFor(Process& p, WriterNockSm const* w) {
  std::vector<Handle*> out;
  for (auto const& [fd, h] : p.handles) {
    if (h->kind == Handle::kParked && h->writer == w) out.push_back(h);
  }
  return out;
}

}  // namespace

void WriterNockSm::doEnableListen() {
  settleInherited();
  ensureListening(*handler_);
  Process& p = process();
  p.writers[tableId_] = this;
  listening_ = true;
  // The readers that came while it was starting up; what they sent after
  // their hello is read from the next round on.
  for (Handle* h : parkedFor(p, this)) {
    if (admit(h, this)) {
      listenTo(p, h, EPOLL_CTL_MOD);
    } else {
      unwatch(h->fd);
    }
  }
}

void WriterNockSm::onDetach() {
  settleInherited();
  listening_ = false;
  Process& p = process();
  p.writers.erase(tableId_);
  for (Handle* h : parkedFor(p, this)) unwatch(h->fd);
  std::vector<Peer> peers;
  peers.swap(peers_);
  for (auto const& peer : peers) unwatch(peer.fd);
}

void WriterNockSm::settleInherited() {
  if (!inherited()) return;
  forks_ = Impl::forks;
  listening_ = false;
  peers_.clear();
}

unsigned WriterNockSm::readers() const { return static_cast<unsigned>(peers_.size()); }

unsigned WriterNockSm::sleepingReaders() const {
  return static_cast<unsigned>(
      std::count_if(peers_.begin(), peers_.end(), [](Peer const& p) { return p.sleeping; }));
}

bool WriterNockSm::readerBehind(Sequence s) const {
  return std::any_of(peers_.begin(), peers_.end(), [s](Peer const& p) { return p.applied < s; });
}

bool WriterNockSm::clientQuiesced(int pid, Sequence s) const {
  for (auto const& p : peers_) {
    if (p.pid == pid) return p.applied >= s;
  }
  return false;
}

void WriterNockSm::wake(Peer& p) {
  p.sleeping = false;
  if (inherited()) return;  // its number may be the child's own by now
  if (sendMessage(p.fd, kWake, 0)) ++nocks_;
}

namespace {

struct Credentials {
  ucred id{};
  std::vector<gid_t> groups;  // supplementary, where the kernel tells them

  bool inGroup(gid_t g) const {
    return g == id.gid || std::find(groups.begin(), groups.end(), g) != groups.end();
  }
};

bool credentialsOf(int fd, Credentials& c) {
  socklen_t len = sizeof c.id;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c.id, &len) != 0 || len != sizeof c.id) {
    return false;
  }
#ifdef SO_PEERGROUPS
  c.groups.resize(32);
  for (;;) {
    len = static_cast<socklen_t>(c.groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, c.groups.data(), &len) == 0) {
      c.groups.resize(len / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || len <= c.groups.size() * sizeof(gid_t)) {
      c.groups.clear();  // an older kernel: the primary group only
      break;
    }
    c.groups.resize(len / sizeof(gid_t));
  }
#endif
  return true;
}

// Whether the owner, group or other bits of `path` grant `bit` (4 read,
// 1 search) to `c`.
bool granted(std::string const& path, unsigned bit, Credentials const& c) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  unsigned mode = st.st_mode;
  if (st.st_uid == c.id.uid) return (mode >> 6) & bit;
  if (c.inGroup(st.st_gid)) return (mode >> 3) & bit;
  return mode & bit;
}

// Whether `c` may follow the table: a superuser, the writer's own user, or
// a user that could read the table's "slots" file.
bool mayRead(Mem::OxuRootPath const& root, Credentials const& c) {
  if (c.id.uid == 0 || c.id.uid == ::geteuid()) return true;
  std::string path(root.base().view());
  if (!granted(path, 1, c)) return false;
  std::string_view rest = root.tableName().view();
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    path += '/';
    path += rest.substr(0, slash);
    if (!granted(path, 1, c)) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return granted(path + "/slots", 4, c);
}

}  // namespace

bool WriterNockSm::peerHello(int fd) {
  Credentials c;
  if (!credentialsOf(fd, c)) return false;
  if (!mayRead(root_, c)) {
    trace(*handler_, 1, "peerHello", __LINE__, "refusing reader pid:{} uid:{}: it may not read {}",
          c.id.pid, c.id.uid, root_.file("slots"));
    return false;
  }
  if (!sendMessage(fd, kWelcome, tableId_)) return false;
  peers_.push_back(Peer{fd, static_cast<int>(c.id.pid), 0, false});
  return true;
}

void WriterNockSm::peerMessage(int fd, std::uint32_t type, std::uint64_t value) {
  for (auto& p : peers_) {
    if (p.fd != fd) continue;
    if (type != kApplied && type != kSleep) return;
    if (value > p.applied) {
      sequencesProcessed_ += value - p.applied;
      p.applied = value;
    }
    if (type == kSleep) {
      p.sleeping = true;
      // A post the reader had not seen when it fell asleep wakes it at once.
      if (lastPosted_ > value) wake(p);
    }
    return;
  }
}

void WriterNockSm::peerClosed(int fd) {
  peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [fd](Peer const& p) { return p.fd == fd; }),
               peers_.end());
}

// ----------------------------------------------------------- reader

ReaderNockSm::ReaderNockSm(Dulo::Platform::DebugHandler& handler) : handler_(&handler) {}

ReaderNockSm::~ReaderNockSm() { disconnect(); }

bool ReaderNockSm::connect(Dulo::String const& socketName, std::uint64_t tableId) {
  disconnect();
  // An owner record with a table id and no socket name, or one too long
  // for an address (cut short, it would name another socket).
  if (socketName.empty()) {
    trace(*handler_, 1, "connect", __LINE__, "not connecting to a socket without a name");
    return false;
  }
  if (socketName.size() > kMaxSocketName) {
    trace(*handler_, 1, "connect", __LINE__,
          "not connecting to socket {}: its name is longer than {} bytes", socketName,
          kMaxSocketName);
    return false;
  }
  int fd = kept(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd < 0) return false;
  socklen_t len;
  sockaddr_un a = addressOf(socketName.view(), len);
  // A Unix socket connects at once or not at all: EAGAIN is a full backlog.
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    retry_ = errno == EAGAIN;
    closeKept(fd);
    return false;
  }
  ucred peer{};
  socklen_t credLen = sizeof peer;
  int owner = SharedMem::ShocketName::ShocketNameIs(socketName).pid;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &credLen) != 0 || peer.pid != owner) {
    trace(*handler_, 0, "connect", __LINE__, "not connecting to socket {}: it is held by pid {}",
          socketName, peer.pid);
    closeKept(fd);
    return false;
  }
  if (!sendMessage(fd, kHello, tableId)) {
    retry_ = true;
    closeKept(fd);
    return false;
  }
  fd_ = fd;
  closed_ = false;
  admitted_ = false;
  sleeping_ = false;
  woken_ = false;
  reported_ = 0;
  unsentType_ = 0;
  reportOut_ = false;
  auto* h = new Handle{Handle::kReader, fd};
  h->reader = this;
  watch(h);
  return true;
}

void ReaderNockSm::disconnect() {
  settleInherited();
  retry_ = false;
  if (fd_ < 0) return;
  Process& p = process();
  auto it = p.handles.find(fd_);
  if (it != p.handles.end()) {
    unwatch(fd_);
  } else {
    closeKept(fd_);
  }
  forgetConnection();
}

void ReaderNockSm::settleInherited() {
  if (own()) return;
  forks_ = Impl::forks;
  retry_ = false;
  woken_ = false;
  forgetConnection();
}

void ReaderNockSm::forgetConnection() {
  fd_ = -1;
  closed_ = false;
  admitted_ = false;
  sleeping_ = false;
  unsentType_ = 0;
}

namespace {

// Whether the peer has yet to read something sent on `fd`.
bool unread(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

}  // namespace

void ReaderNockSm::report(std::uint32_t type, Sequence s) {
  unsentType_ = type;
  unsent_ = s;
  sendUnsent();
}

void ReaderNockSm::sendUnsent() {
  if (!unsentType_) return;
  if (!own()) return settleInherited();  // the parent's connection
  // An applied report waits while the writer has yet to read the one
  // before, so that the connection never fills with reports: the one that
  // goes carries all those it replaced. A sleep goes at once, carrying them
  // too; the writer has read the sleep before (its wake-up says so). So the
  // connection holds the hello, a report and a sleep at most.
  if (unsentType_ == kApplied && reportOut_) {
    if (unread(fd_)) return;
    reportOut_ = false;
  }
  if (!sendMessage(fd_, unsentType_, unsent_)) return;  // no room: kept
  if (unsentType_ == kSleep) sleeping_ = true;
  if (unsentType_ == kApplied) reportOut_ = true;
  unsentType_ = 0;
  reportedIs(unsent_);
}

void ReaderNockSm::sequenceApplied(Sequence s) {
  if (!live()) return;
  if (unsentType_ == kSleep) unsentType_ = 0;  // awake after all
  Sequence last = unsentType_ ? unsent_ : reported_;
  if (s != last) {
    report(kApplied, s);
  } else {
    sendUnsent();
  }
}

void ReaderNockSm::reportedIs(Sequence s) {
  if (s > reported_) sent_ += s - reported_;
  reported_ = s;
}

void ReaderNockSm::sleep() { sleepAt(unsentType_ == kApplied ? unsent_ : reported_); }

void ReaderNockSm::sleepAt(Sequence s) {
  if (!live() || sleeping_) return;
  report(kSleep, s);
}

void ReaderNockSm::caughtUp(double now, Sequence applied) {
  if (sleeping_) {
    // Applied before the writer's wake-up came; the wake-up is on its way,
    // so a report that has to wait needs no call of its own.
    sequenceApplied(applied);
    return;
  }
  if (!live()) return;
  if (yieldTime_ >= 0 && now - lastActive_ >= yieldTime_) {
    sleepAt(applied);
    if (!sleeping_) stayAwake();  // the sleep waits for room
  } else {
    sequenceApplied(applied);
    stayAwake();
  }
}

bool ReaderNockSm::takeWake() {
  settleInherited();  // a wake-up the parent's connection brought is the parent's
  bool w = woken_;
  woken_ = false;
  return w;
}

void ReaderNockSm::message(std::uint32_t type, std::uint64_t) {
  if (type == kWelcome) admitted_ = true;
  if (type == kWake) {
    woken_ = true;
    sleeping_ = false;
  }
}

void ReaderNockSm::closedByPeer() {
  if (admitted_) {
    closed_ = true;
    return;
  }
  // Dropped before the writer took the reader in: the writer could not
  // serve it (out of descriptors) or refused it, which says nothing of
  // whether the writer still runs.
  disconnect();
  retry_ = true;
}

}  // namespace Nock
