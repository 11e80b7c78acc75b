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
// One process-wide service call, Nock::service, drives it all: it waits on
// the process's one poll descriptor (Nock::pollFd, an epoll descriptor over
// the acceptor and every connection) for at most the time given, handles
// what arrived, then runs every registered client (writers' channels,
// shadow readers' synchronisers) and then every table's mounter
// (Mem::Sentry::serviceAll). No thread, no signal handler.
#pragma once

#include <cstdint>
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
  // Names this process; a forked child gets its own.
  Dulo::String socketName() const;
};

// What a writer's channel knows of its readers: acknowledgements (readers
// at the last post), the sequences its readers have taken in all, readers
// connected and readers connected but behind (asleep).
struct Registrations {
  std::uint64_t nocks = 0;
  std::uint64_t sequencesProcessed = 0;
  std::uint32_t readers = 0;
  std::uint32_t sleepingReaders = 0;
};

// What the process-wide service call runs after handling its descriptors.
class Serviced {
 public:
  virtual void service() = 0;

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

  // Connected readers that have applied the last post, and the sequences
  // the connected readers have applied in all.
  std::uint64_t nocks() const {
    std::uint64_t n = 0;
    for (Peer const& p : peers_) n += p.applied >= lastPosted_ ? 1 : 0;
    return n;
  }
  std::uint64_t sequencesProcessed() const {
    std::uint64_t n = 0;
    for (Peer const& p : peers_) n += p.applied;
    return n;
  }
  // Connected readers, and those asleep until the next post.
  unsigned readers() const;
  unsigned sleepingReaders() const;
  // Whether a connected reader has applied less than `s`.
  bool readerBehind(Sequence s) const;
  // Whether the connected reader of process `pid` has applied `s`.
  bool clientQuiesced(int pid, Sequence s) const;
  // A post of sequence `s`: wakes every sleeping reader.
  void posted(Sequence s);

  struct Peer {
    int fd;
    int pid;
    Sequence applied;
    bool sleeping;
  };
  // The process service's side of the connections.
  void peerAdd(int fd, int pid);
  void peerMessage(int fd, std::uint32_t type, std::uint64_t value);
  void peerClosed(int fd);

 private:
  Dulo::Platform::DebugHandler* handler_;
  std::uint64_t tableId_;
  bool listening_ = false;
  Sequence lastPosted_ = 0;
  std::vector<Peer> peers_;
};

// A reader's end of its connection to the writer of the table it follows.
class ReaderNockSm {
 public:
  explicit ReaderNockSm(Dulo::Platform::DebugHandler& handler);
  ~ReaderNockSm();
  ReaderNockSm(ReaderNockSm const&) = delete;
  ReaderNockSm& operator=(ReaderNockSm const&) = delete;

  // Connects to the acceptor `socketName` for table `tableId`; false when
  // nobody listens there.
  bool connect(Dulo::String const& socketName, std::uint64_t tableId);
  void disconnect();
  bool connected() const { return fd_ >= 0 && !closed_; }
  // The connection was closed by the other side (once true, stays so until
  // the next connect).
  bool closed() const { return closed_; }

  // Reports the last sequence applied; sent when it moved.
  void sequenceApplied(Sequence s);
  Sequence sequencesSent() const { return sent_; }
  // Asks to be woken by the writer's next post.
  void sleep();
  bool sleeping() const { return sleeping_; }
  // Takes the wake-up the writer sent, if any.
  bool takeWake();

  void notifyingIs(bool on) { processing_[0] = on; }
  void yieldTimeIs(double const& t) { yieldTime_ = t; processing_[1] = t >= 0; }
  bool processing(unsigned i) const { return processing_[i & 1]; }

  // The process service's side.
  void message(std::uint32_t type, std::uint64_t value);
  void closedByPeer();
  int fd() const { return fd_; }

 private:
  Dulo::Platform::DebugHandler* handler_;
  int fd_ = -1;
  bool closed_ = false;
  bool sleeping_ = false;
  bool woken_ = false;
  Sequence sent_ = 0;
  double yieldTime_ = 0;
  bool processing_[2] = {true, true};
};

}  // namespace Nock
