// The standard output of one reference script under tests/reference, run by
// Debian's python3; the script must exit with status 0.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kivo_hand::testing {

inline std::string reference_output(const std::string& script) {
  const std::string command = std::string(KIVO_HAND_PYTHON3) + " " + KIVO_HAND_REFERENCE_DIR "/" + script;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return status == 0 ? out : std::string();
}

}  // namespace kivo_hand::testing
