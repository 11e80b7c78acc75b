#include "platform/SharedMem.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <signal.h>
#include <string>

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

int makeDirs(std::string const& dir) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

std::string dirOf(std::string_view path) {
  return std::string(path.substr(0, path.rfind('/')));
}

bool inMemory(Mem::RootPath const& root, bool local) { return local || !root.shared(); }

// Opens a file of the directory read-write, creating the directory and the
// file; -1 with errno on failure. Links are not followed.
int openCreating(Dulo::String const& path, bool memory) {
  if (memory) return Mem::LocalFile::open(path, true);
  if (int err = makeDirs(dirOf(path.view()))) {
    errno = err;
    return -1;
  }
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
}

void copyName(char (&dst)[kNameBytes], Dulo::String const& src) {
  std::memset(dst, 0, kNameBytes);
  std::memcpy(dst, src.data(), std::min<std::size_t>(src.size(), kNameBytes - 1));
}
Dulo::String nameOf(char const (&src)[kNameBytes]) {
  return Dulo::String(std::string_view(src, ::strnlen(src, kNameBytes)));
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
  fd_ = openCreating(path_, inMemory(root, local));
  if (fd_ < 0) {
    Dulo::InvalidInitializeException::throwException(
        Dulo::String(fmt::format("cannot open owner file {}: {}", path_, std::strerror(errno))));
  }
  struct stat st;
  if (::fstat(fd_, &st) == 0 && st.st_size == 0) write(Record::fresh());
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
  Record r = in;
  r.checksum = fnv1a(&r, offsetof(Record, checksum));
  if (::pwrite(fd_, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r) ||
      ::ftruncate(fd_, sizeof r) != 0) {
    Dulo::InvalidInitializeException::throwException(Dulo::String(
        fmt::format("cannot write owner file {}: {}", path_, std::strerror(errno))));
  }
}

OwnerFile::Record OwnerFile::current() const {
  Record r;
  if (!read(r, nullptr)) r = Record::fresh();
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
  if (!read(r, &reason)) return Dulo::String(fmt::format("{}: {}", path_, reason));
  return Dulo::String(fmt::format(
      "{}: writerPid:{} type:{} sharedMemType:{} wiped:{} shocketInfo:{}", path_, r.writerPid,
      nameOf(r.typeName), r.sharedMemType, r.wiped != 0,
      ShocketInfo(r.tableId, nameOf(r.socketName)).toString()));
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
  Record r = current();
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
    : local_(inMemory(root, local)), path_(root.file(FENIX_NAME)) {}

FenixId FenixFile::read() const {
  int fd = local_ ? Mem::LocalFile::open(path_, false)
                  : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return FenixId(0);
  std::uint32_t words[2] = {0, 0};
  ssize_t n = ::pread(fd, words, sizeof words, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof words) || words[1] != ~words[0]) return FenixId(0);
  return FenixId(words[0]);
}

void FenixFile::write(FenixId id) const {
  std::uint32_t words[2] = {id.value, ~id.value};
  if (local_) {
    int fd = Mem::LocalFile::open(path_, true);
    bool ok = fd >= 0 && ::pwrite(fd, words, sizeof words, 0) == static_cast<ssize_t>(sizeof words);
    if (fd >= 0) ::close(fd);
    if (ok) return;
  } else {
    Dulo::String tmp(fmt::format("{}.new", path_));
    int fd = openCreating(tmp, false);
    bool ok = fd >= 0 && ::pwrite(fd, words, sizeof words, 0) == static_cast<ssize_t>(sizeof words) &&
              ::ftruncate(fd, sizeof words) == 0;
    if (fd >= 0) ::close(fd);
    if (ok && ::rename(tmp.c_str(), path_.c_str()) == 0) return;
    ::unlink(tmp.c_str());
  }
  Dulo::InvalidInitializeException::throwException(
      Dulo::String(fmt::format("cannot write fenix file {}: {}", path_, std::strerror(errno))));
}

long FenixFile::mtime() const {
  struct stat st;
  if (local_) {
    int fd = Mem::LocalFile::open(path_, false);
    if (fd < 0) return 0;
    int r = ::fstat(fd, &st);
    ::close(fd);
    return r == 0 ? static_cast<long>(st.st_mtime) : 0;
  }
  return ::stat(path_.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : 0;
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

// Locks inherited over a fork belong to the parent: the child drops them.
void forgetInherited(HeldLocks& h) {
  int me = ::getpid();
  for (auto it = h.locks.begin(); it != h.locks.end();) {
    if (it->second.pid != me) {
      ::close(it->second.fd);
      it = h.locks.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

Dulo::String WriterLock::lockPath(RootPath const& root) {
  std::string escaped;
  for (char c : root.tableName().view()) {
    if (c == '%') escaped += "%25";
    else if (c == '/') escaped += "%2f";
    else escaped += c;
  }
  return Dulo::String(fmt::format("{}/.writer-locks/{}.lock", root.base(), escaped));
}

void WriterLock::acquireWriterLock(Dulo::Platform::DebugHandler&, RootPath const& root,
                                   SharedMem::OwnerFile& owner, bool force) {
  if (!root.shared()) return;
  Dulo::String path = lockPath(root);
  auto& h = heldLocks();
  std::lock_guard<std::mutex> guard(h.mu);
  forgetInherited(h);
  if (h.locks.count(path.view())) return;
  std::string dir(path.view().substr(0, path.view().rfind('/')));
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    // The base directory itself may not exist yet.
    std::string base(root.base().view());
    ::mkdir(base.c_str(), 0777);
    ::mkdir(dir.c_str(), 0777);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    Dulo::InvalidInitializeException::throwException(Dulo::String(
        fmt::format("cannot open writer lock {}: {}", path, std::strerror(errno))));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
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
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool WriterLock::held(RootPath const& root) {
  auto& h = heldLocks();
  std::lock_guard<std::mutex> guard(h.mu);
  forgetInherited(h);
  return h.locks.count(lockPath(root).view()) != 0;
}

}  // namespace Mem
