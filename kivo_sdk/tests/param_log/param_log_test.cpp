/*
 * Checks how parameter values are shown in the log. The key alone decides whether a value is
 * shown, reduced to its length or withheld; rendering then cuts long text, and format_value joins
 * both steps and returns nothing when the logger would not admit the line. The first tests call
 * classify_key and render_value directly, while the last goes through format_value with a filter
 * installed in the process-wide logging facade.
 */
#include "kivo_sdk/param_log/param_log.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kivo_sdk/log/filter.hpp"

namespace kivo_sdk::param_log {
namespace {

using ::kivo::log::Level;

// Names match from the end of the key in whole segments, split at dots or slashes:
// "net.ip_address" matches, "xip_address" and "ip_address.extra" do not. Whatever matches nothing,
// the empty key included, is Hidden, so a new parameter stays out of the log until it is listed.
TEST(ParamLogClassify, ByWholeTrailingSegments) {
  const struct {
    const char* key;
    ParamLogClass cls;
  } cases[] = {
      {"calibration.hand_model_path", ParamLogClass::Value},
      {"ip_address", ParamLogClass::Value},
      {"net.ip_address", ParamLogClass::Value},
      {"hand/ip_address", ParamLogClass::Value},
      {"imu_mount.thumb.r_dh_imu", ParamLogClass::Value},
      {"od/aux/set_origin_ctrl", ParamLogClass::Value},
      {"hand_model_content", ParamLogClass::LengthOnly},
      {"calibration.hand_model_content", ParamLogClass::LengthOnly},
      {"user.zone_map", ParamLogClass::LengthOnly},
      {"xip_address", ParamLogClass::Hidden},
      {"ip_address.extra", ParamLogClass::Hidden},
      {"calibration.hand_model", ParamLogClass::Hidden},
      {"", ParamLogClass::Hidden},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_key(c.key), c.cls) << c.key;
}

// The limit applies to the JSON text, quotes included: 510 letters make 512 characters and fit,
// 511 make 513. The cut then keeps the opening quote and 511 letters and loses the closing quote.
TEST(ParamLogRender, CutsAt512Characters) {
  EXPECT_EQ(render_value(ParamLogClass::Value, std::string(510, 'a')), "\"" + std::string(510, 'a') + "\"");
  EXPECT_EQ(render_value(ParamLogClass::Value, std::string(511, 'a')),
            "\"" + std::string(511, 'a') + "\u2026(513 chars)");
  const std::vector<std::uint8_t> bytes(300, 255);
  const std::string json = kivo_core::codec::encode_json(bytes);
  // 300 times "255" is 900 digits, plus 299 commas and 2 brackets.
  ASSERT_EQ(json.size(), 1201u);
  EXPECT_EQ(render_value(ParamLogClass::Value, bytes), json.substr(0, 512) + "\u2026(1201 chars)");
  EXPECT_EQ(render_value(ParamLogClass::LengthOnly, std::string(48211, 'z')), "(48213 chars)");
  EXPECT_EQ(render_value(ParamLogClass::Value, std::uint32_t{70000}), "70000");
  EXPECT_EQ(render_value(ParamLogClass::Value, std::uint8_t{7}), "7");
}

// Counted in bytes, the cut at 512 would keep the quote and 255 characters and split the next one
// in half. The 602 is 600 characters and two quotes.
TEST(ParamLogRender, CountsCharactersNotBytes) {
  // 600 two-byte characters: the cut falls after 511 of them and the quote.
  std::string text;
  for (int i = 0; i < 600; ++i) text += "\u00e9";
  const std::string shown = render_value(ParamLogClass::Value, text);
  std::string expected = "\"";
  for (int i = 0; i < 511; ++i) expected += "\u00e9";
  EXPECT_EQ(shown, expected + "\u2026(602 chars)");
}

// Installs a filter for the facade while it lives.
class ScopedFilter {
 public:
  explicit ScopedFilter(std::string_view directives) : filter_(log::LogFilter::parse(directives)) {
    struct FilterSink final : ::kivo::log::Sink {
      explicit FilterSink(log::LogFilter f) : f(std::move(f)) {}
      void write(const ::kivo::log::Record&) override {}
      bool enabled(Level l, std::string_view t) const override { return f.enabled(l, t); }
      log::LogFilter f;
    };
    // Sink and level are global to the process, so both are saved before being replaced and put
    // back by the destructor; otherwise the filter would leak into later tests.
    previous_level_ = ::kivo::log::max_level();
    previous_ = ::kivo::log::set_sink(std::make_shared<FilterSink>(filter_));
    ::kivo::log::set_max_level(filter_.max_level());
  }
  ~ScopedFilter() {
    ::kivo::log::set_max_level(previous_level_);
    ::kivo::log::set_sink(std::move(previous_));
  }

 private:
  log::LogFilter filter_;
  std::shared_ptr<::kivo::log::Sink> previous_;
  Level previous_level_;
};

TEST(ParamLogFormat, OnlyForShownKeysWhileTheLoggerAdmitsIt) {
  {
    ScopedFilter f("info");
    EXPECT_EQ(format_value("net.ip_address", std::string("10.0.0.2")), "\"10.0.0.2\"");
    // The length counts the quotes of the JSON text: three letters give 5.
    EXPECT_EQ(format_value("user.zone_map", std::string("abc")), "(5 chars)");
    EXPECT_EQ(format_value("user.secret", std::string("abc")), std::nullopt);
  }
  {
    // Info stays on in general, but the one target that carries parameter values is off, and that
    // alone suppresses the text.
    ScopedFilter f("info,kivo_sdk::log::param_log=off");
    EXPECT_EQ(format_value("net.ip_address", std::string("10.0.0.2")), std::nullopt);
  }
  {
    // A key that is shown under "info" yields nothing under "warn".
    ScopedFilter f("warn");
    EXPECT_EQ(format_value("net.ip_address", std::string("10.0.0.2")), std::nullopt);
  }
}

}  // namespace
}  // namespace kivo_sdk::param_log
