// The connect and device families without a device: argument checks in their
// order, the options, and the records and arrays handed to the host.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "connect/connect_options.hpp"
#include "kivo_sdk_c.h"
#include "records/discovered.hpp"
#include "records/path_info.hpp"

namespace {

std::string last_error_text() {
  const char* e = kivo_last_error();
  return e ? e : "<none>";
}

// Leaves a known message in the slot, so that a call that must not store one
// can be seen not to.
void mark_last_error() {
  // The out record is valid and only the code is null, so the call fails on the string and stores
  // the message that the tests below compare with.
  KivoErrorInfo info;
  (void)kivo_describe_error(nullptr, &info);
  ASSERT_EQ(last_error_text(), "null string pointer");
}

// Every function called with every pointer NULL: out-parameters are reported
// before the handle, the handle before strings; functions without a status
// return their neutral value and still say why; frees do nothing at all.
TEST(ConnectAndDeviceArguments, AllNullCheckOrder) {
  // The calls return different types, so each is widened to long long and one loop can compare
  // them all. The void functions are wrapped in lambdas that return 0, which leaves the message as
  // the only thing checked for them.
  struct Case {
    const char* what;
    std::function<long long()> call;
    long long result;
    const char* message;  // nullptr: the slot keeps what it held
  };
  // Where a function has both out-parameters and a handle, a second case supplies the outs and
  // leaves the handle null, which shows the check that comes next. For kivo_dev_set, null data
  // with length 5 must still be reported as a null device.
  const Case cases[] = {
      {"connect", [] { return kivo_connect(nullptr, nullptr, nullptr, nullptr); }, KIVO_ERR_INVALID_ARG,
       "kivo_connect: NULL target or out_dev"},
      {"connect without out_dev",
       [] {
         // The target is complete here and only out_dev is missing, so the call must fail on its
         // arguments before it tries the address.
         const KivoConnectTarget t{1, "127.0.0.1:1"};
         return kivo_connect(&t, "a", nullptr, nullptr);
       },
       KIVO_ERR_INVALID_ARG, "kivo_connect: NULL target or out_dev"},
      {"scan", [] { return kivo_scan(nullptr, nullptr); }, KIVO_ERR_INVALID_ARG, "kivo_scan: NULL out parameter"},
      {"scan without count",
       [] {
         KivoDiscoveredDevice* out = nullptr;
         return kivo_scan(&out, nullptr);
       },
       KIVO_ERR_INVALID_ARG, "kivo_scan: NULL out parameter"},
      {"options default",
       [] {
         kivo_connect_options_default(nullptr);
         return 0LL;
       },
       0, "kivo_connect_options_default: NULL out parameter"},
      {"discovered free",
       [] {
         // A count of 5 with a null array must not make the function touch any element.
         kivo_discovered_free(nullptr, 5);
         return 0LL;
       },
       0, nullptr},
      {"device name", [] { return kivo_dev_device_name(nullptr, nullptr, 0); }, KIVO_ERR_INVALID_ARG,
       "kivo_dev_device_name: NULL device"},
      {"serial number", [] { return kivo_dev_serial_number(nullptr, nullptr, 0); }, KIVO_ERR_INVALID_ARG,
       "kivo_dev_serial_number: NULL device"},
      {"model", [] { return kivo_dev_model(nullptr, nullptr, 0); }, KIVO_ERR_INVALID_ARG,
       "kivo_dev_model: NULL device"},
      {"transport", [] { return static_cast<long long>(kivo_dev_transport(nullptr)); }, 0,
       "kivo_dev_transport: NULL device"},
      {"is connected", [] { return static_cast<long long>(kivo_dev_is_connected(nullptr)); }, 0,
       "kivo_dev_is_connected: NULL device"},
      {"disconnect", [] { return kivo_dev_disconnect(nullptr); }, KIVO_ERR_INVALID_ARG,
       "kivo_dev_disconnect: NULL device"},
      {"release",
       [] {
         kivo_dev_release(nullptr);
         return 0LL;
       },
       0, nullptr},
      {"execute", [] { return kivo_dev_execute(nullptr, nullptr); }, KIVO_ERR_INVALID_ARG,
       "kivo_dev_execute: NULL device"},
      {"get", [] { return kivo_dev_get(nullptr, nullptr, nullptr, nullptr); }, KIVO_ERR_INVALID_ARG,
       "kivo_dev_get: NULL out parameter"},
      {"get with outs",
       [] {
         uint8_t* d = nullptr;
         size_t n = 0;
         return kivo_dev_get(nullptr, nullptr, &d, &n);
       },
       KIVO_ERR_INVALID_ARG, "kivo_dev_get: NULL device"},
      {"set", [] { return kivo_dev_set(nullptr, nullptr, nullptr, 5); }, KIVO_ERR_INVALID_ARG,
       "kivo_dev_set: NULL device"},
      {"list params", [] { return kivo_dev_list_params(nullptr, nullptr, nullptr); }, KIVO_ERR_INVALID_ARG,
       "kivo_dev_list_params: NULL out"},
      {"list params with outs",
       [] {
         KivoParamInfo* p = nullptr;
         size_t n = 0;
         return kivo_dev_list_params(nullptr, &p, &n);
       },
       KIVO_ERR_INVALID_ARG, "kivo_dev_list_params: NULL device"},
      {"list topics", [] { return kivo_dev_list_topics(nullptr, nullptr, nullptr); }, KIVO_ERR_INVALID_ARG,
       "kivo_dev_list_topics: NULL out"},
      {"list topics with outs",
       [] {
         KivoTopicInfo* p = nullptr;
         size_t n = 0;
         return kivo_dev_list_topics(nullptr, &p, &n);
       },
       KIVO_ERR_INVALID_ARG, "kivo_dev_list_topics: NULL device"},
      {"param array free",
       [] {
         kivo_param_array_free(nullptr, 3);
         return 0LL;
       },
       0, nullptr},
      {"topic array free",
       [] {
         kivo_topic_array_free(nullptr, 3);
         return 0LL;
       },
       0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The slot is reset before each case; otherwise a call that stores nothing could pass or fail
    // on the message of the case before it.
    mark_last_error();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(last_error_text(), c.message ? c.message : "null string pointer");
  }
}

// The target's string comes before its kind, the kind before the alias.
TEST(ConnectAndDeviceArguments, TargetThenKindThenAlias) {
  // One pointer serves the four failing calls, and the check at the end shows that none of them
  // stored a device in it.
  KivoDevice* dev = nullptr;
  // Kind 2 is invalid too and the alias is null, so this target has three faults, and the message
  // must name the string.
  const KivoConnectTarget no_value{2, nullptr};
  EXPECT_EQ(kivo_connect(&no_value, nullptr, nullptr, &dev), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "null string pointer");
  // 0xC0 can't start a UTF-8 sequence, and the three letters before it occupy bytes 0 to 2, hence
  // index 3 in the message. The kind is valid here, but the alias is still null.
  const KivoConnectTarget bad_value{0, "GLV\xC0\x80"};
  EXPECT_EQ(kivo_connect(&bad_value, nullptr, nullptr, &dev), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 3");
  // The string is now good while the kind and the alias are both wrong, so the kind must be
  // reported.
  const KivoConnectTarget kind_7{7, "GLV"};
  EXPECT_EQ(kivo_connect(&kind_7, nullptr, nullptr, &dev), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_connect: invalid KivoConnectTarget.kind = 7 (expected 0=SN or 1=Addr)");
  const KivoConnectTarget sn{0, "GLV"};
  EXPECT_EQ(kivo_connect(&sn, nullptr, nullptr, &dev), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_connect: alias_or_null must not be NULL");
  EXPECT_EQ(dev, nullptr);
}

TEST(KivoConnectOptionsDefault, WritesTheDefaultsThatEqualTheSdks) {
  KivoConnectOptions o;
  // The fill pattern differs from the defaults, so a numeric field that the function forgot to
  // write would fail its check.
  std::memset(&o, 0xAB, sizeof o);
  kivo_connect_options_default(&o);
  EXPECT_EQ(o.request_timeout_ms, 1000u);
  EXPECT_EQ(o.request_retries, 3u);
  EXPECT_TRUE(o.enable_bridge);
  EXPECT_EQ(o.auto_time_sync_interval_ms, 30000u);
  EXPECT_TRUE(o.auto_time_sync);

  // The defaults read back as the SDK's own defaults, which NULL options mean.
  const auto mapped = kivo_sdk_c::sdk_connect_options(o);
  // Comparing with a default-constructed SDK object, not with literals, makes this test fail if
  // either side changes its defaults alone. It also covers heartbeat and attach settings that the
  // test never sets on the C record.
  const kivo_sdk::manager::ConnectOptions sdk;
  EXPECT_EQ(mapped.request_timeout_ms, sdk.request_timeout_ms);
  EXPECT_EQ(mapped.request_retries, sdk.request_retries);
  EXPECT_EQ(mapped.share_over_zenoh, sdk.share_over_zenoh);
  EXPECT_EQ(mapped.auto_time_sync_interval, sdk.auto_time_sync_interval);
  EXPECT_EQ(mapped.heartbeat_interval_ms, sdk.heartbeat_interval_ms);
  EXPECT_EQ(mapped.heartbeat_miss_limit, sdk.heartbeat_miss_limit);
  EXPECT_EQ(mapped.attach_only, sdk.attach_only);
}

TEST(KivoConnectOptionsMapping, CapsAndSwitches) {
  KivoConnectOptions o;
  kivo_connect_options_default(&o);
  // Timeout and retries are wider in the C record than in the SDK's options. Both values must stop
  // at 65535; plain truncation to 16 bits would turn 100000 into 34464 and 70000 into 4464.
  o.request_timeout_ms = 100000;
  o.request_retries = 70000;
  o.enable_bridge = false;
  o.auto_time_sync = false;
  // The interval is set although the switch is off: the switch decides, so the mapped option must
  // be empty and not 50.
  o.auto_time_sync_interval_ms = 50;
  auto m = kivo_sdk_c::sdk_connect_options(o);
  EXPECT_EQ(m.request_timeout_ms, 65535);
  EXPECT_EQ(m.request_retries, 65535);
  EXPECT_FALSE(m.share_over_zenoh);
  EXPECT_FALSE(m.auto_time_sync_interval.has_value());
  EXPECT_FALSE(m.attach_only);

  // 65535 is the largest timeout that passes unchanged. The sync interval has no such cap, so
  // 7200000 must come through whole.
  o.request_timeout_ms = 65535;
  o.auto_time_sync = true;
  o.auto_time_sync_interval_ms = 7200000;
  m = kivo_sdk_c::sdk_connect_options(o);
  EXPECT_EQ(m.request_timeout_ms, 65535);
  EXPECT_EQ(m.auto_time_sync_interval, std::optional<std::uint64_t>(7200000));

  // A host language may store any non-zero byte for true.
  const unsigned char two = 2;
  // The byte is copied in because assigning 2 to a bool would first convert it to true and store
  // the ordinary value. The mapping must therefore look at the stored byte and not rely on it
  // being 0 or 1.
  std::memcpy(&o.auto_time_sync, &two, 1);
  std::memcpy(&o.enable_bridge, &two, 1);
  m = kivo_sdk_c::sdk_connect_options(o);
  EXPECT_TRUE(m.auto_time_sync_interval.has_value());
  EXPECT_TRUE(m.share_over_zenoh);
}

TEST(DiscoveredRecord, FieldsFromAScanRecord) {
  using kivo_client::TransportKind;
  using kivo_sdk::manager::ScanRecord;
  // Here transport and model are the inputs, while code and model_name are what the C record must
  // show for them.
  struct Case {
    TransportKind transport;
    std::uint8_t model;
    std::uint8_t code;
    const char* model_name;
  };
  // USB and NativeHand share code 1, so the code alone does not tell them apart; the model does
  // here. Model 0 and the unlisted 9 both read "Unknown", yet the number itself is passed on as it
  // came.
  const Case cases[] = {{TransportKind::Udp, 1, 0, "KivoGlove"},
                        {TransportKind::Usb, 2, 1, "ZuveZave2"},
                        {TransportKind::Zenoh, 0, 2, "Unknown"},
                        {TransportKind::NativeHand, 3, 1, "ZuveZave"},
                        {TransportKind::Udp, 9, 0, "Unknown"}};
  for (const auto& c : cases) {
    ScanRecord r;
    r.address = "zenoh://GLV1";
    r.serial_number = "GLV1";
    r.transport = c.transport;
    r.model = c.model;
    KivoDiscoveredDevice out;
    // Filling with 0xEE first makes a byte that fill_discovered leaves unwritten visible in the
    // checks of the last bytes below.
    std::memset(&out, 0xEE, sizeof out);
    kivo_sdk_c::fill_discovered(r, out);
    EXPECT_STREQ(out.serial_number, "GLV1");
    EXPECT_STREQ(out.model_name, c.model_name);
    EXPECT_EQ(out.model, c.model);
    EXPECT_EQ(out.transport, c.code);
    EXPECT_STREQ(out.address, "zenoh://GLV1");
    EXPECT_EQ(out.address[63], 0);
    EXPECT_EQ(out.model_name[31], 0);
  }
}

// A text longer than its field is cut before the character that would not fit
// whole, NUL-terminated and zero-filled; a missing serial number is empty.
TEST(DiscoveredRecord, LongTextsAreCutAtACharacterBoundary) {
  kivo_sdk::manager::ScanRecord r;
  // The field keeps at most 63 bytes of text and the closing NUL. The two-byte character would
  // take bytes 62 and 63, so only its first half would fit; it is dropped whole and 62 letters
  // remain.
  r.serial_number = std::string(62, 'S') + "\xC3\xA9" + "tail";  // é straddles byte 63
  // The prefix has 14 characters, so the text is 74 bytes long. It is plain ASCII, where each byte
  // is a character, so the cut falls exactly after 63.
  r.address = "usb:0483:2000:" + std::string(60, 'A');
  KivoDiscoveredDevice out;
  std::memset(&out, 0xEE, sizeof out);
  kivo_sdk_c::fill_discovered(r, out);
  EXPECT_EQ(std::string(out.serial_number), std::string(62, 'S'));
  EXPECT_EQ(out.serial_number[62], 0);
  EXPECT_EQ(out.serial_number[63], 0);
  EXPECT_EQ(std::string(out.address), r.address.substr(0, 63));

  // The record is reused with the earlier serial number still in it, so the empty result shows
  // that the field is cleared and not skipped.
  r.serial_number.reset();
  kivo_sdk_c::fill_discovered(r, out);
  EXPECT_STREQ(out.serial_number, "");
}

TEST(PathArrays, ParametersKeepReadableOrWritableEntries) {
  std::vector<kivo_sdk::ResourceSummary> entries(4);
  entries[0] = {.path = "/gain", .can_get = true, .can_set = true};
  // An entry that can only be subscribed to is neither readable nor writable, so it is left out
  // and the later entries move up by one.
  entries[1] = {.path = "/stream", .can_sub = true};
  // The explicit length of 9 keeps the part after the NUL; the constructor from a plain literal
  // would stop at "/bad". Such a path can't be a C string, so the record stays in the list with a
  // null path and its flags intact.
  entries[2] = {.path = std::string("/bad\0path", 9), .can_get = true};
  entries[3] = {.path = "/request", .can_set = true};
  const auto [array, count] = kivo_sdk_c::param_info_array(entries);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(array[0].path, "/gain");
  EXPECT_EQ(array[0].readable, 1);
  EXPECT_EQ(array[0].writable, 1);
  EXPECT_EQ(array[1].path, nullptr);  // the text holds a NUL byte
  EXPECT_EQ(array[1].readable, 1);
  EXPECT_EQ(array[1].writable, 0);
  EXPECT_STREQ(array[2].path, "/request");
  EXPECT_EQ(array[2].readable, 0);
  EXPECT_EQ(array[2].writable, 1);
  // The array is released with the count it was returned with, including the entry whose path is
  // null.
  kivo_param_array_free(array, count);
}

TEST(PathArrays, TopicsCarryTheirGlobalFlag) {
  std::vector<kivo_sdk::TopicSummary> entries(2);
  entries[0].path = "tf";
  entries[1].path = "tf_static";
  // The flag is an argument for the whole list and not a property of a summary, so a caller with
  // global and device topics needs a separate call for each kind.
  const auto [array, count] = kivo_sdk_c::topic_info_array(entries, true);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(array[0].path, "tf");
  EXPECT_EQ(array[0].is_global, 1);
  EXPECT_STREQ(array[1].path, "tf_static");
  kivo_topic_array_free(array, count);
}

// An empty list is a pointer that is not NULL, with count 0; freeing it with
// count 0 does nothing.
TEST(PathArrays, EmptyListsGiveAFreeableNonNullPointer) {
  // The input has one entry, but it is subscribe-only, so the filter leaves nothing. This reaches
  // the empty result by another way than the empty input used for topics below.
  const auto [params, n_params] = kivo_sdk_c::param_info_array({{.path = "/s", .can_sub = true}});
  EXPECT_EQ(n_params, 0u);
  EXPECT_NE(params, nullptr);
  kivo_param_array_free(params, 0);
  const auto [topics, n_topics] = kivo_sdk_c::topic_info_array({}, false);
  EXPECT_EQ(n_topics, 0u);
  EXPECT_NE(topics, nullptr);
  kivo_topic_array_free(topics, 0);
}

}  // namespace
