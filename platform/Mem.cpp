#include "platform/Mem.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Mem {

unsigned pageSize_ = static_cast<unsigned>(::sysconf(_SC_PAGESIZE));

namespace {

std::mutex& rootMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
Dulo::String& rootStore() {
  static Dulo::String* r = new Dulo::String("/dev/shm/vede");
  return *r;
}

// Process-local "files": anonymous files by path, alive until removed.
struct LocalFiles {
  std::mutex mu;
  std::map<std::string, int, std::less<>> fds;
};
LocalFiles& localFiles() {
  static LocalFiles* f = new LocalFiles;
  return *f;
}

std::atomic<unsigned> resizeFailures{0};
std::atomic<bool> moveOnResize{false};

Dulo::String errnoText(char const* what, int err) {
  return Dulo::String(fmt::format("{}: {}", what, std::strerror(err)));
}

// Pages of the system (not the modelled pageSize_) a size in bytes occupies.
std::uint64_t const systemPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
std::uint64_t pagesOf(std::uint64_t bytes) { return (bytes + systemPage - 1) / systemPage; }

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

}  // namespace

Dulo::String const& sharedRoot() {
  std::lock_guard<std::mutex> lock(rootMutex());
  return rootStore();
}

void sharedRootIs(Dulo::String path) {
  std::lock_guard<std::mutex> lock(rootMutex());
  rootStore() = std::move(path);
}

// ------------------------------------------------------------ root paths

void OxuRootPath::checkName(std::string_view name) {
  auto refuse = [&](char const* why) {
    std::string shown;
    for (char c : name) shown += c ? c : '?';
    Dulo::InvalidArgumentException::throwException(
        Dulo::String(fmt::format("invalid table name \"{}\": {}", shown, why)));
  };
  if (name.empty()) refuse("empty name");
  if (name.find('\0') != std::string_view::npos) refuse("NUL byte in name");
  if (name.front() == '/') refuse("absolute path");
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") refuse("\"..\" component");
    start = end + 1;
  }
}

OxuRootPath::OxuRootPath(Dulo::String tableName) : OxuRootPath(tableName, sharedRoot()) {}

OxuRootPath::OxuRootPath(Dulo::String tableName, Dulo::String base) : name_(std::move(tableName)) {
  checkName(name_.view());
  std::string p(base.view());
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  p += '/';
  p += name_.view();
  path_ = Dulo::String(std::move(p));
}

Dulo::String OxuRootPath::file(std::string_view fileName) const {
  return Dulo::String(fmt::format("{}/{}", path_.view(), fileName));
}

// ---------------------------------------------------------------- files

Shared::~Shared() { closeFile(); }

int Shared::openFile(Mode mode) {
  if (local_) {
    if (mode == kReadOnly && !LocalFile::exists(path_)) {
      errorText_ = "no such local file";
      return -1;
    }
    fd_ = LocalFile::open(path_, true);
    if (fd_ < 0) errorText_ = errnoText("local file", errno);
    return fd_;
  }
  if (mode == kReadWrite) {
    std::string dir(path_.view());
    dir.erase(dir.rfind('/'));
    if (int err = makeDirs(dir)) {
      errorText_ = errnoText("mkdir", err);
      return -1;
    }
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } else {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd_ < 0) errorText_ = errnoText("open", errno);
  return fd_;
}

void Shared::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Shared::removeFile() {
  if (local_) {
    LocalFile::remove(path_);
    return;
  }
  ::unlink(path_.c_str());
}

unsigned Shared::memSize() const {
  struct stat st;
  if (fd_ >= 0) {
    if (::fstat(fd_, &st) != 0) return 0;
  } else if (local_) {
    auto& lf = localFiles();
    std::lock_guard<std::mutex> lock(lf.mu);
    auto it = lf.fds.find(path_.view());
    if (it == lf.fds.end() || ::fstat(it->second, &st) != 0) return 0;
  } else if (::stat(path_.c_str(), &st) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_size) > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(st.st_size);
}

// -------------------------------------------------------------- mappings

SharedMemWrapper::SharedMemWrapper(Dulo::Platform::DebugHandler& handler, OxuRootPath const& root,
                                   Dulo::String fileName, bool local, CoreDump mode)
    : Shared(root.file(fileName.view()), local), handler_(&handler), dumpMode_(mode) {}

SharedMemWrapper::~SharedMemWrapper() { doDetach(); }

void SharedMemWrapper::dumpToCoreIs(CoreDump mode) {
  dumpMode_ = mode;
  applyDumpMode();
}

void SharedMemWrapper::applyDumpMode() {
  if (!base_) return;
  bool include = dumpMode_ == kCoreDumpOn || dumpMode_ == kCoreDumpForce;
  ::madvise(base_, mappedSize_, include ? MADV_DODUMP : MADV_DONTDUMP);
}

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
    // A new (or empty) file gets the size asked for; an existing file is
    // never changed here.
    if (st.st_size == 0 && ::ftruncate(fd_, size) != 0) {
      errorText_ = errnoText("ftruncate", errno);
      closeFile();
      return nullptr;
    }
  } else if (pagesOf(static_cast<std::uint64_t>(st.st_size)) < pagesOf(size)) {
    errorText_ = Dulo::String(
        fmt::format("file holds {} bytes, too few to map {} bytes", st.st_size, size));
    closeFile();
    return nullptr;
  }
  int prot = mode == kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = ::mmap(hint, size, prot, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    errorText_ = errnoText("mmap", errno);
    closeFile();
    return nullptr;
  }
  base_ = p;
  mappedSize_ = size;
  checkValue_ = static_cast<std::uint32_t>(st.st_ino);
  applyDumpMode();
  return base_;
}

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
  if (::fstat(fd_, &st) != 0) {
    errorText_ = errnoText("fstat", errno);
    return nullptr;
  }
  std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  if (mode_ == kReadWrite) {
    if (size > fileSize) {
      if (::ftruncate(fd_, size) != 0) {
        errorText_ = errnoText("ftruncate", errno);
        return nullptr;
      }
    } else if (size < mappedSize_) {
      // The file keeps its length for readers that still map more of it;
      // only its memory past the new mapping is given back.
      std::uint64_t from = pagesOf(size) * systemPage;
      if (from < fileSize) {
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(fileSize - from));
      }
    }
  } else if (pagesOf(fileSize) < pagesOf(size)) {
    errorText_ =
        Dulo::String(fmt::format("file holds {} bytes, too few to map {} bytes", fileSize, size));
    return nullptr;
  }
  void* p;
  if (moveOnResize.load()) {
    int prot = mode_ == kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    p = ::mmap(nullptr, size, prot, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) ::munmap(base_, mappedSize_);
  } else {
    p = ::mremap(base_, mappedSize_, size, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) {
    // The old mapping stays in place until the owner detaches.
    errorText_ = errnoText("mremap", errno);
    return nullptr;
  }
  base_ = p;
  mappedSize_ = size;
  applyDumpMode();
  return base_;
}

void SharedMemWrapper::doDetach() {
  if (base_) ::munmap(base_, mappedSize_);
  base_ = nullptr;
  mappedSize_ = 0;
  checkValue_ = 0;
  closeFile();
}

namespace LocalFile {
int open(Dulo::String const& path, bool create) {
  auto& lf = localFiles();
  std::lock_guard<std::mutex> lock(lf.mu);
  auto it = lf.fds.find(path.view());
  if (it == lf.fds.end()) {
    if (!create) return -1;
    int fd = ::memfd_create(path.c_str(), MFD_CLOEXEC);
    if (fd < 0) return -1;
    it = lf.fds.emplace(std::string(path.view()), fd).first;
  }
  return ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
}
bool exists(Dulo::String const& path) {
  auto& lf = localFiles();
  std::lock_guard<std::mutex> lock(lf.mu);
  return lf.fds.find(path.view()) != lf.fds.end();
}
void remove(Dulo::String const& path) {
  auto& lf = localFiles();
  std::lock_guard<std::mutex> lock(lf.mu);
  auto it = lf.fds.find(path.view());
  if (it != lf.fds.end()) {
    ::close(it->second);
    lf.fds.erase(it);
  }
}
}  // namespace LocalFile

namespace Testing {
void failResizesIs(unsigned n) { resizeFailures = n; }
void moveOnResizeIs(bool on) { moveOnResize = on; }
}  // namespace Testing

}  // namespace Mem
