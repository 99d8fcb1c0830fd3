// Recordings that the process exit finishes. A process that leaves main or
// calls exit with recordings still running has them finished as if stopped:
// an exit handler cancels each one's stop token (its channel recorders end)
// and its exit token (its encoder task writes what is queued, finishes the
// file and ends), then waits until every encoder task has ended, for at most
// kExitFinishLimit in all. A recording takes part while its ExitTicket lives;
// the encoder task holds it to its end.
#pragma once

#include <chrono>
#include <memory>

#include "kivo_rt/sync.hpp"

namespace kivo_recording {

inline constexpr std::chrono::seconds kExitFinishLimit{5};

class ExitTicket {
 public:
  ExitTicket(kivo::rt::CancellationToken stop_token, kivo::rt::CancellationToken exit_token);
  ~ExitTicket();
  ExitTicket(const ExitTicket&) = delete;
  ExitTicket& operator=(const ExitTicket&) = delete;

  void cancel() const;

 private:
  kivo::rt::CancellationToken stop_token_;
  kivo::rt::CancellationToken exit_token_;
};

// Enrols a recording: the exit cancels `stop_token` and `exit_token` while
// the ticket lives. Installs the exit handler at the first call.
std::shared_ptr<ExitTicket> finish_at_exit(kivo::rt::CancellationToken stop_token,
                                           kivo::rt::CancellationToken exit_token);

// What the exit handler does, for the tests: finishes the enrolled
// recordings, waiting at most `limit`; false when some did not end in time.
bool finish_open_recordings(std::chrono::milliseconds limit);

}  // namespace kivo_recording
