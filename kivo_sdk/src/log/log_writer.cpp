/*
 * Drains the log queue on one thread and copies each line to the terminal, the file or both, as
 * its route asks. Lines are written as they arrive, but flushing, drop reports and the answers to
 * flush requests wait until the queue is found empty, so a burst of lines costs one flush. The
 * loop polls for a while after the last work and then blocks, and it returns once the queue is
 * closed.
 */
#include "kivo_sdk/log/log_writer.hpp"

#include <chrono>
#include <thread>
#include <utility>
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
      // The promise is kept rather than answered here, because the lines taken so far may not be
      // flushed yet.
      pending_.push_back(std::move(std::get<FlushRequest>(msg).ack));
    }
  }

  bool has_work() const noexcept { return wrote_ || !pending_.empty(); }

  void settle() {
    // The exchange reads and clears the count in one step, so drops counted meanwhile by other
    // threads go into the next report.
    const std::uint64_t n = state_->dropped_messages.exchange(0, std::memory_order_acq_rel);
    if (n != 0) {
      const std::string line =
          sdk_log_line(Level::Warn, fmt::format("logging sink overloaded: {} message(s) dropped", n),
                       std::chrono::system_clock::now());
      terminal_->write(line);
      if (file_) file_->write(line);
    }
    flush_outputs();
    report_console();
    // Acknowledged only after the flush above, so a waiter wakes when the outputs have been
    // flushed.
    for (auto& ack : pending_) ack.set_value();
    pending_.clear();
    wrote_ = false;
  }

  void flush_outputs() {
    terminal_->flush();
    if (file_) file_->flush();
  }

  // Lines the terminal did not take are in the file; the file says so once
  // when the terminal stops taking lines, and once when it takes them again.
  void report_console() {
    const OutputTally t = terminal_->take_tally();
    if (t.dropped_lines != 0) {
      state_->console_dropped.fetch_add(t.dropped_lines, std::memory_order_relaxed);
      unreported_console_ += t.dropped_lines;
      if (!console_stuck_) {
        console_stuck_ = true;
        file_note("standard error does not take the SDK log: its lines are written to this file only until it does");
      }
    } else if (console_stuck_ && t.wrote) {
      console_stuck_ = false;
      // Resetting the count makes each outage report its own total: tallies of 3 and then 2
      // dropped lines give one notice at the start and "5 line(s)" at the end.
      file_note(fmt::format("standard error takes the SDK log again; {} line(s) were not copied to it",
                            std::exchange(unreported_console_, 0)));
    }
  }

 private:
  std::shared_ptr<LogOutput> file_;
  std::shared_ptr<LogOutput> terminal_;
  std::shared_ptr<SdkLoggerState> state_;
  void file_note(std::string_view message) {
    if (!file_) return;
    file_->write(sdk_log_line(Level::Warn, message, std::chrono::system_clock::now()));
    file_->flush();
  }

  std::vector<std::promise<void>> pending_;
  bool wrote_ = false;
  bool console_stuck_ = false;
  std::uint64_t unreported_console_ = 0;
};

}  // namespace

void run_log_writer(LogReceiver rx, std::shared_ptr<LogOutput> file, std::shared_ptr<LogOutput> terminal,
                    std::shared_ptr<SdkLoggerState> state) {
  Writer w(std::move(file), std::move(terminal), std::move(state));
  // After 49 empty polls with a 1 ms sleep each, the thread stops polling and blocks in recv.
  constexpr int kIdlePolls = 49;
  int idle = 0;
  LogMessage msg;
  for (;;) {
    switch (rx.try_recv(msg)) {
      // The continue belongs to the for loop, so waiting messages are all taken before anything is
      // settled.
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
