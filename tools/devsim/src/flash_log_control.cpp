// The `flash-log` command of the control channel: a log ring for the
// second-generation hand's flash-log protocol, from a file or built in.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kivo_core/files/read_file.hpp"
#include "kivo_devsim/device.hpp"

namespace kivo_devsim {

namespace {

constexpr std::string_view kFlashLogUsage = "usage: flash-log sample | flash-log load FILE";
// Far beyond any flash a hand carries: a larger file is refused rather than
// held in memory.
constexpr std::size_t kMaxRingBytes = std::size_t{16} << 20;
constexpr std::size_t kSampleEntries = 40;
constexpr std::size_t kFrameHeader = 10;

// Complete frames at the start of `ring`, as the host's reader counts them.
std::size_t count_frames(const std::vector<std::uint8_t>& ring) {
  std::size_t at = 0;
  std::size_t frames = 0;
  while (ring.size() - at >= kFrameHeader) {
    const std::size_t len = ring[at + 8] | (std::size_t{ring[at + 9]} << 8);
    if (ring.size() - at - kFrameHeader < len) break;
    at += kFrameHeader + len;
    ++frames;
  }
  return frames;
}

kivo::Result<std::vector<std::uint8_t>, std::string> read_ring_file(const std::filesystem::path& file) {
  auto read = kivo_core::read_whole_file(file, kMaxRingBytes);
  if (read) return std::vector<std::uint8_t>(read->begin(), read->end());
  const std::error_code& ec = read.error();
  if (ec == kivo_core::FileRefusal::NotRegularFile || ec == std::errc::no_such_file_or_directory)
    return kivo::err(fmt::format("{} is not a file", file.string()));
  if (ec == kivo_core::FileRefusal::TooLarge) {
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(file, size_ec);
    return kivo::err(fmt::format("{} holds {} bytes, more than a ring's {}", file.string(), size, kMaxRingBytes));
  }
  return kivo::err(fmt::format("cannot read {}: {}", file.string(), ec.message()));
}

}  // namespace

std::optional<std::string> run_flash_log_command(Device& device, const std::vector<std::string_view>& words) {
  if (words.empty() || words[0] != "flash-log") return std::nullopt;
  auto err = [](std::string_view why) { return fmt::format("ERR {}\n", why); };
  const bool sample = words.size() == 2 && words[1] == "sample";
  if (!sample && !(words.size() == 3 && words[1] == "load")) return err(kFlashLogUsage);
  if (!device.value("flash_log/head")) return err("this device has no flash log (no resource 'flash_log/head')");
  std::vector<std::uint8_t> ring;
  if (sample) {
    ring = sample_flash_ring(kSampleEntries);
  } else {
    // A relative name is the user's: it is taken from the working directory.
    auto read = read_ring_file(std::filesystem::path(words[2]));
    if (!read) return err(read.error());
    ring = std::move(read).value();
  }
  const std::size_t frames = count_frames(ring);
  const std::size_t bytes = ring.size();
  device.set_flash_log(std::move(ring));
  return fmt::format("FLASH_LOG bytes={} frames={} snapshot={}\nOK\n", bytes, frames, device.flash_snapshot_id());
}

}  // namespace kivo_devsim
