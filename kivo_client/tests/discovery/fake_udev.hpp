// A udev double: the devices of one scan as the test lays them out, the
// failures it chooses, and the attributes the enumeration asked for.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_client/discovery/udev.hpp"

namespace kivo_client::discovery::testing {

struct FakeUdevNode {
  std::optional<std::string> devnode;
  bool has_parent = true;
  // The attributes of its "usb"/"usb_device" ancestor; none when it has none.
  std::optional<std::map<std::string, std::string>> usb;
};

class FakeUdev final : public Udev {
 public:
  // Listed by the scan in this order; a syspath without a node is gone by
  // the time it is looked up.
  std::vector<std::string> listed;
  std::map<std::string, FakeUdevNode> nodes;
  bool scan_fails = false;
  // "subsystem" of each scan; "subsystem/devtype" of each ancestor asked for.
  std::vector<std::string> scans;
  std::vector<std::string> ancestors_asked;
  std::vector<std::string> attributes_read;  // "syspath:name"

  // Adds `syspath` to the listing with `node`.
  void add(const std::string& syspath, FakeUdevNode node) {
    listed.push_back(syspath);
    nodes[syspath] = std::move(node);
  }

  std::optional<std::vector<std::string>> scan_subsystem(const char* subsystem) override {
    scans.emplace_back(subsystem);
    if (scan_fails) return std::nullopt;
    return listed;
  }

  std::unique_ptr<UdevDevice> device(const std::string& syspath) override {
    const auto it = nodes.find(syspath);
    if (it == nodes.end()) return nullptr;
    return std::make_unique<Device>(*this, syspath, it->second);
  }

 private:
  class Usb final : public UdevDevice {
   public:
    Usb(FakeUdev& owner, std::string syspath, const std::map<std::string, std::string>& attrs)
        : owner_(owner), syspath_(std::move(syspath)), attrs_(attrs) {}
    const char* devnode() override { return nullptr; }
    bool has_parent() override { return true; }
    UdevDevice* ancestor(const char*, const char*) override { return nullptr; }
    const char* sysattr(const char* name) override {
      owner_.attributes_read.push_back(syspath_ + ":" + name);
      const auto it = attrs_.find(name);
      return it == attrs_.end() ? nullptr : it->second.c_str();
    }

   private:
    FakeUdev& owner_;
    std::string syspath_;
    const std::map<std::string, std::string>& attrs_;
  };

  class Device final : public UdevDevice {
   public:
    Device(FakeUdev& owner, std::string syspath, const FakeUdevNode& node)
        : owner_(owner), syspath_(std::move(syspath)), node_(node) {}
    const char* devnode() override { return node_.devnode ? node_.devnode->c_str() : nullptr; }
    bool has_parent() override { return node_.has_parent; }
    UdevDevice* ancestor(const char* subsystem, const char* devtype) override {
      owner_.ancestors_asked.push_back(std::string(subsystem) + "/" + devtype);
      if (!node_.usb || std::string(subsystem) != "usb" || std::string(devtype) != "usb_device") return nullptr;
      if (!usb_) usb_.emplace(owner_, syspath_, *node_.usb);
      return &*usb_;
    }
    const char* sysattr(const char*) override { return nullptr; }

   private:
    FakeUdev& owner_;
    std::string syspath_;
    const FakeUdevNode& node_;
    std::optional<Usb> usb_;
  };
};

}  // namespace kivo_client::discovery::testing
