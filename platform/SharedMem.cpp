#include "platform/SharedMem.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <signal.h>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Nock.h"

namespace SharedMem {

namespace {

constexpr std::uint64_t kOwnerMagic = 0x524e574f45444556ull;  // "VEDEOWNR"
constexpr unsigned kNameBytes = 96;

std::uint32_t fnv1a(void const* p, std::size_t n) {
  auto const* b = static_cast<unsigned char const*>(p);
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  return h;
}

bool inMemory(Mem::RootPath const& root, bool local) { return local || !root.shared(); }

// Opens a file of the table's directory (or of the base directory) with
// `flags`, following no symbolic link below the base; -1 with the reason in
// `error`. A process-local file is created when O_CREAT is given.
int openFile(Mem::RootPath const& root, std::string_view relPath, bool memory, int flags,
             Dulo::String& error) {
  if (memory) {
    Dulo::String path(fmt::format("{}/{}", root.base(), relPath));
    int fd = Mem::LocalFile::open(path, (flags & O_CREAT) != 0, root.localStore());
    if (fd < 0) error = Dulo::String(fmt::format("no local file {}", path));
    return fd;
  }
  return Mem::openBelow(root.base().view(), relPath, flags, error);
}
std::string inTable(Mem::RootPath const& root, char const* name) {
  return fmt::format("{}/{}", root.tableName(), name);
}

void copyName(char (&dst)[kNameBytes], Dulo::String const& src) {
  std::memset(dst, 0, kNameBytes);
  std::memcpy(dst, src.data(), std::min<std::size_t>(src.size(), kNameBytes - 1));
}
Dulo::String nameOf(char const (&src)[kNameBytes]) {
  return Dulo::String(std::string_view(src, ::strnlen(src, kNameBytes)));
}
// A name as text, unprintable bytes (of a damaged record) shown as '?'.
Dulo::String shownName(char const (&src)[kNameBytes]) {
  std::string out(nameOf(src).view());
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return Dulo::String(std::move(out));
}

}  // namespace

Dulo::String ShocketInfo::toString() const {
  return Dulo::String(fmt::format("{{tableId:{:#x} socketName:{}}}", tableId_, socketName_));
}

// ------------------------------------------------------------ owner file

struct OwnerFile::Record {
  std::uint64_t magic;
  std::uint32_t version;
  std::uint32_t writerPid;
  std::uint32_t sharedMemType;
  std::uint32_t wiped;
  std::uint64_t tableId;
  char typeName[kNameBytes];
  char socketName[kNameBytes];
  std::uint8_t reserved[28];
  std::uint32_t checksum;

  static Record fresh() {
    Record r;
    std::memset(&r, 0, sizeof r);
    r.magic = kOwnerMagic;
    r.version = 1;
    return r;
  }
};


OwnerFile::OwnerFile(Dulo::Platform::DebugHandler& handler, Mem::RootPath const& root, bool local)
    : handler_(&handler), path_(root.file(FILENAME)) {
  static_assert(sizeof(Record) == kRecordSize);
  Dulo::String error;
  bool memory = inMemory(root, local);
  std::string rel = inTable(root, FILENAME);
  fd_ = openFile(root, rel, memory, O_RDWR | O_CREAT, error);
  if (fd_ < 0 && !memory) {
    // A process that may not write the record (another user's table) reads it.
    Dulo::String ignored;
    fd_ = openFile(root, rel, false, O_RDONLY, ignored);
    readOnly_ = fd_ >= 0;
  }
  if (fd_ < 0) {
    Dulo::InvalidInitializeException::throwException(
        Dulo::String(fmt::format("cannot open owner file {}: {}", path_, error)));
  }
  // An empty file is a new one; one that another name links to is left for
  // validation to refuse.
  struct stat st;
  if (!readOnly_ && ::fstat(fd_, &st) == 0 && st.st_size == 0 && st.st_nlink <= 1) {
    write(Record::fresh());
  }
}

OwnerFile::~OwnerFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OwnerFile::lock() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      Dulo::InvalidInitializeException::throwException(Dulo::String(
          fmt::format("cannot lock owner file {}: {}", path_, std::strerror(errno))));
    }
  }
}

bool OwnerFile::read(Record& r, Dulo::String* reason) const {
  auto fail = [&](std::string text) {
    if (reason) *reason = Dulo::String(text);
    return false;
  };
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(fmt::format("cannot stat: {}", std::strerror(errno)));
  if (st.st_nlink > 1) return fail(fmt::format("owner file has {} links", st.st_nlink));
  if (st.st_size != kRecordSize) {
    return fail(fmt::format("owner file of {} bytes, wanted {}", st.st_size, kRecordSize));
  }
  if (::pread(fd_, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    return fail("short read of owner file");
  }
  if (r.magic != kOwnerMagic) return fail(fmt::format("bad owner file magic:{:#x}", r.magic));
  if (r.version != 1) return fail(fmt::format("bad owner file version:{}", r.version));
  std::uint32_t sum = fnv1a(&r, offsetof(Record, checksum));
  if (sum != r.checksum) {
    return fail(fmt::format("bad owner file checksum:{:#x} computed:{:#x}", r.checksum, sum));
  }
  return true;
}

void OwnerFile::write(Record const& in) {
  if (readOnly_) {
    Dulo::InvalidInitializeException::throwException(Dulo::String(
        fmt::format("cannot write owner file {}: this process may only read it", path_)));
  }
  Record r = in;
  r.checksum = fnv1a(&r, offsetof(Record, checksum));
  // Written in place (the lock is on this inode): never through a name
  // planted as another link to it.
  struct stat st;
  if (::fstat(fd_, &st) == 0 && st.st_nlink > 1) {
    Dulo::InvalidInitializeException::throwException(Dulo::String(fmt::format(
        "cannot write owner file {}: it has {} links", path_, st.st_nlink)));
  }
  if (::pwrite(fd_, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r) ||
      ::ftruncate(fd_, sizeof r) != 0) {
    Dulo::InvalidInitializeException::throwException(Dulo::String(
        fmt::format("cannot write owner file {}: {}", path_, std::strerror(errno))));
  }
}

OwnerFile::Record OwnerFile::current() const {
  Record r;
  if (!read(r, nullptr)) {
    r = Record::fresh();
    r.writerPid = static_cast<std::uint32_t>(pendingPid_);
  }
  return r;
}

bool OwnerFile::validate() const {
  Record r;
  return read(r, nullptr);
}

bool OwnerFile::validate(Dulo::String& reason) const {
  Record r;
  return read(r, &reason);
}

void OwnerFile::validateFile() const {
  Dulo::String reason;
  if (!validate(reason)) {
    Dulo::CorruptionDetectedException::throwException(
        Dulo::String(fmt::format("owner file {} is corrupt: {}", path_, reason)));
  }
}

Dulo::String OwnerFile::headerToString() const {
  Record r;
  Dulo::String reason;
  auto fields = [&](auto name) {
    return fmt::format("writerPid:{} type:{} sharedMemType:{} wiped:{} shocketInfo:{}",
                       r.writerPid, name(r.typeName), r.sharedMemType, r.wiped != 0,
                       ShocketInfo(r.tableId, name(r.socketName)).toString());
  };
  if (read(r, &reason)) return Dulo::String(fmt::format("{}: {}", path_, fields(nameOf)));
  // A damaged record of the right size still shows what it holds.
  struct stat st;
  if (::fstat(fd_, &st) == 0 && st.st_size == kRecordSize &&
      ::pread(fd_, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r)) {
    return Dulo::String(fmt::format("{}: {}; as read: {}", path_, reason, fields(shownName)));
  }
  return Dulo::String(fmt::format("{}: {}", path_, reason));
}

void OwnerFile::typeNameIs(Dulo::String const& name) {
  Record r = current();
  copyName(r.typeName, name);
  write(r);
}
void OwnerFile::sharedMemTypeIs(SharedMemType type) {
  Record r = current();
  r.sharedMemType = type;
  write(r);
}
void OwnerFile::wipedIs(bool wiped) {
  Record r = current();
  r.wiped = wiped;
  write(r);
}
void OwnerFile::writerPidIs(int pid) {
  pendingPid_ = pid;
  Record r;
  if (!read(r, nullptr)) return;
  r.writerPid = static_cast<std::uint32_t>(pid);
  write(r);
}

ShocketInfo OwnerFile::shocketInfo() const {
  Record r;
  validateFile();
  read(r, nullptr);
  return ShocketInfo(r.tableId, nameOf(r.socketName));
}
void OwnerFile::shocketInfoIs(ShocketInfo const& info) {
  validateFile();
  Record r = current();
  r.tableId = info.tableId();
  copyName(r.socketName, info.socketName());
  write(r);
}

Dulo::String OwnerFile::typeName() const { return nameOf(current().typeName); }
SharedMemType OwnerFile::sharedMemType() const {
  return static_cast<SharedMemType>(current().sharedMemType);
}
bool OwnerFile::wiped() const { return current().wiped != 0; }
int OwnerFile::writerPid() const { return static_cast<int>(current().writerPid); }

// ------------------------------------------------------------ fenix file

FenixFile::FenixFile(Dulo::Platform::DebugHandler&, Mem::RootPath const& root, bool local)
    : local_(inMemory(root, local)), root_(root), path_(root.file(FENIX_NAME)) {}

FenixId FenixFile::read() const {
  Dulo::String error;
  int fd = openFile(root_, inTable(root_, FENIX_NAME), local_, O_RDONLY, error);
  if (fd < 0) return FenixId(0);
  std::uint32_t words[2] = {0, 0};
  ssize_t n = ::pread(fd, words, sizeof words, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof words) || words[1] != ~words[0]) return FenixId(0);
  return FenixId(words[0]);
}

void FenixFile::write(FenixId id) const {
  std::uint32_t words[2] = {id.value, ~id.value};
  constexpr auto kSize = static_cast<ssize_t>(sizeof words);
  Dulo::String error;
  auto fail = [&](Dulo::String const& why) {
    Dulo::InvalidInitializeException::throwException(
        Dulo::String(fmt::format("cannot write fenix file {}: {}", path_, why)));
  };
  std::string rel = inTable(root_, FENIX_NAME);
  if (local_) {
    int fd = openFile(root_, rel, true, O_RDWR | O_CREAT, error);
    if (fd < 0) fail(error);
    bool ok = ::pwrite(fd, words, sizeof words, 0) == kSize && ::ftruncate(fd, kSize) == 0;
    int err = errno;
    ::close(fd);
    if (!ok) fail(Dulo::String(std::strerror(err)));
    return;
  }
  // In place when "fenix" is a record already and no other name links to
  // it: the record goes into the page the file has, so a full file system
  // does not keep a writer of an intact table from starting. A reader that
  // copies the record meanwhile sees words that disagree, which names no id.
  int fd = openFile(root_, rel, false, O_RDWR, error);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink == 1 && st.st_size == kSize) {
      bool ok = ::pwrite(fd, words, sizeof words, 0) == kSize;
      int err = errno;
      ::close(fd);
      if (!ok) fail(Dulo::String(std::strerror(err)));
      return;
    }
    ::close(fd);
  }
  // Otherwise a new file beside it, renamed over it: nothing is written
  // through a name linked to the old one. Made, renamed and removed in the
  // directory that was walked to, so that no symbolic link put in the
  // table's path meanwhile is followed.
  std::string name;
  int dir = Mem::openParentBelow(root_.base().view(), rel, true, name, error);
  if (dir < 0) fail(error);
  std::string spareName = name + ".new";
  int spare = Mem::createAfreshIn(dir, spareName, fmt::format("{}.new", path_), error);
  if (spare < 0) {
    ::close(dir);
    fail(error);
  }
  bool ok = ::pwrite(spare, words, sizeof words, 0) == kSize;
  int err = errno;
  ::close(spare);
  if (ok) {
    ok = ::renameat(dir, spareName.c_str(), dir, name.c_str()) == 0;
    err = errno;
  }
  if (!ok) ::unlinkat(dir, spareName.c_str(), 0);
  ::close(dir);
  if (!ok) fail(Dulo::String(std::strerror(err)));
}

std::int64_t FenixFile::mtime() const {
  Dulo::String error;
  int fd = openFile(root_, inTable(root_, FENIX_NAME), local_, O_RDONLY, error);
  if (fd < 0) return 0;
  struct stat st;
  int r = ::fstat(fd, &st);
  ::close(fd);
  return r == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

void FenixFile::validate(FenixId id) const {
  FenixId stored = read();
  if (stored.value == 0) {
    Dulo::CorruptionDetectedException::throwException(
        Dulo::String(fmt::format("fenix file {} names no incarnation", path_)));
  }
  if (stored.value != id.value) {
    Dulo::CorruptionDetectedException::throwException(Dulo::String(
        fmt::format("fenix file {} names {}, the writer is {}", path_, stored, id)));
  }
}

// ------------------------------------------------------------ owner probes

ShocketName ShocketName::ShocketNameIs(Dulo::String const& socketName) {
  ShocketName n;
  std::string_view v = socketName.view();
  constexpr std::string_view prefix = "vede-shocket-";
  if (v.substr(0, prefix.size()) != prefix) return n;
  v.remove_prefix(prefix.size());
  std::size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    // The suffix of a name bound in place of a taken one.
    std::string_view suffix = v.substr(dash + 1);
    if (suffix.empty() || suffix.size() > 16 ||
        suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return n;
    }
    v = v.substr(0, dash);
  }
  if (v.empty() || v.size() > 10) return n;
  long long pid = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return n;
    pid = pid * 10 + (c - '0');
  }
  if (pid > 0x7fffffff) return n;
  n.pid = static_cast<std::int32_t>(pid);
  return n;
}

OwnerPeek OwnerFile::peek(Mem::RootPath const& root) {
  OwnerPeek out;
  Dulo::String error;
  int fd = openFile(root, inTable(root, FILENAME), inMemory(root, false), O_RDONLY, error);
  if (fd < 0) return out;
  Record r;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && st.st_size == kRecordSize &&
            ::pread(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r);
  ::close(fd);
  if (!ok || r.magic != kOwnerMagic || r.version != 1 ||
      fnv1a(&r, offsetof(Record, checksum)) != r.checksum) {
    return out;
  }
  out.sound = true;
  out.writerPid = static_cast<int>(r.writerPid);
  out.socketName = nameOf(r.socketName);
  out.tableId = r.tableId;
  return out;
}

}  // namespace SharedMem

// ------------------------------------------------------------ writer lock

namespace Mem {

namespace {

struct HeldLock {
  int fd;
  int pid;
};
struct HeldLocks {
  std::mutex mu;
  std::map<std::string, HeldLock, std::less<>> locks;
};
HeldLocks& heldLocks() {
  static HeldLocks* h = new HeldLocks;
  return *h;
}

// Locks inherited over a fork belong to the parent: the child closed its
// copies of their descriptors at the fork (a lock lives as long as any copy,
// and a helper that does not exec would keep it past its writer), and
// forgets them; their numbers may be the child's own by now.
void forgetInherited(HeldLocks& h) {
  int me = ::getpid();
  for (auto it = h.locks.begin(); it != h.locks.end();) {
    if (it->second.pid != me) {
      it = h.locks.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// The lock file's name below the base directory.
static std::string lockName(RootPath const& root) {
  std::string escaped;
  for (char c : root.tableName().view()) {
    if (c == '%') escaped += "%25";
    else if (c == '/') escaped += "%2f";
    else escaped += c;
  }
  return ".writer-locks/" + escaped + ".lock";
}

Dulo::String WriterLock::lockPath(RootPath const& root) {
  return Dulo::String(fmt::format("{}/{}", root.base(), lockName(root)));
}

void WriterLock::acquireWriterLock(Dulo::Platform::DebugHandler&, RootPath const& root,
                                   SharedMem::OwnerFile& owner, bool force) {
  if (!root.shared()) return;
  Dulo::String path = lockPath(root);
  auto& h = heldLocks();
  std::lock_guard<std::mutex> guard(h.mu);
  forgetInherited(h);
  if (h.locks.count(path.view())) return;
  Dulo::String error;
  int fd = Nock::Impl::closedAtFork(
      Mem::openBelow(root.base().view(), lockName(root), O_RDWR | O_CREAT, error));
  if (fd < 0) {
    Dulo::InvalidInitializeException::throwException(
        Dulo::String(fmt::format("cannot open writer lock {}: {}", path, error)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    Nock::Impl::closeRecorded(fd);
    // A held lock has a live holder (a dead one has let go of it), and no
    // caller, forcing or not, takes a lock from a live process.
    (void)force;
    Dulo::InvalidInitializeException::throwException(Dulo::String(fmt::format(
        "writer lock of {} is held by another process (recorded writer pid {}): {}", root,
        owner.writerPid(), std::strerror(err))));
  }
  h.locks.emplace(std::string(path.view()), HeldLock{fd, ::getpid()});
  owner.writerPidIs(::getpid());
}

bool WriterLock::ownerIsMe(Dulo::Platform::DebugHandler&, Dulo::String const& socketName) {
  return !socketName.empty() &&
         socketName == Nock::ShocketAcceptSm::shocketAcceptSm().socketName();
}

bool WriterLock::ownerIsAlive(int pid) {
  if (pid <= 0) return false;
  Impl::lookedUp();
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A process that has exited but is not yet reaped (a zombie) still
  // answers kill; its state in /proc says it is gone.
  int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  std::string_view stat(buf, static_cast<std::size_t>(n));
  std::size_t end = stat.rfind(')');  // the command name may hold anything
  if (end == std::string_view::npos || end + 2 >= stat.size()) return true;
  char state = stat[end + 2];
  return state != 'Z' && state != 'X';
}

bool WriterLock::ownerIsAlive(Dulo::Platform::DebugHandler&, Dulo::String const& socketName,
                              Dulo::String& text) {
  if (socketName.empty()) {
    text = Dulo::String("no writer recorded");
    return false;
  }
  int pid = SharedMem::ShocketName::ShocketNameIs(socketName).pid;
  if (pid <= 0) {
    text = Dulo::String(fmt::format("unreadable socket name {}", socketName));
    return false;
  }
  if (!ownerIsAlive(pid)) {
    text = Dulo::String(fmt::format("writer {} is gone", socketName));
    return false;
  }
  text = socketName;
  return true;
}

bool WriterLock::held(RootPath const& root) {
  auto& h = heldLocks();
  std::lock_guard<std::mutex> guard(h.mu);
  forgetInherited(h);
  return h.locks.count(lockPath(root).view()) != 0;
}

}  // namespace Mem
