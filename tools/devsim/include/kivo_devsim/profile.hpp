// Device profiles: who the emulated device is (serial number, type, firmware)
// and what it offers (nodes and resources with their access, schema ID, data
// format, initial value and stream behaviour). Profiles are JSON files; the
// shipped ones live in tools/devsim/profiles/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/codec/data_format.hpp"
#include "kivo_core/result.hpp"

namespace kivo_devsim {

using kivo_core::codec::DataFormat;

struct FirmwareVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;
  bool operator==(const FirmwareVersion&) const = default;
};

// How the messages of a subscribed stream are made.
enum class Pattern : std::uint8_t {
  // A postcard u32 varint message counter, then bytes (counter + i) & 0xFF up
  // to `payload_size` bytes: loss, duplication and reordering are visible.
  Counter = 0,
  // The resource's schema record, default values, with header.seq = counter
  // and header.timestamp_us = device time; a `data` vector is filled until
  // the encoding reaches `payload_size`.
  Record = 1,
  // A device-log frame: timestamp_ms (u64 little-endian, device time), the
  // record length n (u16 little-endian) and the record, the rzCOBS framing of
  // a deferred-format frame with format index 0 and one u32 argument, the
  // counter ({=u32}).
  DeviceLog = 2,
  // The payloads of `replay_file` in turn, from the first again after the
  // last, each with its leading header's seq and timestamp_us (the first two
  // postcard varints) replaced by the counter and the device time.
  Replay = 3,
};

// A replay file: payloads one after another, each a u32 little-endian length
// and that many bytes.
using ReplayPayloads = std::vector<std::vector<std::uint8_t>>;
kivo::Result<ReplayPayloads, std::string> read_replay_file(const std::filesystem::path& file);

struct StreamSpec {
  std::uint16_t rate_hz = 0;      // native rate; 0 sends only on bursts
  std::size_t payload_size = 16;  // bytes of one message (see Pattern)
  Pattern pattern = Pattern::Counter;
  bool rate_control = true;  // listed in rate/capabilities, changeable by rate/request
  // Replay: the rate the file was sampled at. When given, the stream plays
  // the payload of the moment it sends (counted from the file's switch-in
  // on the device clock) and stamps it with its scheduled time, so streams of
  // one motion stay together whatever their rates; otherwise payloads follow
  // one another message by message.
  std::uint16_t replay_hz = 0;
  // The native-rate gear the stream runs at: its native rate is the u16 of
  // the resource "rate/<gear>_native", and rate/capabilities lists the gear
  // as an entry of its own ("imu" for the glove's IMU streams).
  std::string gear;
  // Replay: the file as the profile names it (relative to the profile's
  // folder) and its payloads, read when the profile is loaded.
  std::string replay_file;
  std::shared_ptr<const ReplayPayloads> replay;
};

struct ResourceSpec {
  std::string path;         // relative to its node, at most 32 bytes
  std::uint8_t access = 0;  // 1 get, 2 set, 4 subscribe, 8 publish, 16 execute
  std::uint16_t schema_id = 0;
  DataFormat format = DataFormat::Postcard;
  std::vector<std::string> nodes{""};  // node paths carrying the resource; "" = root node
  std::uint8_t priority = 2;           // 0-4
  bool internal = false;
  std::vector<std::uint8_t> value;  // initial value of every node's copy
  bool value_given = false;         // value came from the profile (not the schema default)
  StreamSpec stream;                // used when the resource can be subscribed
};

struct NodeSpec {
  std::uint16_t node_id = 0;
  std::string path;  // at most 24 bytes; "" for the root node
};

struct Profile {
  std::string name;
  std::string serial_number;  // at most 16 bytes
  std::string model;          // human-readable model name
  std::uint16_t device_type = 0;
  std::uint8_t device_class = 0;  // low byte of device_type
  FirmwareVersion firmware;
  std::vector<NodeSpec> nodes;
  std::vector<ResourceSpec> resources;

  const NodeSpec* node_by_path(std::string_view path) const noexcept;
  const ResourceSpec* resource(std::string_view path) const noexcept;
};

// Parses and validates a profile document. Errors name the offending entry.
kivo::Result<Profile, std::string> parse_profile(std::string_view json_text);
kivo::Result<Profile, std::string> load_profile(const std::filesystem::path& file);
// "example" finds <profile_dir>/example.json; anything with a '/' or ending
// in ".json" is taken as a file path.
kivo::Result<Profile, std::string> find_profile(std::string_view name_or_path);
// The profiles of this program: those installed beside it (../share/... from
// the directory of /proc/self/exe) where they exist, else the source tree's
// (a program in the build tree).
std::filesystem::path profile_dir();
// The installed profile directory that belongs to `executable` when it
// exists, else the source tree's.
std::filesystem::path profile_dir_beside(const std::filesystem::path& executable);

// Full path of a resource on a node, joined as the client joins them.
std::string full_path(std::string_view node_path, std::string_view resource_path);

}  // namespace kivo_devsim
