// Mem: root paths of local tables, file checks, version-anchor reports and
// the processor check.
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Mem.h"

namespace Mem {

namespace {
std::atomic<bool> noAtomics{false};
std::atomic<unsigned> defaultAnchorReports{0};
}

OxuRootPath::OxuRootPath(Dulo::Platform::DebugHandler&, Dulo::String tableName, bool shared)
    : OxuRootPath(std::move(tableName)) {
  shared_ = shared;
}

void OxuRootPath::removeFile(Dulo::String const& fileName) const {
  Shared(*this, fileName.view(), !shared_).removeFile();
}

void VersionAnchor::assertNotDefaultConstructed() const {
  // A report, not a stop: the check that calls it ends there.
  ++defaultAnchorReports;
  Dulo::Impl::vtracestr(false, "VersionAnchor", "Mem/VersionAnchor", "assertNotDefaultConstructed",
                        __LINE__, "version anchor checked without a lookup",
                        fmt::make_format_args());
}

void VersionAnchor::throwVersionMismatch() const {
  VersionMismatchException::throwException(Dulo::String(fmt::format(
      "version mismatch: anchor version:{} offset:{}", version, offset)));
}

void validateFile(Dulo::Platform::DebugHandler&, Dulo::String const& fileName,
                  std::uint32_t checkValue, std::uint32_t localStore) {
  // A process-local table and a shared one of the same name have files of
  // the same path (one in process memory, one on disk): either may be the
  // mapped one.
  struct stat st;
  bool found = false;
  bool regular = false;
  for (bool local : {false, true}) {
    bool here;
    if (local) {
      if (!LocalFile::exists(fileName, localStore)) continue;
      int fd = LocalFile::open(fileName, false, localStore);
      here = fd >= 0 && ::fstat(fd, &st) == 0;
      if (fd >= 0) ::close(fd);
    } else {
      Impl::lookedUp();
      here = ::stat(fileName.c_str(), &st) == 0;
    }
    if (!here) continue;
    found = true;
    if (!S_ISREG(st.st_mode)) continue;
    regular = true;
    if (checkValue == 0 || static_cast<std::uint32_t>(st.st_ino) == checkValue) return;
  }
  if (!found) {
    Dulo::CorruptionDetectedException::throwException(
        Dulo::String(fmt::format("file {} is missing", fileName)));
  }
  if (!regular) {
    Dulo::CorruptionDetectedException::throwException(
        Dulo::String(fmt::format("file {} is not a regular file", fileName)));
  }
  Dulo::CorruptionDetectedException::throwException(
      Dulo::String(fmt::format("file {} is not the file that is mapped", fileName)));
}

namespace Util::Clone {
Dulo::String const CONTROL_FILENAME("control");
}

namespace Util {
bool createControlFile(Dulo::Platform::DebugHandler&, RootPath const& root) {
  std::string text = fmt::format("{} {}\n", ::getpid(), root.tableName());
  Dulo::String error;
  int fd = createAfresh(root, Clone::CONTROL_FILENAME.view(), error);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}
}  // namespace Util

namespace Atomics {
bool checkCpuSupport() {
  if (noAtomics.load()) return false;
  return __atomic_always_lock_free(8, nullptr);
}
}  // namespace Atomics

namespace Testing {
void noAtomicsIs(bool on) { noAtomics = on; }
unsigned defaultAnchorReportCount() { return defaultAnchorReports.load(); }
}  // namespace Testing

}  // namespace Mem
