// The heartbeat task of a native session and the request helper it shares
// with the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "kivo_client/device/disconnect_notifier.hpp"
#include "kivo_client/device/session.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/message/actor.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_rt/time.hpp"

namespace kivo_client::device::detail {

using Flag = std::shared_ptr<std::atomic<bool>>;

struct HeartbeatContext {
  message::MessageActorHandle actor;
  Flag stop;
  Flag reset;
  Flag closed;
  std::shared_ptr<SessionCell> session;
  std::shared_ptr<std::atomic<std::uint32_t>> threshold;
  DisconnectNotifier notifier;
  std::uint32_t session_id = 0;
  std::uint16_t interval_ms = 1000;
};

// Heartbeats every interval until stopped; gives the session up after the
// threshold of consecutive failures, or at once when the device says the
// session is invalid.
kivo::rt::Task<void> heartbeat_task(HeartbeatContext ctx);

using RequestOutcome = kivo::Result<kivo_core::proto::WireFrame, ClientError>;
// One request through the actor, waited for at most `limit`: none when the
// limit passed first (the request is then abandoned).
kivo::rt::Task<std::optional<RequestOutcome>> request_within(message::MessageActorHandle actor,
                                                             kivo_core::proto::WireFrame frame,
                                                             kivo::rt::Duration limit);

}  // namespace kivo_client::device::detail
