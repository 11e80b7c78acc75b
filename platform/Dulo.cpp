/*
 * Keeps the process-wide state of the base layer and the work behind its tracing, assertions, size
 * limits, wake-ups and critical tasks. The back ends format their text through formatDuloString;
 * traces then go through emit to the installed sink or standard error, while failed assertions end
 * in fatal. The handler registry, the hooks and the scheduler root are created on first use and
 * never destroyed, so code running during static destruction can still reach them. Hooks and size
 * limits can be replaced at run time and act on the calls that follow.
 */
#include "platform/Dulo.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include <cxxabi.h>
#include <x86intrin.h>

namespace Dulo {

// While this is clear, countAdd and countSub use plain arithmetic, so it must be set before a
// second thread changes a shared count.
bool ThreadControl::tsp_ = false;

// Rethrowing is how the type behind the pointer is found. A null pointer skips the throw and ends
// in the same fallback text as an exception outside std::exception.
String exceptionText(std::exception_ptr const& raised) {
  try {
    if (raised) std::rethrow_exception(raised);
  } catch (std::exception const& e) {
    return String(e.what());
  } catch (...) {
  }
  return String("an exception of unknown type");
}

namespace Platform {

DebugHandler& debugHandler(std::string_view name) {
  // Handlers are created on first use and never destroyed, so references to
  // them stay valid through static destruction.
  static std::mutex* mu = new std::mutex;
  // The transparent comparator lets find take the string_view without building a std::string.
  static auto* handlers = new std::map<std::string, std::unique_ptr<DebugHandler>, std::less<>>;
  // Held over both lookup and insertion, so two threads asking for a new name get the same
  // handler.
  std::lock_guard<std::mutex> lock(*mu);
  auto it = handlers->find(name);
  if (it == handlers->end()) {
    it = handlers->emplace(std::string(name), std::make_unique<DebugHandler>(String(name))).first;
  }
  return *it->second;
}

// A handler starts with a count of 1, which stands for the registry. Each Ptr adds its own unit,
// so releasing them all comes back to 1 and never deletes it.
Ptr<DebugHandler> getDebugHandler(String const& name, bool) {
  return Ptr<DebugHandler>(&debugHandler(name.view()));
}

}  // namespace Platform

namespace Util {

// Slashes are replaced before the tag is put in front, so those in the tag stay: name "a/b" with
// tag "x/y" and keepSlashes false gives "x/y:a.b".
String traceHandleName(String name, String const& tag, bool keepSlashes) {
  std::string text(name.view());
  if (!keepSlashes) {
    for (char& c : text)
      if (c == '/') c = '.';
  }
  if (!tag.empty()) text = std::string(tag.view()) + ":" + text;
  return String(text);
}

namespace {
std::vector<String>& canaryLines() {
  static auto* lines = new std::vector<String>;
  return *lines;
}
}  // namespace

// This is the live list, not a copy: a later emitCanaryLog adds to it and may move its elements.
std::vector<String> const& canaryLog() { return canaryLines(); }

}  // namespace Util

namespace Impl {
namespace {

TraceSink& sink() {
  static TraceSink* s = new TraceSink;
  return *s;
}

TraceStrHook& traceStrHook() {
  static TraceStrHook* h = new TraceStrHook;
  return *h;
}

AssertHook& assertHook() {
  static AssertHook* h = new AssertHook;
  return *h;
}

using ObFmt::Detail::formatDuloString;

}  // namespace

void traceSinkIs(TraceSink s) { sink() = std::move(s); }
void traceStrHookIs(TraceStrHook h) { traceStrHook() = std::move(h); }
void assertHookIs(AssertHook h) { assertHook() = std::move(h); }

// Gives, for example, "H L3 C::f [a.cpp:7] m"; with a null component the "C::" part is left out.
String formatTraceRecord(TraceRecord const& r) {
  return String(fmt::format("{} L{} {}{}{} [{}:{}] {}", r.handler, r.level,
                            r.component ? r.component : "", r.component ? "::" : "",
                            r.function, r.file, r.line, r.message));
}

// One trace record to the installed sink, or to standard error.
static void emit(TraceRecord const& r) {
  // No level is tested here. Callers decide that beforehand, and emitCanaryLog relies on getting
  // through whatever the mask.
  if (sink()) sink()(r);
  else std::fprintf(stderr, "%s\n", formatTraceRecord(r).c_str());
}

}  // namespace Impl

namespace Util {
void emitCanaryLog(Platform::DebugHandler const& handler, String const& text) {
  // Stored before it is emitted, so the line is kept even if the sink throws.
  canaryLines().push_back(text);
  Impl::emit(Impl::TraceRecord{handler.name(), 0, "canary", "canary", "emitCanaryLog", 0, text});
}
}  // namespace Util

namespace Impl {

void vfmtrace(Platform::DebugHandler const& h, unsigned level, char const* component,
              char const* file, char const* function, int line, fmt::string_view format,
              fmt::format_args args) {
  emit(TraceRecord{h.name(), level, component, file, function, line,
                   formatDuloString(format, args)});
}

// Nothing goes to the trace sink: the text is shown to the hook, if there is one, and returned.
// The throwTraced without a handler uses it as the exception's message.
String vtracestr(bool flag, char const* component, char const* file, char const* function,
                 int line, fmt::string_view format, fmt::format_args args) {
  String message = formatDuloString(format, args);
  if (traceStrHook()) traceStrHook()(flag, {String(), 0, component, file, function, line, message});
  return message;
}

// Throws nothing itself; throwTraced raises the returned text. The message is therefore built at
// any level, and the level decides only whether it is traced as well.
String vfmthrow(Platform::DebugHandler const& h, unsigned level, char const* component,
                char const* file, char const* function, int line, fmt::string_view format,
                fmt::format_args args) {
  String message = formatDuloString(format, args);
  if (h.levelEnabled(level)) {
    emit(TraceRecord{h.name(), level, component, file, function, line, message});
  }
  return message;
}

void fatal(String const& message) {
  // Runs before the print: a hook that throws leaves here with no abort, while one that returns
  // does not prevent it.
  if (assertHook()) assertHook()(message);
  std::fprintf(stderr, "assertion failed: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void vfmassert(char const* component, char const* file, char const* function, int line,
               fmt::string_view format, fmt::format_args args) {
  String message = formatDuloString(format, args);
  fatal(String(fmt::format("{}{}{} [{}:{}] {}", component ? component : "",
                           component ? "::" : "", function, file, line, message)));
}

void vfmassert(Platform::DebugHandler const& h, char const* component, char const* file,
               char const* function, int line, fmt::string_view format, fmt::format_args args) {
  fatal(vassertText(h, component, file, function, line, format, args));
}

String vassertText(Platform::DebugHandler const& h, char const* component, char const* file,
                   char const* function, int line, fmt::string_view format,
                   fmt::format_args args) {
  String message = formatDuloString(format, args);
  return String(fmt::format("{}: {}{}{} [{}:{}] {}", h.name(), component ? component : "",
                            component ? "::" : "", function, file, line, message));
}

}  // namespace Impl

std::uint64_t Random::rand64() {
  // One engine per thread, so no lock is needed; two 32-bit draws are joined into its 64-bit seed.
  static thread_local std::mt19937_64 engine{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return engine();
}

namespace Util {

namespace {
std::atomic<std::uint32_t> fileSizeLimit{0xffffffffu};
std::atomic<std::uint64_t> largestFileSize{
    sizeof(void*) < 8 ? static_cast<std::uint64_t>(PTRDIFF_MAX)
                      : static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())};
}  // namespace

std::uint64_t largestFile() { return largestFileSize.load(std::memory_order_relaxed); }

unsigned fileSizeHelper(unsigned count, unsigned recordSize, unsigned headerSize) {
  // Widened before multiplying: 70000 records of 70000 bytes make 4900000000, which 32-bit
  // arithmetic would wrap to 605032704 and let pass. Even the largest arguments fit 64 bits.
  std::uint64_t size = static_cast<std::uint64_t>(count) * recordSize + headerSize;
  if (size > fileSizeLimit.load(std::memory_order_relaxed)) {
    RuntimeException::throwException(String(fmt::format(
        "file size overflow: {} records of {} bytes after {} header bytes", count,
        recordSize, headerSize)));
  }
  return static_cast<unsigned>(size);
}

unsigned maxRecordCount(unsigned recordSize, unsigned headerSize) {
  std::uint64_t limit = std::min<std::uint64_t>(fileSizeLimit.load(std::memory_order_relaxed),
                                                largestFile());
  // Tested first because the unsigned subtraction below would wrap and the division needs a
  // nonzero size. With a limit of 1000, a header of 100 and records of 64 the answer is 14: 996
  // bytes fit, 1060 would not.
  if (headerSize > limit || recordSize == 0) return 0;
  return static_cast<unsigned>((limit - headerSize) / recordSize);
}

void Testing::fileSizeLimitIs(std::uint32_t bytes) {
  fileSizeLimit.store(bytes, std::memory_order_relaxed);
}

void Testing::largestFileIs(std::uint64_t bytes) {
  largestFileSize.store(bytes, std::memory_order_relaxed);
}

namespace {
std::atomic<bool> shmemInCoreSet{false};
}

void includeShmemInCore() {
  // Bits 1 and 3 of the filter: shared anonymous and shared file mappings.
  if (std::FILE* f = std::fopen("/proc/self/coredump_filter", "r+")) {
    unsigned filter = 0;
    if (std::fscanf(f, "%x", &filter) == 1) {
      // Switching a stream from reading to writing needs a repositioning call. The bits are added
      // to those already set: 0x33 becomes 0x3b.
      std::rewind(f);
      std::fprintf(f, "0x%x", filter | 0xau);
    }
    std::fclose(f);
  }
  // Set even when the filter could not be opened or read: it records the call, not its success.
  shmemInCoreSet = true;
}

bool shmemInCore() { return shmemInCoreSet.load(); }

namespace {
void (*intervalWakeHook)(double) = nullptr;
}  // namespace

std::uint32_t Interval::round_ = 0;

void Interval::wakeHookIs(void (*hook)(double)) { intervalWakeHook = hook; }

void Interval::ask() {
  // Noted before the hook runs, so a hook that calls askAgain makes this interval ask again. It is
  // noted without a hook too: one installed later hears of this interval only once its due time
  // moves or askAgain is called.
  askedIn_ = round_;
  if (intervalWakeHook) intervalWakeHook(next_);
}

}  // namespace Util

// ------------------------------------------------ clock and scheduling

double time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t Rdtsc::now() { return __rdtsc(); }

namespace {
double measureTscRate() {
  using namespace std::chrono;
  auto t0 = steady_clock::now();
  std::uint64_t c0 = __rdtsc();
  // Spins for at least 2 ms, then divides by the time really elapsed, so overshooting does no
  // harm: 6000000 ticks in 0.002 s give 3000000000 per second.
  while (steady_clock::now() - t0 < milliseconds(2)) {
  }
  auto t1 = steady_clock::now();
  std::uint64_t c1 = __rdtsc();
  double seconds = duration<double>(t1 - t0).count();
  return static_cast<double>(c1 - c0) / seconds;
}
}  // namespace

// Measured during static initialization; an initializer in another source file may run earlier and
// still read 0.
double Rdtsc::calibrationRate = measureTscRate();

struct TaskSchedulerRoot::Tasks {
  std::map<unsigned, Task> byId;
};

// Ids count up from 1 and the map is ordered by them, so tasks run in the order they were added.
unsigned TaskSchedulerRoot::criticalTaskIs(Task task) {
  if (!tasks_) tasks_ = new Tasks;
  tasks_->byId.emplace(nextId_, std::move(task));
  return nextId_++;
}

// A run under way works on its own copy, so a task removed meanwhile may still be called in it;
// what the task uses must last until that run ends.
void TaskSchedulerRoot::criticalTaskDel(unsigned id) {
  if (tasks_) tasks_->byId.erase(id);
}

namespace {
thread_local bool tasksRunning = false;
}  // namespace

void TaskSchedulerRoot::runCriticalPriorityTasks() {
  std::exception_ptr first;
  // Later exceptions are dropped, and the first is raised only after the loop, so that it does not
  // keep other tasks from running.
  runCriticalPriorityTasks([&](std::exception_ptr const& raised) {
    if (!first) first = raised;
  });
  if (first) std::rethrow_exception(first);
}

void TaskSchedulerRoot::runCriticalPriorityTasks(Failed const& failed) {
  if (tasksRunning) return;
  // Counted after the nesting test but before the test for tasks, so a run that finds no tasks
  // still counts.
  ++runs_;
  if (!tasks_) return;
  tasksRunning = true;
  // Clears the flag on every way out, including a throwing `failed` or the unwind of an ending
  // thread; left set, it would turn every later run on this thread into nothing.
  struct Done {
    ~Done() { tasksRunning = false; }
  } done;
  // A task may add or remove tasks; run the ones present at the start.
  std::map<unsigned, Task> now = tasks_->byId;
  for (auto& [id, task] : now) {
    try {
      task();
    } catch (...) {
      // Not a C++ exception: the unwind that ends the task's thread
      // (pthread_exit, a cancellation), which must go on to the thread's end.
      if (!abi::__cxa_current_exception_type()) throw;
      failed(std::current_exception());
    }
  }
}

TaskSchedulerRoot& schedulerRootDulo() {
  static TaskSchedulerRoot* root = new TaskSchedulerRoot;
  return *root;
}

}  // namespace Dulo

namespace ObFmt::Detail {

// The format is checked only here, at run time: fmt raises format_error when it does not fit its
// arguments.
Dulo::String formatDuloString(fmt::string_view format, fmt::format_args args) {
  return Dulo::String(fmt::vformat(format, args));
}

}  // namespace ObFmt::Detail
