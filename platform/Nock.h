// Nock: the activity state of a table's writer and of its readers.
//
// The process has one socket acceptor, whose name names the process
// ("vede-shocket-{pid}", an abstract Unix socket); every writer's state
// machine has a 64-bit table id, unique in the process. A reader connects
// to the acceptor its table's owner record names and says which table it
// follows; over that connection it reports the sequences it has applied and
// that it is going to sleep, and the writer wakes a sleeping reader when it
// posts. A closed connection (a reader or a writer that died) is noticed by
// the other side at its next service call. Nothing of this is in shared
// memory.
//
// A reader's message is never lost, and its reports never fill the
// connection: a report of what it applied waits while the writer has yet to
// read the reader's report before it, and the latest one kept goes with a
// later report or with the sleep; a sleep goes at once. What the connection
// has no room for is kept and sent later, and a reader whose sleep is kept
// stays awake (stayAwake) until it has gone.
//
// Any process in the network namespace can reach an abstract socket, so
// neither end takes the other's word. The acceptor binds its name the first
// time the process needs it, and listens from the moment a writer of a
// shared table is built: a reader may connect while that writer is still
// starting up (the owner record already names the socket), and its hello
// then waits, with what it sends after it, until the writer listens
// (doEnableListen takes it in) or ends (its connection closes). When
// another process holds "vede-shocket-{pid}" it traces that at level 0 and
// binds "vede-shocket-{pid}-{random hex}" instead, and the owner record
// names what it really holds. The writer takes a reader's pid from the
// kernel (SO_PEERCRED), and takes in only a superuser, a process of its own
// user, or one whose user could read the table's "slots" file: the owner,
// group or other bits allow it to search every directory from the base
// directory down and to read the file (access control lists are not read).
// It answers a reader it takes in with a welcome. A reader connects without
// waiting and checks that the process behind the socket is the one the
// socket's name carries.
//
// The writer drops what it cannot serve: a connection that would leave it
// fewer than 16 descriptors below its limit, and one beyond the limit (taken
// through a descriptor it keeps in reserve), it accepts and closes at once,
// and it closes a connection that says nothing for kHelloTimeout seconds. A
// hello that waits for its writer to listen holds its descriptor within the
// same limit, and only while its peer is there and its writer may still
// listen: one whose peer hangs up is closed, and so is every one waiting
// for a writer that lets go (onDetach, also when its start failed). A
// reserve it could not open is tried again at the mounters' bounded rate;
// meanwhile, out of descriptors, it takes the acceptor out of its poll
// descriptor between those tries rather than be woken without pause by a
// connection it cannot take. A reader that finds the backlog full, or is
// dropped before its welcome, has not lost its writer: it may try again
// (wantsRetry()). It reads at most 64 messages of one connection in a round
// (and accepts at most 256 connections), so that no peer holds a service
// call; the descriptor stays readable for the rest.
//
// A forked child, whichever thread forked it and whatever the parent was
// doing (a service call included), starts its own service state, made at
// its first use of it: its own poll descriptor (ask pollFd() again), timer,
// wake-up descriptor, socket name, clients and mounters; no deadline,
// stayAwake or kept callback exception of the parent's. At the fork the
// child closes its copies of the descriptors the parent's state held (the
// acceptor, every connection, the poll descriptor) and of the writer locks'
// (a lock lives as long as any copy: the parent keeps its own, the child's
// writers take their own), by number, from a record that is whole at every
// instant, so that a peer still sees the parent's end close; it touches
// nothing else of the parent's state, which stays the parent's (the list of
// mounters too). Every reader and writer machine knows the process it
// serves (a count of forks it took when made): in a child, an inherited
// reader is disconnected, and an inherited writer counts the parent's
// readers until it lets go of them (onDetach) or listens in the child;
// neither touches a descriptor number, which the child may have taken for
// a file of its own. Nothing reconnects an inherited reader but a connect
// (the shadow reader's start-up makes one), an inherited shadow reader is
// no client of the child's service, and an inherited mounter is not run by
// it: the parent's tables stay in the child as the fork left them until the
// child destroys them. What is left of a
// service call the parent was in when it forked runs in the child on
// nothing of the child's: no inherited client or mounter is called, the
// child's state is settled as between calls, and a callback's exception
// that call kept goes out of it, as in the parent (a call made inside it
// there is a nested one).
//
// One process-wide service call, Nock::service, drives it all: it waits on
// the process's one poll descriptor (Nock::pollFd, an epoll descriptor over
// the acceptor, every connection, a timer and a wake-up descriptor) for at
// most the time given, handles what arrived, then runs every registered
// client (writers' channels, shadow readers' synchronisers) and then every
// table's mounter (Mem::Sentry::serviceAll). No thread, no signal handler.
// What a client or a mounter raises is its table's failure, not the call's:
// it is traced at level 0 (under the table's handler where the client has
// one), handed to the client's serviceFailed, and every other client and
// mounter runs in the same call. An exception of an application's callback
// that the call ran (the library marks it where it calls the callback,
// callbackRaised) is the application's: the call serves every other client
// and mounter, settles its timer and wake-up descriptor, and then raises it
// to its caller (the first of the call; a later one is traced like a
// failure). What the callback's table was doing when it raised resumes at
// the next call, which the descriptor asks for at once (stayAwake). Nothing
// else leaves Nock::service.
//
// A callback may call Nock::service (to wait for something) or
// Mem::Sentry::serviceAll: the nested call serves the process, but enters no
// shadow reader whose own call is under way (the pass that ran the
// callback, its start or detach) and no mounter in a call of its own; those
// go on where they were once the callback returns, so nothing is lost and
// nothing reported twice. A callback's exception the calls keep goes out of
// the thread's outermost service frame, Nock::service or
// Mem::Sentry::serviceAll made by itself, once; no nested frame raises it.
//
// The poll descriptor is readable whenever service() has work, so a process
// may sleep on it without a timeout:
// - a message, a connection, a closed connection (the descriptors);
// - work due at a time (wakeAt): the mounters' looks at the table's files,
//   the shadow reader's file checks and connect retries (everything paced by
//   a Dulo::Util::Interval asks through the hook this service installs), a
//   silent connection's hello timeout, the reserve descriptor's retry. One
//   CLOCK_MONOTONIC timer is armed for the earliest deadline at the end of
//   a service call, with no system call when that did not move, and at once
//   for one asked between calls. A deadline asked with wakeAt stands until
//   its time has come, also when the timer fires earlier for another; what
//   an interval asked stands until the timer fires in a service call, after
//   which every interval asks again when its user consults it. Where nothing
//   waits on time the timer stays off.
// - work left for the next call (stayAwake: a reader within its yield time
//   or behind, a flush in passes, a mounter's event to act on): the
//   descriptor then stays readable (a process-local eventfd in the epoll
//   set) until a whole call passes without such a request; a request made
//   between calls raises it at once.
//
// The writer's bookkeeping: readers() connected, sleepingReaders() asleep
// waiting for a post, nocks() the wake-ups it has sent to sleeping readers
// and sequencesProcessed() the sequences its readers have reported applied,
// both since it was built. A reader's sequencesSent() is the same count
// from its side: the sequences it has reported over its connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "platform/Dulo.h"
#include "platform/Mem.h"

namespace Nock {

// A notification sequence number; 0 is none.
using Sequence = std::uint64_t;

class ShocketAcceptSm {
 public:
  // The process's acceptor.
  static ShocketAcceptSm& shocketAcceptSm();
  // The name the process's acceptor holds, bound on first use; a forked
  // child gets its own. Never empty: when no name can be bound the default
  // one is answered (and nobody listens there).
  Dulo::String socketName() const;
};

// How long an accepted connection may stay silent before the writer closes
// it; a reader sends its hello with its connect.
constexpr double kHelloTimeout = 1.0;

// What the process-wide service call runs after handling its descriptors.
class Serviced {
 public:
  virtual void service() = 0;
  // What service() raised: the call goes on with the other clients. The
  // default traces it at level 0; a table's client traces it under its own
  // handler (traceFailure) and reports or retries it.
  virtual void serviceFailed(std::exception_ptr const& raised);

  // Traces what a client's service raised at level 0 under `handler`.
  static void traceFailure(Dulo::Platform::DebugHandler const& handler,
                           std::exception_ptr const& raised);

 protected:
  Serviced();
  Serviced(Serviced const&) = delete;
  Serviced& operator=(Serviced const&) = delete;
  virtual ~Serviced();
};

// The process's poll descriptor: readable when service() has work.
int pollFd();
// Waits up to `timeoutMs` (0: not at all, -1: until something arrives) for
// the descriptors, handles them and runs every registered client once,
// then the mounters.
void service(int timeoutMs);
// The first half of service(): the descriptors only, no client runs.
void handleDescriptors(int timeoutMs);
// Keeps the poll descriptor readable until the next call has run: asked
// during service(), from that call's end; between calls, at once.
void stayAwake();
// Asks for the poll descriptor to turn readable at `when` (seconds on the
// clock of now()), once: it stands until a service call has handled the
// timer at or after `when`.
void wakeAt(double when);
// Seconds on the monotonic clock.
double now();

// Marks the exception being handled, which an application's callback
// raised, as the application's (the library calls it in the handler that
// passes the exception on unchanged; one kept to be passed on later goes
// through rethrowCallback).
void callbackRaised();
// Whether `raised` is the exception an application's callback raised last.
bool raisedByCallback(std::exception_ptr const& raised);
// Raises `raised` again as the callback's; nothing when it is null.
void rethrowCallback(std::exception_ptr const& raised);
// In a service call's handler of what a client or mounter raised: true when
// it is an application callback's exception that the call keeps to raise
// (the first of the call); false for anything else, which the handler
// traces. Either way a callback's exception keeps the descriptor awake.
bool keptForCaller(std::exception_ptr const& raised);
// Raises what keptForCaller kept when the calling thread, the one that
// kept it, is out of its service frames (after Mem::Sentry::serviceAll
// made by itself); inside one, the outermost does.
void raiseKept();

namespace Impl {
// The forks between the process that loaded the library and this one,
// counted in each child at the fork: what a machine stamped with another
// count was made by an ancestor.
extern unsigned forks;
// Puts `fd` (when it is one) in the record of descriptors a forked child
// closes its copies of at the fork, and answers it; the parent's stays open.
// For the process's own descriptors of this runtime (the writer locks').
int closedAtFork(int fd);
// Takes `fd` out of that record, then closes it.
void closeRecorded(int fd);
// Marks Mem::Sentry::serviceAll, while it runs, as a service frame of the
// calling thread, as service() marks itself; made and left on one thread.
// The library's own: hidden, so that service() makes its frame inline.
struct ServiceFrame {
  [[gnu::visibility("hidden")]] ServiceFrame();
  [[gnu::visibility("hidden")]] ~ServiceFrame();
  ServiceFrame(ServiceFrame const&) = delete;
  ServiceFrame& operator=(ServiceFrame const&) = delete;

  std::atomic<ServiceFrame*> outer_;  // the process's frame made before it
  void const* thread_;                // the thread that made it
};
}  // namespace Impl

class WriterNockSm {
 public:
  WriterNockSm(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root, bool local);
  ~WriterNockSm();
  WriterNockSm(WriterNockSm const&) = delete;
  WriterNockSm& operator=(WriterNockSm const&) = delete;

  std::uint64_t tableId() const { return tableId_; }
  // Readers may connect from now on: the process's acceptor listens.
  void doEnableListen();
  // The writer lets go of its table: its readers' connections close.
  void onDetach();
  bool listening() const { return listening_; }

  // Wake-ups sent to sleeping readers, and the sequences readers have
  // reported applied, since construction.
  std::uint64_t nocks() const { return nocks_; }
  std::uint64_t sequencesProcessed() const { return sequencesProcessed_; }
  // Connected readers, and those asleep until the next post.
  unsigned readers() const;
  unsigned sleepingReaders() const;
  // Whether a connected reader has applied less than `s`.
  bool readerBehind(Sequence s) const;
  // Whether the connected reader of process `pid` has applied `s`.
  bool clientQuiesced(int pid, Sequence s) const;
  // A post of sequence `s`: wakes every sleeping reader. Inline, as the
  // writer calls it on every post and there is seldom anyone to wake (in a
  // forked child, an inherited writer's peers are the parent's: it sends
  // them nothing, and closes none of them when it lets go).
  void posted(Sequence s) {
    lastPosted_ = s;
    for (auto& p : peers_) {
      if (p.sleeping) wake(p);
    }
  }

  struct Peer {
    int fd;
    int pid;  // from the kernel
    Sequence applied;
    bool sleeping;
  };
  // The process service's side of the connections. A hello on `fd`: false
  // when its process may not read the table (the caller closes it).
  bool peerHello(int fd);
  void peerMessage(int fd, std::uint32_t type, std::uint64_t value);
  void peerClosed(int fd);

 private:
  Dulo::Platform::DebugHandler* handler_;
  Mem::OxuRootPath root_;
  bool local_;
  std::uint64_t tableId_;
  bool listening_ = false;
  Sequence lastPosted_ = 0;
  std::uint64_t nocks_ = 0;
  std::uint64_t sequencesProcessed_ = 0;
  std::vector<Peer> peers_;       // in a forked child, the parent's until settled
  unsigned forks_ = Impl::forks;  // the process it serves

  void wake(Peer& p);
  bool inherited() const { return forks_ != Impl::forks; }
  // In a forked child: the peers are the parent's; forgets them without
  // touching their numbers, and serves the child from now on.
  void settleInherited();
};

// A reader's end of its connection to the writer of the table it follows.
//
// Its two processing flags: 0, notifications are processed (the notifying
// flag); 1, the reader sleeps between bursts, woken by the writer's posts
// (a yield time of 0 or more; a negative one keeps it awake). The yield
// time is how long, in seconds, a reader that has caught up keeps looking
// at the ring in every service round before it goes to sleep.
class ReaderNockSm {
 public:
  explicit ReaderNockSm(Dulo::Platform::DebugHandler& handler);
  ~ReaderNockSm();
  ReaderNockSm(ReaderNockSm const&) = delete;
  ReaderNockSm& operator=(ReaderNockSm const&) = delete;

  // Connects to the acceptor `socketName` for table `tableId` without
  // waiting; false when nobody listens there, when its backlog is full or
  // when the process behind it is not the one the name carries. A name that
  // is empty, or longer than an abstract address holds (107 bytes), is
  // refused before anything is opened, traced at level 1.
  bool connect(Dulo::String const& socketName, std::uint64_t tableId);
  void disconnect();
  // In a forked child, the connection the parent had is none of the
  // child's: these answer as after a disconnect.
  bool connected() const { return fd_ >= 0 && !closed_ && own(); }
  // The writer has taken the reader in (its welcome arrived).
  bool admitted() const { return admitted_ && own(); }
  // The connection was closed by the other side after the writer took the
  // reader in (once true, stays so until the next connect).
  bool closed() const { return closed_ && own(); }
  // The last connect found the writer's backlog full, or the writer dropped
  // the connection before taking the reader in: connecting again later may
  // succeed.
  bool wantsRetry() const { return retry_ && own(); }

  // Reports the last sequence applied when it moved: at once, or, while
  // the writer has yet to read the report before, kept for a later call
  // (or for the sleep, which carries it).
  void sequenceApplied(Sequence s);
  // The last sequence reported on this connection.
  Sequence sequenceReported() const { return reported_; }
  // The sequences reported over all connections.
  std::uint64_t sequencesSent() const { return sent_; }
  // Asks to be woken by the writer's next post; sleeping() once the
  // message has gone (one the connection has no room for is kept and sent
  // by a later call).
  void sleep();
  // The same, reporting `s` applied in the same message (a writer that
  // learnt of the two apart could post in between and wake nobody).
  void sleepAt(Sequence s);
  bool sleeping() const { return sleeping_ && own(); }
  // Takes the wake-up the writer sent, if any.
  bool takeWake();

  // The reader applied something at `now` (Nock::now()).
  void activeAt(double now) { lastActive_ = now; }
  // The reader has caught up at `applied`: asleep once it has been idle for
  // the yield time (sleepAt), else it reports `applied`; it stays awake for
  // the next round while not asleep.
  void caughtUp(double now, Sequence applied);

  void notifyingIs(bool on) { processing_[0] = on; }
  void yieldTimeIs(double const& t) {
    yieldTime_ = t;
    processing_[1] = t >= 0;
  }
  double yieldTime() const { return yieldTime_; }
  bool processing(unsigned i) const { return processing_[i & 1]; }

  // The process service's side.
  void message(std::uint32_t type, std::uint64_t value);
  void closedByPeer();
  int fd() const { return own() ? fd_ : -1; }

 private:
  bool own() const { return forks_ == Impl::forks; }
  // A connection, maybe the parent's: whatever touches its number checks
  // own() first.
  bool live() const { return fd_ >= 0 && !closed_; }
  // In a forked child: the connection is the parent's. Forgets it without
  // closing its number, which the child may have taken for a file of its
  // own.
  void settleInherited();
  // A message that reported `s` applied went out.
  void reportedIs(Sequence s);
  // Sends a message of `type` reporting `s`, or keeps it in place of the
  // one kept before until the connection takes it.
  void report(std::uint32_t type, Sequence s);
  void sendUnsent();
  void forgetConnection();

  Dulo::Platform::DebugHandler* handler_;
  int fd_ = -1;
  bool closed_ = false;
  bool admitted_ = false;
  bool retry_ = false;
  bool sleeping_ = false;
  bool woken_ = false;
  Sequence reported_ = 0;
  std::uint32_t unsentType_ = 0;  // the message kept, 0 none
  Sequence unsent_ = 0;
  bool reportOut_ = false;  // an applied report went, maybe not read yet
  std::uint64_t sent_ = 0;
  double yieldTime_ = 0;
  double lastActive_ = 0;
  bool processing_[2] = {true, true};
  unsigned forks_ = Impl::forks;  // the process its connection is of
};

}  // namespace Nock
