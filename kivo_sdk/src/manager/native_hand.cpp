// Opening a first-generation hand on its own USB link in this process.
#include <fmt/format.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_hand/composite.hpp"
#include "kivo_sdk/manager/native_hands.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"

namespace kivo_sdk::manager {

namespace {

// The raw side byte of the driver: 0 right, 1 left.
std::optional<Handedness> side_from_driver(std::uint8_t raw) {
  // Any other byte, 2 for example, gives nullopt, and connect_native_hand then fails instead of
  // assuming a side.
  if (raw == 0) return Handedness::Right;
  if (raw == 1) return Handedness::Left;
  return std::nullopt;
}

}  // namespace

// Does the device work first (open, read side, serial number and firmware, pair a glove) and only
// then takes the alias lock to register. A failure up to that point returns with the manager's
// maps unchanged, and the opened sessions are closed by their owners going out of scope.
kivo::Result<SdkManager::DevicePtr, SdkError> SdkManager::connect_native_hand(const std::string& alias,
                                                                              NativeHandTarget target,
                                                                              const ConnectOptions&) {
  auto& driver = *services_.hands;
  auto opened = driver.open_hand(target.serial_number);
  if (!opened.ok()) return kivo::err(SdkError::Internal{fmt::format("hand open: {}", opened.error())});
  auto hand = std::move(opened).value();

  auto raw_side = hand->handedness();
  if (!raw_side.ok()) return kivo::err(SdkError::Internal{fmt::format("handedness read: {}", raw_side.error())});
  const auto side = side_from_driver(raw_side.value());
  if (!side) {
    return kivo::err(SdkError::Internal{fmt::format("invalid handedness from device: {}", raw_side.value())});
  }

  std::string sn;
  // The hand's own serial number wins, then the requested one, then the alias. With no reported
  // and no requested number, alias "left" gives serial number "left", so the later steps have a
  // key to work with.
  if (auto reported = hand->serial_number(); reported.ok() && !reported.value().empty()) {
    sn = std::move(reported).value();
  } else if (target.serial_number) {
    sn = *target.serial_number;
  } else {
    sn = alias;
  }
  std::string firmware;
  // A failed read leaves the version empty and does not stop the connect.
  if (auto fw = hand->firmware_version(); fw.ok()) firmware = std::move(fw).value();

  std::unique_ptr<TactileSession> glove;
  // The glove is optional: a failed scan, no match or a failed open is logged, and the hand goes
  // on with a null glove.
  if (target.pair_tactile) {
    auto gloves = driver.list_tactile_gloves();
    if (!gloves.ok()) {
      KIVO_WARN(kLogTarget, "tactile scan failed: {} — hand will register without tactile", gloves.error());
    } else {
      // Needs the side read from the hand above, because gloves are matched by handedness.
      const auto match = find_tactile_glove_for_hand(gloves.value(), *side);
      if (!match) {
        KIVO_INFO(kLogTarget, "no tactile glove matching handedness {} on bus — hand will register without tactile",
                  *side);
      } else if (auto g = driver.open_tactile_glove(*match); !g.ok()) {
        KIVO_WARN(kLogTarget, "tactile open failed for {}: {} — hand will register without tactile",
                  match->serial_number, g.error());
      } else {
        glove = std::move(g).value();
        KIVO_INFO(kLogTarget, "tactile glove paired (handedness {}, sn {})", *side, match->serial_number);
      }
    }
  }

  auto backend = driver.make_backend(std::move(hand), std::move(glove), sn);
  if (!backend) return kivo::err(SdkError::Internal{"hand open: no back-end"});
  kivo_client::DeviceIdentity id;
  id.name = alias;
  id.serial_number = sn;
  // The same form as the address in native_hand_discovery_records, so a scanned hand and a
  // connected one have equal addresses when their serial numbers agree.
  id.discovered.address = fmt::format("{}{}", kUsbHandPrefix, sn);
  id.discovered.serial_number = sn;
  auto client =
      kivo_client::ClientDevice::create(kivo_client::DeviceBackend::native_hand(std::move(backend)), std::move(id));

  DevicePtr handle;
  {
    // Held until the connect is reported, so a disconnect or cleanup of the same alias cannot run
    // in between.
    auto lock = connect_lock(alias);
    std::lock_guard held(*lock);
    // Comes before the predecessor's cleanup: if the client refuses the alias, this returns with
    // the earlier SDK state still in place.
    KIVO_TRY(services_.client->register_alias(alias, sn, client).map_err(SdkError::from_client_error));
    // Must precede store_device. It removes whatever handle the alias maps to, so afterwards it
    // would remove the new one.
    cleanup_predecessor(alias);
    handle = store_device(alias, client);
    ConnectReport report;
    report.alias = alias;
    report.serial_number = sn;
    report.device_class = handle->device_class();
    report.side = std::string(to_string(*side));
    report.firmware_version = firmware;
    report.device_mode = services_.telemetry->read_device_mode(*handle);
    services_.telemetry->report_connect(report);
  }
  // Hooked up after the handle is stored, so a cleanup finds the entry it has to remove.
  watch_native_hand_link(alias, client);
  return handle;
}

void SdkManager::watch_native_hand_link(const std::string& alias, const SharedDevice& device) {
  const auto any = device->native_hand_any();
  auto* composite = any ? any->downcast<devices::kivo_hand::ZuveZaveComposite>() : nullptr;
  // A back-end that is not this composite has no link-lost hook to set.
  if (composite == nullptr) return;
  // An unplugged hand is removed as a lost native link is, off the driver's
  // thread that met the failure.
  std::weak_ptr<SdkManager> self = weak_from_this();
  // The device owns the back-end that keeps this callback, so a strong pointer would make a cycle
  // and the device would never be freed.
  std::weak_ptr<kivo_client::ClientDevice> weak_device = device;
  composite->on_link_lost([self, alias, weak_device, runtime = device->runtime_handle()] {
    (void)runtime.spawn_blocking([self, alias, weak_device] {
      // Does nothing once the manager is gone. The weak device lets the cleanup tell this
      // connection from a later one under the same alias.
      if (auto m = self.lock()) m->cleanup_after_disconnect(alias, weak_device, DisconnectReason::TransportError);
    });
  });
}

}  // namespace kivo_sdk::manager
