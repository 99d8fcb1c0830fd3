/*
 * Reads device profiles from JSON, checks them, and finds the files they live in. find_profile
 * turns a name or path into a file, load_profile reads it and attaches the replay recordings, and
 * parse_profile between them works on text alone. The read_* helpers each convert one JSON value
 * and return an error naming the place, which KIVO_TRY passes up, so the first mistake ends the
 * load. Checks that span several entries, such as unique ids and paths, run only after the whole
 * document is read.
 */
#include "kivo_devsim/profile.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_devsim/values.hpp"

#ifndef KIVO_DEVSIM_PROFILE_DIR
#define KIVO_DEVSIM_PROFILE_DIR "profiles"
#endif
#ifndef KIVO_DEVSIM_INSTALLED_PROFILE_DIR
// Relative to the executable's own directory, unlike the fallback above, which is used as it
// stands.
#define KIVO_DEVSIM_INSTALLED_PROFILE_DIR "../share/kivo-devsim/profiles"
#endif

namespace kivo_devsim {

namespace {

using json = nlohmann::json;
using Error = std::string;

// The limits count bytes, not characters. A resource path is measured without its node's path.
constexpr std::size_t kMaxSerialLen = 16;
constexpr std::size_t kMaxResourcePathLen = 32;
constexpr std::size_t kMaxNodePathLen = 24;

// Text is read with base 0, so a profile can write hexadecimal, which JSON numbers lack: "0x10" is
// 16, but "010" is octal and gives 8. Negative and fractional JSON numbers are refused as not
// being unsigned.
kivo::Result<std::uint64_t, Error> read_uint(const json& v, std::string_view what, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    std::size_t used = 0;
    try {
      n = std::stoull(s, &used, 0);
    } catch (...) {
      // stoull throws both when there are no digits and when the value overflows; zero characters
      // used marks either case for the test below, which also refuses trailing text as in "12ab".
      used = 0;
    }
    if (used == 0 || used != s.size()) return kivo::err(fmt::format("{}: '{}' is not a number", what, s));
  } else {
    return kivo::err(fmt::format("{}: expected a number", what));
  }
  // Callers cast the result to narrower types and rely on this limit to lose nothing.
  if (n > max) return kivo::err(fmt::format("{}: {} is above {}", what, n, max));
  return n;
}

// A number is taken as the finished bit mask. A list is combined word by word, so ["get", "sub"]
// gives 1 | 4 = 5, repeated words change nothing, and an empty list gives 0.
kivo::Result<std::uint8_t, Error> read_access(const json& v, std::string_view what) {
  if (!v.is_array()) {
    auto n = KIVO_TRY(read_uint(v, what, 255));
    return static_cast<std::uint8_t>(n);
  }
  std::uint8_t bits = 0;
  for (const auto& w : v) {
    // An entry that is not text becomes an empty word and ends in the error below.
    const std::string s = w.is_string() ? w.get<std::string>() : "";
    if (s == "get") bits |= 1;
    else if (s == "set") bits |= 2;
    else if (s == "sub" || s == "subscribe") bits |= 4;
    else if (s == "pub" || s == "publish") bits |= 8;
    else if (s == "exec" || s == "execute") bits |= 16;
    else return kivo::err(fmt::format("{}: unknown access word '{}'", what, s));
  }
  return bits;
}

// Spaces and colons are dropped before pairing, so "01:a0" and "01a0" both give the bytes 01 A0.
// Empty text gives no bytes and is not an error.
kivo::Result<std::vector<std::uint8_t>, Error> read_hex(const std::string& s, std::string_view what) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : s) {
    if (c == ' ' || c == ':') continue;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return kivo::err(fmt::format("{}: odd number of hex digits", what));
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const std::string byte = digits.substr(i, 2);
    // stoul alone would read "1g" as 1 and throw on "zz", so both characters are checked first.
    if (byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return kivo::err(fmt::format("{}: '{}' is not hex", what, byte));
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  return out;
}

kivo::Result<FirmwareVersion, Error> read_firmware(const json& v) {
  if (!v.is_string()) return kivo::err(std::string("firmware: expected text \"major.minor.patch\""));
  unsigned a = 0, b = 0, c = 0;
  char tail = 0;
  const std::string s = v.get<std::string>();
  // `tail` catches anything after the third number: "1.2.3" converts three fields, while
  // "1.2.3-rc" converts four and is refused. The limit of 255 lets each part fit its byte.
  if (std::sscanf(s.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || a > 255 || b > 255 || c > 255) {
    return kivo::err(fmt::format("firmware: '{}' is not major.minor.patch", s));
  }
  return FirmwareVersion{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)};
}

kivo::Result<DataFormat, Error> read_format(const json& v, std::string_view what) {
  const std::string s = v.is_string() ? v.get<std::string>() : "";
  if (s == "postcard") return DataFormat::Postcard;
  if (s == "json") return DataFormat::Json;
  if (s == "le_bytes") return DataFormat::LeBytes;
  return kivo::err(fmt::format("{}: format must be postcard, json or le_bytes", what));
}

// Keys that are absent keep the defaults of StreamSpec, and an unknown key is an error, so a
// misspelt one does not pass unnoticed.
kivo::Result<StreamSpec, Error> read_stream(const json& v, std::string_view what) {
  StreamSpec s;
  if (!v.is_object()) return kivo::err(fmt::format("{}: stream must be an object", what));
  for (const auto& [key, val] : v.items()) {
    if (key == "rate_hz") {
      auto n = KIVO_TRY(read_uint(val, fmt::format("{}.rate_hz", what), 65535));
      s.rate_hz = static_cast<std::uint16_t>(n);
    } else if (key == "payload_size") {
      auto n = KIVO_TRY(read_uint(val, fmt::format("{}.payload_size", what), 65536));
      s.payload_size = static_cast<std::size_t>(n);
    } else if (key == "pattern") {
      const std::string p = val.is_string() ? val.get<std::string>() : "";
      if (p == "counter") s.pattern = Pattern::Counter;
      else if (p == "record") s.pattern = Pattern::Record;
      else if (p == "device_log") s.pattern = Pattern::DeviceLog;
      else if (p == "replay") s.pattern = Pattern::Replay;
      else return kivo::err(fmt::format("{}: pattern must be counter, record, device_log or replay", what));
    } else if (key == "file") {
      if (!val.is_string() || val.get<std::string>().empty()) {
        return kivo::err(fmt::format("{}.file: expected a file name", what));
      }
      s.replay_file = val.get<std::string>();
    } else if (key == "replay_hz") {
      auto n = KIVO_TRY(read_uint(val, fmt::format("{}.replay_hz", what), 65535));
      s.replay_hz = static_cast<std::uint16_t>(n);
    } else if (key == "gear") {
      if (!val.is_string() || val.get<std::string>().empty()) {
        return kivo::err(fmt::format("{}.gear: expected a gear name", what));
      }
      s.gear = val.get<std::string>();
    } else if (key == "rate_control") {
      if (!val.is_boolean()) return kivo::err(fmt::format("{}.rate_control: expected true or false", what));
      s.rate_control = val.get<bool>();
    } else {
      return kivo::err(fmt::format("{}: unknown key '{}'", what, key));
    }
  }
  // Refuses a replay pattern without a file and a file without the replay pattern. It has to wait
  // for the end of the loop, when both keys have been seen.
  if ((s.pattern == Pattern::Replay) != !s.replay_file.empty()) {
    return kivo::err(fmt::format("{}: the replay pattern and a file go together", what));
  }
  return s;
}

kivo::Result<ResourceSpec, Error> read_resource(const json& v, std::size_t index) {
  ResourceSpec r;
  // Errors name the resource by its index until the path is known, and by the path from then on.
  std::string what = fmt::format("resources[{}]", index);
  if (!v.is_object() || !v.contains("path") || !v["path"].is_string()) {
    return kivo::err(fmt::format("{}: needs a text 'path'", what));
  }
  r.path = v["path"].get<std::string>();
  what = fmt::format("resource '{}'", r.path);
  if (r.path.size() > kMaxResourcePathLen) {
    return kivo::err(fmt::format("{}: path longer than {} bytes", what, kMaxResourcePathLen));
  }
  // Only remembered during the loop, because encoding the value needs the schema id and format,
  // which may come in any order.
  const json* value = nullptr;
  for (const auto& [key, val] : v.items()) {
    if (key == "path") continue;
    if (key == "access") {
      r.access = KIVO_TRY(read_access(val, what + ".access"));
    } else if (key == "schema_id") {
      auto n = KIVO_TRY(read_uint(val, what + ".schema_id", 0xFFFF));
      r.schema_id = static_cast<std::uint16_t>(n);
    } else if (key == "format") {
      r.format = KIVO_TRY(read_format(val, what));
    } else if (key == "node") {
      // The nodes given replace the default list instead of adding to it.
      r.nodes.clear();
      if (val.is_string()) {
        r.nodes.push_back(val.get<std::string>());
      } else if (val.is_array() && !val.empty()) {
        // One entry may stand on several nodes. They share this spec, and each gives the resource
        // a full path of its own.
        for (const auto& n : val) {
          if (!n.is_string()) return kivo::err(what + ".node: expected node paths");
          r.nodes.push_back(n.get<std::string>());
        }
      } else {
        return kivo::err(what + ".node: expected a node path or a list of them");
      }
    } else if (key == "priority") {
      auto n = KIVO_TRY(read_uint(val, what + ".priority", 4));
      r.priority = static_cast<std::uint8_t>(n);
    } else if (key == "internal") {
      if (!val.is_boolean()) return kivo::err(what + ".internal: expected true or false");
      r.internal = val.get<bool>();
    } else if (key == "value") {
      value = &val;
    } else if (key == "value_hex") {
      if (!val.is_string()) return kivo::err(what + ".value_hex: expected text");
      r.value = KIVO_TRY(read_hex(val.get<std::string>(), what + ".value_hex"));
      r.value_given = true;
    } else if (key == "stream") {
      r.stream = KIVO_TRY(read_stream(val, what + ".stream"));
    } else {
      return kivo::err(fmt::format("{}: unknown key '{}'", what, key));
    }
  }
  if (value != nullptr) {
    if (v.contains("value_hex")) return kivo::err(what + ": give either value or value_hex");
    // The JSON is turned back into text because the encoder takes text.
    auto bytes = encode_json_value(r.schema_id, r.format, value->dump());
    if (!bytes) return kivo::err(fmt::format("{}.value: {}", what, bytes.error()));
    r.value = std::move(bytes).value();
    // Marks a value that the profile states, as opposed to the default filled in below.
    r.value_given = true;
  } else if (!v.contains("value_hex") && (r.access & (1 | 2)) != 0) {
    r.value = default_value(r.schema_id, r.format);
  }
  return r;
}

}  // namespace

// The match is exact, and "" finds the root. The pointer goes into `nodes` and is valid only until
// that vector changes; null means there is no such node.
const NodeSpec* Profile::node_by_path(std::string_view path) const noexcept {
  for (const auto& n : nodes) {
    if (n.path == path) return &n;
  }
  return nullptr;
}

// Compares full paths, so a resource on several nodes is found under each of them and gives the
// same spec. Since full_path strips leading slashes, `path` must come without one.
const ResourceSpec* Profile::resource(std::string_view path) const noexcept {
  for (const auto& r : resources) {
    for (const auto& n : r.nodes) {
      if (full_path(n, r.path) == path) return &r;
    }
  }
  return nullptr;
}

// Leading slashes are dropped from both parts, so "/palm" and "/imu" give "palm/imu". An empty
// part adds no slash, which leaves resources on the root node with their bare path.
std::string full_path(std::string_view node_path, std::string_view resource_path) {
  while (!node_path.empty() && node_path.front() == '/') node_path.remove_prefix(1);
  while (!resource_path.empty() && resource_path.front() == '/') resource_path.remove_prefix(1);
  if (node_path.empty()) return std::string(resource_path);
  if (resource_path.empty()) return std::string(node_path);
  return fmt::format("{}/{}", node_path, resource_path);
}

kivo::Result<Profile, std::string> parse_profile(std::string_view json_text) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested next.
  json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return kivo::err(std::string("profile is not a JSON object"));
  Profile p;
  // Tells a device_class of 0 in the profile from one that is absent.
  bool have_class = false;
  for (const auto& [key, val] : doc.items()) {
    if (key == "name" || key == "serial_number" || key == "model") {
      if (!val.is_string()) return kivo::err(fmt::format("{}: expected text", key));
      (key == "name" ? p.name : key == "model" ? p.model : p.serial_number) = val.get<std::string>();
    } else if (key == "device_type") {
      auto n = KIVO_TRY(read_uint(val, key, 0xFFFF));
      p.device_type = static_cast<std::uint16_t>(n);
    } else if (key == "device_class") {
      auto n = KIVO_TRY(read_uint(val, key, 0xFF));
      p.device_class = static_cast<std::uint8_t>(n);
      have_class = true;
    } else if (key == "firmware") {
      p.firmware = KIVO_TRY(read_firmware(val));
    } else if (key == "nodes") {
      if (!val.is_array()) return kivo::err(std::string("nodes: expected a list"));
      for (const auto& n : val) {
        if (!n.is_object() || !n.contains("id") || !n.contains("path") || !n["path"].is_string()) {
          return kivo::err(std::string("nodes: every node needs an 'id' and a text 'path'"));
        }
        auto id = KIVO_TRY(read_uint(n["id"], "node id", 0xFFFF));
        p.nodes.push_back({static_cast<std::uint16_t>(id), n["path"].get<std::string>()});
      }
    } else if (key == "resources") {
      if (!val.is_array()) return kivo::err(std::string("resources: expected a list"));
      for (std::size_t i = 0; i < val.size(); ++i) {
        auto r = KIVO_TRY(read_resource(val[i], i));
        p.resources.push_back(std::move(r));
      }
    } else if (key != "description") {
      // "description" is the one key accepted without being used.
      return kivo::err(fmt::format("unknown key '{}'", key));
    }
  }

  if (p.serial_number.empty() || p.serial_number.size() > kMaxSerialLen) {
    return kivo::err(fmt::format("serial_number: 1 to {} bytes required", kMaxSerialLen));
  }
  // The class is the low byte of the type: type 0x0102 gives class 2. A class that is given must
  // agree with that.
  if (!have_class) p.device_class = static_cast<std::uint8_t>(p.device_type & 0xFF);
  if (p.device_class != (p.device_type & 0xFF)) {
    return kivo::err(
        fmt::format("device_class {} is not the low byte of device_type {}", p.device_class, p.device_type));
  }
  // The root node may be left out and is then added in front with id 0, which therefore must not
  // belong to another node. A root that the profile declares keeps its own id.
  if (p.node_by_path("") == nullptr) {
    std::set<std::uint16_t> used;
    for (const auto& n : p.nodes) used.insert(n.node_id);
    if (used.count(0) != 0) return kivo::err(std::string("nodes: node 0 must be the root node (path \"\")"));
    p.nodes.insert(p.nodes.begin(), NodeSpec{0, ""});
  }
  std::set<std::uint16_t> ids;
  std::set<std::string> paths;
  for (const auto& n : p.nodes) {
    if (n.path.size() > kMaxNodePathLen) {
      return kivo::err(fmt::format("node '{}': path longer than {} bytes", n.path, kMaxNodePathLen));
    }
    // insert reports false in `second` when the id was already there.
    if (!ids.insert(n.node_id).second) return kivo::err(fmt::format("node id {} used twice", n.node_id));
    if (!paths.insert(n.path).second) return kivo::err(fmt::format("node path '{}' used twice", n.path));
  }
  // Duplicates are judged by full path, so the same resource path may appear on different nodes.
  // Path "a/b" on the root and path "b" on node "a" collide, and so does a node listed twice in
  // one resource.
  std::set<std::string> full;
  for (const auto& r : p.resources) {
    for (const auto& n : r.nodes) {
      if (p.node_by_path(n) == nullptr) {
        return kivo::err(fmt::format("resource '{}': node '{}' is not in the node list", r.path, n));
      }
      if (!full.insert(full_path(n, r.path)).second) {
        return kivo::err(fmt::format("resource '{}' declared twice", full_path(n, r.path)));
      }
    }
  }
  return p;
}

// Adds what parse_profile cannot know from text alone: the file in each error message, a name
// taken from the file name when none is given, and the replay data. Replay files are looked up
// beside the profile, not in the working directory.
kivo::Result<Profile, std::string> load_profile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return kivo::err(fmt::format("cannot read profile {}", file.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  auto p = parse_profile(ss.str());
  if (!p) return kivo::err(fmt::format("{}: {}", file.string(), p.error()));
  if (p->name.empty()) p->name = file.stem().string();
  for (auto& r : p->resources) {
    // Only replay streams name a file, which read_stream has made sure of.
    if (r.stream.pattern != Pattern::Replay) continue;
    auto payloads = read_replay_file(file.parent_path() / r.stream.replay_file);
    if (!payloads) return kivo::err(fmt::format("{}: resource '{}': {}", file.string(), r.path, payloads.error()));
    r.stream.replay = std::make_shared<const ReplayPayloads>(std::move(payloads).value());
  }
  return p;
}

// The file is a run of payloads, each behind a 4-byte length with the low byte first. 02 00 00 00
// AA BB is one payload of two bytes, and `at` moves from 0 to 4 to 6. A length of 0 gives an empty
// payload, but a file with no payload at all is an error.
kivo::Result<ReplayPayloads, std::string> read_replay_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return kivo::err(fmt::format("cannot read replay file {}", file.string()));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ReplayPayloads out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return kivo::err(fmt::format("{}: cut inside a length", file.string()));
    std::uint32_t n = 0;
    // The cast to an unsigned byte comes first because char may be signed, and a byte of 0x80 or
    // more would then fill the upper bits with ones.
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
    at += 4;
    // Compares with the bytes that remain, which cannot wrap since `at` never passes the end. The
    // number in the message counts payloads from 0.
    if (bytes.size() - at < n) return kivo::err(fmt::format("{}: cut inside payload {}", file.string(), out.size()));
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  if (out.empty()) return kivo::err(fmt::format("{}: no payloads", file.string()));
  return out;
}

// Prefers the installed directory when it exists: with the default setting, an executable in
// /opt/x/bin gives /opt/x/share/kivo-devsim/profiles once the ".." is folded. An empty path goes
// straight to the fallback.
std::filesystem::path profile_dir_beside(const std::filesystem::path& executable) {
  std::error_code ec;
  const auto installed = executable.parent_path() / KIVO_DEVSIM_INSTALLED_PROFILE_DIR;
  if (!executable.empty() && std::filesystem::is_directory(installed, ec)) return installed.lexically_normal();
  return std::filesystem::path(KIVO_DEVSIM_PROFILE_DIR);
}

std::filesystem::path profile_dir() {
  // Worked out once, on the first call, and the same for the rest of the run. If the link cannot
  // be read, the path is empty and the fallback is used.
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    return profile_dir_beside(std::filesystem::read_symlink("/proc/self/exe", ec));
  }();
  return dir;
}

kivo::Result<Profile, std::string> find_profile(std::string_view name_or_path) {
  const std::string s(name_or_path);
  // A slash or a .json ending marks a path, taken as given. Any other text is a name, so "example"
  // becomes example.json in the profile directory; a file in the working directory needs its
  // ending or "./" to be found.
  if (s.find('/') != std::string::npos || s.ends_with(".json")) return load_profile(s);
  return load_profile(profile_dir() / (s + ".json"));
}

}  // namespace kivo_devsim
