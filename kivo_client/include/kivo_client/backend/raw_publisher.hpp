// The publisher a client device hands out for one topic. Three forms stand
// behind it: the Zenoh back-end's publisher, the in-process hand driver's own
// object and a native publish stream; each implements RawPublisherObject.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kivo_client/error/client_error.hpp"
#include "kivo_core/result.hpp"

namespace kivo_client {

class RawPublisherObject {
 public:
  virtual ~RawPublisherObject() = default;
  // Sends one payload; Disconnected once the publisher is closed.
  virtual kivo::Result<kivo::Unit, ClientError> send(std::span<const std::uint8_t> payload) = 0;
  // The same with a payload it may keep (a native stream queues it).
  virtual kivo::Result<kivo::Unit, ClientError> send_owned(std::vector<std::uint8_t> payload) { return send(payload); }
};

class RawPublisher {
 public:
  explicit RawPublisher(std::unique_ptr<RawPublisherObject> object) : object_(std::move(object)) {}

  // Disconnected when no publisher stands behind it.
  kivo::Result<kivo::Unit, ClientError> send(std::span<const std::uint8_t> payload) const {
    if (!object_) return kivo::err(ClientError::Disconnected{});
    return object_->send(payload);
  }
  kivo::Result<kivo::Unit, ClientError> send(std::vector<std::uint8_t>&& payload) const {
    if (!object_) return kivo::err(ClientError::Disconnected{});
    return object_->send_owned(std::move(payload));
  }

 private:
  std::unique_ptr<RawPublisherObject> object_;
};

}  // namespace kivo_client
