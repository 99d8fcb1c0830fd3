// The back-end of a device reached over Zenoh. GET, SET and requests are
// queries through the query proxy; subscriptions are Zenoh subscribers, one
// per path, whose samples are fanned out over a broadcast channel to every
// stream of that path; publishing is a put; close stops all of it and closes
// an owned session. Every operation is synchronous for its caller and runs
// its Zenoh work on the back-end's own runtime.
//
// Log target: kivo_client::backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_client/backend/device_backend.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_client/zenoh/proxy.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_client {

inline constexpr std::size_t kZenohBroadcastCapacity = 4096;
inline constexpr std::size_t kZenohStreamCommandCapacity = 64;

class ZenohBackend : public ZenohBackendInterface, public std::enable_shared_from_this<ZenohBackend> {
 public:
  enum class Role { Router, ClientAttach };

  // The back-end of one device on `proxy`'s session. Router role: the periodic
  // time synchronisation starts on `runtime`.
  static std::shared_ptr<ZenohBackend> create(ZenohProxy proxy, kivo::rt::Runtime runtime, Role role);
  ~ZenohBackend() override;

  kivo::Result<Bytes, ClientError> get(std::string_view path) override;
  kivo::Result<kivo::Unit, ClientError> set(std::string_view path, std::span<const std::uint8_t> value) override;
  kivo::Result<Bytes, ClientError> request(std::string_view path, std::span<const std::uint8_t> payload) override;
  kivo::Result<Subscription, ClientError> subscribe(std::string_view path) override;
  kivo::Result<RawPublisher, ClientError> publisher(std::string_view path) override;
  kivo::Result<time_sync::TimeSyncResult, ClientError> sync_time() override;
  stream::CancelSender cancel_sender() const override { return stream_commands_; }
  bool session_alive() const override { return session_alive_.load(); }
  SharedLinkEnd link_end() const override { return link_end_; }
  kivo::rt::Handle handle() const override;
  kivo::Result<std::unique_ptr<PresenceWatch>, ClientError> watch_presence(
      std::function<void()> on_gone) const override;

  kivo::Result<kivo::Unit, ClientError> ensure_alive() const;
  // Stops the time synchronisation and every subscription, then closes the
  // session unless it is the process-wide shared one.
  void close() override;

  // One put on the resource key of `path` (what the back-end's publishers send).
  kivo::Result<kivo::Unit, ClientError> publish(std::string_view path, std::span<const std::uint8_t> payload);

  ZenohProxy proxy() const { return proxy_; }
  const kivo::rt::Runtime& runtime() const;
  time_sync::OffsetCell time_offset() const { return time_offset_; }
  // Paths with a live subscriber.
  std::size_t subscription_count() const;
  // Starts the stream-id counter elsewhere (tests of the wrap-around).
  void set_next_stream_id(std::uint16_t id) { next_stream_id_.store(id); }

  struct Subscriptions;

 private:
  ZenohBackend(ZenohProxy proxy, kivo::rt::Runtime runtime);

  // The synchronous-call rule: the task's result, run on the back-end's runtime.
  template <class T>
  kivo::Result<T, ClientError> run(kivo::rt::Task<kivo::Result<T, ClientError>> task) const;

  ZenohProxy proxy_;
  std::optional<kivo::rt::Runtime> runtime_;
  std::shared_ptr<Subscriptions> subscriptions_;
  stream::CancelSender stream_commands_;
  time_sync::OffsetCell time_offset_;
  kivo::rt::JoinHandle<void> time_sync_task_;
  kivo::rt::JoinHandle<void> stream_command_drain_;
  std::atomic<std::uint16_t> next_stream_id_{1};
  std::atomic<bool> session_alive_{true};
  SharedLinkEnd link_end_ = std::make_shared<LinkEnd>();
};

}  // namespace kivo_client
