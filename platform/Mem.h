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

  Dulo::String const& tableName() const { return name_; }
  // The base directory, without trailing "/" (except for "/" itself).
  Dulo::String const& base() const { return base_; }
  Dulo::String const& path() const { return path_; }
  Dulo::String file(std::string_view fileName) const;

  // Refuses a name that could leave the base directory or that names a
  // table another name names too.
  static void checkName(std::string_view tableName);
  // Refuses an empty base directory (it would put tables at "/").
  static void checkBase(std::string_view base);

 private:
  Dulo::String name_;
  Dulo::String base_;
  Dulo::String path_;
};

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

// Fault injection for tests of the failure paths of remapping.
namespace Testing {
// The next n resizes fail as if the system refused them.
void failResizesIs(unsigned n);
// While set, every successful resize moves the mapping to a new address.
void moveOnResizeIs(bool on);
}  // namespace Testing

}  // namespace Mem

namespace SharedMem {

// Incarnation of a table's writer: the upper 16 bits are a generation that
// grows with every wipe of the table.
struct FenixId {
  std::uint32_t value = 0;
  FenixId() = default;
  constexpr FenixId(std::uint32_t v) : value(v) {}
  constexpr operator std::uint32_t() const { return value; }
  constexpr std::uint32_t generation() const { return value >> 16; }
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
