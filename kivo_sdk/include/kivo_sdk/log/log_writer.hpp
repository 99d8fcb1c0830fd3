// The body of the SDK log writer thread ("kivo-log-writer"): takes lines off
// the SDK log queue and writes them by route to the terminal and the file
// outputs, flushing both when the queue runs empty, reporting lines lost to a
// full queue, and acknowledging flush requests once everything queued before
// them is flushed. It polls with 1 ms sleeps for about 50 ms after activity,
// then blocks; it returns when every sender is gone.
#pragma once

#include <memory>

#include "kivo_sdk/log/log_output.hpp"
#include "kivo_sdk/log/sdk_log_sink.hpp"

namespace kivo_sdk::log {

// `file` may be null (no file: file-only lines go nowhere).
void run_log_writer(LogReceiver rx, std::shared_ptr<LogOutput> file, std::shared_ptr<LogOutput> terminal,
                    std::shared_ptr<SdkLoggerState> state);

}  // namespace kivo_sdk::log
