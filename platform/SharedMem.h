// SharedMem: the small files of a table's directory that its writer keeps.
//
// "owner" is one 256-byte record, rewritten whole:
//   0-7     magic "VEDEOWNR"      8-11   format version (1)
//   12-15   pid of the writer-lock holder
//   16-19   shared-memory type    20-23  wiped flag
//   24-31   socket record's table id
//   32-127  type name, NUL-terminated
//   128-223 socket record's name, NUL-terminated
//   224-251 reserved (0)          252-255 FNV-1a checksum of bytes 0-251
// An absent or empty "owner" is created as a fresh, valid record. Only the
// table's writer (start-up, cleanup, detach) changes it, always in place
// (the lock is on its inode); it locks the file while it attaches or cleans
// up. A file that another name links to fails the check and is never
// written. Readers of the directory (the facade) read the record, also
// where they may not write it.
//
// "fenix" holds the writer's incarnation id: 8 bytes {id, ~id}, so a copy
// made while it changes names no id. A record of one link is rewritten in
// place; anything else is replaced through a new file "fenix.new" renamed
// over it in the table's directory (reached without following links, and
// held while both change). An absent or malformed "fenix" names no id (0).
//
// Both files of a process-local root live in process memory.
#pragma once

#include <cstdint>

#include "platform/Dulo.h"
#include "platform/Mem.h"

namespace SharedMem {

// What kind of table owns a directory: 1 a table of the shared-memory
// engine.
enum SharedMemType : unsigned { kUnknownType = 0, kVaroType = 1 };

// The notification endpoint of a shared writer: {table id, socket name}.
class ShocketInfo {
 public:
  ShocketInfo() = default;
  ShocketInfo(std::uint64_t tableId, Dulo::String name)
      : tableId_(tableId), socketName_(std::move(name)) {}

  std::uint64_t tableId() const { return tableId_; }
  void tableIdIs(std::uint64_t id) { tableId_ = id; }
  Dulo::String const& socketName() const { return socketName_; }
  void socketNameIs(Dulo::String const& name) { socketName_ = name; }
  Dulo::String toString() const;
  friend bool operator==(ShocketInfo const&, ShocketInfo const&) = default;

 private:
  std::uint64_t tableId_ = 0;
  Dulo::String socketName_;
};

// A writer's socket name parsed: "vede-shocket-{pid}", or
// "vede-shocket-{pid}-{hex}" when another process held the first. A name of
// another form parses to pid 0.
struct ShocketName {
  std::int32_t pid = 0;
  static ShocketName ShocketNameIs(Dulo::String const& socketName);
};

// What a reader may learn of a table's owner record without creating or
// locking anything.
struct OwnerPeek {
  bool sound = false;  // a file with a sound record was found
  int writerPid = 0;
  Dulo::String socketName;
  std::uint64_t tableId = 0;  // the writer's channel, with socketName
};

class OwnerFile {
 public:
  // Reads "owner" if there is one; never creates the file or its directory.
  static OwnerPeek peek(Mem::RootPath const& root);

  static constexpr char const FILENAME[] = "owner";
  static constexpr unsigned kRecordSize = 256;

  // Opens "owner", creating a fresh record when there is none; a process
  // that may not write it (a reader of another user's table) reads it, and
  // its setters raise Dulo::InvalidInitializeException. Raises the same when
  // the file cannot be opened.
  OwnerFile(Dulo::Platform::DebugHandler& handler, Mem::RootPath const& root, bool local);
  ~OwnerFile();
  OwnerFile(OwnerFile const&) = delete;
  OwnerFile& operator=(OwnerFile const&) = delete;

  // Locks the file against other processes until the object ends.
  void lock();

  bool validate() const;
  bool validate(Dulo::String& reason) const;
  // Raises Dulo::CorruptionDetectedException when the record is not sound.
  void validateFile() const;
  Dulo::String headerToString() const;

  // Setters rewrite the record; one that starts from an unsound record
  // starts from a fresh one (the caller is repairing the table).
  void typeNameIs(Dulo::String const& name);
  void sharedMemTypeIs(SharedMemType type);
  void wipedIs(bool wiped);
  // Records the writer-lock holder in a sound record. A damaged one is not
  // rewritten (its check must still fail for the caller): the pid goes into
  // the fresh record of the setter that repairs it.
  void writerPidIs(int pid);

  // The socket record; both raise Dulo::CorruptionDetectedException on an
  // unsound record.
  ShocketInfo shocketInfo() const;
  void shocketInfoIs(ShocketInfo const& info);

  Dulo::String typeName() const;
  SharedMemType sharedMemType() const;
  bool wiped() const;
  int writerPid() const;
  Dulo::String const& path() const { return path_; }

 private:
  struct Record;
  bool read(Record& r, Dulo::String* reason) const;
  void write(Record const& r);
  Record current() const;

  Dulo::Platform::DebugHandler* handler_;
  Dulo::String path_;
  int fd_ = -1;
  bool readOnly_ = false;
  int pendingPid_ = 0;  // the pid a repairing setter records
};

class FenixFile {
 public:
  static constexpr char const FENIX_NAME[] = "fenix";

  FenixFile(Dulo::Platform::DebugHandler& handler, Mem::RootPath const& root, bool local);

  // The id "fenix" holds; 0 when it names none.
  FenixId read() const;
  void write(FenixId id) const;
  // Modification time in seconds since the epoch (64 bits in every build,
  // past 2038 too); 0 when there is no file.
  std::int64_t mtime() const;
  // Raises Dulo::CorruptionDetectedException unless "fenix" names `id`.
  void validate(FenixId id) const;

 private:
  bool local_;
  Mem::RootPath root_;
  Dulo::String path_;
};

}  // namespace SharedMem
