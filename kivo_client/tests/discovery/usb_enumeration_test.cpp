// The serial-port enumeration over a udev double (the ports, the attributes
// it reads, a missing one, a failed scan) and libudev's queries against the
// sysfs tree of this machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fake_udev.hpp"
#include "kivo_client/discovery/discovery.hpp"
#include "kivo_client/discovery/udev.hpp"

namespace kivo_client::discovery {
namespace {

using testing::FakeUdev;
using testing::FakeUdevNode;
using Attrs = std::map<std::string, std::string>;

const Attrs kGlove = {{"idVendor", "0483"}, {"idProduct", "5700"}, {"serial", "GL-7"}};

TEST(UsbEnumeration, PortsWithTheirUsbIdsAndSerial) {
  FakeUdev udev;
  udev.add("/sys/devices/usb1/1-1/1-1:1.0/tty/ttyACM0", {"/dev/ttyACM0", true, kGlove});
  udev.add("/sys/devices/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0",
           {"/dev/ttyUSB0", true, Attrs{{"idVendor", "1a86"}, {"idProduct", "7523"}}});
  udev.add("/sys/devices/platform/serial8250/tty/ttyS0", {"/dev/ttyS0", true, std::nullopt});
  udev.add("/sys/devices/virtual/tty/tty1", {"/dev/tty1", false, std::nullopt});  // a virtual console
  udev.add("/sys/devices/virtual/tty/ptmx", {std::nullopt, true, std::nullopt});  // no node
  udev.listed.push_back("/sys/devices/usb1/1-3/1-3:1.0/tty/ttyACM1");             // gone since the scan
  udev.add("/sys/devices/usb1/1-4/1-4:1.0/tty/ttyACM2",
           {"/dev/ttyACM2", true, Attrs{{"idVendor", "0483"}, {"idProduct", "5701"}, {"serial", ""}}});

  const auto ports = enumerate_serial_ports(udev);
  ASSERT_TRUE(ports.has_value());
  EXPECT_EQ(*ports, (std::vector<SerialPortInfo>{
                        {"/dev/ttyACM0", true, 0x0483, 0x5700, "GL-7"},
                        {"/dev/ttyUSB0", true, 0x1a86, 0x7523, std::nullopt},
                        {"/dev/ttyS0", false, 0, 0, std::nullopt},
                        {"/dev/ttyACM2", true, 0x0483, 0x5701, ""},
                    }));
  EXPECT_EQ(udev.scans, std::vector<std::string>{"tty"});
  EXPECT_EQ(udev.ancestors_asked, std::vector<std::string>(4, "usb/usb_device"));
  const std::string acm0 = "/sys/devices/usb1/1-1/1-1:1.0/tty/ttyACM0:";
  EXPECT_EQ(std::vector<std::string>(udev.attributes_read.begin(), udev.attributes_read.begin() + 3),
            (std::vector<std::string>{acm0 + "idVendor", acm0 + "idProduct", acm0 + "serial"}));
  // The glove among them is the one USB candidate.
  EXPECT_EQ(usb_candidates(*ports), std::vector<DiscoveredDevice>{DiscoveredDevice::usb("/dev/ttyACM0", "GL-7")});
}

// A USB port whose ids cannot be read is listed as a port that is not USB;
// one without a serial has none.
TEST(UsbEnumeration, MissingOrUnreadableAttributes) {
  struct Case {
    const char* what;
    Attrs attrs;
    SerialPortInfo port;
  };
  const std::vector<Case> cases = {
      {"no serial", {{"idVendor", "0483"}, {"idProduct", "5700"}}, {"/dev/ttyACM0", true, 0x0483, 0x5700, {}}},
      {"no idVendor", {{"idProduct", "5700"}, {"serial", "S"}}, {"/dev/ttyACM0", false, 0, 0, {}}},
      {"no idProduct", {{"idVendor", "0483"}, {"serial", "S"}}, {"/dev/ttyACM0", false, 0, 0, {}}},
      {"empty idVendor", {{"idVendor", ""}, {"idProduct", "5700"}}, {"/dev/ttyACM0", false, 0, 0, {}}},
      {"idVendor not hex", {{"idVendor", "04g3"}, {"idProduct", "5700"}}, {"/dev/ttyACM0", false, 0, 0, {}}},
      {"idProduct above 16 bits", {{"idVendor", "0483"}, {"idProduct", "15700"}}, {"/dev/ttyACM0", false, 0, 0, {}}},
      {"upper-case hex", {{"idVendor", "0A5C"}, {"idProduct", "FFFF"}}, {"/dev/ttyACM0", true, 0x0a5c, 0xffff, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUdev udev;
    udev.add("/sys/devices/usb1/1-1/1-1:1.0/tty/ttyACM0", {"/dev/ttyACM0", true, c.attrs});
    const auto ports = enumerate_serial_ports(udev);
    ASSERT_TRUE(ports.has_value());
    EXPECT_EQ(*ports, std::vector<SerialPortInfo>{c.port});
  }
}

// A scan that fails is no listing, not an empty one: the ports' users see
// the failure, and the USB scan probes nothing.
TEST(UsbEnumeration, AFailedScanIsAFailedListing) {
  FakeUdev udev;
  udev.add("/sys/devices/usb1/1-1/1-1:1.0/tty/ttyACM0", {"/dev/ttyACM0", true, kGlove});
  udev.scan_fails = true;
  EXPECT_EQ(enumerate_serial_ports(udev), std::nullopt);
  EXPECT_TRUE(udev.attributes_read.empty());

  set_port_enumerator([&udev] { return enumerate_serial_ports(udev); });
  EXPECT_EQ(list_serial_ports(), std::nullopt);
  EXPECT_TRUE(scan_usb().empty());
  set_port_enumerator({});

  udev.scan_fails = false;
  udev.listed.clear();
  EXPECT_EQ(enumerate_serial_ports(udev), std::vector<SerialPortInfo>{});  // none found is a listing
}

// libudev's answers beside what sysfs itself shows: one device per entry of
// /sys/class/tty, each found again by its syspath.
TEST(UsbEnumeration, LibudevListsTheTtyClassOfSysfs) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::set<std::string> in_sysfs;
  for (const auto& e : fs::directory_iterator("/sys/class/tty", ec)) in_sysfs.insert(e.path().filename().string());
  if (ec) GTEST_SKIP() << "no /sys/class/tty here: " << ec.message();
  const auto udev = open_system_udev();
  ASSERT_NE(udev, nullptr);
  const auto listed = udev->scan_subsystem("tty");
  ASSERT_TRUE(listed.has_value());
  std::set<std::string> names;
  for (const std::string& syspath : *listed) {
    names.insert(fs::path(syspath).filename().string());
    EXPECT_NE(udev->device(syspath), nullptr) << syspath;
  }
  EXPECT_EQ(names, in_sysfs);
  EXPECT_EQ(udev->device("/sys/devices/not-a-device"), nullptr);
  EXPECT_TRUE(enumerate_serial_ports(*udev).has_value());
}

}  // namespace
}  // namespace kivo_client::discovery
