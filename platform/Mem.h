// Mem: the shared-memory services the table engine maps its files with.
//
// Every shared table keeps its files in a directory named after the table
// under one base directory of shared files (a process-wide setting, by
// default under /dev/shm). A mapping is a real mmap of a real file: a writer
// maps read-write and creates the file when it is absent, a reader maps
// read-only. Process-local tables get the same kind of mapping over a
// process-private anonymous file, so both behave alike.
//
// Below the base directory nothing is reached through a symbolic link: the
// table's directory is walked one component at a time from the base
// directory's descriptor with O_NOFOLLOW, and only regular files are mapped,
// so a link planted in the tree cannot lead a writer to create or truncate
// files elsewhere.
//
// Memory is reserved when a file is created or grows (posix_fallocate), so a
// store or load through a mapping never faults for want of space: a file
// system that is full, or the process's file size limit, turns into a failed
// attach or resize that changes nothing. Files only ever grow while a table
// lives: attaching never shrinks a file, and shrinking a mapping keeps the
// file's length and its memory, since a reader that still maps the old
// length may read any of it (reading a released page would allocate one, and
// on a full file system fault). A read-only mapping is refused when it would
// include a page that lies wholly past the end of the file.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/Dulo.h"

namespace SharedMem {
class OwnerFile;
}

namespace Mem {

// Size of a memory page; it sets a table's minimum slot count. Tests may set
// it to model another target.
extern unsigned pageSize_;

// The base directory under which every shared table has its directory; an
// empty one is refused (Dulo::InvalidArgumentException).
Dulo::String const& sharedRoot();
void sharedRootIs(Dulo::String path);

// How a mapping is made: 0 read-write (creating the file), 1 read-only.
enum Mode : unsigned { kReadWrite = 0, kReadOnly = 1 };

// Whether a mapping goes into core dumps: 0 included, 1 excluded, 2 included
// (forced, when start-up failed validation), 3 excluded unless forced.
enum CoreDump : unsigned { kCoreDumpOn = 0, kCoreDumpOff = 1, kCoreDumpForce = 2, kCoreDumpDefault = 3 };

// The directory of a table's shared files. A table name is a relative path
// below the base directory, and each table has exactly one: an empty name, a
// leading "/", an empty component ("a/", "a//b"), a "." or ".." component or
// a NUL byte is refused with Dulo::InvalidArgumentException, and so is an
// empty base directory.
class OxuRootPath {
 public:
  explicit OxuRootPath(Dulo::String tableName);
  OxuRootPath(Dulo::String tableName, Dulo::String base);
  // The root of a shared table (shared true) or of a process-local one,
  // whose small files ("owner", "fenix", markers) live in process memory.
  OxuRootPath(Dulo::Platform::DebugHandler& handler, Dulo::String tableName, bool shared);

  Dulo::String const& tableName() const { return name_; }
  // The base directory, without trailing "/" (except for "/" itself).
  Dulo::String const& base() const { return base_; }
  Dulo::String const& path() const { return path_; }
  Dulo::String file(std::string_view fileName) const;
  bool shared() const { return shared_; }
  // The table's name below the base directory.
  Dulo::String dirName() const { return name_; }
  // Removes one file of the directory; an absent file is no error.
  void removeFile(Dulo::String const& fileName) const;

  // Refuses a name that could leave the base directory or that names a
  // table another name names too.
  static void checkName(std::string_view tableName);
  // Refuses an empty base directory (it would put tables at "/").
  static void checkBase(std::string_view base);

 private:
  Dulo::String name_;
  Dulo::String base_;
  Dulo::String path_;
  bool shared_ = true;
};
using RootPath = OxuRootPath;

// Opens `relPath` below the directory `base` like openat(2), following no
// symbolic link at any component below `base` (the file's own name
// included); with O_CREAT the missing directories are made first, `base`
// included. Anything but a regular file is refused. Returns the descriptor
// (close-on-exec), or -1 with the reason in `error`.
int openBelow(std::string_view base, std::string_view relPath, int flags, Dulo::String& error);

// A value with the version of its last change; stored as one 8-byte word.
template <class T>
struct alignas(8) VersionedRef {
  std::uint32_t version;
  T value;
  friend bool operator==(VersionedRef const&, VersionedRef const&) = default;
};
static_assert(sizeof(VersionedRef<unsigned>) == 8);

// (version word, offset of the versioned word from base, base) of the last
// value a lookup returned. Offset -2 marks a default anchor, -1 no entry.
struct VersionAnchor {
  static constexpr std::int32_t kDefault = -2;
  static constexpr std::int32_t kNoEntry = -1;
  std::uint32_t version = 0;
  std::int32_t offset = kDefault;
  void* base = nullptr;

  // The report of checking an anchor no lookup formed: a failed assertion
  // that returns (the caller stops its check).
  void assertNotDefaultConstructed() const;
  // Raises VersionMismatchException.
  [[noreturn]] void throwVersionMismatch() const;
};

// The mapping-independent part of an anchor.
struct CacheVersionAnchor {
  std::uint32_t version = 0;
  std::uint32_t offset = 0xfffffffeu;
  friend bool operator==(CacheVersionAnchor const&, CacheVersionAnchor const&) = default;
};

// The entry a version anchor guarded has changed since it was looked up.
class VersionMismatchException : public Dulo::RuntimeException {
 public:
  explicit VersionMismatchException(Dulo::String m) : Dulo::RuntimeException(std::move(m)) {}
  [[noreturn]] static void throwException(Dulo::String const& m) {
    throw VersionMismatchException(m);
  }
};

// A table's mount state: 0 not mounted, 1 mounted, 2 synchronised, 3 a
// reader's notifications are being flushed.
enum MountStatus : unsigned {
  kNotMounted = 0,
  kMounted = 1,
  kSynced = 2,
  kFlushing = 3,
};

// Memory tracker a mapping reports its size to.
struct Tracker {
  void (*alloc)(std::size_t);
  void (*free)(std::size_t);
};
template <class Tag>
Tracker const& trackerOf() {
  static Tracker const t{&Dulo::MemTrack<Tag>::alloc, &Dulo::MemTrack<Tag>::free};
  return t;
}

// The file behind a mapping and the services that act on the file itself.
class Shared {
 public:
  // The file `fileName` in the directory of `root`.
  Shared(OxuRootPath const& root, std::string_view fileName, bool local);
  // The file at `path`: its directory is the base, its name the file.
  Shared(Dulo::String path, bool local);
  Shared(Shared const&) = delete;
  Shared& operator=(Shared const&) = delete;
  ~Shared();

  // Removes the file from the file system; a mapping stays valid until it is
  // detached. Harmless when there is no file.
  void removeFile();

  // Size of the file in bytes: of the mapped file while mapped, else of the
  // file the name denotes; 0 when there is none.
  unsigned memSize() const;

  Dulo::String getFilename() const { return path_; }
  bool local() const { return local_; }

 protected:
  // Opens (creating it for kReadWrite) the file; -1 with errorText_ set on
  // failure.
  int openFile(Mode mode);
  void closeFile();

  Dulo::String path_;
  std::string base_;     // walked from with symbolic links followed
  std::string relPath_;  // below base_, walked without
  bool local_;
  int fd_ = -1;
  Dulo::String errorText_;
};

class Local {
 public:
  // Heap-backed local memory is not offered: local mappings are anonymous
  // files, so they remap like shared ones. The option is recorded.
  void useHeapIs(bool on) { useHeap_ = on; }
  bool useHeap() const { return useHeap_; }

 private:
  bool useHeap_ = false;
};

class SharedMemWrapper : public Shared, public Local {
 public:
  SharedMemWrapper(Dulo::Platform::DebugHandler& handler, OxuRootPath const& root,
                   Dulo::String fileName, bool local, CoreDump mode);
  ~SharedMemWrapper();

  void dumpToCoreIs(CoreDump mode);
  CoreDump dumpToCore() const { return dumpMode_; }
  void enable(unsigned tracker) { trackerEnabled_ = tracker; }
  unsigned enabledTracker() const { return trackerEnabled_; }

  void* base() const { return base_; }
  unsigned mappedSize() const { return mappedSize_; }
  // The identity of the mapped file (the low bits of its inode number), for
  // validateFile; 0 while nothing is mapped.
  std::uint32_t checkValue() const { return checkValue_; }
  Mode mode() const { return mode_; }
  Dulo::String const& errorText() const { return errorText_; }

  // Byte flag that suppresses the new-file trace of a slot table; never set
  // by the library.
  unsigned char quiet_ = 0;

 protected:
  void* doAttach(unsigned size, Mode mode, void* hint);
  void* doResize(unsigned size);
  void doDetach();

 private:
  void applyDumpMode();

  Dulo::Platform::DebugHandler* handler_;
  CoreDump dumpMode_;
  unsigned trackerEnabled_ = 0;
  Mode mode_ = kReadWrite;
  void* base_ = nullptr;
  unsigned mappedSize_ = 0;
  std::uint32_t checkValue_ = 0;
};

// A mapping whose size is accounted to the tracker of a tag type.
template <class W>
class Tracked : public W {
 public:
  template <class... Args>
  explicit Tracked(Tracker const& tracker, Args&&... args)
      : W(std::forward<Args>(args)...), tracker_(&tracker) {}
  ~Tracked() { detach(); }

  // Maps `size` bytes; null on failure with the reason in errorText().
  void* attach(unsigned size, Mode mode, void* hint) {
    detach();
    void* p = this->doAttach(size, mode, hint);
    account();
    return p;
  }
  // Maps the same file with a new size, possibly at another address; null on
  // failure with the reason in errorText().
  void* resize(unsigned size) {
    void* p = this->doResize(size);
    account();
    return p;
  }
  void detach() {
    this->doDetach();
    account();
  }

 private:
  void account() {
    unsigned now = this->mappedSize();
    if (now == accounted_) return;
    if (accounted_) tracker_->free(accounted_);
    if (now) tracker_->alloc(now);
    accounted_ = now;
  }

  Tracker const* tracker_;
  unsigned accounted_ = 0;
};

// Raises Dulo::CorruptionDetectedException unless `fileName` names a file,
// and, for a check value other than 0, the very file that was mapped with it
// (see SharedMemWrapper::checkValue).
void validateFile(Dulo::Platform::DebugHandler& handler, Dulo::String const& fileName,
                  std::uint32_t checkValue);

namespace Util::Clone {
// The name of a table's control file.
extern Dulo::String const CONTROL_FILENAME;
}  // namespace Util::Clone

// The single-writer lock of a shared table: an inter-process lock on a file
// outside the table's directory (the directory's cleanup never removes it),
// held by the writer process until it ends. Taking it again in the holding
// process succeeds; while another live process holds it, taking it (forced
// or not) raises Dulo::InvalidInitializeException at once and changes
// nothing. A process that dies lets go of it. The holder's pid is recorded in
// the table's owner file. A process-local root needs no lock.
class WriterLock {
 public:
  static void acquireWriterLock(Dulo::Platform::DebugHandler& handler, RootPath const& root,
                                SharedMem::OwnerFile& owner, bool force);
  // Whether the writer lock recorded under `socketName` is this process's.
  static bool ownerIsMe(Dulo::Platform::DebugHandler& handler, Dulo::String const& socketName);
  // Whether the process `pid` still runs.
  static bool ownerIsAlive(int pid);
  // Whether this process holds the lock of `root`.
  static bool held(RootPath const& root);
  // The lock file of a table.
  static Dulo::String lockPath(RootPath const& root);
};

namespace Atomics {
// Whether the processor has the 8-byte atomic loads and stores the tables
// rely on.
bool checkCpuSupport();
}  // namespace Atomics

// Process-local small files (a local root's "owner", "fenix" and markers):
// anonymous files by path, shared with the local mappings' store.
namespace LocalFile {
// A new descriptor of the file, created when `create` is set; -1 when absent.
int open(Dulo::String const& path, bool create);
bool exists(Dulo::String const& path);
void remove(Dulo::String const& path);
}  // namespace LocalFile

// Fault injection for tests of the failure paths of remapping.
namespace Testing {
// The next n resizes fail as if the system refused them.
void failResizesIs(unsigned n);
// While set, every successful resize moves the mapping to a new address.
void moveOnResizeIs(bool on);
// While set, Atomics::checkCpuSupport answers false.
void noAtomicsIs(bool on);
// How often a default version anchor was checked in this process.
unsigned defaultAnchorReportCount();
}  // namespace Testing

}  // namespace Mem

namespace SharedMem {

// Incarnation of a table's writer: the upper 16 bits are a generation that
// grows with every wipe of the table.
// The lower 16 bits come from the process id and are never 0, so no new id
// is 0 (0 names no incarnation).
struct FenixId {
  std::uint32_t value = 0;
  FenixId() = default;
  constexpr FenixId(std::uint32_t v) : value(v) {}
  constexpr FenixId(unsigned short generation, int processId)
      : value((static_cast<std::uint32_t>(generation) << 16) |
              (static_cast<std::uint32_t>(processId) % 0xffffu + 1u)) {}
  constexpr operator std::uint32_t() const { return value; }
  constexpr std::uint32_t generation() const { return value >> 16; }
  // The next generation, wrapping from 65535 to 0; the lower bits stay.
  void nextGeneration() { value = ((value + 0x10000u) & 0xffff0000u) | (value & 0xffffu); }
};

}  // namespace SharedMem

template <>
struct fmt::formatter<Mem::OxuRootPath> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(Mem::OxuRootPath const& r, Ctx& ctx) const {
    return fmt::formatter<fmt::string_view>::format(
        fmt::string_view(r.path().data(), r.path().size()), ctx);
  }
};

template <class T>
struct fmt::formatter<Mem::VersionedRef<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(Mem::VersionedRef<T> const& r, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{value:{} version:{}}}", r.value, r.version);
  }
};

template <>
struct fmt::formatter<SharedMem::FenixId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(SharedMem::FenixId const& f, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}.{}", f.value >> 16, f.value & 0xffffu);
  }
};
