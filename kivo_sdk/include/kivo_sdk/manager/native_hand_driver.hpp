// The first-generation hand driver as the manager uses it: listing the hands
// on USB, opening one (and a tactile glove of its side) and building the
// in-process back-end of a client device. The driver implements this
// interface; without one, no hand is ever found.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_client/backend/hand_backend.hpp"
#include "kivo_core/result.hpp"

namespace kivo_sdk::manager {

// Driver errors travel as their display text.
template <class T>
using DriverResult = kivo::Result<T, std::string>;

struct NativeHandListing {
  std::string serial_number;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
};

// A tactile glove on the hand's serial bus.
struct TactileGloveListing {
  std::string serial_number;
  std::optional<std::string> port_path;  // its serial port; none: cannot be opened
  bool operator==(const TactileGloveListing&) const = default;
};

// An open tactile glove.
class TactileSession {
 public:
  virtual ~TactileSession() = default;
};

// An open hand.
class NativeHandSession {
 public:
  virtual ~NativeHandSession() = default;
  // The raw side byte: 0 right, 1 left.
  virtual DriverResult<std::uint8_t> handedness() = 0;
  virtual DriverResult<std::string> serial_number() = 0;
  // Rendered "{}.{}.{}" with an optional suffix.
  virtual DriverResult<std::string> firmware_version() = 0;
};

class NativeHandDriver {
 public:
  virtual ~NativeHandDriver() = default;
  virtual DriverResult<std::vector<NativeHandListing>> list_hands() = 0;
  virtual DriverResult<std::unique_ptr<NativeHandSession>> open_hand(
      const std::optional<std::string>& serial_number) = 0;
  virtual DriverResult<std::vector<TactileGloveListing>> list_tactile_gloves() = 0;
  virtual DriverResult<std::unique_ptr<TactileSession>> open_tactile_glove(const TactileGloveListing& glove) = 0;
  // The composite back-end over the hand, the optional glove and the hand's
  // resource table.
  virtual std::unique_ptr<kivo_client::NativeHandBackend> make_backend(std::unique_ptr<NativeHandSession> hand,
                                                                       std::unique_ptr<TactileSession> glove,
                                                                       const std::string& serial_number) = 0;
};

// No driver in the process: no hand listed, every open refused.
std::shared_ptr<NativeHandDriver> no_native_hand_driver();

}  // namespace kivo_sdk::manager
