// The untyped publisher a client device hands out for one topic. Two forms
// stand behind it: the Zenoh back-end's publisher and the in-process hand
// driver's own object; both implement RawPublisherObject.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "kivo_client/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo_client {

class RawPublisherObject {
 public:
  virtual ~RawPublisherObject() = default;
  // Sends one payload; Disconnected once the publisher is closed.
  virtual kivo::Result<kivo::Unit, ClientError> send(std::span<const std::uint8_t> payload) = 0;
};

class RawPublisher {
 public:
  explicit RawPublisher(std::unique_ptr<RawPublisherObject> object) : object_(std::move(object)) {}

  // Disconnected when no publisher stands behind it.
  kivo::Result<kivo::Unit, ClientError> send(std::span<const std::uint8_t> payload) const {
    if (!object_) return kivo::err(ClientError::Disconnected{});
    return object_->send(payload);
  }

 private:
  std::unique_ptr<RawPublisherObject> object_;
};

}  // namespace kivo_client
