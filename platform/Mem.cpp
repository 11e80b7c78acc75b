/*
 * Maps table files into memory, resizes those mappings, and offers anonymous memory through the
 * same attach, resize and detach steps. An OxuRootPath checks and joins base and table name,
 * Shared turns the result into a descriptor, and SharedMemWrapper reserves file space and maps it.
 * Files lie either below a base directory, reached one component at a time without following
 * links, or in a process-wide map of memfd descriptors guarded by a mutex. SharedMemWrapper must
 * be attached before it can be resized, while Local attaches itself on demand. Atomics shared by
 * all regions hold the test switches and the lookup count.
 */
#include "platform/Mem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Mem {

// Starts as the system's page size but is not constant; the page arithmetic in this file uses
// systemPage instead.
unsigned pageSize_ = static_cast<unsigned>(::sysconf(_SC_PAGESIZE));

namespace {

// Created on first use and never destroyed, so code that runs during static initialisation or at
// exit can still lock it. rootStore() and localFiles() work the same way.
std::mutex& rootMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// The caller must hold rootMutex() while reading or replacing the string.
Dulo::String& rootStore() {
  static Dulo::String* r = new Dulo::String("/dev/shm/vede");
  return *r;
}

// Process-local "files": anonymous files by store and path, alive until
// removed.
struct LocalFiles {
  // Guards both members below.
  std::mutex mu;
  // The descriptors here belong to the map. LocalFile::open hands out duplicates, so a caller
  // closing its own leaves the file alive.
  std::map<std::pair<std::uint32_t, std::string>, int> fds;
  // Raised before use, so newStore() first gives 1 and never collides with store 0 until the
  // counter wraps.
  std::uint32_t lastStore = 0;
};
LocalFiles& localFiles() {
  static LocalFiles* f = new LocalFiles;
  return *f;
}

// How many coming resizes are to fail. SharedMemWrapper and Local draw on the same count, each
// failed resize using up one.
std::atomic<unsigned> resizeFailures{0};
std::atomic<unsigned> lookups{0};
std::atomic<bool> moveOnResize{false};
// Starts at the largest 64-bit value, which no 32-bit size exceeds, so nothing is refused until a
// test lowers it. Only SharedMemWrapper::doResize consults it.
std::atomic<std::uint64_t> remapLimit{~std::uint64_t{0}};

Dulo::String errnoText(char const* what, int err) {
  return Dulo::String(fmt::format("{}: {}", what, std::strerror(err)));
}

// Pages of the system (not the modelled pageSize_) a size in bytes occupies.
std::uint64_t const systemPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
// Rounds up: with 4096-byte pages, 0 bytes take 0 pages, 4096 take 1 and 4097 take 2.
std::uint64_t pagesOf(std::uint64_t bytes) { return (bytes + systemPage - 1) / systemPage; }

// Makes each prefix in turn: "/dev/shm/vede" gives "/dev", "/dev/shm" and then the whole path,
// since the search starts after the leading slash. EEXIST counts as success even if the name is
// not a directory; the O_DIRECTORY open in openParent catches that.
int makeDirs(std::string const& dir) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Replaces NUL bytes with '?', so a message quoting a refused name is not cut short where it is
// read as a C string.
Dulo::String shownName(std::string_view text) {
  std::string shown;
  for (char c : text) shown += c ? c : '?';
  return Dulo::String(std::move(shown));
}

// Why `name` in directory `dir` could not be opened with O_NOFOLLOW.
Dulo::String openRefusal(int dir, std::string const& name, std::string const& shown, int err) {
  // err comes in as a parameter because the fstatat below may overwrite errno. The look at the
  // name is needed since the error number alone does not say that a link was the cause.
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Dulo::String(fmt::format("{} is a symbolic link, not followed", shown));
  }
  return Dulo::String(fmt::format("open {}: {}", shown, std::strerror(err)));
}

// The directory holding `relPath` below `base`, as a descriptor: `base` is
// opened as named, each directory below it with O_NOFOLLOW. `create` makes
// missing directories. `name` receives the last component of `relPath`.
int openParent(std::string_view base, std::string_view relPath, bool create, std::string& name,
               Dulo::String& error) {
  // Each walk counts as one lookup, whether or not it succeeds; process-local files do not pass
  // through here.
  Impl::lookedUp();
  std::string dirName(base.empty() ? std::string_view(".") : base);
  if (create) {
    if (int err = makeDirs(dirName)) {
      error = Dulo::String(fmt::format("mkdir {}: {}", dirName, std::strerror(err)));
      return -1;
    }
  }
  int fd = ::open(dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = Dulo::String(fmt::format("open {}: {}", dirName, std::strerror(errno)));
    return -1;
  }
  std::string shown = dirName;
  std::size_t start = 0;
  // Holds one directory descriptor at a time, opening the next relative to it and then closing it.
  // For "a/b/c" it steps into a and b, and leaves start at "c".
  for (;;) {
    std::size_t end = relPath.find('/', start);
    if (end == std::string_view::npos) break;
    std::string component(relPath.substr(start, end - start));
    start = end + 1;
    // Doubled slashes are skipped, so "a//b" leads to the same place as "a/b".
    if (component.empty()) continue;
    shown += '/';
    shown += component;
    // EEXIST also covers a link or plain file of that name; the openat below then refuses it.
    if (create && ::mkdirat(fd, component.c_str(), 0777) != 0 && errno != EEXIST) {
      error = Dulo::String(fmt::format("mkdir {}: {}", shown, std::strerror(errno)));
      ::close(fd);
      return -1;
    }
    int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Must come before the close, because openRefusal looks the component up in fd and needs the
    // errno of the failed openat.
    if (next < 0) error = openRefusal(fd, component, shown, errno);
    ::close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  // Empty if relPath ends in a slash. The returned descriptor belongs to the caller.
  name = std::string(relPath.substr(start));
  return fd;
}

// Gives a file that a reservation lengthened its old length back.
void lengthBack(int fd, std::uint64_t oldSize) {
  // Cuts the file only if it is now longer than before, so it does nothing after a refusal that
  // changed no length. A failure here is ignored, as the caller is already reporting an error.
  struct stat st;
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > oldSize) {
    (void)::ftruncate(fd, static_cast<off_t>(oldSize));
  }
}

// Backs bytes [from, to) of the file (of oldSize bytes) with memory now, so
// that no store or load through a mapping of them faults for want of space
// later. Lengthening past the file size limit is refused here: the system
// would raise SIGXFSZ. No file grows past the build's largest
// (Dulo::Util::largestFile: a 32-bit process makes none of 2 GiB or more).
// A refusal gives a file it lengthened its old length back. 0 or an error
// number.
int reserve(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t oldSize) {
  // An empty range is a success; posix_fallocate would reject a zero length with EINVAL.
  if (from >= to) return 0;
  struct rlimit rl;
  // The limit matters only when the file gets longer; backing bytes within its present length is
  // not held to it.
  if (to > oldSize && ::getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      to > static_cast<std::uint64_t>(rl.rlim_cur)) {
    return EFBIG;
  }
  if (to > Dulo::Util::largestFile()) return EFBIG;
  int err;
  // posix_fallocate returns its error number and does not set errno. An interrupted call is simply
  // repeated.
  do {
    err = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
  } while (err == EINTR);
  if (err) lengthBack(fd, oldSize);
  return err;
}

Dulo::String reserveText(std::uint64_t to, int err) {
  return Dulo::String(fmt::format("cannot reserve {} bytes: {}", to, std::strerror(err)));
}

}  // namespace

Dulo::String const& sharedRoot() {
  std::lock_guard<std::mutex> lock(rootMutex());
  return rootStore();
}

// The check comes first and throws, so a refused path leaves the old root in place. OxuRootPath
// objects built earlier keep the base they copied.
void sharedRootIs(Dulo::String path) {
  OxuRootPath::checkBase(path.view());
  std::lock_guard<std::mutex> lock(rootMutex());
  rootStore() = std::move(path);
}

// ------------------------------------------------------------ root paths

void OxuRootPath::checkName(std::string_view name) {
  // The checks rely on refuse throwing: name.front() below, for one, needs a name that is not
  // empty.
  auto refuse = [&](char const* why) {
    Dulo::InvalidArgumentException::throwException(Dulo::String(
        fmt::format("invalid table name \"{}\": {}", shownName(name).view(), why)));
  };
  if (name.empty()) refuse("empty name");
  if (name.find('\0') != std::string_view::npos) refuse("NUL byte in name");
  if (name.front() == '/') refuse("absolute path");
  std::size_t start = 0;
  // The comparison includes name.size() so that a trailing slash is seen: for "a/" the second
  // round starts at 2, finds an empty component and refuses it. For "a" the next start is 2, past
  // the size of 1, and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view component = name.substr(start, end - start);
    if (component.empty()) refuse("empty component");
    if (component == ".") refuse("\".\" component");
    if (component == "..") refuse("\"..\" component");
    start = end + 1;
  }
}

// Looser than checkName: a base may be absolute, relative or contain "..". A NUL byte is refused
// because system calls would stop reading the path there.
void OxuRootPath::checkBase(std::string_view base) {
  if (base.empty()) {
    Dulo::InvalidArgumentException::throwException(
        Dulo::String("invalid base directory \"\": empty path"));
  }
  if (base.find('\0') != std::string_view::npos) {
    Dulo::InvalidArgumentException::throwException(Dulo::String(
        fmt::format("invalid base directory \"{}\": NUL byte in path", shownName(base).view())));
  }
}

OxuRootPath::OxuRootPath(Dulo::String tableName) : OxuRootPath(tableName, sharedRoot()) {}

// Trailing slashes are dropped, except from the root itself. Base "/dev/shm//" with table "t/x"
// gives base_ "/dev/shm" and path_ "/dev/shm/t/x"; base "/" stays "/" and gives "/t/x" without a
// doubled slash.
OxuRootPath::OxuRootPath(Dulo::String tableName, Dulo::String base) : name_(std::move(tableName)) {
  checkName(name_.view());
  checkBase(base.view());
  std::string b(base.view());
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  base_ = Dulo::String(b);
  if (b != "/") b += '/';
  b += name_.view();
  path_ = Dulo::String(std::move(b));
}

Dulo::String OxuRootPath::file(std::string_view fileName) const {
  return Dulo::String(fmt::format("{}/{}", path_.view(), fileName));
}

// O_CREAT in flags also lets the walk create missing directories. On success the caller owns the
// descriptor; on failure the result is -1 and error holds the reason.
int openBelow(std::string_view base, std::string_view relPath, int flags, Dulo::String& error) {
  std::string name;
  int dir = openParent(base, relPath, (flags & O_CREAT) != 0, name, error);
  if (dir < 0) return -1;
  char const* sep = !base.empty() && base.back() == '/' ? "" : "/";
  std::string shown = fmt::format("{}{}{}", base, sep, relPath);
  // O_NONBLOCK: opening a FIFO planted in place of the file must not hang.
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  // Done while dir is still open, as openRefusal looks the name up in it.
  if (fd < 0) error = openRefusal(dir, name, shown, errno);
  ::close(dir);
  if (fd < 0) return -1;
  struct stat st;
  // Checks the opened descriptor, not the name, which could point elsewhere by now. A directory or
  // FIFO can be opened read-only without an error, so this is where they are turned away.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = Dulo::String(fmt::format("{} is not a regular file", shown));
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int openParentBelow(std::string_view base, std::string_view relPath, bool create,
                    std::string& name, Dulo::String& error) {
  return openParent(base, relPath, create, name, error);
}

// Replaces the file instead of truncating it, so processes that have the old one mapped keep its
// contents. O_EXCL ensures that a returned descriptor is for a file this call created.
// *madeByAnother is only ever set to true, so the caller must clear it beforehand.
int createAfreshIn(int dir, std::string const& name, std::string_view shown, Dulo::String& error,
                   bool* madeByAnother) {
  auto refuse = [&](struct stat const& st) {
    error = Dulo::String(S_ISLNK(st.st_mode)
                             ? fmt::format("{} is a symbolic link, not followed", shown)
                             : fmt::format("{} is not a regular file", shown));
    return -1;
  };
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return refuse(st);
    // ENOENT means someone else removed the file first, which serves just as well.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      error = Dulo::String(fmt::format("remove {}: {}", shown, std::strerror(errno)));
      return -1;
    }
  }
  // Another process making the same file meanwhile (its own removal and
  // create between ours) may make a few tries necessary.
  for (int tries = 0;; ++tries) {
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    // Saved at once, because the fstatat below can change errno before err is reported.
    int err = errno;
    // Without madeByAnother a file in the way fails at once. With it, a regular file found there
    // is reported to the caller, and only one that has vanished again leads to another try: at
    // most nine creates, numbered 0 to 8.
    if (err == EEXIST && madeByAnother && tries < 8) {
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return refuse(st);
        *madeByAnother = true;
        error = Dulo::String(fmt::format("{} was made by another process", shown));
        return -1;
      }
      if (errno == ENOENT) continue;  // removed again meanwhile
    }
    error = openRefusal(dir, name, std::string(shown), err);
    return -1;
  }
}

int createAfresh(std::string_view base, std::string_view relPath, Dulo::String& error,
                 bool* madeByAnother) {
  std::string name;
  int dir = openParent(base, relPath, true, name, error);
  if (dir < 0) return -1;
  char const* sep = !base.empty() && base.back() == '/' ? "" : "/";
  std::string shown = fmt::format("{}{}{}", base, sep, relPath);
  int fd = createAfreshIn(dir, name, shown, error, madeByAnother);
  ::close(dir);
  return fd;
}

// A shared root gets a newly created file. A local root reuses its memfd file and cuts it to zero
// length, so existing mappings still refer to the same file, and madeByAnother stays untouched.
int createAfresh(OxuRootPath const& root, std::string_view fileName, Dulo::String& error,
                 bool* madeByAnother) {
  if (root.shared()) {
    return createAfresh(root.base().view(), fmt::format("{}/{}", root.tableName(), fileName), error,
                        madeByAnother);
  }
  int fd = LocalFile::open(root.file(fileName), true, root.localStore());
  if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) error = Dulo::String(fmt::format("no local file {}", root.file(fileName)));
  return fd;
}

// ---------------------------------------------------------------- files

Shared::Shared(OxuRootPath const& root, std::string_view fileName, bool local)
    : path_(root.file(fileName)),
      base_(root.base().view()),
      relPath_(fmt::format("{}/{}", root.tableName().view(), fileName)),
      local_(local),
      localStore_(root.localStore()) {}

// Splits at the last slash: "/dev/shm/x" gives "/dev/shm" and "x", "/x" gives "/" and "x", and
// plain "x" gets the base ".". Only the last component is then opened without following links,
// since a base is opened as named.
Shared::Shared(Dulo::String path, bool local) : path_(std::move(path)), local_(local) {
  std::string_view p = path_.view();
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) {
    base_ = ".";
    relPath_ = std::string(p);
  } else {
    base_ = slash ? std::string(p.substr(0, slash)) : std::string("/");
    relPath_ = std::string(p.substr(slash + 1));
  }
}

Shared::~Shared() { closeFile(); }

// Leaves the descriptor in fd_, or -1 with errorText_ set. Only kReadWrite creates a missing file.
// The local branch tests for existence first because its open call creates; its descriptor is
// writable in either mode.
int Shared::openFile(Mode mode) {
  if (local_) {
    if (mode == kReadOnly && !LocalFile::exists(path_, localStore_)) {
      errorText_ = "no such local file";
      return -1;
    }
    fd_ = LocalFile::open(path_, true, localStore_);
    if (fd_ < 0) errorText_ = errnoText("local file", errno);
    return fd_;
  }
  fd_ = openBelow(base_, relPath_, mode == kReadWrite ? O_RDWR | O_CREAT : O_RDONLY, errorText_);
  return fd_;
}

// May be called repeatedly; resetting fd_ keeps a later call from closing a number that has been
// reused.
void Shared::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Removes the name only: open descriptors and mappings of the file go on working. A file that
// cannot be reached is passed over silently.
void Shared::removeFile() {
  if (local_) {
    LocalFile::remove(path_, localStore_);
    return;
  }
  std::string name;
  Dulo::String error;
  int dir = openParent(base_, relPath_, false, name, error);
  if (dir < 0) return;
  ::unlinkat(dir, name.c_str(), 0);
  ::close(dir);
}

// Prefers the open descriptor and otherwise looks the file up by name without opening it. A
// missing or unreadable file counts as 0, and sizes beyond 32 bits are capped, so 5 GiB gives
// 4294967295.
unsigned Shared::memSize() const {
  struct stat st;
  if (fd_ >= 0) {
    if (::fstat(fd_, &st) != 0) return 0;
  } else if (local_) {
    auto& lf = localFiles();
    // Held across the fstat too, because LocalFile::remove could otherwise close the descriptor in
    // between.
    std::lock_guard<std::mutex> lock(lf.mu);
    auto it = lf.fds.find({localStore_, std::string(path_.view())});
    if (it == lf.fds.end() || ::fstat(it->second, &st) != 0) return 0;
  } else {
    std::string name;
    Dulo::String error;
    int dir = openParent(base_, relPath_, false, name, error);
    if (dir < 0) return 0;
    int rc = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    ::close(dir);
    if (rc != 0 || !S_ISREG(st.st_mode)) return 0;
  }
  return static_cast<std::uint64_t>(st.st_size) > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(st.st_size);
}

// -------------------------------------------------------------- mappings

SharedMemWrapper::SharedMemWrapper(Dulo::Platform::DebugHandler& handler, OxuRootPath const& root,
                                   Dulo::String fileName, bool local, CoreDump mode)
    : Shared(root, fileName.view(), local), handler_(&handler), dumpMode_(mode) {}

SharedMemWrapper::~SharedMemWrapper() { doDetach(); }

void SharedMemWrapper::dumpToCoreIs(CoreDump mode) {
  dumpMode_ = mode;
  applyDumpMode();
}

// Does nothing until a mapping exists. Attach and resize therefore call it again, which also
// carries a mode set earlier over to the new mapping.
void SharedMemWrapper::applyDumpMode() {
  if (!base_) return;
  bool include = dumpMode_ == kCoreDumpOn || dumpMode_ == kCoreDumpForce;
  ::madvise(base_, mappedSize_, include ? MADV_DODUMP : MADV_DONTDUMP);
}

// Drops any earlier mapping first, so a failed attach leaves the object detached with its file
// closed and the reason in errorText_. The descriptor stays open after success, as doResize needs
// it.
void* SharedMemWrapper::doAttach(unsigned size, Mode mode, void* hint) {
  doDetach();
  errorText_.clear();
  mode_ = mode;
  if (size == 0) {
    errorText_ = "cannot map 0 bytes";
    return nullptr;
  }
  if (openFile(mode) < 0) return nullptr;
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    errorText_ = errnoText("fstat", errno);
    closeFile();
    return nullptr;
  }
  if (mode == kReadWrite) {
    // A new (or empty) file gets the size asked for; an existing file keeps
    // its length, and the part of it mapped here is backed.
    std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    // For 10000 bytes asked, an empty file reserves 10000, a file of 4096 reserves 4096, and one
    // of 20000 reserves 10000.
    std::uint64_t to = fileSize ? std::min<std::uint64_t>(fileSize, size) : size;
    if (int err = reserve(fd_, 0, to, fileSize)) {
      errorText_ = reserveText(to, err);
      closeFile();
      return nullptr;
    }
  } else if (pagesOf(static_cast<std::uint64_t>(st.st_size)) < pagesOf(size)) {
    // Whole pages are compared because a mapping is usable to the end of the file's last page.
    // With 4096-byte pages, a 5000-byte file can be mapped for 8000 bytes, both taking 2 pages,
    // but not for 9000, which takes 3.
    errorText_ = Dulo::String(
        fmt::format("file holds {} bytes, too few to map {} bytes", st.st_size, size));
    closeFile();
    return nullptr;
  }
  int prot = mode == kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  // Without MAP_FIXED the hint is only a wish, so callers must use the returned address.
  void* p = ::mmap(hint, size, prot, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    errorText_ = errnoText("mmap", errno);
    closeFile();
    return nullptr;
  }
  base_ = p;
  mappedSize_ = size;
  // The low 32 bits of the inode number identify the mapped file; doDetach sets this back to 0.
  checkValue_ = static_cast<std::uint32_t>(st.st_ino);
  applyDumpMode();
  return base_;
}

// The mapping may move, so pointers into the old one are invalid after success. On failure base_
// and mappedSize_ stay as they were, and the old mapping remains usable.
void* SharedMemWrapper::doResize(unsigned size) {
  errorText_.clear();
  if (!base_) {
    errorText_ = "not mapped";
    return nullptr;
  }
  if (size == 0) {
    errorText_ = "cannot map 0 bytes";
    return nullptr;
  }
  if (resizeFailures.load() > 0) {
    --resizeFailures;
    errorText_ = "injected failure";
    return nullptr;
  }
  struct stat st;
  // The length is read anew, as another process may have changed the file since it was attached.
  if (::fstat(fd_, &st) != 0) {
    errorText_ = errnoText("fstat", errno);
    return nullptr;
  }
  std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  if (mode_ == kReadWrite) {
    // Growing backs the new part (the file may already be long enough, from
    // before a shrink); shrinking leaves the file and its memory alone, for
    // readers that still map more of it.
    if (size > mappedSize_) {
      // Rounded down to a page start: growing from 5000 to 10000 bytes with 4096-byte pages
      // reserves from 4096 to 10000. Reserving bytes already in use does not alter them.
      std::uint64_t from = mappedSize_ / systemPage * systemPage;
      if (int err = reserve(fd_, from, size, fileSize)) {
        errorText_ = reserveText(size, err);
        return nullptr;
      }
    }
  } else if (pagesOf(fileSize) < pagesOf(size)) {
    errorText_ =
        Dulo::String(fmt::format("file holds {} bytes, too few to map {} bytes", fileSize, size));
    return nullptr;
  }
  void* p;
  // Imitates a failed mremap, errno included, so the handling below runs as it would for a real
  // one.
  if (size > remapLimit.load()) {
    p = MAP_FAILED;
    errno = ENOMEM;
  } else if (moveOnResize.load()) {
    int prot = mode_ == kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    // The new mapping is made before the old one goes, so a failure loses nothing. No copying is
    // needed, as both show the same file.
    p = ::mmap(nullptr, size, prot, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) ::munmap(base_, mappedSize_);
  } else {
    p = ::mremap(base_, mappedSize_, size, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) {
    // The old mapping stays in place until the owner detaches, and the
    // file its old length: no reader maps the part reserved for the growth.
    errorText_ = errnoText("mremap", errno);
    if (mode_ == kReadWrite) lengthBack(fd_, fileSize);
    return nullptr;
  }
  base_ = p;
  mappedSize_ = size;
  applyDumpMode();
  return base_;
}

// Harmless when nothing is mapped, so the destructor and doAttach call it freely. dumpMode_
// survives and applies to the next mapping.
void SharedMemWrapper::doDetach() {
  if (base_) ::munmap(base_, mappedSize_);
  base_ = nullptr;
  mappedSize_ = 0;
  checkValue_ = 0;
  closeFile();
}

// ------------------------------------------------------ local regions

char const* const Local::HEAP = "HEAP";
char const* const Local::ANONYMOUS = "ANONYMOUS";

Local::Local(Dulo::Platform::DebugHandler& handler, unsigned flags, bool heap, CoreDump mode)
    : regionHandler_(&handler), flags_(flags), useHeap_(heap), regionDump_(mode) {}

Local::~Local() { doDetach(); }

void Local::applyDumpMode() {
  if (!region_) return;
  bool include = regionDump_ == kCoreDumpOn || regionDump_ == kCoreDumpForce;
  ::madvise(region_, regionSize_, include ? MADV_DODUMP : MADV_DONTDUMP);
}

// The memory is private, zero-filled and writable whatever mode is passed, and the hint is
// ignored. A size of 0 gives null with no error text.
void* Local::doAttach(unsigned size, Mode, void*) {
  doDetach();
  regionError_.clear();
  if (size == 0) return nullptr;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    regionError_ = errnoText("mmap", errno);
    return nullptr;
  }
  region_ = p;
  regionSize_ = size;
  applyDumpMode();
  return region_;
}

// Unlike the shared version, size 0 releases the region and a missing region is attached. After a
// failed remap the old region and its contents remain.
void* Local::doResize(unsigned size) {
  regionError_.clear();
  if (size == 0) {
    doDetach();
    return nullptr;
  }
  if (resizeFailures.load() > 0) {
    --resizeFailures;
    regionError_ = "injected failure";
    return nullptr;
  }
  if (!region_) return doAttach(size, kReadWrite, nullptr);
  void* p;
  if (moveOnResize.load()) {
    p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      // Private memory has no file behind it, so the contents must be copied. The smaller size
      // bounds the copy: shrinking from 8192 to 4096 copies 4096 bytes, and growth leaves the rest
      // zero.
      std::memcpy(p, region_, std::min(size, regionSize_));
      ::munmap(region_, regionSize_);
    }
  } else {
    p = ::mremap(region_, regionSize_, size, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) {
    // The old region stays as it was.
    regionError_ = errnoText("mremap", errno);
    return nullptr;
  }
  region_ = p;
  regionSize_ = size;
  applyDumpMode();
  return region_;
}

void Local::doDetach() {
  if (region_) ::munmap(region_, regionSize_);
  region_ = nullptr;
  regionSize_ = 0;
}

// Multiplies in 64 bits, where two 32-bit factors cannot overflow, and then checks the range:
// 65536 times 65535 is 4294901760 and passes, while 65536 times 65536 is 4294967296 and throws.
unsigned multiplyOverflowCheck(unsigned count, unsigned size) {
  std::uint64_t bytes = static_cast<std::uint64_t>(count) * size;
  if (bytes > 0xffffffffull) {
    Dulo::RangeException::throwException(Dulo::String(
        fmt::format("size overflow: {} elements of {} bytes", count, size)));
  }
  return static_cast<unsigned>(bytes);
}

namespace LocalFile {
// The lock covers both search and insertion, so two threads opening the same new path get the same
// file. Returns -1 if the file is missing and create is false, or if a system call fails.
int open(Dulo::String const& path, bool create, std::uint32_t store) {
  auto& lf = localFiles();
  std::lock_guard<std::mutex> lock(lf.mu);
  std::pair<std::uint32_t, std::string> key{store, std::string(path.view())};
  auto it = lf.fds.find(key);
  if (it == lf.fds.end()) {
    if (!create) return -1;
    // The path is only a label for the memfd; the map key is what keeps equal paths in different
    // stores apart.
    int fd = ::memfd_create(path.c_str(), MFD_CLOEXEC);
    if (fd < 0) return -1;
    it = lf.fds.emplace(std::move(key), fd).first;
  }
  // A duplicate shares the file's contents and length with the original, and the caller must close
  // it.
  return ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
}
bool exists(Dulo::String const& path, std::uint32_t store) {
  auto& lf = localFiles();
  std::lock_guard<std::mutex> lock(lf.mu);
  return lf.fds.count({store, std::string(path.view())}) != 0;
}
// Closes the map's own descriptor. The memory lasts while duplicates or mappings remain, but a
// later creating open under this path starts a new, empty file.
void remove(Dulo::String const& path, std::uint32_t store) {
  auto& lf = localFiles();
  std::lock_guard<std::mutex> lock(lf.mu);
  auto it = lf.fds.find({store, std::string(path.view())});
  if (it != lf.fds.end()) {
    ::close(it->second);
    lf.fds.erase(it);
  }
}
std::uint32_t newStore() {
  auto& lf = localFiles();
  std::lock_guard<std::mutex> lock(lf.mu);
  return ++lf.lastStore;
}
void removeStore(std::uint32_t store) {
  // Store 0 is never cleared as a whole; its files go one at a time through remove.
  if (store == 0) return;
  auto& lf = localFiles();
  std::lock_guard<std::mutex> lock(lf.mu);
  // The empty string sorts before every path, so this finds the store's first entry. Keys sort by
  // store first, which keeps its entries together until the number changes.
  auto it = lf.fds.lower_bound({store, std::string()});
  while (it != lf.fds.end() && it->first.first == store) {
    ::close(it->second);
    it = lf.fds.erase(it);
  }
}
}  // namespace LocalFile

namespace Testing {
void failResizesIs(unsigned n) { resizeFailures = n; }
void moveOnResizeIs(bool on) { moveOnResize = on; }
void refuseRemapsAbove(std::uint64_t bytes) { remapLimit = bytes; }
unsigned fileLookups() { return lookups.load(std::memory_order_relaxed); }
}  // namespace Testing

namespace Impl {
// Relaxed order is enough, because the count is only a statistic and no other data depends on it.
void lookedUp() { lookups.fetch_add(1, std::memory_order_relaxed); }
}  // namespace Impl

}  // namespace Mem
