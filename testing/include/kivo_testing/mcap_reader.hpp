// Runs the reference MCAP reader (testing/mcap_reader/validate.mjs under
// node) on a file and gives its JSON report; with `McapPasses::Stream`, only
// its streaming pass, which reads a file up to where it ends (a file a killed
// writer left). The test target defines
// KIVO_NODE_EXECUTABLE (empty when node was not found) and
// KIVO_MCAP_READER_DIR. Without node, or without the reader's packages
// (scripts/setup installs them), the calling test fails: a written file is
// never taken as valid unchecked.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace kivo_testing {

struct McapReport {
  int exit_status = -1;
  nlohmann::json json;  // null when the reader printed no report
};

enum class McapPasses { All, Stream };

inline McapReport read_mcap(const std::filesystem::path& file, McapPasses passes = McapPasses::All) {
  McapReport report;
  const std::string node = KIVO_NODE_EXECUTABLE;
  const std::filesystem::path script = std::filesystem::path(KIVO_MCAP_READER_DIR) / "validate.mjs";
  if (node.empty() || node.ends_with("-NOTFOUND")) {
    ADD_FAILURE() << "node was not found when the build was configured; install nodejs and npm (scripts/setup)";
    return report;
  }
  if (!std::filesystem::exists(std::filesystem::path(KIVO_MCAP_READER_DIR) / "node_modules" / "@mcap" / "core")) {
    ADD_FAILURE() << "the MCAP reader's packages are missing: run scripts/setup (npm ci in testing/mcap_reader)";
    return report;
  }
  const std::string command = "'" + node + "' '" + script.string() + "' " +
                              (passes == McapPasses::Stream ? "--stream " : "") + "'" + file.string() + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return report;
  }
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  report.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  report.json = nlohmann::json::parse(out, nullptr, false);
  if (report.json.is_discarded()) {
    ADD_FAILURE() << "the MCAP reader printed no report: " << out;
    report.json = nullptr;
  }
  return report;
}

}  // namespace kivo_testing
