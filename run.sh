#!/usr/bin/env bash
# ./run.sh demo   build the library and run the demo program
# ./run.sh test   build every configuration and run every test
# ./run.sh bench  build and run the benchmarks
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

need_packages() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v g++ >/dev/null || missing+=(g++)
  [ -x /usr/bin/python3 ] || command -v python3 >/dev/null || missing+=(python3)
  dpkg -s g++-multilib >/dev/null 2>&1 || missing+=(g++-multilib)
  dpkg -s "libfmt-dev:$(dpkg --print-architecture)" >/dev/null 2>&1 || missing+=(libfmt-dev)
  dpkg -s libfmt-dev:i386 >/dev/null 2>&1 || missing+=(libfmt-dev:i386)
  dpkg -s googletest >/dev/null 2>&1 || missing+=(googletest)
  dpkg -s libgtest-dev >/dev/null 2>&1 || missing+=(libgtest-dev)
  dpkg -s libbenchmark-dev >/dev/null 2>&1 || missing+=(libbenchmark-dev)
  dpkg -s protobuf-compiler >/dev/null 2>&1 || missing+=(protobuf-compiler)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      $sudo dpkg --add-architecture i386
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# The comparison maps of the benchmarks: the bench build alone uses them.
need_bench_packages() {
  if ! dpkg -s libabsl-dev >/dev/null 2>&1; then
    echo "installing: libabsl-dev"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libabsl-dev >/dev/null
  fi
}

configure() { # name, extra cmake args...
  local name=$1; shift
  if [ ! -f "build/$name/build.ninja" ]; then
    cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
  fi
}

configure_all() {
  configure i386 -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/i386.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  configure x86_64-asan -DCMAKE_BUILD_TYPE=Debug -DVEDE_SANITIZE=ON
  configure bench -DCMAKE_BUILD_TYPE=Release -DVEDE_TESTS=OFF -DVEDE_BENCH=ON
}

run_tests() { # name
  echo "=== tests: $1"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build/$1" -j "$JOBS" --output-on-failure --timeout 900
}

case "${1:-}" in
  demo)
    need_packages
    configure x86_64 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEDE_TESTS=OFF
    cmake --build build/x86_64 --target vede_demo vede_table_demo vede_entity_demo
    ./build/x86_64/examples/vede_demo
    ./build/x86_64/examples/vede_table_demo
    ./build/x86_64/examples/vede_entity_demo
    ;;
  test)
    need_packages
    need_bench_packages
    configure_all
    for b in i386 x86_64-asan bench; do
      echo "=== build: $b"
      cmake --build "build/$b" -j "$JOBS"
    done
    status=0
    run_tests i386 || status=1
    run_tests x86_64-asan || status=1
    exit $status
    ;;
  bench)
    need_packages
    need_bench_packages
    configure bench -DCMAKE_BUILD_TYPE=Release -DVEDE_TESTS=OFF -DVEDE_BENCH=ON
    cmake --build build/bench -j "$JOBS"
    ./build/bench/bench/vede_bench "${@:2}"
    ;;
  *)
    echo "usage: $0 demo|test|bench" >&2
    exit 2
    ;;
esac
