/*
 * Gives open recordings time to finish when the process exits. The process-wide list holds only
 * weak references to the tickets, and a ticket's destruction is the sign that its recording has
 * ended. The exit handler cancels the live tickets and waits, up to a limit, for them to go.
 */
#include "kivo_recording/encoder/exit_finish.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "kivo_rt/io.hpp"

namespace kivo_recording {
namespace {

struct OpenRecordings {
  std::mutex m;
  std::condition_variable ended;
  std::vector<std::weak_ptr<ExitTicket>> tickets;
  bool handler = false;
};

// Never destroyed: the exit handler uses it.
OpenRecordings& open_recordings() {
  static auto* r = new OpenRecordings;
  return *r;
}

}  // namespace

ExitTicket::ExitTicket(kivo::rt::CancellationToken stop_token, kivo::rt::CancellationToken exit_token)
    : stop_token_(std::move(stop_token)), exit_token_(std::move(exit_token)) {}

ExitTicket::~ExitTicket() {
  auto& r = open_recordings();
  // By now the weak references to this ticket have expired. Taking the mutex keeps the
  // notification from falling between the waiter's check and its sleep.
  std::lock_guard lk(r.m);
  r.ended.notify_all();
}

void ExitTicket::cancel() const {
  stop_token_.cancel();
  exit_token_.cancel();
}

std::shared_ptr<ExitTicket> finish_at_exit(kivo::rt::CancellationToken stop_token,
                                           kivo::rt::CancellationToken exit_token) {
  auto ticket = std::make_shared<ExitTicket>(std::move(stop_token), std::move(exit_token));
  auto& r = open_recordings();
  std::lock_guard lk(r.m);
  std::erase_if(r.tickets, [](const std::weak_ptr<ExitTicket>& w) { return w.expired(); });
  r.tickets.push_back(ticket);
  if (!r.handler) {
    // Registered after the runtime the recording runs on was kept until
    // the exit, so this handler runs while its workers still do.
    kivo::rt::io::make_error_categories();
    // A failed registration leaves handler false, so the next recording tries again.
    r.handler = std::atexit([] { (void)finish_open_recordings(kExitFinishLimit); }) == 0;
  }
  return ticket;
}

bool finish_open_recordings(std::chrono::milliseconds limit) {
  auto& r = open_recordings();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<ExitTicket>> open;
  {
    std::lock_guard lk(r.m);
    for (const auto& w : r.tickets) {
      if (auto t = w.lock()) open.push_back(std::move(t));
    }
  }
  for (const auto& t : open) t->cancel();
  // Must precede the lock below: these references would keep the tickets alive, and dropping the
  // last one runs a destructor that takes the same mutex.
  open.clear();  // the encoder tasks hold the tickets to their end
  std::unique_lock lk(r.m);
  return r.ended.wait_until(lk, deadline, [&] {
    return std::ranges::all_of(r.tickets, [](const std::weak_ptr<ExitTicket>& w) { return w.expired(); });
  });
}

}  // namespace kivo_recording
