// Cost on the logging thread of the SDK logger behind the logging facade: a
// call site whose level is filtered out, a record the target filter drops,
// and a line that is formatted and queued for the writer thread.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/log/sdk_logger.hpp"

namespace {

using namespace kivo_sdk::log;

class NullOutput final : public LogOutput {
 public:
  void write(std::string_view) override {}
  void flush() override {}
};

// A logger at SDK level 3 installed in the facade, writing to a file in a
// fresh temporary folder.
class InstalledLogger {
 public:
  InstalledLogger() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo_log_bench_XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    SdkLogConfig c;
    c.log_dir = dir_;
    c.level = 3;
    c.terminal = std::make_shared<NullOutput>();
    session_ = SdkLogSession::start(std::move(c));
    previous_ = kivo::log::set_sink(session_->logger());
    previous_level_ = kivo::log::max_level();
    kivo::log::set_max_level(session_->logger()->filter().max_level());
  }
  ~InstalledLogger() {
    kivo::log::set_max_level(previous_level_);
    kivo::log::set_sink(std::move(previous_));
    session_->flush_pending(std::chrono::seconds(5));
    session_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SdkLogSession& session() { return *session_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<SdkLogSession> session_;
  std::shared_ptr<kivo::log::Sink> previous_;
  kivo::log::Level previous_level_;
};

void BM_FilteredOutLevel(benchmark::State& state) {
  InstalledLogger logger;
  std::uint64_t i = 0;
  for (auto _ : state) {
    KIVO_DEBUG("kivo_sdk::manager", "frame {} of {}", ++i, "device");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredOutLevel);

void BM_FilteredOutTarget(benchmark::State& state) {
  InstalledLogger logger;
  std::uint64_t i = 0;
  for (auto _ : state) {
    KIVO_INFO("zenoh_link::tcp", "frame {} of {}", ++i, "device");
  }
}
BENCHMARK(BM_FilteredOutTarget);

void BM_EnqueuedLine(benchmark::State& state) {
  InstalledLogger logger;
  std::uint64_t i = 0;
  const std::uint64_t dropped_before = logger.session().state()->dropped_total.load();
  for (auto _ : state) {
    KIVO_INFO("kivo_sdk::device", "[{}] GET {} -> {}", "SN0001", "calibration.hand_model_path", ++i);
  }
  state.counters["dropped"] = static_cast<double>(logger.session().state()->dropped_total.load() - dropped_before);
}
BENCHMARK(BM_EnqueuedLine);

}  // namespace

namespace {

void BM_FormatLine(benchmark::State& state) {
  fmt::memory_buffer out;
  for (auto _ : state) {
    out.clear();
    kivo_sdk::log::format_sdk_log_line(out, kivo::log::Level::Info, "[SN0001] GET calibration.hand_model_path -> 1",
                                       std::chrono::system_clock::now());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatLine);

}  // namespace
