/*
 * Adapts the kivo_hand library to the manager's driver interface. Listing and opening go through
 * the injected ports, and an opened hand or glove is wrapped in a session object that the manager
 * holds without knowing its type. The manager first queries the hand session, then gives both
 * sessions back to make_backend, which unwraps them and joins them into one composite back-end.
 * Library errors leave here as plain text.
 */
#include "kivo_sdk/manager/kivo_hand_driver.hpp"

#include <utility>

#include "kivo_hand/error/firmware_version.hpp"
#include "kivo_sdk/devices/kivo_hand/composite.hpp"
#include "kivo_sdk/devices/kivo_hand/composite_backend.hpp"

namespace kivo_sdk::manager {

namespace {

namespace hand = devices::kivo_hand;

// Moves the value out of the result, so move-only values such as an opened session pass through as
// well.
template <class T>
DriverResult<T> as_text(kivo::Result<T, ::kivo_hand::HandError> r) {
  if (!r) return kivo::err(r.error().to_string());
  return std::move(*r);
}

class KivoHandSession final : public NativeHandSession {
 public:
  explicit KivoHandSession(std::unique_ptr<::kivo_hand::HandSession> session) : session(std::move(session)) {}
  DriverResult<std::uint8_t> handedness() override { return as_text(session->handedness()); }
  DriverResult<std::string> serial_number() override { return as_text(session->product_sn()); }
  DriverResult<std::string> firmware_version() override {
    // The library gives the version as one packed 32-bit number, which is unpacked here into its
    // printable form.
    auto packed = as_text(session->firmware_version());
    if (!packed) return kivo::err(packed.error());
    return ::kivo_hand::FirmwareVersion::from_u32(*packed).to_string();
  }
  // Public so that make_backend can move the library session out; the wrapper cannot answer
  // queries after that.
  std::unique_ptr<::kivo_hand::HandSession> session;
};

class KivoTactileSession final : public TactileSession {
 public:
  explicit KivoTactileSession(::kivo_hand::TactileGlove glove) : glove(std::move(glove)) {}
  ::kivo_hand::TactileGlove glove;
};

class KivoHandDriver final : public NativeHandDriver {
 public:
  explicit KivoHandDriver(hand::HandPorts ports) : ports_(std::move(ports)) {}

  DriverResult<std::vector<NativeHandListing>> list_hands() override {
    auto listed = as_text(ports_.list_hands());
    if (!listed) return kivo::err(listed.error());
    std::vector<NativeHandListing> out;
    for (const auto& r : *listed) out.push_back({r.serial, r.bus, r.address});
    return out;
  }
  DriverResult<std::unique_ptr<NativeHandSession>> open_hand(const std::optional<std::string>& serial) override {
    // The view points into the caller's string and is used only within this call. Without a serial
    // number the port gets nullopt and the choice of hand is left to it.
    std::optional<std::string_view> wanted;
    if (serial) wanted = *serial;
    auto opened = as_text(ports_.open_hand(wanted));
    if (!opened) return kivo::err(opened.error());
    return std::unique_ptr<NativeHandSession>(std::make_unique<KivoHandSession>(std::move(*opened)));
  }
  DriverResult<std::vector<TactileGloveListing>> list_tactile_gloves() override {
    auto listed = as_text(ports_.list_gloves());
    if (!listed) return kivo::err(listed.error());
    std::vector<TactileGloveListing> out;
    for (const auto& g : *listed) out.push_back({g.usb.serial, g.tty_path});
    return out;
  }
  DriverResult<std::unique_ptr<TactileSession>> open_tactile_glove(const TactileGloveListing& glove) override {
    // A listing can lack its port path, and without one there is nothing to open.
    // find_tactile_glove_for_hand skips such listings beforehand.
    if (!glove.port_path) return kivo::err(std::string("tactile glove has no serial node"));
    auto opened = as_text(ports_.open_glove(*glove.port_path));
    if (!opened) return kivo::err(opened.error());
    return std::unique_ptr<TactileSession>(std::make_unique<KivoTactileSession>(std::move(*opened)));
  }
  std::unique_ptr<kivo_client::NativeHandBackend> make_backend(std::unique_ptr<NativeHandSession> session,
                                                               std::unique_ptr<TactileSession> glove,
                                                               const std::string& serial_number) override {
    // Only sessions made by this driver hold a library session. A null session, one of another
    // driver or one already emptied yields a null back-end, which the caller must check for.
    auto* opened = dynamic_cast<KivoHandSession*>(session.get());
    if (opened == nullptr || !opened->session) return nullptr;
    std::optional<::kivo_hand::TactileGlove> paired;
    // A dynamic_cast of null gives null, so a missing glove and a glove of another driver both
    // leave `paired` empty, and the hand is built without tactile.
    if (auto* g = dynamic_cast<KivoTactileSession*>(glove.get())) paired.emplace(std::move(g->glove));
    auto composite = hand::ZuveZaveComposite::create(serial_number, std::move(opened->session), std::move(paired));
    return hand::composite_backend(std::move(composite));
  }

 private:
  hand::HandPorts ports_;
};

}  // namespace

// Makes a new driver on each call, over the ports the caller gives it.
std::shared_ptr<NativeHandDriver> kivo_hand_driver(devices::kivo_hand::HandPorts ports) {
  return std::make_shared<KivoHandDriver>(std::move(ports));
}

// The process-wide driver over the system's ports, built on first use and shared by later callers.
std::shared_ptr<NativeHandDriver> kivo_hand_driver() {
  static const auto driver = kivo_hand_driver(devices::kivo_hand::system_hand_ports());
  return driver;
}

}  // namespace kivo_sdk::manager
