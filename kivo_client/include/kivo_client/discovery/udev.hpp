// The few udev queries the serial-port enumeration makes, behind one small
// interface: libudev's in the system (open_system_udev), a double in tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo_client::discovery {

// One device as udev shows it.
class UdevDevice {
 public:
  virtual ~UdevDevice() = default;
  // Its device node ("/dev/ttyACM0"), or null.
  virtual const char* devnode() = 0;
  // Whether a parent device backs it (the virtual consoles have none).
  virtual bool has_parent() = 0;
  // Its closest ancestor of `subsystem` and `devtype`, owned by this device;
  // null when there is none.
  virtual UdevDevice* ancestor(const char* subsystem, const char* devtype) = 0;
  // The value of its sysfs attribute `name`, or null.
  virtual const char* sysattr(const char* name) = 0;
};

// The queries of one enumeration.
class Udev {
 public:
  virtual ~Udev() = default;
  // The sysfs paths of the devices of `subsystem`; none when the
  // enumeration cannot be made or its scan fails.
  virtual std::optional<std::vector<std::string>> scan_subsystem(const char* subsystem) = 0;
  // The device at `syspath`, or null (gone since the scan).
  virtual std::unique_ptr<UdevDevice> device(const std::string& syspath) = 0;
};

// libudev's, or null when its context cannot be made.
std::unique_ptr<Udev> open_system_udev();

}  // namespace kivo_client::discovery
