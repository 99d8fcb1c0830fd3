/*
 * Reads the JSON result of a calibration into a CalibrationSummary, strictly. The text is parsed
 * twice: once into a document, then as a stream of events that finds repeated members the document
 * can no longer show. After that the members are looked up by name or by position and each is
 * checked for its type. The first problem met ends the reading with a message, so the order of the
 * checks decides which error the host sees.
 */
#include "glove_calibration/glove_summary.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

namespace kivo_sdk_c::calibration {

namespace {

using nlohmann::json;
using Error = std::string;

// Finds a member written twice in the summary object or in its user object,
// where every member read may appear once (frames_per_pose, and the members
// the reader ignores, may repeat names). A SAX pass over the text, since the
// document form keeps only the last of two equal names.
class RepeatedMemberScan : public json::json_sax_t {
 public:
  std::optional<std::string> repeated;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(json::number_integer_t) override { return value(); }
  bool number_unsigned(json::number_unsigned_t) override { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) override { return value(); }
  bool string(json::string_t&) override { return value(); }
  bool binary(json::binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // watched_names() looks at the enclosing levels, so it has to be evaluated before this level
    // is pushed; the argument order here guarantees that.
    levels_.push_back(Level{true, watched_names(), {}, {}, 0});
    return true;
  }
  bool key(json::string_t& k) override {
    Level& l = levels_.back();
    l.last_key = k;
    // Only the first repeat is kept. For {"sdk_user":{"user_id":"a","user_id":"b"}} the inner
    // object is watched, the second insert of user_id fails, and `repeated` becomes "user_id".
    if (l.watched != nullptr && l.watched->contains(k) && !l.keys.insert(k).second && !repeated) repeated = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    levels_.push_back(Level{false, nullptr, {}, {}, 0});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Level {
    bool object;
    const std::set<std::string, std::less<>>* watched;  // null: names may repeat
    std::set<std::string> keys;
    std::string last_key;
    std::size_t index;  // elements finished, in an array
  };

  // The names read once of the object starting now: the summary's, or its
  // user's (member "sdk_user" of the summary object, element 4 of the
  // summary array); none for any other object.
  const std::set<std::string, std::less<>>* watched_names() const {
    static const std::set<std::string, std::less<>> kSummary{"poses_collected", "frames_per_pose", "handedness",
                                                             "calibrated_urdf", "sdk_user"};
    static const std::set<std::string, std::less<>> kUser{"user_id",    "display_name", "description", "is_default",
                                                          "created_at", "updated_at",   "external_id"};
    if (levels_.empty()) return &kSummary;
    if (levels_.size() != 1) return nullptr;
    const Level& top = levels_.front();
    // For an array, index counts the elements already finished, so it is 4 exactly when the fifth
    // element starts.
    const bool user = top.object ? top.last_key == "sdk_user" : top.index == 4;
    return user ? &kUser : nullptr;
  }
  // Called for each finished value, scalar or container, to advance the position in an enclosing
  // array. Inside an object there is no position to keep.
  bool value() {
    if (!levels_.empty() && !levels_.back().object) ++levels_.back().index;
    return true;
  }
  // The finished container is itself a value of its parent, so it is popped first and then counted
  // there.
  bool close() {
    levels_.pop_back();
    return value();
  }

  std::vector<Level> levels_;
};

std::string type_name(const json& v) {
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "floating point";
  return v.type_name();
}

// Tells a wrong range from a wrong type: -1 and 4294967296 are integers out of range, while 2.0 is
// refused as floating point even though its value would fit.
kivo::Result<std::uint32_t, Error> read_u32(const json& v, std::string_view what) {
  if (v.is_number_unsigned() && v.get<json::number_unsigned_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<json::number_unsigned_t>());
  }
  if (v.is_number_integer()) return kivo::err(fmt::format("{}: integer {} out of range for u32", what, v.dump()));
  return kivo::err(fmt::format("{}: invalid type: {}, expected u32", what, type_name(v)));
}

kivo::Result<std::string, Error> read_text(const json& v, std::string_view what) {
  if (!v.is_string()) return kivo::err(fmt::format("{}: invalid type: {}, expected a string", what, type_name(v)));
  return v.get<std::string>();
}

// A member left out (null pointer) and a JSON null both read as no text; any other non-text value
// is still an error.
kivo::Result<std::optional<std::string>, Error> read_optional_text(const json* v, std::string_view what) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto text = KIVO_TRY(read_text(*v, what));
  return std::optional<std::string>(std::move(text));
}

kivo::Result<bool, Error> read_bool(const json& v, std::string_view what) {
  if (!v.is_boolean()) return kivo::err(fmt::format("{}: invalid type: {}, expected a boolean", what, type_name(v)));
  return v.get<bool>();
}

// The values of a struct given as an object (by member name) or as an array
// (in member order, exactly as many); null for an optional member left out.
template <std::size_t N>
kivo::Result<std::array<const json*, N>, Error> members(const json& v, const std::array<const char*, N>& names,
                                                        const std::array<bool, N>& required,
                                                        std::string_view struct_name) {
  // The entries point into `v`, so they are good only while that document lives. Callers may
  // dereference a required entry unchecked, as a missing one has already failed.
  std::array<const json*, N> out{};
  if (v.is_array()) {
    // The array form can't leave out optional members: a user of six elements fails with "invalid
    // length 6, expected struct UserInfo with 7 elements", and an empty description has to be
    // written as null.
    if (v.size() != N) {
      return kivo::err(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), struct_name, N));
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) {
    return kivo::err(fmt::format("invalid type: {}, expected struct {}", type_name(v), struct_name));
  }
  for (std::size_t i = 0; i < N; ++i) {
    const auto it = v.find(names[i]);
    if (it != v.end()) {
      out[i] = &*it;
    } else if (required[i]) {
      return kivo::err(fmt::format("missing field `{}`", names[i]));
    }
  }
  return out;
}

kivo::Result<kivo_sdk::users::UserInfo, Error> read_user(const json& v) {
  static constexpr std::array<const char*, 7> kNames{"user_id",    "display_name", "description", "is_default",
                                                     "created_at", "updated_at",   "external_id"};
  static constexpr std::array<bool, 7> kRequired{true, true, false, true, true, true, false};
  // The indices of `m` follow kNames, which is also the order of the array form; names, required
  // flags and the reads below have to change together.
  const auto m = KIVO_TRY(members(v, kNames, kRequired, "UserInfo"));
  kivo_sdk::users::UserInfo u;
  u.user_id = KIVO_TRY(read_text(*m[0], "sdk_user.user_id"));
  u.display_name = KIVO_TRY(read_text(*m[1], "sdk_user.display_name"));
  u.description = KIVO_TRY(read_optional_text(m[2], "sdk_user.description"));
  u.is_default = KIVO_TRY(read_bool(*m[3], "sdk_user.is_default"));
  u.created_at = KIVO_TRY(read_text(*m[4], "sdk_user.created_at"));
  u.updated_at = KIVO_TRY(read_text(*m[5], "sdk_user.updated_at"));
  u.external_id = KIVO_TRY(read_optional_text(m[6], "sdk_user.external_id"));
  return u;
}

// An object is required even when the summary itself is an array. An empty object is accepted and
// gives an empty map.
kivo::Result<std::map<std::string, std::uint32_t>, Error> read_frames(const json& v) {
  if (!v.is_object()) {
    return kivo::err(fmt::format("frames_per_pose: invalid type: {}, expected a map", type_name(v)));
  }
  std::map<std::string, std::uint32_t> out;
  for (const auto& [name, count] : v.items()) {
    out[name] = KIVO_TRY(read_u32(count, fmt::format("frames_per_pose['{}']", name)));
  }
  return out;
}

}  // namespace

kivo::Result<CalibrationSummary, std::string> parse_calibration_summary(std::string_view text) {
  json doc;
  try {
    // Malformed text ends here with the library's message, so the scan below sees only text that
    // has already parsed.
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return kivo::err(std::string(e.what()));
  }
  RepeatedMemberScan scan;
  (void)json::sax_parse(text, &scan);
  if (scan.repeated) return kivo::err(fmt::format("duplicate field `{}`", *scan.repeated));

  static constexpr std::array<const char*, 5> kNames{"poses_collected", "frames_per_pose", "handedness",
                                                     "calibrated_urdf", "sdk_user"};
  static constexpr std::array<bool, 5> kRequired{true, true, true, true, true};
  const auto m = KIVO_TRY(members(doc, kNames, kRequired, "RawCalibrationSummary"));
  CalibrationSummary s;
  s.poses_collected = KIVO_TRY(read_u32(*m[0], "poses_collected"));
  s.frames_per_pose = KIVO_TRY(read_frames(*m[1]));
  const std::string handedness = KIVO_TRY(read_text(*m[2], "handedness"));
  s.calibrated_urdf = KIVO_TRY(read_text(*m[3], "calibrated_urdf"));
  s.sdk_user = KIVO_TRY(read_user(*m[4]));
  // Compared last, after the user has been read: with both an unknown handedness and a broken
  // user, the user's error is the one reported.
  if (handedness == "left") {
    s.right_hand = false;
  } else if (handedness == "right") {
    s.right_hand = true;
  } else {
    return kivo::err(fmt::format("calibrate returned unknown handedness {}", handedness));
  }
  return s;
}

}  // namespace kivo_sdk_c::calibration
