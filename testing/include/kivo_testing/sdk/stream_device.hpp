// A client device whose streams the test drives: a Zenoh-style back-end in
// process that opens a broadcast channel per subscription (stream ids 1,
// 2, ...), lets the test publish into them or end them, reports the stream
// ids it was asked to cancel, answers rate requests as scripted, and can hold
// subscribers at a gate until a given number of them have arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_client/manager/client_device.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_sdk::testing {

class StreamBackend final : public kivo_client::ZenohBackendInterface {
 public:
  using ClientError = kivo_client::ClientError;

  StreamBackend() : rt_(std::move(kivo::rt::Runtime::current_thread("stream-fake")).value()) {
    auto [tx, rx] = kivo::rt::mpsc::channel<std::uint16_t>(64);
    cancel_tx_.emplace(std::move(tx));
    cancel_rx_.emplace(std::move(rx));
  }

  // The next `n` subscribe calls wait until all `n` have arrived (or ten
  // seconds passed) before they open their streams.
  void gate_subscribers(int n) {
    std::lock_guard l(m_);
    gate_ = n;
  }
  // Lets the subscribers waiting at the gate through.
  void open_gate() {
    std::lock_guard l(m_);
    gate_ = 0;
    arrived_ = 0;
    gate_cv_.notify_all();
  }
  int subscribe_calls() const {
    std::lock_guard l(m_);
    return subscribe_calls_;
  }
  // Sends one message on every open stream of `path`; the number of streams.
  int publish(const std::string& path, std::vector<std::uint8_t> bytes) {
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return publish_shared(path, shared);
  }
  int publish_shared(const std::string& path, const kivo_client::stream::SharedBytes& message) {
    std::lock_guard l(m_);
    int n = 0;
    for (auto& [id, s] : streams_) {
      if (s.path == path && s.sender) {
        (void)s.sender->send(message);
        ++n;
      }
    }
    return n;
  }
  // Ends every stream of `path`: their readers get what was sent, then the end.
  void end_streams(const std::string& path) {
    std::lock_guard l(m_);
    for (auto& [id, s] : streams_) {
      if (s.path == path) s.sender.reset();
    }
  }
  // The stream ids whose cancel arrived so far.
  std::vector<std::uint16_t> cancelled() {
    std::lock_guard l(m_);
    while (true) {
      auto got = cancel_rx_->try_recv();
      if (!got.ok()) break;
      cancelled_.push_back(got.value());
    }
    return cancelled_;
  }
  void set_subscribe_error(std::optional<ClientError> e) {
    std::lock_guard l(m_);
    subscribe_error_ = std::move(e);
  }
  // What "rate/request" answers: the applied rate or an error.
  void set_rate_reply(kivo::Result<std::uint16_t, ClientError> reply) {
    std::lock_guard l(m_);
    rate_reply_ = std::move(reply);
  }
  int rate_requests() const {
    std::lock_guard l(m_);
    return rate_requests_;
  }

  // What a GET of `path` answers; without a value, PathNotFound.
  void set_value(std::string path, Bytes value) {
    std::lock_guard l(m_);
    values_[std::move(path)] = std::move(value);
  }

  kivo::Result<Bytes, ClientError> get(std::string_view path) override {
    std::lock_guard l(m_);
    auto it = values_.find(std::string(path));
    if (it == values_.end()) return kivo::err(ClientError::PathNotFound{std::string(path)});
    return it->second;
  }
  kivo::Result<kivo::Unit, ClientError> set(std::string_view, std::span<const std::uint8_t>) override {
    return kivo::Unit{};
  }
  kivo::Result<Bytes, ClientError> request(std::string_view, std::span<const std::uint8_t>) override {
    std::lock_guard l(m_);
    ++rate_requests_;
    std::uint16_t v = KIVO_TRY(rate_reply_);
    Bytes out;  // postcard varint
    do {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      out.push_back(v != 0 ? (b | 0x80) : b);
    } while (v != 0);
    return out;
  }
  kivo::Result<Subscription, ClientError> subscribe(std::string_view path) override {
    std::unique_lock l(m_);
    ++subscribe_calls_;
    if (gate_ > 0) {
      ++arrived_;
      if (arrived_ >= gate_) {
        gate_ = 0;
        arrived_ = 0;
        gate_cv_.notify_all();
      } else {
        gate_cv_.wait_for(l, std::chrono::seconds(10), [&] { return gate_ == 0; });
      }
    }
    if (subscribe_error_) return kivo::err(*subscribe_error_);
    const std::uint16_t id = next_id_++;
    auto [tx, rx] = kivo::rt::broadcast::channel<kivo_client::stream::SharedBytes>(1024);
    streams_[id] = Stream{std::string(path), std::move(tx)};
    return Subscription{id, std::move(rx)};
  }
  kivo::Result<kivo_client::RawPublisher, ClientError> publisher(std::string_view) override {
    return kivo::err(ClientError::Unsupported{"none"});
  }
  kivo::Result<kivo_client::time_sync::TimeSyncResult, ClientError> sync_time() override {
    return kivo::err(ClientError::Unsupported{"none"});
  }
  kivo_client::stream::CancelSender cancel_sender() const override { return *cancel_tx_; }
  bool session_alive() const override { return true; }
  kivo_client::SharedLinkEnd link_end() const override { return link_end_; }
  kivo::rt::Handle handle() const override { return rt_.handle(); }
  void close() override {}

 private:
  struct Stream {
    std::string path;
    std::optional<kivo_client::stream::StreamSender> sender;
  };

  mutable std::mutex m_;
  std::condition_variable gate_cv_;
  int gate_ = 0;
  int arrived_ = 0;
  int subscribe_calls_ = 0;
  int rate_requests_ = 0;
  std::uint16_t next_id_ = 1;
  std::map<std::uint16_t, Stream> streams_;
  std::map<std::string, Bytes> values_;
  std::vector<std::uint16_t> cancelled_;
  std::optional<ClientError> subscribe_error_;
  kivo::Result<std::uint16_t, ClientError> rate_reply_ = std::uint16_t{0};
  kivo::rt::Runtime rt_;
  std::optional<kivo_client::stream::CancelSender> cancel_tx_;
  std::optional<kivo_client::stream::CancelReceiver> cancel_rx_;
  kivo_client::SharedLinkEnd link_end_ = std::make_shared<kivo_client::LinkEnd>();
};

// A client device over a StreamBackend whose capability lists `entries`
// and, when given, the rate capabilities.
inline std::shared_ptr<kivo_client::ClientDevice> stream_client(
    std::shared_ptr<StreamBackend> backend, std::vector<kivo_client::CapabilityEntry> entries,
    std::string sn = "STREAMSN0001", std::optional<kivo_client::RateCapabilities> rates = std::nullopt) {
  kivo_client::DeviceIdentity id;
  id.name = sn;
  id.serial_number = std::move(sn);
  auto client = kivo_client::ClientDevice::create(kivo_client::DeviceBackend::zenoh(std::move(backend)), std::move(id));
  kivo_client::CapabilityMap map;
  map.resources = std::move(entries);
  map.rate_capabilities = std::move(rates);
  client->replace_capabilities(std::move(map));
  return client;
}

}  // namespace kivo_sdk::testing
