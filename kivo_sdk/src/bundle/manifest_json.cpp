/*
 * Turns a bundle manifest into indented JSON and back. Writing builds one JSON tree through a
 * helper for each part. Reading is streamed: each read function lists its members with callbacks
 * that fill the target struct, and ManifestReader::object drives them in whatever order the keys
 * arrive. A false return means failure and travels up to parse_manifest, which then fetches the
 * one error text from the shared reader. The keys and the required flags on the reading side have
 * to match what the writing side emits.
 */
#include "kivo_sdk/bundle/manifest_json.hpp"

#include <functional>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_core/codec/json.hpp"

namespace kivo_sdk::bundle {

namespace {

using Json = nlohmann::ordered_json;
using kivo_core::codec::Expect;
using kivo_core::codec::JsonReader;

// ---- writing -------------------------------------------------------------------

void put_optional(Json& obj, const char* key, const std::optional<std::string>& v) {
  // An absent value leaves the key out instead of writing null. The reader accepts both as no
  // value.
  if (v) obj[key] = *v;
}

// The state is written every time because the reader requires it, while the reason appears only
// when there is one.
void put_state(Json& obj, ComponentState state, std::optional<ComponentReason> reason) {
  obj["state"] = std::string(state_text(state));
  if (reason) obj["reason"] = std::string(reason_text(*reason));
}

Json hand_model_json(const HandModelFileMeta& m) {
  Json obj = Json::object();
  put_state(obj, m.state, m.reason);
  put_optional(obj, "path", m.path);
  put_optional(obj, "sha256", m.sha256);
  return obj;
}

// The profile map is ordered, so profiles are written in ascending name order whatever order they
// were added in.
Json ik_json(const IkMeta& ik) {
  Json obj = Json::object();
  put_optional(obj, "activeProfile", ik.active_profile);
  obj["customOverrideIgnored"] = ik.custom_override_ignored;
  Json profiles = Json::object();
  for (const auto& [name, file] : ik.profiles) {
    Json f = Json::object();
    put_state(f, file.state, file.reason);
    put_optional(f, "filename", file.filename);
    put_optional(f, "sha256", file.sha256);
    profiles[name] = std::move(f);
  }
  obj["profiles"] = std::move(profiles);
  return obj;
}

Json tactile_json(const TactileMeta& t) {
  Json obj = Json::object();
  // Written as a plain pair, which the reader takes back as an array of exactly two numbers.
  obj["shape"] = Json::array({t.shape[0], t.shape[1]});
  obj["pixels"] = t.pixels;
  Json model = Json::object();
  put_state(model, t.model.state, t.model.reason);
  put_optional(model, "safetensorsSha256", t.model.safetensors_sha256);
  put_optional(model, "npzSha256", t.model.npz_sha256);
  put_optional(model, "jsonSha256", t.model.json_sha256);
  obj["model"] = std::move(model);
  Json params = Json::object();
  // Without a sensitivity `params` stays an empty object. It is still written below, since the
  // reader treats a missing "params" as an error.
  if (t.params.sensitivity) params["sensitivity"] = *t.params.sensitivity;
  obj["params"] = std::move(params);
  Json runs = Json::array();
  for (const RunMeta& run : t.runs) {
    Json r = Json::object();
    put_state(r, run.state, run.reason);
    r["name"] = run.name;
    put_optional(r, "sourceUserId", run.source_user_id);
    runs.push_back(std::move(r));
  }
  obj["runs"] = std::move(runs);
  return obj;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the members
// in the output.
Json manifest_json(const BundleManifest& m) {
  Json doc = Json::object();
  doc["kind"] = m.kind;
  doc["manifestVersion"] = m.manifest_version;
  doc["createdAt"] = m.created_at;
  doc["owner"] = Json::object();
  doc["owner"]["sdkUserId"] = m.owner.sdk_user_id;
  doc["owner"]["displayName"] = m.owner.display_name;
  doc["owner"]["isDefault"] = m.owner.is_default;
  // The whole "user" member is left out when the manifest has no user part. When there is one,
  // both hands are written, whatever their state.
  if (m.user) {
    Json models = Json::object();
    models["left"] = hand_model_json(m.user->hand_models.left);
    models["right"] = hand_model_json(m.user->hand_models.right);
    doc["user"] = Json::object();
    doc["user"]["handModels"] = std::move(models);
  }
  Json devices = Json::array();
  for (const DeviceManifest& d : m.devices) {
    Json dev = Json::object();
    dev["deviceSn"] = d.device_sn;
    if (d.ik) dev["ik"] = ik_json(*d.ik);
    dev["tactile"] = tactile_json(d.tactile);
    Json bags = Json::array();
    for (const BagMeta& b : d.bags) {
      Json bag = Json::object();
      bag["path"] = b.path;
      bag["sha256"] = b.sha256;
      bag["frames"] = b.frames;
      bags.push_back(std::move(bag));
    }
    dev["bags"] = std::move(bags);
    devices.push_back(std::move(dev));
  }
  doc["devices"] = std::move(devices);
  return doc;
}

// ---- reading -------------------------------------------------------------------

constexpr Expect kU16{Expect::Kind::Text, "u16", 0};
// These expectations are handed to the JSON reader along with each read, for use when the value
// found does not fit.
constexpr Expect kU32{Expect::Kind::Text, "u32", 0};
constexpr Expect kShape{Expect::Kind::Array, "", 2};
constexpr Expect kSequence{Expect::Kind::Text, "a sequence", 0};
constexpr Expect kMap{Expect::Kind::Text, "a map", 0};

// One known key of an object and the callback that reads its value. The callbacks below capture
// their targets by reference, so a table must not outlive the function that builds it.
struct Member {
  std::string_view key;
  bool required;
  std::function<bool()> read;
};

// The JSON reader and the one error it cannot word itself: a text outside a
// closed vocabulary.
class ManifestReader {
 public:
  explicit ManifestReader(std::string_view text) : r_(text) {}

  // Gives the read functions direct access for what has no wrapper here, such as floating-point
  // numbers and the check at the end of the text.
  JsonReader& json() { return r_; }

  // The vocabulary error is stored outside the JSON reader, which knows nothing of it, so it has
  // to be looked at first.
  std::string error() {
    if (vocabulary_error_) return *vocabulary_error_;
    return r_.take_error().text();
  }

  // Opens an object; anything else (an array among them) is a type error.
  bool begin_object(const Expect& e) {
    const int c = r_.peek();
    if (c == '{') return r_.begin_record(e) == '{';
    // Reading a number at a bracket cannot succeed. The call is made for its failure, which leaves
    // a type error worded by `e` in the reader, and the value is thrown away.
    if (c == '[') {
      std::uint64_t ignored = 0;
      (void)r_.read_uint(0, e, ignored);
      return false;
    }
    (void)r_.begin_seq(e);
    return false;
  }

  // The members in any order: unknown keys skipped, a repeated one refused,
  // a missing required one refused.
  bool object(std::string_view name, std::span<const Member> members) {
    if (!begin_object(Expect{Expect::Kind::Struct, name, 0})) return false;
    // Runs parallel to `members`, one flag for each entry, and serves both the duplicate check and
    // the check for missing members.
    std::vector<bool> seen(members.size());
    bool ok = kivo_core::codec::read_object_members(r_, [&](std::string_view key) {
      std::size_t i = 0;
      while (i < members.size() && key != members[i].key) ++i;
      // Tested before the value is read, so a repeated key cannot overwrite what the first one
      // stored. Repeats of unknown keys are not tracked.
      if (i < members.size() && seen[i]) return r_.fail_duplicate_field(members[i].key);
      if (!r_.colon()) return false;
      // An index past the table means an unknown key. Its value is still consumed so the reader
      // stands at the next member.
      if (i == members.size()) return r_.skip_value();
      // A key counts as seen even if its value is null. Whether null is acceptable is up to the
      // member's own callback.
      seen[i] = true;
      return members[i].read();
    });
    // Checked only if all members were read, and in table order: a run object holding neither
    // "state" nor "name" is reported for "state", which is listed first. The loop stops there, so
    // one error is recorded.
    for (std::size_t i = 0; ok && i < members.size(); ++i)
      if (!seen[i] && members[i].required) ok = r_.fail_missing_field(members[i].key);
    // The outcome so far is passed on, so closing the object is handled in one place for success
    // and failure.
    return r_.end_object(ok);
  }

  // Calls `element` once for each array element. The callback must consume that element and return
  // false to stop.
  template <class F>
  bool sequence(F&& element) {
    if (!r_.begin_seq(kSequence)) return false;
    return kivo_core::codec::read_seq_elements(r_, std::forward<F>(element));
  }

  // null or absent: no value.
  template <class T, class F>
  bool optional(std::optional<T>& out, F&& read) {
    bool is_null = false;
    if (!r_.read_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    // The value is created first and filled in place, so a failed read can leave a partly filled
    // one behind. That does no harm here, because parse_manifest drops the whole manifest on
    // failure.
    return read(out.emplace());
  }

  bool text(std::string& out) { return r_.read_string(out); }
  bool optional_text(std::optional<std::string>& out) {
    return optional(out, [&](std::string& s) { return text(s); });
  }
  bool boolean(bool& out) { return r_.read_bool(out); }
  bool u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    // The limit makes the narrowing below lossless: 4294967295 is accepted and 4294967296 is
    // refused.
    if (!r_.read_uint(UINT32_MAX, kU32, v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool state(ComponentState& out) {
    std::string s;
    if (!text(s)) return false;
    if (auto v = state_from_text(s)) {
      out = *v;
      return true;
    }
    // This list is written by hand, unlike the table behind state_from_text, so a new state in
    // components.def has to be added here as well.
    return vocabulary(s, "`present`, `missing`, `skipped`");
  }

  // A null reason clears the value, while a text outside the vocabulary fails the read. The names
  // in the message are also kept by hand and have to follow the reason table.
  bool reason(std::optional<ComponentReason>& out) {
    return optional(out, [&](ComponentReason& value) {
      std::string s;
      if (!text(s)) return false;
      if (auto v = reason_from_text(s)) {
        value = *v;
        return true;
      }
      return vocabulary(s,
                        "`param_missing`, `file_missing`, `not_sdk_managed`, `incomplete_pair`, `no_complete_run`, "
                        "`invalid_bag_contract`, `legacy_ik_ignored`, `default_user_ik_disabled`");
    });
  }

  // Needs two numbers that each fit 16 bits. With [12] the second pass finds no element at index 1
  // and fails with an invalid length of 1.
  bool shape(std::array<std::uint16_t, 2>& out) {
    if (!r_.begin_seq(kShape)) return false;
    bool first = true;
    bool ok = true;
    for (std::size_t i = 0; ok && i < out.size(); ++i) {
      // Negative means the reader has failed, zero means the array has ended, and a positive
      // result means an element is waiting. `first` carries the position between calls, so it is
      // declared outside the loop.
      const int has = r_.next_element(first);
      std::uint64_t v = 0;
      if (has < 0) ok = false;
      else if (has == 0) ok = r_.fail_invalid_length(i, kShape);
      else if ((ok = r_.read_uint(UINT16_MAX, kU16, v))) out[i] = static_cast<std::uint16_t>(v);
    }
    return r_.end_seq(ok);
  }

 private:
  // Keeps the first error if called again, and returns false so callers can return the call
  // itself.
  bool vocabulary(std::string_view found, std::string_view expected) {
    if (!vocabulary_error_)
      vocabulary_error_ = fmt::format("unknown variant `{}`, expected one of {}", found, expected);
    return false;
  }

  JsonReader r_;
  std::optional<std::string> vocabulary_error_;
};

bool read_hand_model(ManifestReader& r, HandModelFileMeta& m) {
  const Member members[] = {{"state", true, [&] { return r.state(m.state); }},
                            {"reason", false, [&] { return r.reason(m.reason); }},
                            {"path", false, [&] { return r.optional_text(m.path); }},
                            {"sha256", false, [&] { return r.optional_text(m.sha256); }}};
  return r.object("HandModelFileMeta", members);
}

bool read_user(ManifestReader& r, UserMeta& u) {
  auto& models = u.hand_models;
  // The inner table is used by a callback in the outer one, so both are locals that live until the
  // outer object has been read.
  const Member model_members[] = {{"left", true, [&] { return read_hand_model(r, models.left); }},
                                  {"right", true, [&] { return read_hand_model(r, models.right); }}};
  const Member members[] = {{"handModels", true, [&] { return r.object("UserHandModelsMeta", model_members); }}};
  return r.object("UserMeta", members);
}

bool read_owner(ManifestReader& r, OwnerMeta& o) {
  const Member members[] = {{"sdkUserId", true, [&] { return r.text(o.sdk_user_id); }},
                            {"displayName", true, [&] { return r.text(o.display_name); }},
                            {"isDefault", true, [&] { return r.boolean(o.is_default); }}};
  return r.object("OwnerMeta", members);
}

bool read_component_file(ManifestReader& r, ComponentFileMeta& f) {
  const Member members[] = {{"state", true, [&] { return r.state(f.state); }},
                            {"reason", false, [&] { return r.reason(f.reason); }},
                            {"filename", false, [&] { return r.optional_text(f.filename); }},
                            {"sha256", false, [&] { return r.optional_text(f.sha256); }}};
  return r.object("ComponentFileMeta", members);
}

// The keys here are free profile names, so there is no member table, and the output map itself
// shows which names were already read. It has to be empty on entry, or an old entry would pass for
// a duplicate.
bool read_profiles(ManifestReader& r, std::map<std::string, ComponentFileMeta>& out) {
  JsonReader& j = r.json();
  if (!r.begin_object(kMap)) return false;
  const bool ok = kivo_core::codec::read_object_members(j, [&](std::string_view key) {
    // Copied because the name is still needed as the map key after the reader has moved on past
    // the colon.
    std::string name(key);
    if (out.contains(name)) return j.fail_duplicate_field(name);
    if (!j.colon()) return false;
    // Indexing creates the entry before its value is read, which is why the duplicate test has to
    // come earlier.
    return read_component_file(r, out[name]);
  });
  return j.end_object(ok);
}

bool read_ik(ManifestReader& r, IkMeta& ik) {
  const Member members[] = {{"activeProfile", false, [&] { return r.optional_text(ik.active_profile); }},
                            {"customOverrideIgnored", true, [&] { return r.boolean(ik.custom_override_ignored); }},
                            {"profiles", true, [&] { return read_profiles(r, ik.profiles); }}};
  return r.object("IkMeta", members);
}

bool read_model(ManifestReader& r, ModelMeta& m) {
  const Member members[] = {{"state", true, [&] { return r.state(m.state); }},
                            {"reason", false, [&] { return r.reason(m.reason); }},
                            {"safetensorsSha256", false, [&] { return r.optional_text(m.safetensors_sha256); }},
                            {"npzSha256", false, [&] { return r.optional_text(m.npz_sha256); }},
                            {"jsonSha256", false, [&] { return r.optional_text(m.json_sha256); }}};
  return r.object("ModelMeta", members);
}

bool read_params(ManifestReader& r, TactileParamsMeta& p) {
  const Member members[] = {{"sensitivity", false, [&] {
                               // A null sensitivity reads the same as an absent one: both leave no
                               // value.
                               return r.optional(p.sensitivity, [&](double& v) { return r.json().read_f64(v); });
                             }}};
  return r.object("TactileParamsMeta", members);
}

bool read_run(ManifestReader& r, RunMeta& run) {
  const Member members[] = {{"state", true, [&] { return r.state(run.state); }},
                            {"reason", false, [&] { return r.reason(run.reason); }},
                            {"name", true, [&] { return r.text(run.name); }},
                            {"sourceUserId", false, [&] { return r.optional_text(run.source_user_id); }}};
  return r.object("RunMeta", members);
}

bool read_tactile(ManifestReader& r, TactileMeta& t) {
  const Member members[] = {{"shape", true, [&] { return r.shape(t.shape); }},
                            {"pixels", true, [&] { return r.u32(t.pixels); }},
                            {"model", true, [&] { return read_model(r, t.model); }},
                            {"params", true, [&] { return read_params(r, t.params); }},
                            {"runs", true, [&] {
                               // Starts from an empty list, so the result holds only the runs of
                               // this document, in their order there.
                               t.runs.clear();
                               // Each run is appended first and then read through a reference.
                               // That reference stays valid because the vector does not grow again
                               // until the element is finished.
                               return r.sequence([&] { return read_run(r, t.runs.emplace_back()); });
                             }}};
  return r.object("TactileMeta", members);
}

bool read_bag(ManifestReader& r, BagMeta& b) {
  const Member members[] = {{"path", true, [&] { return r.text(b.path); }},
                            {"sha256", true, [&] { return r.text(b.sha256); }},
                            {"frames", true, [&] { return r.u32(b.frames); }}};
  return r.object("BagMeta", members);
}

// A device without "ik" is accepted, and null there means the same. "tactile" and "bags" must be
// present, though the bag array may be empty.
bool read_device(ManifestReader& r, DeviceManifest& d) {
  const Member members[] = {{"deviceSn", true, [&] { return r.text(d.device_sn); }},
                            {"ik", false, [&] { return r.optional(d.ik, [&](IkMeta& ik) { return read_ik(r, ik); }); }},
                            {"tactile", true, [&] { return read_tactile(r, d.tactile); }},
                            {"bags", true, [&] {
                               d.bags.clear();
                               return r.sequence([&] { return read_bag(r, d.bags.emplace_back()); });
                             }}};
  return r.object("DeviceManifest", members);
}

// The kind and the version are stored as found. No value of either is refused here, so callers
// have to judge them.
bool read_manifest(ManifestReader& r, BundleManifest& m) {
  const Member members[] = {
      {"kind", true, [&] { return r.text(m.kind); }},
      {"manifestVersion", true, [&] { return r.u32(m.manifest_version); }},
      {"createdAt", true, [&] { return r.text(m.created_at); }},
      {"owner", true, [&] { return read_owner(r, m.owner); }},
      {"user", false, [&] { return r.optional(m.user, [&](UserMeta& u) { return read_user(r, u); }); }},
      {"devices", true, [&] {
         m.devices.clear();
         return r.sequence([&] { return read_device(r, m.devices.emplace_back()); });
       }}};
  return r.object("BundleManifest", members);
}

}  // namespace

// dump throws when a string is not valid UTF-8. The exception is caught here and returned as an
// error text, so callers handle failure through the result alone.
kivo::Result<std::string, std::string> serialize_manifest(const BundleManifest& manifest) {
  try {
    return manifest_json(manifest).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return kivo::err(std::string(e.what()));
  }
}

kivo::Result<BundleManifest, std::string> parse_manifest(std::string_view text) {
  ManifestReader r(text);
  BundleManifest m;
  // A missing "user" member leaves the field untouched, so it is cleared first and an absent user
  // reads as none.
  m.user.reset();
  // The end-of-text check runs only after the manifest itself was read, and a failure of either
  // comes out through the same error call.
  if (!read_manifest(r, m) || !r.json().finish()) return kivo::err(r.error());
  return m;
}

}  // namespace kivo_sdk::bundle
