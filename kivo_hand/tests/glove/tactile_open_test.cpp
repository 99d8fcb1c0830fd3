// Finding and opening a tactile glove: serial-node discovery over an injected
// port list and a fake sysfs tree, node resolution, the tty's open errors,
// and TactileGlove::open end to end on a pty.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "kivo_hand/device/glove/tactile_glove.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_hand/transport/serial/serial_nodes.hpp"
#include "kivo_hand/transport/serial/tty_serial_transport.hpp"
#include "kivo_hand/transport/usb/usb_hand_transport.hpp"
#include "kivo_hand_testing/fake_glove.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_hand {
namespace {

namespace fs = std::filesystem;
namespace discovery = kivo_client::discovery;

constexpr std::uint16_t kVid = 0x0483;
constexpr std::uint16_t kPid = 0x5700;

// A USB port with the glove's ids unless another product id is given. A missing serial stays
// empty, which makes the scan look it up in sysfs.
SerialPortInfo usb_port(std::string path, std::optional<std::string> sn, std::uint16_t pid = kPid) {
  return SerialPortInfo{std::move(path), true, kVid, pid, std::move(sn)};
}

// Replaces the device client's port listing for the test's lifetime.
class InjectedPorts {
 public:
  // The callback owns the list and returns a copy on each call, so one injection serves several
  // scans. No value at all stands for a failed listing, which differs from an empty list.
  explicit InjectedPorts(std::optional<std::vector<SerialPortInfo>> ports) {
    discovery::set_port_enumerator([ports = std::move(ports)] { return ports; });
  }
  // The enumerator is shared by the whole process, so it has to be cleared here or later tests
  // would see this list. Only one of these objects may be in use at a time.
  ~InjectedPorts() { discovery::set_port_enumerator({}); }
  // Not copyable, because destroying a copy would clear the enumerator while the original still
  // relies on it.
  InjectedPorts(const InjectedPorts&) = delete;
  InjectedPorts& operator=(const InjectedPorts&) = delete;
};

void write_text(const fs::path& p, std::string_view text) {
  // An ofstream does not create directories, so the parent has to exist first. The temporary
  // stream closes at the end of its statement, so the text is written before the caller goes on.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// <root>/sys/class/tty/<name>/device -> the interface directory below a USB
// device, as sysfs lays them out.
void add_tty(const fs::path& root, const std::string& name, std::optional<std::string> interface_serial,
             std::optional<std::string> device_serial) {
  const auto usb_device = root / "sys/devices/usb1" / name;
  const auto interface = usb_device / "1-1:1.0";
  // Creates the USB device directory too, as the parent of the interface.
  fs::create_directories(interface);
  // No value means no file at all, which the scan must handle as well as a file holding only
  // blanks.
  if (interface_serial) write_text(interface / "serial", *interface_serial);
  if (device_serial) write_text(usb_device / "serial", *device_serial);
  fs::create_directories(root / "sys/class/tty" / name);
  // The link leads to the interface directory, so a serial on the USB device itself sits one level
  // above the link's target.
  fs::create_directory_symlink(interface, root / "sys/class/tty" / name / "device");
}

// Answers only the listing, with the same vendor and product id for each serial. Opening a device
// fails on purpose: the glove is reached through its tty, and a test that passes shows that no USB
// open was needed.
class FakeUsbList final : public UsbBackend {
 public:
  explicit FakeUsbList(std::vector<std::string> serials) {
    for (auto& s : serials) devices.push_back(UsbDeviceRecord{std::move(s), kVid, kPid, 1, 2});
  }
  kivo::Result<std::vector<UsbDeviceRecord>, HandTransportError> list() override { return devices; }
  kivo::Result<std::unique_ptr<UsbDevice>, HandTransportError> open(const UsbDeviceRecord&, int) override {
    return kivo::err(HandTransportError(HandTransportError::Io{"not here"}));
  }
  std::vector<UsbDeviceRecord> devices;
};

TEST(TactileNodes, NoTtyClassFails) {
  kivo_testing::TempDir root;
  // The listing succeeds with no ports, so the missing directory is the only thing that can fail.
  InjectedPorts ports(std::vector<SerialPortInfo>{});
  auto r = scan_serial_nodes(root.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "/sys/class/tty is unavailable; cannot enumerate serial nodes");
}

TEST(TactileNodes, MissingSerialsComeFromSysfs) {
  kivo_testing::TempDir root;
  // Each node covers one step of the lookup. ttyACM0 has both serials and takes the interface's,
  // with blanks and line end trimmed. ttyACM1 has only blanks there and falls back to the
  // device's. ttyACM2 has neither and stays without. ttyACM3 has no sysfs entry and keeps its
  // listed serial. ttyS0 is not marked as USB and is left out.
  add_tty(root.path(), "ttyACM0", " SN-IF\n", "SN-DEV");
  add_tty(root.path(), "ttyACM1", "  \n", "SN-DEV1\n");
  add_tty(root.path(), "ttyACM2", std::nullopt, std::nullopt);
  InjectedPorts ports(
      std::vector<SerialPortInfo>{usb_port("/dev/ttyACM0", std::nullopt), usb_port("/dev/ttyACM1", std::nullopt),
                                  usb_port("/dev/ttyACM2", std::nullopt), usb_port("/dev/ttyACM3", "LISTED"),
                                  SerialPortInfo{"/dev/ttyS0", false, 0, 0, std::nullopt}});
  auto r = scan_serial_nodes(root.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            (std::vector<SerialPortInfo>{usb_port("/dev/ttyACM0", "SN-IF"), usb_port("/dev/ttyACM1", "SN-DEV1"),
                                         usb_port("/dev/ttyACM2", std::nullopt), usb_port("/dev/ttyACM3", "LISTED")}));
}

TEST(TactileNodes, ListingFailureFails) {
  kivo_testing::TempDir root;
  // The directory exists this time, so the failure comes from the port listing alone.
  fs::create_directories(root.path() / "sys/class/tty");
  InjectedPorts ports(std::nullopt);
  EXPECT_FALSE(scan_serial_nodes(root.path()));
}

TEST(TactileNodes, ResolveTtyPath) {
  const std::vector<SerialPortInfo> ports{
      usb_port("/dev/ttyACM5", "G1"),         usb_port("/dev/ttyACM1", "G1"),
      usb_port("/dev/ttyACM0", "g1"),         usb_port("/dev/ttyACM9", std::nullopt),
      usb_port("/dev/ttyUSB0", "G1", 0x5701), usb_port("/dev/cu.z", "G2"),
      usb_port("/dev/tty.a", "G2"),           usb_port("/dev/cu.b", "G2"),
  };
  struct Case {
    const char* serial;
    std::optional<std::string> path;
  };
  // Of the two G1 nodes the result is ttyACM1, though ttyACM5 is listed first, so listing order
  // does not decide. The wanted serial is trimmed but its case matters: g1 is another glove. A
  // serial of only blanks finds nothing, not even ttyACM9, which has no serial.
  for (const Case& c : {Case{"G1", "/dev/ttyACM1"}, Case{" G1\n", "/dev/ttyACM1"}, Case{"g1", "/dev/ttyACM0"},
                        Case{"G2", "/dev/cu.b"}, Case{"G3", std::nullopt}, Case{"  ", std::nullopt}}) {
    EXPECT_EQ(resolve_tty_path(ports, c.serial), c.path) << c.serial;
  }
}

TEST(TactileNodes, OpenErrorsOfTheTty) {
  kivo_testing::TempDir dir;
  // Three failures, three error kinds: a path that does not exist is NotFound, a node that opens
  // but is no tty is Busy, and a directory is Io. Callers can tell an absent glove from one that
  // is there but cannot be used.
  auto missing = open_tactile_serial((dir.path() / "ttyACM7").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<HandTransportError::NotFound>());
  // An existing node that is no serial device.
  auto not_tty = open_tactile_serial("/dev/null");
  ASSERT_FALSE(not_tty);
  EXPECT_TRUE(not_tty.error().is<HandTransportError::Busy>()) << not_tty.error().to_string();
  auto directory = open_tactile_serial(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().is<HandTransportError::Io>()) << directory.error().to_string();
}

TEST(TactileNodes, TransportErrnoMapping) {
  // These codes all mean the far end is gone. Anything grouped here is treated as a lost
  // connection, so a plain permission error has to stay outside.
  for (int e : {EIO, ENXIO, ENODEV, ENOTCONN, EPIPE}) {
    EXPECT_TRUE(TtySerialTransport::error_from_errno(e).is<HandTransportError::Disconnected>()) << e;
  }
  EXPECT_TRUE(TtySerialTransport::error_from_errno(EACCES).is<HandTransportError::Io>());
}

// Whether the tty at `path` is in exclusive mode: 1 or 0, -1 when that cannot
// be told. Exclusive mode refuses a further open (EBUSY) unless it is root's,
// so root asks the tty.
int tty_exclusive(const std::string& path) {
  // O_NOCTTY keeps the tty from becoming the test's controlling terminal, and O_NONBLOCK keeps the
  // open from waiting for a carrier.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY ? 1 : -1;
  int on = 0;
  const int asked = ::ioctl(fd, TIOCGEXCL, &on);
  ::close(fd);
  // A failed query gives -1, which matches neither expected value, so the test fails instead of
  // taking the initial 0 for an answer.
  if (asked != 0) return -1;
  return on != 0 ? 1 : 0;
}

class TactileOpenTest : public ::testing::Test {
 protected:
  // An empty tty class is enough: the injected ports bring their own serials, and the scan only
  // needs the directory to exist.
  void SetUp() override { fs::create_directories(root.path() / "sys/class/tty"); }
  TactileBus bus(std::vector<std::string> serials) {
    return TactileBus{std::make_shared<FakeUsbList>(std::move(serials)), root.path()};
  }
  kivo_testing::TempDir root;
  testing::FakeGlove fake;
};

TEST_F(TactileOpenTest, OpensTheGloveBySerialAndAlone) {
  // Ties the parts together: the serial on the USB list is the one listed for the fake's pty path,
  // and that match leads from a USB device to its tty.
  InjectedPorts ports(std::vector<SerialPortInfo>{usb_port(fake.path(), "TG1")});
  // The second round gives no serial, which is accepted because just one glove is on the bus. It
  // also opens the same tty again, so the first round's close must have released it.
  for (const auto sn : {std::optional<std::string_view>("TG1"), std::optional<std::string_view>()}) {
    auto glove = TactileGlove::open(bus({"TG1"}), sn);
    ASSERT_TRUE(glove) << glove.error().to_string();
    auto h = glove->get_handedness();
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(*h, 1);
    EXPECT_EQ(tty_exclusive(fake.path()), 1);
    glove->tactile_close();
    // The far side keeps the pty open, so the tty outlives the close: its
    // exclusive mode must not.
    EXPECT_EQ(tty_exclusive(fake.path()), 0);
  }
}

TEST_F(TactileOpenTest, OpenFailures) {
  InjectedPorts ports(std::vector<SerialPortInfo>{usb_port(fake.path(), "TG1"), usb_port("/dev/null", "TG3"),
                                                  usb_port((root.path() / "gone").string(), "TG4")});
  struct Case {
    std::vector<std::string> bus;
    std::optional<std::string_view> sn;
    const char* error;
  };
  // The cases follow the steps of an open. First the USB list must yield one device: two without a
  // serial are ambiguous, none or an unlisted serial is not found. Then a tty must match: TG2 has
  // none. Last the tty must open: /dev/null is refused as busy, and the missing path of TG4 is
  // reported as a device not found, with the serial filled in.
  const std::vector<Case> cases{
      {{"TG1", "TG2"}, std::nullopt, "multiple tactile devices on bus, specify sn: [\"TG1\", \"TG2\"]"},
      {{}, std::nullopt, "USB device not found (vid=0483, pid=5700, sn=)"},
      {{"TG1"}, "XX", "USB device not found (vid=0483, pid=5700, sn=XX)"},
      {{"TG2"}, "TG2", "internal driver error: cannot resolve tty path for tactile glove sn TG2"},
      {{"TG3"}, "TG3", "USB device busy (already claimed by another process)"},
      {{"TG4"}, "TG4", "USB device not found (vid=0483, pid=5700, sn=TG4)"},
  };
  for (const auto& c : cases) {
    auto glove = TactileGlove::open(bus(c.bus), c.sn);
    ASSERT_FALSE(glove) << c.error;
    EXPECT_EQ(glove.error().to_string(), c.error);
  }
}

TEST_F(TactileOpenTest, ScanGloves) {
  InjectedPorts ports(std::vector<SerialPortInfo>{usb_port("/dev/ttyACM3", "TG1")});
  auto found = scan_tactile_gloves(bus({"TG1", "TG2"}));
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->size(), 2U);
  EXPECT_EQ((*found)[0].usb.serial, "TG1");
  EXPECT_EQ((*found)[0].tty_path, "/dev/ttyACM3");
  // TG2 has no serial node and is still reported, just without a path. A caller must check the
  // path before using it.
  EXPECT_EQ((*found)[1].tty_path, std::nullopt);

  kivo::log::ScopedCapture log(kivo::log::Level::Warn);
  kivo_testing::TempDir empty;
  // TG1 is still in the injected ports, so the path is missing only because this root has no tty
  // class. A failed node scan does not fail the search for gloves; it leaves a warning and empty
  // paths.
  auto unresolved =
      scan_tactile_gloves(TactileBus{std::make_shared<FakeUsbList>(std::vector<std::string>{"TG1"}), empty.path()});
  ASSERT_TRUE(unresolved);
  ASSERT_EQ(unresolved->size(), 1U);
  EXPECT_EQ((*unresolved)[0].tty_path, std::nullopt);
  EXPECT_TRUE(log->contains(kivo::log::Level::Warn, log_target::kTactile,
                            "serial node scan failed, tty paths unavailable: /sys/class/tty is unavailable; cannot "
                            "enumerate serial nodes"));
}

}  // namespace
}  // namespace kivo_hand
