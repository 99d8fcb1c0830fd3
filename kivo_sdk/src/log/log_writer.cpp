#include "kivo_sdk/log/log_writer.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kivo_sdk/log/line_format.hpp"

namespace kivo_sdk::log {

namespace {

class Writer {
 public:
  Writer(std::shared_ptr<LogOutput> file, std::shared_ptr<LogOutput> terminal, std::shared_ptr<SdkLoggerState> state)
      : file_(std::move(file)), terminal_(std::move(terminal)), state_(std::move(state)) {}

  void take(LogMessage& msg) {
    if (auto* line = std::get_if<SdkLogEntry>(&msg)) {
      const auto route = static_cast<LogRoute>(line->route);
      if (route != LogRoute::FileOnly) terminal_->write(line->text);
      if (route != LogRoute::TerminalOnly && file_) file_->write(line->text);
      wrote_ = true;
    } else {
      pending_.push_back(std::move(std::get<FlushRequest>(msg).ack));
    }
  }

  bool has_work() const noexcept { return wrote_ || !pending_.empty(); }

  void settle() {
    const std::uint64_t n = state_->dropped_messages.exchange(0, std::memory_order_acq_rel);
    if (n != 0) {
      const std::string line =
          sdk_log_line(Level::Warn, fmt::format("logging sink overloaded: {} message(s) dropped", n),
                       std::chrono::system_clock::now());
      terminal_->write(line);
      if (file_) file_->write(line);
    }
    flush_outputs();
    for (auto& ack : pending_) ack.set_value();
    pending_.clear();
    wrote_ = false;
  }

  void flush_outputs() {
    terminal_->flush();
    if (file_) file_->flush();
  }

 private:
  std::shared_ptr<LogOutput> file_;
  std::shared_ptr<LogOutput> terminal_;
  std::shared_ptr<SdkLoggerState> state_;
  std::vector<std::promise<void>> pending_;
  bool wrote_ = false;
};

}  // namespace

void run_log_writer(LogReceiver rx, std::shared_ptr<LogOutput> file, std::shared_ptr<LogOutput> terminal,
                    std::shared_ptr<SdkLoggerState> state) {
  Writer w(std::move(file), std::move(terminal), std::move(state));
  constexpr int kIdlePolls = 49;
  int idle = 0;
  LogMessage msg;
  for (;;) {
    switch (rx.try_recv(msg)) {
      case RecvStatus::Item: w.take(msg); continue;
      case RecvStatus::Closed: w.flush_outputs(); return;
      case RecvStatus::Empty: break;
    }
    if (w.has_work()) {
      w.settle();
      idle = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (idle < kIdlePolls) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      if (!rx.recv(msg)) {
        w.flush_outputs();
        return;
      }
      w.take(msg);
      idle = 0;
    }
  }
}

}  // namespace kivo_sdk::log
