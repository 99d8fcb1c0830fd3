// Parameter access of a device handle: typed GET and SET over the link or
// the parameter store, raw access, the hand-model path, and the stream-rate
// re-apply after a native-rate change.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>

#include <fmt/chrono.h>
#include <fmt/ostream.h>

#include "device/client_error.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/files/read_file.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_core/text/trim.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/client_requests.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/files/document_files.hpp"
#include "kivo_sdk/param_log/param_log.hpp"

namespace kivo_sdk::device {

namespace {

namespace schemas = kivo_core::schemas;

constexpr std::string_view kHandModelPath = "calibration.hand_model_path";
// A native-rate parameter (device form) and the rate-capability entry it governs.
constexpr std::string_view kNativeRateParam = "rate/imu_native";
constexpr std::string_view kNativeRateEntry = "imu";
// Limits of the wait in reapply_stream_rate: one look at the capabilities about every 2 ms, for
// about 60 ms in all.
constexpr std::chrono::milliseconds kGearWindow{60};
constexpr std::chrono::milliseconds kGearPoll{2};

struct Deprecated {
  std::string_view path;
  std::string_view replacement;
};
constexpr Deprecated kDeprecated[] = {{"calibration.tip_offsets", "calibration.hand_model_path"}};

SdkError conversion_failed(std::string_view path, std::string_view why) {
  return SdkError::Internal{fmt::format("SdkParamStore type conversion failed for '{}': {}", path, why)};
}

// No shown value gives an empty suffix, so the log line names the path alone; a shown "5" gives "
// = 5".
std::string set_suffix(const std::optional<std::string>& shown) {
  return shown ? fmt::format(" = {}", *shown) : std::string();
}

// ---- parameter store value form ----

template <class T>
kivo::Result<T, std::string> from_node(const toml::node& node) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (auto v = node.value_exact<std::string>()) return *v;
    return kivo::err(fmt::format("expected a string, found {}", fmt::streamed(node.type())));
  } else if constexpr (std::is_floating_point_v<T>) {
    // value, unlike value_exact, also takes an integer node, so a file that says 1 reads as 1.0.
    if (auto v = node.value<double>()) return static_cast<T>(*v);
    return kivo::err(fmt::format("expected a number, found {}", fmt::streamed(node.type())));
  } else if constexpr (std::is_integral_v<T>) {
    auto v = node.value_exact<std::int64_t>();
    if (!v) return kivo::err(fmt::format("expected an integer, found {}", fmt::streamed(node.type())));
    // With an 8-bit T, 255 passes and 256 is refused. The sign needs its own test: -1 cast to
    // uint64_t becomes the largest value, which a 64-bit unsigned T would accept.
    if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<T>::max()) {
      return kivo::err(fmt::format("{} is out of range", *v));
    }
    return static_cast<T>(*v);
  } else {
    // Other types fail at run time, not at compile time, because get and set are instantiated for
    // each type in the header's lists whether or not the store can hold it.
    return kivo::err(std::string("the value type has no parameter-store form"));
  }
}

template <class T>
kivo::Result<std::unique_ptr<toml::node>, std::string> to_node(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::unique_ptr<toml::node>(std::make_unique<toml::value<std::string>>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::unique_ptr<toml::node>(std::make_unique<toml::value<double>>(static_cast<double>(value)));
  } else if constexpr (std::is_integral_v<T>) {
    // A bool T would take this branch too: it is stored as the integer 0 or 1, and from_node reads
    // it back from an integer, not from a TOML boolean.
    return std::unique_ptr<toml::node>(std::make_unique<toml::value<std::int64_t>>(static_cast<std::int64_t>(value)));
  } else {
    return kivo::err(std::string("the value type has no parameter-store form"));
  }
}

// ---- raw payloads of SDK parameters, by the schema of their row ----

using VecF64 = schemas::Vec<schemas::f64>;

template <class T>
KivoDevice::Bytes encode(const T& v) {
  return kivo_core::codec::encode_postcard(v);
}

// Gives get_raw the same postcard form for a store parameter that a typed value has on the link.
// The schema id of the parameter's row picks the type, and a node of another type is an error.
kivo::Result<KivoDevice::Bytes, std::string> encode_store_value(std::uint16_t schema, const toml::node& node) {
  switch (schema) {
    case kivo_core::schema_id_of<schemas::String>: return encode(KIVO_TRY(from_node<std::string>(node)));
    case kivo_core::schema_id_of<schemas::f64>: return encode(KIVO_TRY(from_node<double>(node)));
    case kivo_core::schema_id_of<VecF64>: {
      const toml::array* a = node.as_array();
      if (a == nullptr) return kivo::err(fmt::format("expected an array, found {}", fmt::streamed(node.type())));
      VecF64 values;
      // Elements go through from_node, so [1, 2.5] is accepted as two doubles, while one string
      // among them fails the whole array.
      for (const toml::node& e : *a) values.push_back(KIVO_TRY(from_node<double>(e)));
      return encode(values);
    }
    default: return kivo::err(fmt::format("schema 0x{:04x} has no parameter-store form", schema));
  }
}

// The whole payload must be one value of T.
template <class T>
kivo::Result<T, SdkError> decode_exact(std::span<const std::uint8_t> bytes) {
  auto v = kivo_core::codec::decode_postcard<T>(bytes);
  if (!v) return kivo::err(SdkError::DeserializeError{std::string(kivo_core::codec::to_string(v.error()))});
  // The decoder alone does not report leftover input, so the value is encoded again and the
  // lengths compared. A double takes 8 bytes in postcard: a 9-byte payload decodes but is refused
  // here.
  if (kivo_core::codec::encode_postcard(*v).size() != bytes.size())
    return kivo::err(SdkError::DeserializeError{"trailing bytes after the value"});
  return std::move(v).value();
}

// The inverse of encode_store_value, used by set_raw. The payload is decoded in full before a node
// is returned, so a malformed one never reaches the store.
kivo::Result<std::unique_ptr<toml::node>, SdkError> decode_store_value(std::uint16_t schema,
                                                                       std::span<const std::uint8_t> bytes) {
  switch (schema) {
    case kivo_core::schema_id_of<schemas::String>:
      return std::unique_ptr<toml::node>(
          std::make_unique<toml::value<std::string>>(KIVO_TRY(decode_exact<std::string>(bytes))));
    case kivo_core::schema_id_of<schemas::f64>:
      return std::unique_ptr<toml::node>(std::make_unique<toml::value<double>>(KIVO_TRY(decode_exact<double>(bytes))));
    case kivo_core::schema_id_of<VecF64>: {
      auto array = std::make_unique<toml::array>();
      for (const double v : KIVO_TRY(decode_exact<VecF64>(bytes))) array->push_back(v);
      return std::unique_ptr<toml::node>(std::move(array));
    }
    default: return kivo::err(SdkError::Internal{fmt::format("schema 0x{:04x} has no parameter-store form", schema)});
  }
}

}  // namespace

// Only warns: the caller goes on with the deprecated path as given, and the replacement is not
// substituted.
void KivoDevice::check_deprecated_param(std::string_view path) const {
  for (const auto& d : kDeprecated) {
    if (path == d.path) {
      KIVO_WARN(kLogTarget, "[{}] Param '{}' is deprecated and no longer consumed by SDK; use '{}' instead",
                serial_number_, path, d.replacement);
    }
  }
}

// An empty bound user id stands for the default user. Both set and set_hand_model_path call this,
// so the typed, raw and dedicated ways to change the path all meet the same refusal.
kivo::Result<kivo::Unit, SdkError> KivoDevice::check_default_user_hand_model() const {
  const auto user = KIVO_TRY(param_store_->bound_user_id());
  if (user.empty()) {
    return kivo::err(SdkError::UnsupportedOperation{
        "the default SDK user does not support a custom hand_model_path: online IK always uses the built-in default "
        "URDF. Switch to a named SDK user (SdkManager::switch_user) before setting hand_model_path"});
  }
  return kivo::Unit{};
}

// Errors from the store pass through unchanged; a stored value of the wrong type becomes an
// Internal error that names the path.
template <class T>
kivo::Result<T, SdkError> KivoDevice::get_store(std::string_view path) const {
  auto node = KIVO_TRY(param_store_->require(path));
  return KIVO_TRY(from_node<T>(*node).map_err([path](const auto& e) { return conversion_failed(path, e); }));
}

// A path the device lists as a resource is read over the link, and the others come from the
// parameter store. The device wins when both know a path. Wrapping the routing in a lambda lets
// its early returns, those of KIVO_TRY included, still reach the logging below.
template <class T>
kivo::Result<T, SdkError> KivoDevice::get(std::string_view path) const {
  // Every access writes its one line, a refusal before the device call too.
  auto result = [&]() -> kivo::Result<T, SdkError> {
    KIVO_TRY(validate_param_path(path));
    if (!is_connected()) return kivo::err(SdkError::Disconnected{});
    check_deprecated_param(path);
    const std::string dev = device_form(path);
    if (const auto res = resource_info(dev)) {
      if (!res->can_get) return kivo::err(SdkError::AccessDenied{std::string(path), "GET"});
      return get_typed<T>(*client_, dev).map_err([path](auto e) { return from_client(std::move(e), path); });
    }
    // The native rate belongs to the device. When the device does not list it, the request must
    // end here and not fall through to the store.
    if (dev == kNativeRateParam) return kivo::err(SdkError::PathNotFound{std::string(path)});
    return get_store<T>(path);
  }();

  if (result) {
    const auto shown = param_log::format_value(path, *result);
    KIVO_INFO(kLogTarget, "[{}] GET {} -> {}", serial_number_, path, shown ? *shown : std::string("ok"));
  } else {
    KIVO_INFO(kLogTarget, "[{}] GET {} -> err: {}", serial_number_, path, result.error());
  }
  return result;
}

template <class T>
kivo::Result<kivo::Unit, SdkError> KivoDevice::set_store(std::string_view path, const T& value) const {
  const auto node = KIVO_TRY(to_node(value).map_err([path](const auto& e) { return conversion_failed(path, e); }));
  return param_store_->set_and_save(path, *node);
}

template <class T>
kivo::Result<kivo::Unit, SdkError> KivoDevice::set(std::string_view path, T value) const {
  // Rendered first because the value is moved into set_typed on the device branch and could not be
  // shown afterwards.
  const std::string suffix = set_suffix(param_log::format_value(path, value));
  // Every access writes its one line, a refusal before the device call too.
  bool device_set = false;
  // Kept outside the lambda because reapply_stream_rate needs it after the write. It therefore
  // runs before validate_param_path, so device_form has to cope with a path that has not been
  // checked.
  const std::string dev = device_form(path);
  auto result = [&]() -> kivo::Result<kivo::Unit, SdkError> {
    KIVO_TRY(validate_param_path(path));
    if (!is_connected()) return kivo::err(SdkError::Disconnected{});
    check_deprecated_param(path);
    if (path == kHandModelPath) KIVO_TRY(check_default_user_hand_model());
    if (const auto res = resource_info(dev)) {
      if (!res->can_set) return kivo::err(SdkError::AccessDenied{std::string(path), "SET"});
      // Marks a write that went to the device. Store writes leave it false and never trigger the
      // stream-rate step.
      device_set = true;
      return set_typed<T>(*client_, dev, std::move(value)).map_err([path](auto e) {
        return from_client(std::move(e), path);
      });
    }
    // Without this, a native rate the device does not list would be handed to the store as an
    // ordinary parameter, with no effect on the device.
    if (dev == kNativeRateParam) return kivo::err(SdkError::PathNotFound{std::string(path)});
    return set_store(path, value);
  }();

  if (!result) {
    KIVO_INFO(kLogTarget, "[{}] SET {}{} -> err: {}", serial_number_, path, suffix, result.error());
    return result;
  }
  KIVO_INFO(kLogTarget, "[{}] SET {}{} -> ok", serial_number_, path, suffix);
  // Runs only after a successful device write. Its own failures are logged and do not change the
  // result, since the parameter itself has been set.
  if (device_set) reapply_stream_rate(dev);
  return result;
}

// Works in two stages after a native-rate write: wait until the device's capabilities report the
// new rate, then set the hub's current stream rate for that entry once more. Other paths return at
// once. It blocks the thread that called set for the length of the wait.
void KivoDevice::reapply_stream_rate(std::string_view device_path) const {
  if (device_path != kNativeRateParam) return;
  const std::string_view entry = kNativeRateEntry;

  // The rate to wait for is read back from the device, not taken from the caller. If that read
  // fails there is nothing to compare with, so the wait is skipped and the stream rate is
  // re-applied straight away.
  auto gear = get_typed<schemas::u16>(*client_, device_path);
  if (!gear) {
    KIVO_DEBUG(kLogTarget, "[{}] cannot read back '{}' to confirm the gear applied: {}", serial_number_, device_path,
               gear.error().to_string());
  } else {
    const auto deadline = std::chrono::steady_clock::now() + kGearWindow;
    // Last rate seen for the entry, kept only for the warning; it stays empty if no refresh
    // succeeded or the entry was never listed.
    std::optional<std::uint16_t> last;
    for (;;) {
      bool applied = false;
      // A failed refresh or an empty answer counts as not applied yet and is tried again until the
      // deadline.
      if (auto caps = client_->refresh_rate_capabilities(); caps && caps->has_value()) {
        for (const auto& cap : (*caps)->entries) {
          if (cap.path == entry) {
            last = cap.native_hz;
            applied = cap.native_hz == *gear;
            break;
          }
        }
      }
      if (applied) break;
      // Tested after the comparison, so the capabilities are fetched at least once, even when a
      // single refresh takes longer than the window.
      if (std::chrono::steady_clock::now() >= deadline) {
        KIVO_WARN(kLogTarget,
                  "[{}] gear {} Hz not applied within {} (device still reports {}); re-applying the stream rate anyway",
                  serial_number_, *gear, kGearWindow, last ? fmt::format("Some({})", *last) : std::string("None"));
        break;
      }
      // Each pause lasts at least 2 ms, so the 60 ms window allows at most 30 of them.
      std::this_thread::sleep_for(kGearPoll);
    }
  }

  auto rate = hub_->stream_rate(serial_number_, entry);
  if (!rate) {
    KIVO_DEBUG(kLogTarget, "[{}] no stream rate to re-apply on '{}': {}", serial_number_, entry, rate.error());
    return;
  }
  // Success without a value means the hub has no rate for this entry, so there is nothing to
  // restore.
  if (!rate->has_value()) return;
  if (auto set = hub_->set_stream_rate(serial_number_, entry, **rate); !set) {
    KIVO_WARN(kLogTarget,
              "[{}] native rate changed but re-applying {} Hz on '{}' failed: {}; the gear is in effect, the "
              "decimation is not",
              serial_number_, **rate, entry, set.error());
  }
}

// Decides the route of raw access: a schema id sends get_raw and set_raw to the parameter store,
// nullopt sends them over the link. As in get, a resource listed by the device comes first.
std::optional<std::uint16_t> KivoDevice::store_row_schema(std::string_view path) const {
  if (resource_info(device_form(path))) return std::nullopt;
  const auto row = hub_->virtual_resource(serial_number_, path);
  // A store parameter is a public row that cannot be subscribed to and has at least one of the two
  // low access bits set. An access value of 4 gives 4 & 3 = 0 and is turned away; 5 gives 1 and
  // passes.
  if (!row || row->internal || row->can_sub() || (row->access & 3u) == 0) return std::nullopt;
  return row->schema_id;
}

kivo::Result<KivoDevice::Bytes, SdkError> KivoDevice::get_raw(std::string_view path) const {
  KIVO_TRY(validate_param_path(path));
  check_deprecated_param(path);
  if (const auto schema = store_row_schema(path)) {
    // The store is separate from the link, so this check is what ties the read to a live
    // connection. On the other branch the client reports its own errors.
    if (!is_connected()) return kivo::err(SdkError::Disconnected{});
    const auto node = KIVO_TRY(param_store_->require(path));
    return encode_store_value(*schema, *node).map_err([path](const auto& e) { return conversion_failed(path, e); });
  }
  return client_->get(device_form(path)).map_err([path](auto e) { return from_client(std::move(e), path); });
}

kivo::Result<kivo::Unit, SdkError> KivoDevice::set_raw(std::string_view path,
                                                       std::span<const std::uint8_t> bytes) const {
  KIVO_TRY(validate_param_path(path));
  check_deprecated_param(path);
  if (const auto schema = store_row_schema(path)) {
    if (!is_connected()) return kivo::err(SdkError::Disconnected{});
    const auto node = KIVO_TRY(decode_store_value(*schema, bytes));
    // The hand-model path keeps the checks of its own setter.
    if (path == kHandModelPath) return set_hand_model_path(node->value_exact<std::string>().value_or(std::string()));
    return param_store_->set_and_save(path, *node);
  }
  KIVO_TRY(client_->set(device_form(path), bytes).map_err([path](auto e) { return from_client(std::move(e), path); }));
  return kivo::Unit{};
}

// Adds the log line that set_raw's store and link branches do not write themselves. The bytes are
// copied only to give format_value an owned payload to render.
kivo::Result<kivo::Unit, SdkError> KivoDevice::set_raw_logged(std::string_view path,
                                                              std::span<const std::uint8_t> bytes) const {
  const std::string suffix = set_suffix(param_log::format_value(path, Bytes(bytes.begin(), bytes.end())));
  auto result = set_raw(path, bytes);
  if (result) {
    KIVO_INFO(kLogTarget, "[{}] SET {}{} -> ok", serial_number_, path, suffix);
  } else {
    KIVO_INFO(kLogTarget, "[{}] SET {}{} -> err: {}", serial_number_, path, suffix, result.error());
  }
  return result;
}

// Writes straight to the store. Unlike set, it does not validate the key, ask for a connection,
// warn about deprecation or look for a device resource of the same name, so the caller must pass a
// key meant for the store.
kivo::Result<kivo::Unit, SdkError> KivoDevice::set_param_logged(std::string_view key, double value) const {
  const std::string suffix = set_suffix(param_log::format_value(key, value));
  auto result = set_store(key, value);
  if (result) {
    KIVO_INFO(kLogTarget, "[{}] SET {}{} -> ok", serial_number_, key, suffix);
  } else {
    KIVO_INFO(kLogTarget, "[{}] SET {}{} -> err: {}", serial_number_, key, suffix, result.error());
  }
  return result;
}

// The user check comes first, so the default user gets that error whatever the path is. The file
// is opened only to show that it can be read and is closed again; its content is not parsed here.
kivo::Result<kivo::Unit, SdkError> KivoDevice::set_hand_model_path(std::string_view path) const {
  KIVO_TRY(check_default_user_hand_model());
  const std::string trimmed(kivo_core::text::trim_ascii_white_space(path));
  if (trimmed.empty()) return kivo::err(SdkError::InvalidConfig{"hand_model_path cannot be empty"});
  // Opened as the hand model's reader will read it: a regular file within
  // the bound, never waited on (a FIFO) or read without end (a device).
  auto file = kivo_core::open_regular_file(trimmed, files::kUrdfDocumentLimit);
  if (!file) {
    return kivo::err(SdkError::InvalidConfig{
        fmt::format("hand_model_path is not readable ({}): {}", trimmed, file.error().message())});
  }
  ::close(file.value());
  // The trimmed text is what gets stored: " /a/hand.urdf " is saved as "/a/hand.urdf". Going
  // through set adds the connection check and the log line.
  return set<std::string>(kHandModelPath, trimmed);
}

// The bodies of get and set live in this source file, so other files can link only against the
// instantiations made here. A new value type has to be added to the header's lists.
#define KIVO_DEVICE_DEFINE_GET(T) template kivo::Result<T, SdkError> KivoDevice::get<T>(std::string_view) const;
#define KIVO_DEVICE_DEFINE_SET(T) \
  template kivo::Result<kivo::Unit, SdkError> KivoDevice::set<T>(std::string_view, T) const;
KIVO_DEVICE_GET_TYPES(KIVO_DEVICE_DEFINE_GET)
KIVO_DEVICE_SET_TYPES(KIVO_DEVICE_DEFINE_SET)
#undef KIVO_DEVICE_DEFINE_GET
#undef KIVO_DEVICE_DEFINE_SET

}  // namespace kivo_sdk::device
