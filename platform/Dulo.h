// Dulo: the base library the types library runs on.
//
// This is the process-local layer that stands in for the base runtime:
// strings, the exception hierarchy with its static throwers, debug handlers
// with their level masks, the trace/throw/assert back ends, the thread
// switch, random numbers, file-size arithmetic and memory trackers.
// The library's own front ends over the back ends live in base/Trace.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace Dulo {

// ---------------------------------------------------------------- strings

class String {
 public:
  String() = default;
  String(char const* s) : s_(s ? s : "") {}
  String(char const* s, std::size_t n) : s_(s, n) {}
  String(std::string_view v) : s_(v) {}
  String(std::string s) : s_(std::move(s)) {}

  char const* c_str() const { return s_.c_str(); }
  char const* data() const { return s_.data(); }
  std::size_t size() const { return s_.size(); }
  std::size_t length() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  std::string_view view() const { return s_; }
  operator std::string_view() const { return s_; }
  std::string const& str() const { return s_; }

  String& operator+=(std::string_view v) { s_.append(v); return *this; }
  String& operator+=(char c) { s_.push_back(c); return *this; }
  void append(std::string_view v) { s_.append(v); }
  void clear() { s_.clear(); }

  friend bool operator==(String const& a, String const& b) { return a.s_ == b.s_; }
  friend bool operator==(String const& a, char const* b) { return a.s_ == (b ? b : ""); }
  friend auto operator<=>(String const& a, String const& b) { return a.s_ <=> b.s_; }
  friend String operator+(String a, std::string_view b) { a += b; return a; }

 private:
  std::string s_;
};

// ------------------------------------------------------------- exceptions

// Every exception of the hierarchy carries its own copy of the message and is
// raised only through its static thrower.
class Exception : public std::exception {
 public:
  explicit Exception(String m) : msg_(std::move(m)) {}
  String const& msg() const { return msg_; }
  char const* what() const noexcept override { return msg_.c_str(); }

 private:
  String msg_;
};

#define DULO_EXCEPTION(Name, Base)                                          \
  class Name : public Base {                                                \
   public:                                                                  \
    explicit Name(String m) : Base(std::move(m)) {}                        \
    [[noreturn]] static void throwException(String const& m) { throw Name(m); } \
    [[noreturn]] static void throwException(char const* m) { throw Name(String(m)); } \
  };

DULO_EXCEPTION(RuntimeException, Exception)
DULO_EXCEPTION(CorruptionDetectedException, RuntimeException)
DULO_EXCEPTION(InvalidInitializeException, RuntimeException)
DULO_EXCEPTION(MemoryResourceException, RuntimeException)
DULO_EXCEPTION(NoPermissionException, RuntimeException)
DULO_EXCEPTION(RangeException, RuntimeException)
DULO_EXCEPTION(InvalidArgumentException, RuntimeException)
DULO_EXCEPTION(ParseException, RangeException)
DULO_EXCEPTION(CircularBufferOutOfSpaceException, RuntimeException)
namespace Pb {
DULO_EXCEPTION(PbReadException, ::Dulo::RuntimeException)
}

[[noreturn]] inline void throwCircularBufferOutOfSpaceException() {
  CircularBufferOutOfSpaceException::throwException("Buffer out of space");
}

// ------------------------------------------------------- debug handlers

namespace Platform {

// A named trace sink. Level L is enabled when bit (L & 7) of byte (L >> 3) of
// the mask is set; callers test that bit before they build any argument.
class DebugHandler {
 public:
  static constexpr unsigned kMaskBytes = 4;

  explicit DebugHandler(String name) : name_(std::move(name)) {}
  DebugHandler(DebugHandler const&) = delete;
  DebugHandler& operator=(DebugHandler const&) = delete;

  String const& name() const { return name_; }
  unsigned char const* levelMask() const { return mask_; }

  bool levelEnabled(unsigned level) const {
    return (level >> 3) < kMaskBytes && ((mask_[level >> 3] >> (level & 7)) & 1);
  }
  void levelIs(unsigned level, bool on) {
    if ((level >> 3) >= kMaskBytes) return;
    unsigned char bit = static_cast<unsigned char>(1u << (level & 7));
    if (on) mask_[level >> 3] |= bit;
    else mask_[level >> 3] &= static_cast<unsigned char>(~bit);
  }
  // Enables every level up to and including `level`.
  void levelUpToIs(unsigned level) {
    std::memset(mask_, 0, sizeof mask_);
    for (unsigned l = 0; l <= level; ++l) levelIs(l, true);
  }
  void maskIs(std::uint32_t bits) { std::memcpy(mask_, &bits, sizeof mask_); }

 private:
  String name_;
  unsigned char mask_[kMaskBytes] = {1, 0, 0, 0};  // failures only
};

// The process-wide handler of a name; handlers live as long as the process.
DebugHandler& debugHandler(std::string_view name);

}  // namespace Platform

namespace Util {
// Name of the debug handler of a table: its name as given.
inline String traceHandleName(String const& tableName) { return tableName; }
}  // namespace Util

// Base of every object that traces through a handler.
class Debuggable {
 public:
  explicit Debuggable(Platform::DebugHandler& h) : handler_(&h) {}
  Platform::DebugHandler& debugHandler() const { return *handler_; }
  void debugHandlerIs(Platform::DebugHandler& h) { handler_ = &h; }

 private:
  Platform::DebugHandler* handler_;
};

// ------------------------------------------------------------ back ends

namespace Impl {

struct TraceRecord {
  String handler;
  unsigned level;
  char const* component;  // may be null
  char const* file;
  char const* function;
  int line;
  String message;
};

// Where trace records go: standard error by default. Tests install their own.
using TraceSink = std::function<void(TraceRecord const&)>;
void traceSinkIs(TraceSink sink);  // an empty sink restores the default
String formatTraceRecord(TraceRecord const& r);

// Called with the message of a failed formatted assertion before the process
// aborts. A hook that throws lets a test observe the assertion.
using AssertHook = std::function<void(String const& message)>;
void assertHookIs(AssertHook hook);

void vfmtrace(Platform::DebugHandler const& h, unsigned level, char const* component,
              char const* file, char const* function, int line, fmt::string_view format,
              fmt::format_args args);
String vtracestr(bool flag, char const* component, char const* file, char const* function,
                 int line, fmt::string_view format, fmt::format_args args);
String vfmthrow(Platform::DebugHandler const& h, unsigned level, char const* component,
                char const* file, char const* function, int line, fmt::string_view format,
                fmt::format_args args);
[[noreturn]] void vfmassert(char const* component, char const* file, char const* function,
                            int line, fmt::string_view format, fmt::format_args args);
[[noreturn]] void vfmassert(Platform::DebugHandler const& h, char const* component,
                            char const* file, char const* function, int line,
                            fmt::string_view format, fmt::format_args args);

// The fatal action of every assertion: report, then hook, then abort.
[[noreturn]] void fatal(String const& message);

}  // namespace Impl

// --------------------------------------------------------- process state

struct ThreadControl {
  // Set when the process runs more than one thread: counted pointers then
  // change their counts atomically.
  static bool tsp_;
};

struct Random {
  static std::uint64_t rand64();
};

namespace Util {
// Overflow-checked size of a file of `count` records of `recordSize` bytes
// after a header of `headerSize` bytes. Raises RuntimeException when the size
// does not fit 32 bits.
unsigned fileSizeHelper(unsigned count, unsigned recordSize, unsigned headerSize);
}  // namespace Util

// Bytes and objects in use per tag type.
template <class Tag>
struct MemTrack {
  static inline std::atomic<std::int64_t> bytes{0};
  static inline std::atomic<std::int64_t> count{0};
  static void alloc(std::size_t n) { bytes += static_cast<std::int64_t>(n); ++count; }
  static void free(std::size_t n) { bytes -= static_cast<std::int64_t>(n); --count; }
};

// ------------------------------------------- string builders and display
// (StrB, DisplayPointer, ...)

// A pointer shown in a message: "NULL", or 0x and at least eight lowercase
// hexadecimal digits.
struct DisplayPointer {
  void const* p;
  explicit DisplayPointer(void const* ptr) : p(ptr) {}
};

// ------------------------------------- nodes, counted pointers, publishers
// (Node, Ptr, Publisher, ...)

// ------------------------------------------- protocol-buffer primitives

// ------------------------------------------------ clock and scheduling

// Wall-clock time in seconds.
double time();

// The processor's time-stamp counter and its rate, measured once when the
// library is loaded.
struct Rdtsc {
  static std::uint64_t now();
  static double calibrationRate;  // ticks per second
};

// The process's tasks that must keep running while a long operation (a table
// resize or compaction) holds the thread; the operation calls
// runCriticalPriorityTasks() at regular intervals.
class TaskSchedulerRoot {
 public:
  using Task = std::function<void()>;
  // Adds a task; the answer removes it again through criticalTaskDel.
  unsigned criticalTaskIs(Task task);
  void criticalTaskDel(unsigned id);
  void runCriticalPriorityTasks();
  std::uint64_t runs() const { return runs_; }

 private:
  struct Tasks;
  Tasks* tasks_ = nullptr;  // lives as long as the process
  unsigned nextId_ = 1;
  std::uint64_t runs_ = 0;
};
TaskSchedulerRoot& schedulerRootDulo();

}  // namespace Dulo

template <>
struct fmt::formatter<Dulo::String> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(Dulo::String const& s, Ctx& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(s.data(), s.size()), ctx);
  }
};

template <>
struct fmt::formatter<Dulo::DisplayPointer> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(Dulo::DisplayPointer const& d, Ctx& ctx) const {
    if (!d.p) return fmt::format_to(ctx.out(), "NULL");
    return fmt::format_to(ctx.out(), "0x{:08x}", reinterpret_cast<std::uintptr_t>(d.p));
  }
};

template <>
struct std::hash<Dulo::String> {
  std::size_t operator()(Dulo::String const& s) const noexcept {
    return std::hash<std::string_view>()(s.view());
  }
};
