// Device family: identity, state, disconnect and release, actions, raw GET
// and SET, and the parameter and topic lists of a device handle.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "device/handle.hpp"
#include "frame/block_on.hpp"
#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "frame/copy_out.hpp"
#include "frame/handle.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk_c.h"
#include "records/discovered.hpp"
#include "records/path_info.hpp"

namespace kivo_sdk_c {

namespace {

// The refusal of GET, SET and EXECUTE on a path that names only a topic
// (KivoDevice::names_only_a_topic, decided before any traffic).
std::int32_t refuse_topic_path(std::string_view path) {
  // Built as an SDK error and sent through the same reporting as real ones, so the host sees the
  // status and message of a path that was not found.
  return report_sdk_error(kivo_sdk::SdkError::PathNotFound{std::string(path)});
}

// The model as at least four uppercase hexadecimal digits, so 18 gives 0x0012. Without device info
// the text is empty, which kivo_dev_model passes on like any other text and does not treat as an
// error of its own.
std::string model_text(const kivo_sdk::device::KivoDevice& dev) {
  const auto info = dev.device_info();
  return info ? fmt::format("0x{:04X}", info->model) : std::string();
}

}  // namespace

}  // namespace kivo_sdk_c

using namespace kivo_sdk_c;

extern "C" {

int32_t kivo_dev_device_name(const KivoDevice* dev, char* buf, size_t len) noexcept {
  return call_frame("kivo_dev_device_name", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_dev_device_name", {{dev == nullptr, "NULL device"}})) return *refused;
    // Only the handle is checked here. The buffer and its length go to dev_property_accessor as
    // they are, and its result is the status of the call; the serial number and model functions
    // work the same way.
    return dev_property_accessor(handle_object(dev).name(), buf, len);
  });
}

int32_t kivo_dev_serial_number(const KivoDevice* dev, char* buf, size_t len) noexcept {
  return call_frame("kivo_dev_serial_number", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_dev_serial_number", {{dev == nullptr, "NULL device"}})) return *refused;
    return dev_property_accessor(handle_object(dev).serial_number(), buf, len);
  });
}

int32_t kivo_dev_model(const KivoDevice* dev, char* buf, size_t len) noexcept {
  return call_frame("kivo_dev_model", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_dev_model", {{dev == nullptr, "NULL device"}})) return *refused;
    return dev_property_accessor(model_text(handle_object(dev)), buf, len);
  });
}

uint8_t kivo_dev_transport(const KivoDevice* dev) noexcept {
  return call_frame("kivo_dev_transport", [&]() -> uint8_t {
    // The return type has no room for a status, so a NULL device simply gives 0.
    if (refuse_null("kivo_dev_transport", {{dev == nullptr, "NULL device"}})) return 0;
    return transport_code(handle_object(dev).client()->transport());
  });
}

bool kivo_dev_is_connected(const KivoDevice* dev) noexcept {
  return call_frame("kivo_dev_is_connected", [&]() -> bool {
    // A NULL device counts as not connected.
    if (refuse_null("kivo_dev_is_connected", {{dev == nullptr, "NULL device"}})) return false;
    return handle_object(dev).is_connected();
  });
}

int32_t kivo_dev_disconnect(KivoDevice* dev) noexcept {
  return call_frame("kivo_dev_disconnect", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_dev_disconnect", {{dev == nullptr, "NULL device"}})) return *refused;
    // Tested before the device is touched, so a refused call leaves the connection as it was.
    if (auto refused = refuse_on_runtime_thread("kivo_dev_disconnect")) return *refused;
    // Only this handle's device: a device connected later under the same
    // alias stays.
    auto done = handle_object(dev).disconnect(/*only_this_client=*/true);
    if (!done) return report_sdk_error(done.error());
    // The handle outlives the connection: the host still has to pass it to kivo_dev_release.
    return kOk;
  });
}

void kivo_dev_release(KivoDevice* dev) noexcept {
  // There is no NULL check at this level; the pointer goes to release_handle unchanged.
  call_frame("kivo_dev_release", [&] { release_handle(dev); });
}

int32_t kivo_dev_execute(KivoDevice* dev, const char* action) noexcept {
  return call_frame("kivo_dev_execute", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_dev_execute", {{dev == nullptr, "NULL device"}})) return *refused;
    auto name = c_str_arg(action);
    if (!name) return name.error();
    const auto& device = handle_object(dev);
    // Only a path that names a topic and nothing else is turned away; one that also names
    // something else goes on to the device. The order also means that such a path is reported as
    // not found even on a runtime thread.
    if (device.names_only_a_topic(*name)) return refuse_topic_path(*name);
    if (auto refused = refuse_on_runtime_thread("kivo_dev_execute")) return *refused;
    auto done = device.execute(*name);
    if (!done) return report_sdk_error(done.error());
    return kOk;
  });
}

int32_t kivo_dev_get(KivoDevice* dev, const char* path, uint8_t** out_data, size_t* out_len) noexcept {
  return call_frame("kivo_dev_get", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_dev_get", {{out_data == nullptr || out_len == nullptr, "NULL out parameter"},
                                                    {dev == nullptr, "NULL device"}}))
      return *refused;
    auto text = c_str_arg(path);
    if (!text) return text.error();
    const auto& device = handle_object(dev);
    if (device.names_only_a_topic(*text)) return refuse_topic_path(*text);
    if (auto refused = refuse_on_runtime_thread("kivo_dev_get")) return *refused;
    // The reply is passed on as raw bytes, without decoding, so the host has to know the encoding
    // of the path it asked for.
    auto got = device.get_raw(*text);
    if (!got) return report_sdk_error(got.error());
    // The result is local to this call, so the host gets a buffer that outlives it and is freed
    // with kivo_buffer_free. Both out parameters are set only now, and a failed GET leaves them
    // untouched.
    const auto [data, len] = host_bytes(*got);
    *out_data = data;
    *out_len = len;
    return kOk;
  });
}

int32_t kivo_dev_set(KivoDevice* dev, const char* path, const uint8_t* data, size_t len) noexcept {
  return call_frame("kivo_dev_set", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_dev_set", {{dev == nullptr, "NULL device"}})) return *refused;
    auto text = c_str_arg(path);
    if (!text) return text.error();
    // NULL with length 0 is a valid empty payload, while NULL with length 4 is refused before
    // anything is sent.
    if (data == nullptr && len != 0) return fail(kErrInvalidArg, "kivo_dev_set: NULL buf with nonzero len");
    const auto& device = handle_object(dev);
    if (device.names_only_a_topic(*text)) return refuse_topic_path(*text);
    if (auto refused = refuse_on_runtime_thread("kivo_dev_set")) return *refused;
    // With length 0 the span is built without the pointer, so a NULL or leftover pointer never
    // reaches the SDK.
    const std::span<const std::uint8_t> bytes = len == 0 ? std::span<const std::uint8_t>() : std::span(data, len);
    auto done = device.set_raw(*text, bytes);
    if (!done) return report_sdk_error(done.error());
    return kOk;
  });
}

int32_t kivo_dev_list_params(const KivoDevice* dev, KivoParamInfo** out, size_t* out_count) noexcept {
  return call_frame("kivo_dev_list_params", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_dev_list_params", {{out == nullptr || out_count == nullptr, "NULL out"},
                                                            {dev == nullptr, "NULL device"}}))
      return *refused;
    // Unlike GET and SET, the list functions have no runtime-thread refusal. The array handed out
    // goes back through kivo_param_array_free.
    const auto [array, count] = param_info_array(handle_object(dev).list_params());
    *out = array;
    *out_count = count;
    return kOk;
  });
}

int32_t kivo_dev_list_topics(const KivoDevice* dev, KivoTopicInfo** out, size_t* out_count) noexcept {
  return call_frame("kivo_dev_list_topics", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_dev_list_topics", {{out == nullptr || out_count == nullptr, "NULL out"},
                                                            {dev == nullptr, "NULL device"}}))
      return *refused;
    auto topics = handle_object(dev).list_topics();
    // Works on this call's own list, so the device keeps its global topics. Dropping them first
    // lets one false stand for all remaining records in the next step: of three topics with one
    // global, two are returned, both with is_global 0.
    std::erase_if(topics, [](const kivo_sdk::TopicSummary& t) { return t.global; });
    const auto [array, count] = topic_info_array(topics, false);
    *out = array;
    *out_count = count;
    return kOk;
  });
}

void kivo_param_array_free(KivoParamInfo* array, size_t count) noexcept {
  // The count must be the one kivo_dev_list_params gave, since it tells the release how many
  // records the array has.
  call_frame("kivo_param_array_free", [&] { free_param_info_array(array, count); });
}

void kivo_topic_array_free(KivoTopicInfo* array, size_t count) noexcept {
  // Each record owns its path text, so the count has to match the list for every text to be freed
  // along with the array.
  call_frame("kivo_topic_array_free", [&] { free_topic_info_array(array, count); });
}

}  // extern "C"
