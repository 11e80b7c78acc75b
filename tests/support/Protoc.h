// An independent decoder for wire-form tests: runs `protoc --decode_raw` on a
// message's bytes and hands back what it printed. A missing protoc is a test
// failure, never a skip.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace PbTest {

struct ProtocResult {
  bool parsed = false;  // protoc ran and accepted the bytes
  std::string text;     // its output: the fields, or its complaint
};

inline std::string readWholeFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline ProtocResult protocDecodeRaw(std::vector<std::uint8_t> const& bytes) {
  ProtocResult result;
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "protoc is not installed (Debian package protobuf-compiler)";
    return result;
  }
  char dir[] = "/tmp/pbtestXXXXXX";
  if (!mkdtemp(dir)) {
    ADD_FAILURE() << "cannot make a temporary directory";
    return result;
  }
  std::string const base(dir);
  std::string const in = base + "/in", out = base + "/out";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string const command = "protoc --decode_raw <" + in + " >" + out + " 2>&1";
  result.parsed = std::system(command.c_str()) == 0;
  result.text = readWholeFile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  ::rmdir(dir);
  return result;
}

}  // namespace PbTest
