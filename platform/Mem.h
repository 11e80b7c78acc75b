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
// attach or resize that changes nothing. So does a resize whose larger
// mapping the address space has no room for: the file gets back the length
// it had before its reservation, which no reader maps. Otherwise files only
// ever grow while a table lives: attaching never shrinks a file, and
// shrinking a mapping keeps the file's length and its memory, since a
// reader that still maps the old length may read any of it (reading a
// released page would allocate one, and on a full file system fault). A read-only mapping is refused when it would
// include a page that lies wholly past the end of the file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/Dulo.h"

// A table's files may be 2 GiB or larger, dated past January 2038 or have
// inode numbers above 32 bits: the file calls take 64-bit offsets, inode
// numbers and times (a 32-bit build defines _FILE_OFFSET_BITS and _TIME_BITS
// to 64).
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8 && sizeof(time_t) == 8,
              "file calls need 64-bit offsets, inode numbers and times");

namespace SharedMem {
class OwnerFile;
}
namespace Nock {
void service(int timeoutMs);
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
  // Where a process-local root's files live: store 0 holds the process's
  // named local tables (a local table finds the files of its name there);
  // a private store (LocalFile::newStore) is reached only by the roots that
  // carry it.
  std::uint32_t localStore() const { return localStore_; }
  void localStoreIs(std::uint32_t store) { localStore_ = store; }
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
  std::uint32_t localStore_ = 0;
};
using RootPath = OxuRootPath;

// Opens `relPath` below the directory `base` like openat(2), following no
// symbolic link at any component below `base` (the file's own name
// included); with O_CREAT the missing directories are made first, `base`
// included. Anything but a regular file is refused. Returns the descriptor
// (close-on-exec), or -1 with the reason in `error`.
int openBelow(std::string_view base, std::string_view relPath, int flags, Dulo::String& error);

// The directory that holds `relPath` below `base`, reached as openBelow
// reaches it (with `create` the missing directories are made); `name`
// receives the last component of `relPath`. Returns the descriptor
// (close-on-exec), or -1 with the reason in `error`. What is done relative
// to it stays in that directory, whatever becomes of the names above it.
int openParentBelow(std::string_view base, std::string_view relPath, bool create,
                    std::string& name, Dulo::String& error);

// Creates `relPath` below `base` anew and opens it write-only: a regular file
// of that name is removed first (so another name linked to it keeps what it
// holds), anything else there (a symbolic link, a FIFO, a directory) is
// refused, and the new file is created exclusively, following no link.
// Returns the descriptor (close-on-exec), or -1 with the reason in `error`.
// A caller that only needs the file to exist passes `madeByAnother`: a
// regular file that another process made between the removal and the
// exclusive create then sets it, and -1 is returned.
int createAfresh(std::string_view base, std::string_view relPath, Dulo::String& error,
                 bool* madeByAnother = nullptr);
// The same for the file `fileName` of `root`'s table; the file of a
// process-local root is opened emptied.
int createAfresh(OxuRootPath const& root, std::string_view fileName, Dulo::String& error,
                 bool* madeByAnother = nullptr);
// The same for `name` in the directory `dir`, named `shown` in errors.
int createAfreshIn(int dir, std::string const& name, std::string_view shown, Dulo::String& error,
                   bool* madeByAnother = nullptr);

// A value with the version of its last change; stored as one 8-byte word.
template <class T>
struct alignas(8) VersionedRef {
  std::uint32_t version;
  T value;
  friend bool operator==(VersionedRef const&, VersionedRef const&) = default;
};
static_assert(sizeof(VersionedRef<unsigned>) == 8);

// (version word, offset of the versioned word from base, base) of the last
// value a lookup returned. The offset is unsigned, as a slot file may reach
// 4 GiB; 0xfffffffe (-2) marks a default anchor, 0xffffffff (-1) no entry,
// neither of them an offset a slot's control word can have (those are
// multiples of 8). A reader also notes `slotsVersion`, the version of the slot count under
// which it set the anchor: a slot dropped by a shrink and formatted again by
// a growth restarts its control word, so an equal word proves nothing once
// that version moved.
struct VersionAnchor {
  static constexpr std::uint32_t kDefault = 0xfffffffeu;
  static constexpr std::uint32_t kNoEntry = 0xffffffffu;
  std::uint32_t version = 0;
  std::uint32_t offset = kDefault;
  void* base = nullptr;
  std::uint32_t slotsVersion = 0;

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
// reader's notifications are being flushed. Unscoped (callers compare it
// with integers), always named qualified.
enum MountStatus : unsigned {
  notMounted = 0,
  mounted = 1,
  synced = 2,
  flushPending = 3,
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
  // The store of a process-local file (see OxuRootPath::localStore).
  std::uint32_t localStore() const { return localStore_; }

 protected:
  // Opens (creating it for kReadWrite) the file; -1 with errorText_ set on
  // failure.
  int openFile(Mode mode);
  void closeFile();

  Dulo::String path_;
  std::string base_;     // walked from with symbolic links followed
  std::string relPath_;  // below base_, walked without
  bool local_;
  std::uint32_t localStore_ = 0;
  int fd_ = -1;
  Dulo::String errorText_;
};

// A process-local memory region: anonymous private pages that grow and
// shrink in place or move, keeping the first min(old, new) bytes. A shared
// mapping's file wrapper derives from it only for the heap option (local
// shared files are anonymous files, so they remap like shared ones and the
// option is only recorded there).
class Local {
 public:
  static constexpr unsigned LOCAL_DEFAULT_FLAGS = 0;
  // The kinds failure messages name.
  static char const* const HEAP;
  static char const* const ANONYMOUS;

  Local() = default;
  Local(Dulo::Platform::DebugHandler& handler, unsigned flags, bool heap, CoreDump mode);
  Local(Local const&) = delete;
  Local& operator=(Local const&) = delete;
  ~Local();

  void useHeapIs(bool on) { useHeap_ = on; }
  bool useHeap() const { return useHeap_; }
  unsigned flags() const { return flags_; }
  CoreDump coreDumpMode() const { return regionDump_; }
  Dulo::Platform::DebugHandler* handler() const { return regionHandler_; }

  void* base() const { return region_; }
  unsigned mappedSize() const { return regionSize_; }
  Dulo::String const& errorText() const { return regionError_; }

 protected:
  // `mode` and `hint` mean nothing for private memory. 0 bytes maps nothing
  // and answers null.
  void* doAttach(unsigned size, Mode mode, void* hint);
  // 0 bytes releases the region and answers null (the empty region).
  void* doResize(unsigned size);
  void doDetach();

 private:
  void applyDumpMode();

  Dulo::Platform::DebugHandler* regionHandler_ = nullptr;
  unsigned flags_ = LOCAL_DEFAULT_FLAGS;
  bool useHeap_ = false;
  CoreDump regionDump_ = kCoreDumpForce;
  void* region_ = nullptr;
  unsigned regionSize_ = 0;
  Dulo::String regionError_;
};

// count * size, raising Dulo::RangeException when it does not fit 32 bits.
unsigned multiplyOverflowCheck(unsigned count, unsigned size);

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
  // attach for `count` elements of T, traced at level 5 through the
  // region's own handler.
  template <class T>
  T* attachAs(unsigned count) {
    if (auto* h = handlerOf(); h && h->levelEnabled(5)) {
      Dulo::Impl::trace(*h, 5, "Tracked", "SharedMem/Tracked", "attachAs", __LINE__,
                        "size:{} elements", count);
    }
    return static_cast<T*>(attach(multiplyOverflowCheck(count, sizeof(T)), kReadWrite, nullptr));
  }

 private:
  void account() {
    unsigned now = this->mappedSize();
    if (now == accounted_) return;
    if (accounted_) tracker_->free(accounted_);
    if (now) tracker_->alloc(now);
    accounted_ = now;
  }

  Dulo::Platform::DebugHandler* handlerOf() const {
    if constexpr (requires(W const& w) { w.handler(); }) {
      return this->handler();
    } else {
      return nullptr;
    }
  }

  Tracker const* tracker_;
  unsigned accounted_ = 0;
};

// Raises Dulo::CorruptionDetectedException unless `fileName` names a file,
// and, for a check value other than 0, the very file that was mapped with it
// (see SharedMemWrapper::checkValue). A process-local file is looked for in
// `localStore`.
void validateFile(Dulo::Platform::DebugHandler& handler, Dulo::String const& fileName,
                  std::uint32_t checkValue, std::uint32_t localStore = 0);

namespace Util::Clone {
// The name of a table's control file.
extern Dulo::String const CONTROL_FILENAME;
}  // namespace Util::Clone

namespace Util {
// Writes the table's control file ("control": the creating process's id and
// the table's name, one line) into the directory of `root` as a new file
// (see createAfresh); false when it cannot be written, a symbolic link,
// FIFO or directory in its place included.
bool createControlFile(Dulo::Platform::DebugHandler& handler, RootPath const& root);
}  // namespace Util

// The mount-time options of a collection; tables derive their own.
class CollectionDescriptor {
 public:
  virtual ~CollectionDescriptor() = default;

 protected:
  CollectionDescriptor() = default;
  CollectionDescriptor(CollectionDescriptor const&) = default;
  CollectionDescriptor& operator=(CollectionDescriptor const&) = default;
};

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
  // Whether the writer recorded under `socketName` still runs; `text` gets
  // why not (or the owner it found).
  static bool ownerIsAlive(Dulo::Platform::DebugHandler& handler, Dulo::String const& socketName,
                           Dulo::String& text);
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

// Process-local files (a local root's mappings, "owner", "fenix" and
// markers): anonymous files by store and path. Store 0 lives as long as the
// process; a private store lives until removeStore, which closes its files
// (their memory goes with the last mapping of them).
namespace LocalFile {
// A new descriptor of the file, created when `create` is set; -1 when absent.
int open(Dulo::String const& path, bool create, std::uint32_t store = 0);
bool exists(Dulo::String const& path, std::uint32_t store = 0);
void remove(Dulo::String const& path, std::uint32_t store = 0);
// A new private store, never 0 and never handed out before.
std::uint32_t newStore();
// Removes every file of a private store.
void removeStore(std::uint32_t store);
}  // namespace LocalFile

// Fault injection for tests of the failure paths of remapping.
namespace Testing {
// The next n resizes fail as if the system refused them.
void failResizesIs(unsigned n);
// While set, every successful resize moves the mapping to a new address.
void moveOnResizeIs(bool on);
// A resize of a file's mapping to more than `bytes` passes the file's
// reservation and is refused at the remap (ENOMEM), as by an address space
// without room for it; ~0 (the default) refuses none.
void refuseRemapsAbove(std::uint64_t bytes);
// While set, Atomics::checkCpuSupport answers false.
void noAtomicsIs(bool on);
// How often a default version anchor was checked in this process.
unsigned defaultAnchorReportCount();
// How many files this process has looked up by name: each walk to a
// table's directory and each look at whether a process lives (/proc).
unsigned fileLookups();
}  // namespace Testing

namespace Impl {
// Counts one look-up for Testing::fileLookups.
void lookedUp();
}  // namespace Impl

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

namespace Mem {

// ------------------------------------------------------------- mounters
//
// A mounter decides when a table's files may be used and drives the table's
// facade through its notifiee. It starts no thread: the facade posts events
// to it (handleEvent) and the application drives every mounter of the
// process through the process-wide service call (Nock::service, which ends
// with Sentry::serviceAll()) between its own work. A mounter calls
// its notifiee only from a post or from service; it never acts on an event
// that arrives from inside one of its own calls (those wait for the next
// service), and nothing reaches the notifiee once the mounter is deleted.
//
// What only the table's files can tell (a writer that came up, died
// without a connection to tell it, or was replaced; a removed control file)
// a mounter reads from them when an event asks it to and otherwise once in
// each period of kCheckInterval seconds, in the first service call of the
// period (its interval asks the service for a wake-up then, so a process
// that waits on the service descriptor is called for it); the other service
// calls read no file. What a mounter's service raises (an attach passes on
// what the reader's start raised) is traced at level 0 under its handler;
// the other mounters still run, and the next look tries again. A mounter
// belongs to the process that made it: a forked child's calls run none of
// its parent's.
class Sentry {
 public:
  static constexpr double kCheckInterval = 0.1;

  Sentry(Sentry const&) = delete;
  Sentry& operator=(Sentry const&) = delete;
  virtual ~Sentry();

  // An event of the facade, as text; the second argument is reserved (0).
  virtual void handleEvent(Dulo::String const& event, unsigned arg) = 0;
  // The periodic call: what this mounter waits for is looked at again.
  virtual void service() = 0;
  // The facade has detached its implementation.
  virtual void afterDetach() = 0;

  // Cleared by the facade while a notifying reader's flush is pending, set
  // again when it completes.
  std::uint8_t detachComplete_ = 1;

  // Services every mounter of the process, in creation order. A mounter
  // deleted by an earlier one's calls is skipped; what one raises ends only
  // its own call. An application callback's exception goes out of the
  // thread's outermost service frame (Nock.h): the service call or
  // serviceAll this one is nested in, or, made by itself, this one once
  // every mounter has run.
  static void serviceAll();
  // How many mounters the process has.
  static std::size_t count();

 protected:
  explicit Sentry(Dulo::Platform::DebugHandler& handler);
  Dulo::Platform::DebugHandler& handler() const { return *handler_; }
  // True while this mounter is calling its notifiee (a post arriving then
  // is only noted).
  bool busy() const { return depth_ != 0; }
  // Whether the files are due to be read again (once in each period of
  // kCheckInterval); asked in every service call that waits on it.
  bool checkDue();

  // Marks a call into the notifiee; `alive` turns false when the mounter is
  // deleted meanwhile, after which the caller touches nothing of it.
  class Call {
   public:
    explicit Call(Sentry& s) : s_(s), alive_(s.alive_) { ++s_.depth_; }
    ~Call() {
      if (*alive_) --s_.depth_;
    }
    bool alive() const { return *alive_; }

   private:
    Sentry& s_;
    std::shared_ptr<bool> alive_;
  };

 private:
  // serviceAll within the service call, which raises what it keeps.
  friend void Nock::service(int timeoutMs);
  static void serviceMounters();

  Dulo::Platform::DebugHandler* handler_;
  std::shared_ptr<bool> alive_;
  unsigned depth_ = 0;
  Dulo::Util::Interval checks_{kCheckInterval};
};

// The mounter of a table in a reader mode. It attaches the table once its
// writer is up: the owner record names a live writer and "fenix" names an
// incarnation. It detaches, and attaches again, when that writer's process
// is gone, the owner record names another writer, the incarnation changed
// (the files were wiped), or the notifying reader lost its writer's channel
// ("VaroMap::handleDisconnect"); a writer whose channel was lost is not
// attached again, even while its process is still exiting, until the owner
// record names another writer (process or channel). While a flush is
// pending it waits for "VaroMap::flushComplete", or detaches with force
// when the writer is back. A notifying reader's lost channel and a
// completed flush are acted on in the service call that reports them; the
// files are read for the rest at the bounded rate (see Sentry).
class ReaderSentry : public Sentry {
 public:
  class Notifiee {
   public:
    virtual ~Notifiee() = default;
    virtual bool readerFullyAttached() const = 0;
    virtual bool notifying() const = 0;
    virtual bool localMem() const = 0;
    virtual SharedMem::FenixId fenixId() const = 0;
    virtual Dulo::String modeStr() const = 0;
    virtual void detach(bool force) = 0;
    virtual void attach(Dulo::String const& event) = 0;
    virtual bool disconnectedActiveReader() const = 0;
  };

  ReaderSentry(Dulo::Platform::DebugHandler& handler, RootPath const& root, Notifiee& notifiee);
  ~ReaderSentry() override;

  void handleEvent(Dulo::String const& event, unsigned arg) override;
  void service() override;
  void afterDetach() override;

  // Whether the reader is attached to a writer this mounter saw up.
  bool attached() const { return attachedPid_ != 0; }

 private:
  // What the table's directory says of its writer now.
  struct WriterState {
    bool up = false;
    int pid = 0;
    std::uint32_t fenix = 0;
    std::uint64_t tableId = 0;
  };
  WriterState writerState() const;
  void evaluate(Dulo::String const& event);
  // After an attach: the reader it left mounted, if any, follows `w`.
  void noteAttached(WriterState const& w);

  RootPath root_;
  Notifiee& notifiee_;
  int attachedPid_ = 0;
  std::uint32_t attachedFenix_ = 0;
  std::uint64_t attachedTableId_ = 0;
  // The writer whose connection closed under the reader: not attached
  // again (it is gone, or going) until another writer records itself.
  int lostPid_ = 0;
  std::uint64_t lostTableId_ = 0;
  bool disconnected_ = false;
  bool pending_ = false;  // an event arrived while busy
};

// The mounter of a shared table's writer: at "VaroMap::init" it checks the
// writer's files through its notifiee (validate, validateFiles, fenixId),
// reporting what fails; later it keeps the control file in place, looking
// for it at the bounded rate (see Sentry).
class WriterSentry : public Sentry {
 public:
  class Notifiee {
   public:
    virtual ~Notifiee() = default;
    virtual SharedMem::FenixId fenixId() const = 0;
    virtual bool validate() = 0;
    virtual void validateFiles(Dulo::String const& fileName, unsigned n) = 0;
  };

  WriterSentry(Dulo::Platform::DebugHandler& handler, Notifiee* notifiee, RootPath const& root,
               bool keepControlFile);
  ~WriterSentry() override;

  void handleEvent(Dulo::String const& event, unsigned arg) override;
  void service() override;
  void afterDetach() override;

  // The writer's last check at "VaroMap::init": its answer and the fenix id.
  bool validated() const { return validated_; }
  SharedMem::FenixId fenixId() const { return fenixId_; }
  bool detached() const { return detached_; }

 private:
  void check();

  Notifiee* notifiee_;
  RootPath root_;
  bool keepControlFile_;
  bool validated_ = false;
  bool detached_ = false;
  SharedMem::FenixId fenixId_;
};

}  // namespace Mem
