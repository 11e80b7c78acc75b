// The library as a program finds it that loads it after start-up (a type
// runtime loading type libraries, a script through its foreign-function
// interface): dlopen takes it, and every module record is found by its
// exported name with the count of types the linked library's has. Such a
// load has little or no room for static TLS, so the library asks for none.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Dulo.h"
#include "support/UnitModules.h"

namespace {

struct Ran {
  int status = -1;  // the exit status, or -1 when it did not exit
  std::string out;  // what it printed, both streams
};

Ran run(std::vector<std::string> const& args) {
  Ran ran;
  int fds[2];
  if (::pipe(fds) != 0) return ran;
  std::vector<char*> argv;
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    ran.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    ran.status = WEXITSTATUS(status);
  }
  return ran;
}

std::vector<char const*> everyModule() {
  std::vector<char const*> names(std::begin(UnitModules::kValueTypeUnits),
                                 std::end(UnitModules::kValueTypeUnits));
  names.insert(names.end(), std::begin(UnitModules::kTableUnits),
               std::end(UnitModules::kTableUnits));
  return names;
}

TEST(LibraryLoading, AProgramThatLoadsItAfterStartUpFindsEveryModuleRecord) {
  std::vector<std::string> args{VEDE_LOAD_PROBE, VEDE_LIBRARY};
  for (char const* name : everyModule()) args.emplace_back(name);
  Ran ran = run(args);
  ASSERT_EQ(ran.status, 0) << ran.out;
  std::istringstream lines(ran.out);
  for (char const* name : everyModule()) {
    std::string found;
    unsigned count = 0;
    ASSERT_TRUE(lines >> found >> count) << ran.out;
    EXPECT_EQ(found, name);
    auto const* linked = static_cast<Dulo::ModuleInspectData const*>(dlsym(RTLD_DEFAULT, name));
    ASSERT_NE(linked, nullptr) << name;
    EXPECT_GT(count, 0u) << name;
    EXPECT_EQ(count, linked->numTypes()) << name;
  }
}

// DF_STATIC_TLS in the flags of the library's dynamic section: set by any
// access of the initial-exec or local-exec model.
TEST(LibraryLoading, TheLibraryAsksForNoStaticTls) {
  struct Found {
    bool library = false;
    bool staticTls = false;
  } found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& f = *static_cast<Found*>(data);
        if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libvedetypes.so")) return 0;
        f.library = true;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          auto const* d =
              reinterpret_cast<ElfW(Dyn) const*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          for (; d->d_tag != DT_NULL; ++d) {
            if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_STATIC_TLS)) f.staticTls = true;
          }
        }
        return 1;
      },
      &found);
  ASSERT_TRUE(found.library);
  EXPECT_FALSE(found.staticTls);
}

}  // namespace
