// Demo of two real tables through their entities: a writer process owns
// CounterHwKeyMapTable and SubIntfGlobalOutLifTable and changes them with
// the entities' mutators. Three reader processes hold entities of the same
// names, which their mounters attach to the writer's files when it is up:
// a plain reader prints what it looks up and iterates, a value shadow
// reader and a key-only shadow reader print the notifications their
// entities receive; all three print what their controls are told (quiesced,
// mount status). The writer stops once without a word, as a crashed one
// would, and a second one starts on the same files; the readers detach and
// follow. It ends by itself after a few seconds and leaves the tables'
// files in the shared directory for inspection.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

#include "base/Format.h"
#include "examples/DemoChildren.h"
#include "platform/Nock.h"
#include "tables/SubIntfOutLifVaroTypes/SubIntfOutLifVaroTypes.gen.h"
#include "tables/VedeCounterHwKey/VedeCounterHwKey.gen.h"

namespace {

using namespace Hardware::Vede;

constexpr char kName[] = "demo";

void say(char const* who, std::string_view text) {
  std::printf("%-7s %.*s\n", who, static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

// Entries as the demo prints them: "counter key -> counter index" and
// "out-LIF -> interface".
std::string shown(CounterHwKeyMapEntry const& e) {
  return fmt::format("{}->{}", e.key().index(), e.counterKey().value());
}
std::string shown(SubIntfGlobalOutLifEntry const& e) {
  return fmt::format("{:#x}->{}", e.key().value(), e.subIntfId().name().view());
}
std::string shown(CounterHwKey const& k) { return fmt::format("counter key {}", k.index()); }
std::string shown(Outlif const& k) { return fmt::format("out-LIF {:#x}", k.value()); }

Varo::MapDescriptor descriptor(Varo::VaroType type) {
  Varo::MapDescriptor d(1024);
  d.localMem_ = false;
  d.coreDump_ = Mem::kCoreDumpOff;
  d.type_ = type;
  return d;
}

CounterHwKey counterKey(unsigned index) { return CounterHwKey(index, FapId(1)); }
CounterHwKeyMapEntry counterEntry(unsigned index, std::uint64_t counter) {
  CounterHwKeyMapEntry e(counterKey(index));
  e.counterKeyIs(FlexCounters::CounterIndex(counter));
  return e;
}
SubIntfGlobalOutLifEntry outLifEntry(unsigned outLif, std::string const& intf) {
  return SubIntfGlobalOutLifEntry(Outlif(outLif), Obnet::IntfId(Dulo::String(intf)));
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Drives the process's service call for `ms` milliseconds, or until `done`.
template <class Done>
void serve(double ms, Done done) {
  for (double end = Nock::now() + ms / 1000; Nock::now() < end && !done();) Nock::service(5);
}
void serve(double ms) {
  serve(ms, [] { return false; });
}

// One run of the writer: the entries of its run; once both shadow readers
// follow both tables (or a second has passed), three changes, each served
// until every shadow reader applied it; then it stops without a word.
[[noreturn]] void writer(int run, int ready) {
  auto counters = counterHwKeyMapTableFactory(Dulo::String(kName));
  auto outLifs = subIntfGlobalOutLifTableFactory(Dulo::String(kName));
  Varo::MapDescriptor d = descriptor(Varo::VaroType::writer);
  // The first starts afresh: an earlier demo's files go.
  d.cleanupOnInit_ = run == 1;
  counters->binding().init(d);
  outLifs->binding().init(d);
  char const* who = run == 1 ? "writer" : "writer2";
  for (unsigned i = 1; i <= 4; ++i) counters->counterHwKeyMapEntryIs(counterEntry(i, 100 * run + i));
  for (unsigned i = 1; i <= 3; ++i)
    outLifs->globalOutLifEntryIs(outLifEntry(0x4000 + i, fmt::format("Ethernet{}/{}", run, i)));
  say(who, fmt::format("pid {}: wrote counter keys 1-4 and out-LIFs 0x4001-0x4003", ::getpid()));
  if (::write(ready, "1", 1) != 1) ::_exit(1);
  auto settled = [&] {
    return counters->binding().writerCounters().readers >= 2 &&
           outLifs->binding().writerCounters().readers >= 2 && counters->binding().quiesced() &&
           outLifs->binding().quiesced();
  };
  serve(1000, settled);
  serve(200);
  auto step = [&](std::string const& what) {
    say(who, what);
    serve(1000, [&] { return counters->binding().quiesced() && outLifs->binding().quiesced(); });
    serve(150);  // the plain reader's next look
  };
  counters->counterHwKeyMapEntryIs(counterEntry(1, 100 * run + 50));
  step(fmt::format("set {}", shown(counterEntry(1, 100 * run + 50))));
  CounterHwKeyMapEntry removed = counters->counterHwKeyMapEntryDel(counterKey(run == 1 ? 2 : 3));
  step(fmt::format("removed {}", shown(removed)));
  SubIntfGlobalOutLifEntry moved = outLifEntry(0x4002, fmt::format("Port-Channel{}", 10 * run));
  outLifs->globalOutLifEntryIs(moved);
  step(fmt::format("set {}", shown(moved)));
  say(who, "stops");
  ::_exit(0);
}

pid_t spawnWriter(int run) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    writer(run, fds[1]);
  }
  ::close(fds[1]);
  char c = 0;
  if (::read(fds[0], &c, 1) != 1) say("demo", "the writer did not start");
  ::close(fds[0]);
  return pid;
}

// What a reader entity holds, through the type runtime.
template <class Entry, class T>
std::string contents(T& table) {
  std::string out;
  Vorl::Generic::forEachMember(table.typeData(), static_cast<Dulo::Node*>(&table), 258,
                               [&](Vorl::GenericValue&, Vorl::GenericValue& v) {
                                 out += out.empty() ? "" : ", ";
                                 out += shown(v.as<Entry>());
                               });
  return out.empty() ? "(empty)" : out;
}

// Prints what a shadow reader's entity publishes for its collection: the
// key notified and what the table now holds under it.
template <class T>
struct Notified : Dulo::Subscriber {
  Notified(char const* who, T& table) : who_(who), table_(&table) {
    table.publisher()->subscriberIs(this);
  }
  ~Notified() override {
    if (table_) table_->publisher()->subscriberDel(this);
  }
  void onChange(Dulo::Publisher const&, Dulo::FieldId attr, void const* key, void const*,
                Dulo::KeyEqualFn) override {
    if (attr != T::Facts::kCollectionId) return;
    auto const& k = *static_cast<typename T::Key const*>(key);
    auto now = table_->binding().lookupOptional(k);
    say(who_, fmt::format("notified {}: {}", shown(k), now.engaged() ? shown(now.value()) : "gone"));
  }
  void onPublisherGone(Dulo::Publisher const&) override { table_ = nullptr; }

  char const* who_;
  T* table_;
};

// A reader process until `stop` closes: both entities attached through
// their mounters as `type`, the service call driving them.
int reader(char const* who, Varo::VaroType type, int stop) {
  auto counters = counterHwKeyMapTableFactory(Dulo::String(kName));
  auto outLifs = subIntfGlobalOutLifTableFactory(Dulo::String(kName));
  bool const shadow = type != Varo::VaroType::reader;
  Notified<CounterHwKeyMapTable> counterNotes(who, *counters);
  Notified<SubIntfGlobalOutLifTable> outLifNotes(who, *outLifs);
  counters->binding().init(descriptor(type));
  outLifs->binding().init(descriptor(type));
  VorlVaro::CollectionControl& control = *counters->constructionControl();
  auto toldNow = [&] {
    return fmt::format("control told: quiesced {}, mount status {}", control.quiesced(),
                       control.mountStatus());
  };
  std::string told = toldNow(), lastCounters, lastOutLifs;
  say(who, shadow ? fmt::format("follows both tables as a {} shadow reader",
                                type == Varo::VaroType::shadow ? "value" : "key-only")
                  : std::string("follows both tables as a plain reader"));
  // The stop pipe's end, or a bound if the demo itself went away.
  for (double end = Nock::now() + 10; !readable(stop) && Nock::now() < end;) {
    Nock::service(20);
    if (std::string now = toldNow(); now != told) say(who, told = now);
    if (shadow) continue;
    CounterHwKey one = counterKey(1);
    CounterHwKeyMapEntry found;
    bool present = false;
    Vorl::Generic::inspect(*counters, 258, Dulo::Inspect::opContains, &present, &one);
    Vorl::Generic::inspect(*counters, 258, Dulo::Inspect::opGet, &found, &one);
    std::string now = fmt::format("counters {} (lookup of key 1: {})",
                                  contents<CounterHwKeyMapEntry>(*counters),
                                  present ? shown(found) : "absent");
    if (now != lastCounters) say(who, lastCounters = now);
    now = "out-LIFs " + contents<SubIntfGlobalOutLifEntry>(*outLifs);
    if (now != lastOutLifs) say(who, lastOutLifs = now);
  }
  counters->binding().controlDetach();
  outLifs->binding().controlDetach();
  return 0;
}

}  // namespace

int main() {
  std::printf("table entity demo: a writer process (restarted once), a plain reader, a value "
              "shadow reader and a key-only shadow reader process\n");
  std::fflush(stdout);
  int stop[2];
  if (::pipe(stop) != 0) return 1;
  struct Reader {
    char const* who;
    Varo::VaroType type;
    pid_t pid = -1;
  };
  Reader readers[] = {{"reader", Varo::VaroType::reader},
                      {"shadow", Varo::VaroType::shadow},
                      {"keys", Varo::VaroType::keyShadow}};
  for (Reader& r : readers) {
    r.pid = ::fork();
    if (r.pid == 0) {
      ::close(stop[1]);
      ::_exit(reader(r.who, r.type, stop[0]));
    }
  }
  ::close(stop[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int failures = 0;
  auto wait = [&](pid_t pid, char const* name) { failures += !Demo::endedWell(pid, name); };
  for (int run = 1; run <= 2; ++run) {
    wait(spawnWriter(run), run == 1 ? "writer" : "writer2");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the readers follow
  }
  ::close(stop[1]);
  for (Reader const& r : readers) wait(r.pid, r.who);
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
