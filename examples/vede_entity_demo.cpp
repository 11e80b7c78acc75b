// Demo of two real tables through their entities: a writer process owns
// CounterHwKeyMapTable and SubIntfGlobalOutLifTable and changes them with
// the entities' mutators; a plain-reader process holds entities of the same
// names, which attach to the writer's files when it is up, and prints what
// it looks up and iterates and what its controls are told (quiesced, mount
// status). The writer stops once and a second one starts on the same files;
// the reader detaches and follows. It ends by itself after a few seconds and
// leaves the tables' files in the shared directory for inspection.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

#include "base/Format.h"
#include "tables/SubIntfOutLifVaroTypes/SubIntfOutLifVaroTypes.gen.h"
#include "tables/VedeCounterHwKey/VedeCounterHwKey.gen.h"

namespace {

using namespace Hardware::Vede;
using Clock = std::chrono::steady_clock;

constexpr char kName[] = "demo";

void say(char const* who, std::string_view text) {
  std::printf("%-7s %.*s\n", who, static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}
template <class Text>
  requires std::is_same_v<Text, Dulo::String>
void say(char const* who, Text const& text) {
  say(who, text.view());
}

Varo::MapDescriptor descriptor(Varo::VaroType type) {
  Varo::MapDescriptor d(1024);
  d.localMem_ = false;
  d.coreDump_ = Mem::kCoreDumpOff;
  d.type_ = type;
  return d;
}

CounterHwKeyMapEntry counterEntry(unsigned index, std::uint64_t counter) {
  CounterHwKeyMapEntry e(CounterHwKey(index, FapId(1)));
  e.counterKeyIs(FlexCounters::CounterIndex(counter));
  return e;
}

// One run of the writer: entries of its run, one removal, then it stops
// without a word (as a crashed writer would).
int writer(int run, int ready) {
  auto counters = counterHwKeyMapTableFactory(Dulo::String(kName));
  auto outLifs = subIntfGlobalOutLifTableFactory(Dulo::String(kName));
  counters->binding().init(descriptor(Varo::kWriter));
  outLifs->binding().init(descriptor(Varo::kWriter));
  char const* who = run == 1 ? "writer" : "writer2";
  for (unsigned i = 1; i <= 4; ++i) counters->counterHwKeyMapEntryIs(counterEntry(i, 100 * run + i));
  for (unsigned i = 1; i <= 3; ++i)
    outLifs->globalOutLifEntryIs(
        SubIntfGlobalOutLifEntry(Outlif(0x4000 + i), Obnet::IntfId(0x0200000000000000ull + 10 * run + i)));
  say(who, ObFmt::format("wrote 4 counter keys and 3 out-LIFs (run {})", run));
  if (::write(ready, "1", 1) != 1) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  CounterHwKeyMapEntry removed = counters->counterHwKeyMapEntryDel(CounterHwKey(run == 1 ? 2 : 3, FapId(1)));
  say(who, ObFmt::format("removed {}", removed));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  say(who, "stops");
  ::_exit(0);
}

pid_t spawnWriter(int run) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::_exit(writer(run, fds[1]));
  }
  ::close(fds[1]);
  char c = 0;
  if (::read(fds[0], &c, 1) != 1) say("demo", "the writer did not start");
  ::close(fds[0]);
  return pid;
}

// What a reader entity holds, through the type runtime.
template <class T, class Key, class Entry>
std::string contents(T& table, Dulo::FieldId attr) {
  std::string out;
  Vorl::Generic::forEachMember(table.typeData(), static_cast<Dulo::Node*>(&table), attr,
                               [&](Vorl::GenericValue&, Vorl::GenericValue& v) {
                                 if (!out.empty()) out += ", ";
                                 out += ObFmt::format("{}", v.as<Entry>()).view();
                               });
  return out.empty() ? "(empty)" : out;
}

int reader() {
  auto counters = counterHwKeyMapTableFactory(Dulo::String(kName));
  auto outLifs = subIntfGlobalOutLifTableFactory(Dulo::String(kName));
  counters->binding().init(descriptor(Varo::kReader));
  outLifs->binding().init(descriptor(Varo::kReader));
  VorlVaro::CollectionControl& control = *counters->constructionControl();
  unsigned told = 0;
  std::string last;
  auto const end = Clock::now() + std::chrono::milliseconds(3500);
  while (Clock::now() < end) {
    Mem::Sentry::serviceAll();
    if (control.mountStatusCalls() != told) {
      told = control.mountStatusCalls();
      say("reader", ObFmt::format("control told: quiesced {}, mount status {}", control.quiesced(),
                                  control.mountStatus()));
    }
    std::string now = "counters: " + contents<CounterHwKeyMapTable, CounterHwKey, CounterHwKeyMapEntry>(
                                         *counters, 258) +
                      "\n        out-LIFs: " +
                      contents<SubIntfGlobalOutLifTable, Outlif, SubIntfGlobalOutLifEntry>(*outLifs, 258);
    if (now != last) {
      last = now;
      say("reader", now);
      CounterHwKey one(1, FapId(1));
      CounterHwKeyMapEntry found;
      bool present = false;
      Vorl::Generic::inspect(*counters, 258, Dulo::Inspect::opContains, &present, &one);
      Vorl::Generic::inspect(*counters, 258, Dulo::Inspect::opGet, &found, &one);
      say("reader", ObFmt::format("lookup {}: {}", one, present ? ObFmt::format("{}", found)
                                                               : Dulo::String("absent")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  counters->binding().controlDetach();
  outLifs->binding().controlDetach();
  return 0;
}

}  // namespace

int main() {
  std::printf("table entity demo: a writer process (restarted once) and a plain reader process\n");
  std::fflush(stdout);
  pid_t readerPid = ::fork();
  if (readerPid == 0) ::_exit(reader());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int failures = 0;
  for (int run = 1; run <= 2; ++run) {
    pid_t w = spawnWriter(run);
    int status = 0;
    ::waitpid(w, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  int status = 0;
  ::waitpid(readerPid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ++failures;
    std::printf("the reader ended badly (status %d)\n", status);
  }
  for (char const* table : {"demo/counterHwKeyMapEntry", "demo/globalOutLifEntry"}) {
    Mem::OxuRootPath root{Dulo::String(table)};
    std::printf("files of %s in %s:\n", table, root.path().c_str());
    if (DIR* dir = ::opendir(root.path().c_str())) {
      while (dirent* f = ::readdir(dir)) {
        if (f->d_name[0] == '.') continue;
        struct stat st;
        std::string path = std::string(root.path().view()) + "/" + f->d_name;
        if (::stat(path.c_str(), &st) == 0)
          std::printf("  %-22s %8lld bytes\n", f->d_name, static_cast<long long>(st.st_size));
      }
      ::closedir(dir);
    }
  }
  return failures ? 1 : 0;
}
