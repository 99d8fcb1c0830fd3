// How `kivo-clientctl sub` learns that its stream is over: the text it
// prints when the stream ends, and, for a device reached over Zenoh (whose
// link the client does not watch), a watch of the device's "@alive" token
// that ends the link when the token goes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kivo_client/backend/device_backend.hpp"
#include "kivo_client/manager/client_manager.hpp"

namespace clientctl {

class AliveWatch;

// What ended the stream: the device's going away when its "@alive" token went
// (`watch`, may be null), else the reason its link recorded, else the
// client's Disconnected text.
std::string end_text(const kivo_client::stream::RawStream& stream, const AliveWatch* watch);

// While it lives, follows the "@alive" token of a Zenoh device; when the
// token goes, the device is disconnected under `alias`, which ends its
// streams.
class AliveWatch {
 public:
  // None for a device whose back-end announces no presence (only Zenoh
  // does), or when the watch cannot be declared (the stream then ends only with the program).
  static std::unique_ptr<AliveWatch> start(const kivo_client::SharedDevice& device, std::string alias);
  ~AliveWatch();
  // True once the device's token went.
  bool gone() const;
  AliveWatch(const AliveWatch&) = delete;
  AliveWatch& operator=(const AliveWatch&) = delete;

 private:
  // Shared with the Zenoh callback, which may outlive the watch briefly.
  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    bool gone = false;
    bool stop = false;
    void set(bool State::*flag);
  };

  AliveWatch() = default;

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<kivo_client::PresenceWatch> presence_;  // the back-end's watch of the token
  std::thread thread_;                                    // disconnects, off the Zenoh callback
};

}  // namespace clientctl
