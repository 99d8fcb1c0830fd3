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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo_testing {

struct McapReport {
  int exit_status = -1;
  nlohmann::json json;  // null when the reader printed no report
};

enum class McapPasses { All, Stream };

// One report per file, in order, from one run of the reader.
inline std::vector<McapReport> read_mcaps(const std::vector<std::filesystem::path>& files,
                                          McapPasses passes = McapPasses::All) {
  std::vector<McapReport> reports(files.size());
  const std::string node = KIVO_NODE_EXECUTABLE;
  const std::filesystem::path script = std::filesystem::path(KIVO_MCAP_READER_DIR) / "validate.mjs";
  if (node.empty() || node.ends_with("-NOTFOUND")) {
    ADD_FAILURE() << "node was not found when the build was configured; install nodejs and npm (scripts/setup)";
    return reports;
  }
  if (!std::filesystem::exists(std::filesystem::path(KIVO_MCAP_READER_DIR) / "node_modules" / "@mcap" / "core")) {
    ADD_FAILURE() << "the MCAP reader's packages are missing: run scripts/setup (npm ci in testing/mcap_reader)";
    return reports;
  }
  std::string command = "'" + node + "' '" + script.string() + "'";
  if (passes == McapPasses::Stream) command += " --stream";
  for (const auto& f : files) command += " '" + f.string() + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return reports;
  }
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::size_t at = 0;
  for (auto& report : reports) {
    const std::size_t nl = out.find('\n', at);
    report.json = nlohmann::json::parse(out.substr(at, nl == std::string::npos ? nl : nl - at), nullptr, false);
    at = nl == std::string::npos ? out.size() : nl + 1;
    if (report.json.is_discarded()) {
      ADD_FAILURE() << "the MCAP reader printed no report: " << out;
      report.json = nullptr;
      report.exit_status = exit_status == 0 ? -1 : exit_status;
      continue;
    }
    // The run's status for one file: that of its own report.
    report.exit_status = exit_status < 0 ? exit_status : (report.json["valid"] == true ? 0 : 1);
  }
  return reports;
}

inline McapReport read_mcap(const std::filesystem::path& file, McapPasses passes = McapPasses::All) {
  return std::move(read_mcaps({file}, passes).front());
}

}  // namespace kivo_testing
