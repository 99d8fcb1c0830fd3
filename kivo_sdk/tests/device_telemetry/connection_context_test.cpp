// The connection context of a device on the emulator: what is read from the
// device (its mode) and what comes from its handle (type, side, firmware).
#include "kivo_sdk/device_telemetry/connection_context.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/telemetry/connection.hpp"
#include "kivo_sdk/telemetry/context.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "support/memory_hub.hpp"

namespace kivo_sdk::device_telemetry {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;

// Doubled braces stand for single ones in the format string, so only the serial number and the
// resource are filled in. `mode_resource` has to be a complete JSON object, as it is pasted in
// unquoted. The device type 1 and the firmware "2.8.1" come back in the expectations below.
std::string profile(const char* serial, const char* mode_resource) {
  return fmt::format(
      R"({{"name": "ctx", "serial_number": "{}", "model": "m", "device_type": 1, "device_class": 1,
          "firmware": "2.8.1", "nodes": [{{"id": 0, "path": ""}}], "resources": [{}]}})",
      serial, mode_resource);
}

// The context is made whether or not the mode can be read. A missing resource counts as normal and
// gives a Debug line, a failed read gives a warning, and in both cases the mode is simply left
// empty.
TEST(TelemetryConnectionContext, ModeFromTheDeviceTheRestFromItsHandle) {
  struct Case {
    const char* serial;
    const char* resource;
    // Empty means that no mode is known, which is not the same as mode 0.
    std::optional<std::uint8_t> mode;
    std::optional<std::pair<Level, std::string>> line;  // of target kivo_sdk::manager
  };
  const Case cases[] = {
      {"ABCJ0001",
       R"({"path": "device_mode", "access": ["get"], "schema_id": "0x0001", "format": "postcard", "value": 3})", 3,
       std::nullopt},
      {"ABCK0002", R"({"path": "other", "access": ["get"], "schema_id": "0x0001", "format": "postcard", "value": 3})",
       std::nullopt,
       std::pair{Level::Debug, std::string("Telemetry: device_mode resource unavailable at 'device_mode'")}},
      {"ABCJ0003",
       R"({"path": "device_mode", "access": ["get"], "schema_id": "0x0003", "format": "postcard", "value": 3})",
       std::nullopt,
       std::pair{Level::Warn,
                 std::string("Telemetry: device_mode read failed: Schema mismatch at 'device_mode': expected 0x0001, "
                             "got 0x0003")}},
  };
  // One hub serves all cases. The contexts are looked up by serial number, and each case has its
  // own.
  auto hub = std::make_shared<kivo_sdk::testing::MemoryHub>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    auto emu = kivo_sdk::testing::connect_emulated_json(profile(c.serial, c.resource));
    ASSERT_TRUE(emu);
    auto dev = device::KivoDevice::create(emu.device, hub);
    // Started after the handle has been created, so the lines logged by that step are not counted.
    ScopedCapture cap(Level::Debug);
    build_connection_context("emu", *dev);
    const auto ctx = telemetry::context::device_context(c.serial);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->device_mode, c.mode);
    EXPECT_EQ(ctx->device_type, 1);
    // The side comes from the fourth character of the serial number: "ABCJ0001" is left and
    // "ABCK0002" is right.
    EXPECT_EQ(ctx->device_side, std::string(c.serial).substr(3, 1) == "J" ? "left" : "right");
    EXPECT_EQ(ctx->firmware_version, "2.8.1");
    // The context holds a digest in place of the plain serial number.
    EXPECT_EQ(ctx->sn, telemetry::serial_digest(c.serial));
    EXPECT_FALSE(ctx->closed);
    std::vector<kivo::log::CaptureSink::Line> manager_lines;
    for (const auto& l : cap->lines())
      if (l.target == telemetry::kConnectionTarget) manager_lines.push_back(l);
    // The counts must match exactly: a successful read leaves no line on this target, and a
    // failure leaves one, not several.
    ASSERT_EQ(manager_lines.size(), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(manager_lines[0].level, c.line->first);
      EXPECT_EQ(manager_lines[0].message, c.line->second);
    }
  }
}

}  // namespace
}  // namespace kivo_sdk::device_telemetry
