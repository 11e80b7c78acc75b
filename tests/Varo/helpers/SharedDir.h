// A private base directory of shared files for each test, removed with the
// test; the Mem test hooks are reset after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Mem.h"

namespace VaroTest {

class SharedDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vede-shm-XXXXXX";
    char* d = ::mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
    Mem::sharedRootIs(Dulo::String(dir_));
  }
  void TearDown() override {
    Mem::Testing::failResizesIs(0);
    Mem::Testing::moveOnResizeIs(false);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  std::string dir_;
};

}  // namespace VaroTest
