// Mem: root paths of local tables, file checks, version-anchor reports and
// the processor check.
#include <atomic>
#include <cerrno>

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
                  std::uint32_t checkValue) {
  struct stat st;
  bool found;
  if (LocalFile::exists(fileName)) {
    int fd = LocalFile::open(fileName, false);
    found = fd >= 0 && ::fstat(fd, &st) == 0;
    if (fd >= 0) ::close(fd);
  } else {
    found = ::stat(fileName.c_str(), &st) == 0;
  }
  if (!found) {
    Dulo::CorruptionDetectedException::throwException(
        Dulo::String(fmt::format("file {} is missing", fileName)));
  }
  if (!S_ISREG(st.st_mode)) {
    Dulo::CorruptionDetectedException::throwException(
        Dulo::String(fmt::format("file {} is not a regular file", fileName)));
  }
  if (checkValue != 0 && static_cast<std::uint32_t>(st.st_ino) != checkValue) {
    Dulo::CorruptionDetectedException::throwException(
        Dulo::String(fmt::format("file {} is not the file that is mapped", fileName)));
  }
}

namespace Util::Clone {
Dulo::String const CONTROL_FILENAME("control");
}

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
