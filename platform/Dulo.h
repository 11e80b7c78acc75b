// Dulo: the base library the types library runs on.
//
// This is the process-local layer that stands in for the base runtime:
// strings, the exception hierarchy with its static throwers, debug handlers
// with their level masks, the trace/throw/assert back ends (with the typed
// entries and call-site macros the runtime traces through), the thread
// switch, random numbers, file-size arithmetic and memory trackers.
// The library's own front ends over the back ends live in base/Trace.h.
// Counted objects are created through Dulo::Impl::created.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace Vorl {
struct VorlType;
class Entity;
struct AllocTrackTypeInfo;
}

namespace Dulo {

// ---------------------------------------------------------------- strings

namespace Impl {

// The character store behind a String: one word, null for the empty text,
// else the address of the characters' own heap store. Always
// zero-terminated, so data() can be handed to C interfaces and to fmt as a
// plain character string. A moved-from store is empty.
class StrB {
 public:
  StrB() = default;
  explicit StrB(std::string_view v) : p_(v.empty() ? nullptr : new std::string(v)) {}
  explicit StrB(std::string s) : p_(s.empty() ? nullptr : new std::string(std::move(s))) {}
  StrB(StrB const& o) : StrB(o.view()) {}
  StrB(StrB&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  StrB& operator=(StrB const& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  StrB& operator=(StrB&& o) noexcept {
    if (this != &o) {
      delete p_;
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~StrB() { delete p_; }

  char const* data() const { return p_ ? p_->c_str() : ""; }
  std::size_t size() const { return p_ ? p_->size() : 0; }
  std::string_view view() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  void assign(std::string_view v) {
    if (p_) p_->assign(v.data(), v.size());
    else if (!v.empty()) p_ = new std::string(v);
  }
  void append(std::string_view v) {
    if (p_) p_->append(v.data(), v.size());
    else if (!v.empty()) p_ = new std::string(v);
  }
  void clear() {
    delete p_;
    p_ = nullptr;
  }
  // Below 0, 0 or above 0 as this text orders before, equal to or after o.
  int compare(StrB const& o) const { return view().compare(o.view()); }

  friend bool operator==(StrB const& a, StrB const& b) { return a.view() == b.view(); }

 protected:
  std::string const& str() const {
    static std::string const* const empty = new std::string;
    return p_ ? *p_ : *empty;
  }

 private:
  std::string* p_ = nullptr;
};
static_assert(sizeof(StrB) == sizeof(void*));

}  // namespace Impl

class String : public Impl::StrB {
 public:
  String() = default;
  String(char const* s) : StrB(std::string_view(s ? s : "")) {}
  String(char const* s, std::size_t n) : StrB(std::string_view(s, n)) {}
  String(std::string_view v) : StrB(v) {}
  String(std::string s) : StrB(std::move(s)) {}

  String& operator=(std::string const& s) {
    assign(s);
    return *this;
  }
  String& operator=(char const* s) {
    assign(std::string_view(s ? s : ""));
    return *this;
  }

  char const* c_str() const { return data(); }
  std::size_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  operator std::string_view() const { return view(); }
  std::string const& str() const { return StrB::str(); }

  String& operator+=(std::string_view v) {
    append(v);
    return *this;
  }
  String& operator+=(char c) {
    append(std::string_view(&c, 1));
    return *this;
  }

  friend bool operator==(String const& a, String const& b) { return a.view() == b.view(); }
  friend bool operator==(String const& a, char const* b) {
    return a.view() == std::string_view(b ? b : "");
  }
  friend auto operator<=>(String const& a, String const& b) { return a.view() <=> b.view(); }
  friend String operator+(String a, std::string_view b) { a += b; return a; }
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

// The text of a raised exception (what() of a standard one), for a trace.
String exceptionText(std::exception_ptr const& raised);

[[noreturn]] inline void throwCircularBufferOutOfSpaceException() {
  CircularBufferOutOfSpaceException::throwException("Buffer out of space");
}

// ------------------------------------------------------ counted objects

// A counted object that is not a node: the whole word is its count, and
// the last release runs its deleting destructor.
class CountedObject {
 public:
  CountedObject() = default;
  CountedObject(CountedObject const&) {}
  CountedObject& operator=(CountedObject const&) { return *this; }
  virtual ~CountedObject() = default;
  std::uint32_t& countWord() const { return count_; }
  std::uint32_t useCount() const { return count_; }

 private:
  mutable std::uint32_t count_ = 1;
};

// ------------------------------------------------------- debug handlers

template <class T>
class Ptr;

namespace Platform {

// A named trace sink. Level L is enabled when bit (L & 7) of byte (L >> 3) of
// the mask is set; callers test that bit before they build any argument.
// Handlers are counted objects, shared through Ptr<DebugHandler>.
class DebugHandler : public CountedObject {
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

// The same handler as a counted reference (the registry keeps its own, so
// the last release never frees it). Every name gets its handler, created on
// first use; `create` is the runtime's flag and changes nothing here.
Ptr<DebugHandler> getDebugHandler(String const& name, bool create);

}  // namespace Platform

namespace Util {
// Name of the debug handler of a table: its name as given.
inline String traceHandleName(String const& tableName) { return tableName; }
// With a tag: "{tag}:{name}" when the tag is not empty, else the name; the
// flag keeps the name's "/" separators when set and turns them into "." when
// clear.
String traceHandleName(String name, String const& tag, bool keepSlashes);

// The canary log: one line per event that operators watch for, written to
// the handler's sink whatever its levels.
void emitCanaryLog(Platform::DebugHandler const& handler, String const& text);
// The lines emitted so far in this process, for tests.
std::vector<String> const& canaryLog();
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

// Called with every text vtracestr returns and the location it came with
// (no handler, level 0), so a test can see what reaches that back end.
using TraceStrHook = std::function<void(bool flag, TraceRecord const&)>;
void traceStrHookIs(TraceStrHook hook);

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
// The message vfmassert(h, ...) stops with, for a stop made later (fatal).
String vassertText(Platform::DebugHandler const& h, char const* component, char const* file,
                   char const* function, int line, fmt::string_view format,
                   fmt::format_args args);

// The fatal action of every assertion: report, then hook, then abort.
[[noreturn]] void fatal(String const& message);

// Typed entries to the back ends: the format as a view of its characters,
// the arguments packed by reference. The library's front ends (base/Trace.h)
// and the runtime's own call sites (the DULO_ macros below) go through them.
template <class... Args>
void trace(Platform::DebugHandler const& h, unsigned level, char const* component,
           char const* file, char const* function, int line, char const* format,
           Args const&... args) {
  vfmtrace(h, level, component, file, function, line,
           fmt::string_view(format, std::strlen(format)), fmt::make_format_args(args...));
}

template <class... Args>
String traceText(bool flag, char const* component, char const* file, char const* function,
                 int line, char const* format, Args const&... args) {
  return vtracestr(flag, component, file, function, line,
                   fmt::string_view(format, std::strlen(format)), fmt::make_format_args(args...));
}

// The message is what traceText(false, ...) gives.
template <class E, class... Args>
[[noreturn]] void throwTraced(char const* component, char const* file, char const* function,
                              int line, char const* format, Args const&... args) {
  E::throwException(traceText(false, component, file, function, line, format, args...));
}

// Formatted through the handler.
template <class E, class... Args>
[[noreturn]] void throwTraced(Platform::DebugHandler const& h, unsigned level,
                              char const* component, char const* file, char const* function,
                              int line, char const* format, Args const&... args) {
  E::throwException(vfmthrow(h, level, component, file, function, line,
                             fmt::string_view(format, std::strlen(format)),
                             fmt::make_format_args(args...)));
}

template <class... Args>
[[noreturn]] void assertTraced(char const* component, char const* file, char const* function,
                               int line, char const* format, Args const&... args) {
  vfmassert(component, file, function, line, fmt::string_view(format, std::strlen(format)),
            fmt::make_format_args(args...));
}

template <class... Args>
[[noreturn]] void assertTraced(Platform::DebugHandler const& h, char const* component,
                               char const* file, char const* function, int line,
                               char const* format, Args const&... args) {
  vfmassert(h, component, file, function, line, fmt::string_view(format, std::strlen(format)),
            fmt::make_format_args(args...));
}

template <class... Args>
String assertText(Platform::DebugHandler const& h, char const* component, char const* file,
                  char const* function, int line, char const* format, Args const&... args) {
  return vassertText(h, component, file, function, line,
                     fmt::string_view(format, std::strlen(format)), fmt::make_format_args(args...));
}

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
// The largest file this build makes: 2 GiB less a byte in a 32-bit process
// (the whole of a larger file mapped into it, and into each of its 32-bit
// readers, would take most of what they can address), else the largest
// 64-bit file offset.
std::uint64_t largestFile();
// The largest count of such a file that fileSizeHelper serves and this
// build makes (0 when not even the header fits).
unsigned maxRecordCount(unsigned recordSize, unsigned headerSize);
namespace Testing {
// Files of at most `bytes` (by default 4 GiB less one byte): a test models
// the limit at a size it can reach.
void fileSizeLimitIs(std::uint32_t bytes);
// This build makes files of at most `bytes` (largestFile): a test models a
// 32-bit build's limit at a size it can reach.
void largestFileIs(std::uint64_t bytes);
}  // namespace Testing
// Makes the process include its shared file mappings in core dumps.
void includeShmemInCore();
// Whether includeShmemInCore was called in this process.
bool shmemInCore();

// A bounded rate: due(now) answers true at most once in each period of
// `seconds` on the clock (periods start at whole multiples of `seconds`, so
// that the intervals of one length fall due together), the first time at
// once; restart(now) ends the current period without answering. Whoever
// consults one (due, restart) has a wake-up asked for at its next due time
// through the hook the process service installs (wakeHookIs), once: again
// only when that time moves or the service forgets what was asked
// (askAgain). A process that waits on its service descriptor is so woken
// when the work falls due, at the cost of a comparison per consultation.
class Interval {
 public:
  explicit constexpr Interval(double seconds) : seconds_(seconds) {}
  bool due(double now) {
    bool d = now >= next_;
    if (d) moveOn(now);
    if (askedIn_ != round_) ask();
    return d;
  }
  void restart(double now) {
    moveOn(now);
    ask();
  }
  // Asks for the wake-up at the next due time without consulting.
  void remind() {
    if (askedIn_ != round_) ask();
  }

  // Where the wake-ups are asked for: one hook per process, none until the
  // process service installs it.
  static void wakeHookIs(void (*hook)(double when));
  // Every interval asks again at its next consultation.
  static void askAgain() { ++round_; }

 private:
  // The next due time is the start of the first period after `now`, not
  // asked for yet.
  void moveOn(double now) {
    double next = (std::floor(now / seconds_) + 1) * seconds_;
    next_ = next > now ? next : next + seconds_;
    askedIn_ = round_ - 1;
  }
  void ask();

  static std::uint32_t round_;
  double seconds_;
  double next_ = 0;
  std::uint32_t askedIn_ = ~0u;  // the round in which next_ was asked for
};

// The objects a periodic call visits in turn (the process service's clients
// and mounters), in the order they were added. A round calls those listed
// at its start that are still listed when their turn comes: one added
// meanwhile waits for the next round, one removed meanwhile is skipped. A
// round that no other round encloses allocates nothing once its buffer has
// grown.
template <class T>
class RoundList {
 public:
  void add(T* t) { list_.push_back(t); }
  void remove(T* t) {
    list_.erase(std::remove(list_.begin(), list_.end(), t), list_.end());
    ++removals_;
  }
  void clear() {
    list_.clear();
    ++removals_;
  }
  std::size_t size() const { return list_.size(); }

  // Calls `call` on each. What a call raises does not end the round:
  // `failed` is called from inside the handler (std::current_exception()
  // holds what was raised) with the object, or with null when the call
  // removed it, and the round goes on.
  template <class F, class G>
  void forEach(F&& call, G&& failed) {
    if (list_.empty()) return;
    std::vector<T*> nested;
    std::vector<T*>& now = depth_ == 0 ? buffer_ : nested;
    now.assign(list_.begin(), list_.end());
    std::uint64_t removals = removals_;
    struct Depth {
      unsigned& d;
      explicit Depth(unsigned& depth) : d(depth) { ++d; }
      ~Depth() { --d; }
    } inRound(depth_);
    for (T* t : now) {
      if (removals_ != removals && !listed(t)) continue;
      try {
        call(*t);
      } catch (...) {
        failed(removals_ == removals || listed(t) ? t : nullptr);
      }
    }
  }

 private:
  bool listed(T* t) const { return std::find(list_.begin(), list_.end(), t) != list_.end(); }

  std::vector<T*> list_;
  std::vector<T*> buffer_;
  std::uint64_t removals_ = 0;
  unsigned depth_ = 0;
};

// Lets the frames of an object that calls out (a callback, a notifiee) learn
// that the call ended the object: destroyed it, or, through endCalls(), made
// what they were doing void. A frame holds a Call across what it calls; once
// alive() answers false it returns at once and touches nothing of what it
// was doing (exists() still tells whether the object itself is there: a
// frame whose work was ended may still tidy the object up). The calls on the
// stack form a list in the object, so nothing is allocated. One thread only.
class Lifetime {
 public:
  class Call {
   public:
// The object holds the address of a call on the stack until the call goes
// (its destructor unlinks it), which the compiler cannot see.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    explicit Call(Lifetime& life) : life_(&life), owner_(&life), next_(life.calls_) {
      life.calls_ = this;
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
    Call(Call const&) = delete;
    Call& operator=(Call const&) = delete;
    ~Call() {
      if (owner_) owner_->calls_ = next_;
    }
    bool alive() const { return life_ != nullptr; }
    bool exists() const { return owner_ != nullptr; }

   private:
    friend class Lifetime;
    Lifetime* life_;   // null once the call was ended or the object went
    Lifetime* owner_;  // null once the object went
    Call* next_;
  };

  Lifetime() = default;
  Lifetime(Lifetime const&) = delete;
  Lifetime& operator=(Lifetime const&) = delete;
  ~Lifetime() {
    for (Call* c = calls_; c; c = c->next_) c->life_ = c->owner_ = nullptr;
  }

  // Every call now on the stack answers alive() false from now on.
  void endCalls() {
    for (Call* c = calls_; c; c = c->next_) c->life_ = nullptr;
  }
  // Whether a call that was not ended is on the stack.
  bool inCall() const {
    for (Call const* c = calls_; c; c = c->next_) {
      if (c->life_) return true;
    }
    return false;
  }

 private:
  Call* calls_ = nullptr;
};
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

// A pointer shown in a message: "NULL", or 0x and at least eight lowercase
// hexadecimal digits (the whole address where it is wider). Its formatter is
// in base/Format.h.
struct DisplayPointer {
  void const* ptr;
  explicit DisplayPointer(void const* p) : ptr(p) {}
};

// ------------------------------------- nodes, counted pointers, publishers
// A counted object is a virtual-table pointer followed by a 32-bit count
// word. For a Node bits 29 and 30 of the word are flags, not count.

using FieldId = std::uint16_t;

namespace Impl {
// Count changes are locked read-modify-writes only while the thread switch
// is set; the switch is read anew at every change.
inline std::uint32_t countAdd(std::uint32_t& word, std::uint32_t delta) {
  if (!ThreadControl::tsp_) return word += delta;
  return std::atomic_ref<std::uint32_t>(word).fetch_add(delta) + delta;
}
inline std::uint32_t countSub(std::uint32_t& word, std::uint32_t delta) {
  if (!ThreadControl::tsp_) return word -= delta;
  return std::atomic_ref<std::uint32_t>(word).fetch_sub(delta) - delta;
}
}  // namespace Impl

class Publisher;

class Node {
 public:
  static constexpr std::uint32_t kCountMask = 0x9FFFFFFFu;
  static constexpr std::uint32_t kFlag29 = 0x20000000u;
  static constexpr std::uint32_t kFlag30 = 0x40000000u;

  Node() = default;
  Node(Node const&) {}  // a copy is a new object with its own count
  Node& operator=(Node const&) { return *this; }
  virtual ~Node();
  // Called when the count drops to zero; deletes the node.
  virtual void lastUserGone();
  virtual Publisher* publisher() const;
  virtual Vorl::VorlType typeData() const = 0;

  // Adds one reference and answers the new count, flags left out.
  std::uint32_t incUseCount() const { return Impl::countAdd(count_, 1) & kCountMask; }
  void decUseImpl() const;
  std::uint32_t useCount() const { return count_ & kCountMask; }
  std::uint32_t& countWord() const { return count_; }
  void nodeFlagSet(std::uint32_t flag, bool on) {
    if (on) count_ |= flag;
    else count_ &= ~flag;
  }
  bool nodeFlag(std::uint32_t flag) const { return (count_ & flag) != 0; }

 private:
  mutable std::uint32_t count_ = 1;
};

// One-word counted reference. A non-null Ptr owns one unit of the pointee's
// count.
template <class T>
class Ptr {
 public:
  Ptr() = default;
  Ptr(std::nullptr_t) {}
  Ptr(T* p) : p_(p) {
    if (p_) Impl::countAdd(p_->countWord(), 1);
  }
  Ptr(Ptr const& o) : Ptr(o.p_) {}
  Ptr(Ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr(Ptr<U> const& o) : Ptr(o.ptr()) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr(Ptr<U>&& o) noexcept : p_(o.detach()) {}
  ~Ptr() { release(); }

  Ptr& operator=(Ptr const& o) {
    Ptr(o).swap(*this);
    return *this;
  }
  Ptr& operator=(Ptr&& o) noexcept {
    Ptr(std::move(o)).swap(*this);
    return *this;
  }
  Ptr& operator=(std::nullptr_t) {
    release();
    return *this;
  }

  // Takes over a reference the caller already owns (no increment).
  static Ptr adopt(T* p) {
    Ptr r;
    r.p_ = p;
    return r;
  }
  // Gives up the reference without releasing it.
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

  T* ptr() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void swap(Ptr& o) noexcept { std::swap(p_, o.p_); }
  friend bool operator==(Ptr const& a, Ptr const& b) { return a.p_ == b.p_; }
  friend bool operator==(Ptr const& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  void release() {
    T* p = p_;
    if (!p) return;
    p_ = nullptr;
    if constexpr (std::is_base_of_v<Node, T>) {
      p->decUseImpl();
    } else {
      if (Impl::countSub(p->countWord(), 1) == 0) delete p;
    }
  }

  T* p_ = nullptr;
};

// ------------------------------------------------- counted-object creation
// Every counted object is reported to its type's allocation tracker before
// its memory is taken from the slab allocator, and handed back (report and
// memory) when its constructor throws or its deleting destructor runs.

namespace Impl {

// The alignment reported to trackers: 8 when the size is a multiple of 8,
// else 4 (not the type's alignof).
constexpr std::size_t reportedAlignment(std::size_t size) { return size % 8 == 0 ? 8 : 4; }

// Reports `size` bytes of `type` to *tracker, then takes them from the slab.
void* createdMemory(Vorl::AllocTrackTypeInfo** tracker, std::type_info const& type,
                    std::size_t size);
// Hands back what createdMemory took: the report, then the memory.
void releaseCreatedMemory(Vorl::AllocTrackTypeInfo* tracker, void* p, std::type_info const& type);

template <class T>
void releaseCreated(void* p) {
  releaseCreatedMemory(T::memAllocationTracker_, p, typeid(T));
}

template <class T, class... Args>
Ptr<T> created(Args&&... args) {
  void* p = createdMemory(&T::memAllocationTracker_, typeid(T), sizeof(T));
  T* object;
  try {
    object = ::new (p) T(std::forward<Args>(args)...);
  } catch (...) {
    releaseCreated<T>(p);
    throw;
  }
  return Ptr<T>::adopt(object);  // the constructor's count of 1
}

}  // namespace Impl

// What a subscriber is told of each effective change. The key equality
// compares two keys of the attribute; it is null for scalar changes.
using KeyEqualFn = bool (*)(void const*, void const*);

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void onChange(Publisher const& from, FieldId attr, void const* key,
                        void const* previous, KeyEqualFn keyEqual) = 0;
  // The publisher is being destroyed; it forgets its subscribers.
  virtual void onPublisherGone(Publisher const&) {}
  // The publisher's node has lost its last user. A subscriber that takes
  // the event over answers true: the node is then not deleted (it may have
  // ended by the time this returns).
  virtual bool onLastUser() { return false; }
};

// Change publisher of a node or entity: one word, 1 in its initial state
// (no change subscriber has ever been attached), else the subscriber list.
// Subscribers added without changes (subscriberAdd(s, false)) learn only of
// the node's end of use and leave the word as it is; the publisher keeps
// them beside itself.
class Publisher {
 public:
  Publisher() = default;
  Publisher(Publisher const&) = delete;
  Publisher& operator=(Publisher const&) = delete;
  ~Publisher();

  std::uintptr_t firstWord() const { return word_; }
  bool initialState() const { return word_ == 1; }
  void subscriberIs(Subscriber* s);
  void subscriberDel(Subscriber* s);
  void subscriberAdd(Subscriber* s, bool changes);
  void subscriberRemove(Subscriber* s);
  void publishChange(FieldId attr, void const* key) const {
    // Nobody has subscribed to changes while the first word is 1.
    if (word_ != 1) publishChangeRecursive(attr, key, nullptr, nullptr);
  }
  // Offers the end of use of the publisher's node to its subscribers; true
  // when one took it over. One removed meanwhile (an earlier one may remove
  // or destroy it) is not offered it.
  bool lastUserGone() const;
  // Tells every change subscriber, in turn; a subscriber that ends the
  // publisher's node (lets go of its last reference) ends the publication:
  // nobody after it is told, and nothing of the publisher is touched again.
  // One removed meanwhile is not told.
  void publishChangeRecursive(FieldId attr, void const* key, void const* previous,
                              KeyEqualFn keyEqual) const;

  // Held across a walk that publishes at each step (a DelAll): ended() is
  // true once a subscriber ended the publisher's node, after which the walk
  // touches nothing of it.
  class Walk {
   public:
    explicit Walk(Publisher const& p);
    bool ended() const { return !call_.alive(); }

   private:
    Util::Lifetime idle_;  // of a publisher without change subscribers
    Util::Lifetime::Call call_;
  };

 private:
  struct List;
  List* list() const { return word_ == 1 ? nullptr : reinterpret_cast<List*>(word_); }
  std::uintptr_t word_ = 1;
};
static_assert(sizeof(Publisher) == sizeof(void*));

// --------------------------------------------------- type-module records
// The constant record of one type-definition unit, read by the type
// runtime. The tables hold no pointers; type references and interface
// records do. Sizes are those of the 32-bit target; on a 64-bit target the
// pointer words widen.

struct ModuleInspectData;

namespace Inspect {
// Field 0-7: 64-bit bit field (type bits 0-21, name offset 22-39,
// log2 alignment 40-42, size 43-63), kept as two words.
struct TypeRecord {
  std::uint32_t bitsLo;
  std::uint32_t bitsHi;
  std::uint16_t numAttrs;
  std::uint16_t firstAttr;
  std::uint16_t ctorList;
  std::uint16_t base;

  static constexpr std::uint16_t kBaseNone = 0xFFFF;
  static constexpr std::uint16_t kBaseNode = 0xFFFE;
  static constexpr std::uint16_t kBaseEntity = 0xFFFD;
  static constexpr std::uint16_t kBaseEnum = 0xFFFB;

  constexpr std::uint32_t typeBits() const { return bitsLo & 0x3FFFFF; }
  constexpr std::uint32_t nameOffset() const { return (bitsLo >> 22) | ((bitsHi & 0xFF) << 10); }
  constexpr std::uint32_t alignment() const { return 1u << ((bitsHi >> 8) & 7); }
  constexpr std::uint32_t size() const { return bitsHi >> 11; }
};
static_assert(sizeof(TypeRecord) == 16);

// Bytes 4-9 are a 48-bit field: attribute bits 0-26, name offset 27-47.
struct AttrRecord {
  std::uint16_t id;
  std::uint16_t flags;
  std::uint16_t bits[3];
  std::int16_t valueType;
  std::uint32_t extra;
  std::uint16_t argList;
  std::int16_t keyType;
  std::uint16_t offset;
  std::uint16_t zero;

  constexpr std::uint32_t attrBits() const {
    return (bits[0] | (std::uint32_t(bits[1]) << 16)) & 0x7FFFFFF;
  }
  constexpr std::uint32_t nameOffset() const {
    return (std::uint32_t(bits[2]) << 5) | (bits[1] >> 11);
  }

  static constexpr std::uint16_t kCollection = 0x1, kConstant = 0x8, kFunction = 0x10,
                                 kCounted = 0x20, kEnumerator = 0x80, kCreates = 0x100,
                                 kStored = 0x400, kServed = 0x800, kSettable = 0x1000,
                                 kReadOnly = 0x2000, kPublished = 0x4000;
  static constexpr std::uint32_t kBitStorage = 0x1, kBitSet = 0x8, kBitCtorArg = 0x4000;
  static constexpr std::uint16_t kNoOffset = 0xFFFF;
};
static_assert(sizeof(AttrRecord) == 24);

struct CtorArgEntry {
  std::uint8_t nameHi;
  std::uint8_t zero0;
  std::uint8_t nameLo;
  std::uint8_t zero1;
  std::uint16_t typeName;

  constexpr std::uint32_t nameOffset() const { return (std::uint32_t(nameHi) << 8) | nameLo; }
  constexpr bool isEnd() const { return nameHi == 0 && nameLo == 0 && typeName == 0; }
};
static_assert(sizeof(CtorArgEntry) == 6);

struct TypeRefEntry {
  ModuleInspectData const* module;
  std::uint32_t index;
};
}  // namespace Inspect

// Names one attribute record of a module: the upper 16 bits of `word` are
// its index. A null module stands for the whole value.
struct FieldDescriptor {
  ModuleInspectData const* module = nullptr;
  std::uint32_t word = 0;

  std::uint16_t index() const { return static_cast<std::uint16_t>(word >> 16); }
  FieldId fieldId() const;
  static FieldDescriptor of(ModuleInspectData const* m, std::uint16_t index) {
    return {m, std::uint32_t(index) << 16};
  }
};

namespace Inspect {
// Creation by name. The interface record holds each type's own
// newEntityForDir and the runtime calls all of them through this one type,
// so they answer the entity base whatever entity they create.
using NewEntityFn = Ptr<Vorl::Entity> (*)(String const& name, void* args);
using ConstructFn = void (*)(void* result, void* const* args);
using InspectFn = std::uint8_t (*)(void* result, void* object, FieldDescriptor field,
                                   std::uint8_t op, void* key, void* value);
using IteratorFn = void* (*)(void* object, void** start, FieldDescriptor field,
                             void const** callbacks);

struct InterfaceRecord {
  NewEntityFn newEntityForDir;
  void const* reserved;
  void const* operations;  // value operation table or the runtime's generic interface
  ConstructFn constructFromCtorArgs;
  InspectFn inspectOperation;
  IteratorFn iterator;
};

// Operation codes and answers of inspectOperation.
enum : std::uint8_t {
  opGet = 0, opSet = 1, opDel = 2, opCount = 3, opVersion = 4, opContains = 5, opCall = 10,
  opDiffersFromDefault = 11, opEqual = 12, opLess = 13, opGetOptional = 28,
};
enum : std::uint8_t { resultDone = 0, resultUnsupported = 1, resultNoAttr = 2, resultAbsent = 4 };

// Value operation table of a value type: eight words.
struct TypeDescriptor {
  ModuleInspectData const* module = nullptr;
  std::uint32_t index = 0;
};
struct InspectAtomicFnTableRecord {
  void (*construct)(void* target, void const* source);
  void (*destroy)(void* target);
  void (*decodeFromString)(void* target, String const& text, TypeDescriptor type, std::uint8_t flag);
  String (*encodeToString)(void const* value, TypeDescriptor type, std::uint8_t flag);
  void const* unused;
  // Decode: (storage of the value, read cursor); encode: (write cursor, value).
  void (*encodeDecodeProtobuf)(void* first, void* second, bool decode);
  std::uint32_t (*getHash)(void const* value, TypeDescriptor type);
  bool (*verifyType)(void const*, TypeDescriptor, TypeDescriptor);
};

// Iterator callbacks of a type with collection attributes.
struct IteratorCallbacks {
  bool (*iterObj)(FieldDescriptor attr, void const* iterator, void* out);
  bool (*iterKey)(FieldDescriptor attr, void const* iterator, void* out);
  bool (*iterNonnull)(FieldDescriptor attr, void const* iterator);
  void (*iterInc)(FieldDescriptor attr, void* iterator);
  void (*iterDel)(FieldDescriptor attr, void* iterator);
};

struct InspectAtomicFnTableCommon {
  static bool inspectVerifyType(void const*, TypeDescriptor a, TypeDescriptor b);
};
[[noreturn]] void throwNonHashableType(TypeDescriptor type);
}  // namespace Inspect

[[noreturn]] void assertProtoBufMessage();

struct ModuleInspectData {
  Inspect::TypeRecord const* types;
  Inspect::AttrRecord const* attrs;
  Inspect::CtorArgEntry const* ctorArgs;
  char const* typeNames;
  char const* attrNames;
  Inspect::TypeRefEntry const* typeRefs;
  Inspect::InterfaceRecord const* interfaces;
  std::uint32_t count;  // 1 in the upper half, the number of types in the lower
  std::uint32_t zero;

  std::uint16_t numTypes() const { return static_cast<std::uint16_t>(count & 0xFFFF); }
  // Hands the module to the type runtime.
  int loaded() const;
};

inline FieldId FieldDescriptor::fieldId() const { return module->attrs[index()].id; }

// Reflection glue of one generated type; the members are generated.
template <class T>
struct HideMe;

// ------------------------------------------- protocol-buffer primitives
// The wire primitives and their cursors: platform/DuloPb.h.

// ------------------------------------------------ clock and scheduling

// A callable that does nothing with whatever it is given: the callback of
// choice where one must be passed and nothing is to happen.
struct Noop {
  template <class... Args>
  void operator()(Args const&...) const {}
};
inline constexpr Noop noop{};

// Wall-clock time in seconds.
double time();

// A span of time in seconds. Two durations are equal exactly when their
// numbers are: a span that is not a number equals none.
struct Duration {
  double seconds = 0;
  constexpr Duration() = default;
  constexpr explicit Duration(double s) : seconds(s) {}
  friend constexpr bool operator==(Duration a, Duration b) { return a.seconds == b.seconds; }
};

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
  // Receives, in its catch block, what one task of a run raised.
  using Failed = std::function<void(std::exception_ptr const&)>;
  // Adds a task; the answer removes it again through criticalTaskDel.
  unsigned criticalTaskIs(Task task);
  void criticalTaskDel(unsigned id);
  // Runs the tasks present at its start on the calling thread. A task's
  // exception is that task's: the tasks after it still run, and each one
  // goes to `failed` (without it, the first is raised once all have run).
  // A run asked for while one is under way on the same thread (by a task,
  // through an operation that yields in turn) runs nothing: a task never
  // runs inside itself. A task that ends its thread (pthread_exit, a
  // cancellation) ends the run there, and only that thread.
  void runCriticalPriorityTasks();
  void runCriticalPriorityTasks(Failed const& failed);
  // The runs made (not the ones that ran nothing for a run under way).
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
struct std::hash<Dulo::String> {
  std::size_t operator()(Dulo::String const& s) const noexcept {
    return std::hash<std::string_view>()(s.view());
  }
};

namespace ObFmt::Detail {
// The formatted text of a format and its packed arguments.
Dulo::String formatDuloString(fmt::string_view format, fmt::format_args args);
}  // namespace ObFmt::Detail

// The runtime's call sites: located at the caller, the level tested before
// any argument is computed.
#define DULO_TRACE(handler, level, component, ...)                                          \
  do {                                                                                      \
    if ((handler).levelEnabled(level))                                                      \
      ::Dulo::Impl::trace((handler), (level), (component), __FILE__, __func__, __LINE__,    \
                          __VA_ARGS__);                                                     \
  } while (0)
#define DULO_TRACESTR(component, ...) \
  ::Dulo::Impl::traceText(false, (component), __FILE__, __func__, __LINE__, __VA_ARGS__)
#define DULO_THROW(E, component, ...) \
  ::Dulo::Impl::throwTraced<E>((component), __FILE__, __func__, __LINE__, __VA_ARGS__)
#define DULO_ASSERT(component, ...) \
  ::Dulo::Impl::assertTraced((component), __FILE__, __func__, __LINE__, __VA_ARGS__)
