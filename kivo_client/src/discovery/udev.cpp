// The udev queries through libudev.
#include "kivo_client/discovery/udev.hpp"

#include <libudev.h>

namespace kivo_client::discovery {
namespace {

// A device of libudev's; `owned` when this object holds its reference (an
// ancestor's belongs to the device it was found from).
class LibudevDevice final : public UdevDevice {
 public:
  LibudevDevice(udev_device* dev, bool owned) : dev_(dev), owned_(owned) {}
  ~LibudevDevice() override {
    // An ancestor is borrowed from its child in libudev, so dropping a reference for it here would
    // release one that this object never took.
    if (owned_) ::udev_device_unref(dev_);
  }
  LibudevDevice(const LibudevDevice&) = delete;
  LibudevDevice& operator=(const LibudevDevice&) = delete;

  // The string belongs to the libudev device, as do those from sysattr, so callers must copy it
  // before this object goes.
  const char* devnode() override { return ::udev_device_get_devnode(dev_); }
  bool has_parent() override { return ::udev_device_get_parent(dev_) != nullptr; }
  UdevDevice* ancestor(const char* subsystem, const char* devtype) override {
    udev_device* found = ::udev_device_get_parent_with_subsystem_devtype(dev_, subsystem, devtype);
    if (found == nullptr) return nullptr;
    // The wrapper is kept in this object, so the returned pointer stays valid until this device is
    // destroyed. Each call adds a wrapper, even for an ancestor already found.
    ancestors_.push_back(std::make_unique<LibudevDevice>(found, false));
    return ancestors_.back().get();
  }
  const char* sysattr(const char* name) override { return ::udev_device_get_sysattr_value(dev_, name); }

 private:
  udev_device* dev_;
  bool owned_;
  std::vector<std::unique_ptr<LibudevDevice>> ancestors_;
};

class Libudev final : public Udev {
 public:
  // Takes over the caller's reference to the context, which the destructor gives back.
  explicit Libudev(udev* u) : udev_(u) {}
  ~Libudev() override { ::udev_unref(udev_); }
  Libudev(const Libudev&) = delete;
  Libudev& operator=(const Libudev&) = delete;

  std::optional<std::vector<std::string>> scan_subsystem(const char* subsystem) override {
    udev_enumerate* e = ::udev_enumerate_new(udev_);
    if (e == nullptr) return std::nullopt;
    // Stays empty when the filter or the scan fails. A scan that succeeds but finds nothing gives
    // an empty list instead, so callers can tell the two apart.
    std::optional<std::vector<std::string>> out;
    if (::udev_enumerate_add_match_subsystem(e, subsystem) >= 0 && ::udev_enumerate_scan_devices(e) >= 0) {
      out.emplace();
      udev_list_entry* entry = nullptr;
      udev_list_entry_foreach(entry, ::udev_enumerate_get_list_entry(e)) {
        out->emplace_back(::udev_list_entry_get_name(entry));
      }
    }
    ::udev_enumerate_unref(e);
    return out;
  }

  std::unique_ptr<UdevDevice> device(const std::string& syspath) override {
    udev_device* dev = ::udev_device_new_from_syspath(udev_, syspath.c_str());
    if (dev == nullptr) return nullptr;
    // udev_device_new_from_syspath returns a new reference, hence owned is true.
    return std::make_unique<LibudevDevice>(dev, true);
  }

 private:
  udev* udev_;
};

}  // namespace

std::unique_ptr<Udev> open_system_udev() {
  udev* u = ::udev_new();
  if (u == nullptr) return nullptr;
  return std::make_unique<Libudev>(u);
}

}  // namespace kivo_client::discovery
