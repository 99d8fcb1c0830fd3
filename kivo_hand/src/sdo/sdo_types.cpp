/*
 * Turns SDO keys, values and replies into debug text and reads the key out of a reply. A reply is
 * a variant, and std::visit chooses the handling by the alternative it holds.
 */
#include "kivo_hand/sdo/sdo_types.hpp"

#include <fmt/format.h>

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_hand {

namespace {
// Indexed by SdoValue's width_, so the order must follow its numeric values and a new width needs
// an entry here.
constexpr const char* kWidthNames[] = {"U8", "U16", "U32", "U64"};
}  // namespace

// The doubled braces are fmt's escape for literal ones; index 8192 with sub 1 gives "SdoKey {
// index: 8192, sub: 1 }".
std::string SdoKey::debug_string() const { return fmt::format("SdoKey {{ index: {}, sub: {} }}", index, sub); }

std::string sdo_keys_debug(const std::vector<SdoKey>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ", ";
    out += keys[i].debug_string();
  }
  return out + "]";
}

std::string SdoValue::debug_string() const {
  return fmt::format("{}({})", kWidthNames[static_cast<std::size_t>(width_)], value_);
}

SdoKey SdoReply::key() const noexcept {
  // One generic lambda serves the whole variant, so an alternative without index and sub would not
  // compile.
  return std::visit([](const auto& r) { return SdoKey{r.index, r.sub}; }, entry);
}

std::string SdoReply::debug_string() const {
  using kivo_core::error_def::DebugWriter;
  struct Writer {
    std::string operator()(const ReadOk& r) const {
      DebugWriter w("ReadOk");
      w.field("index", r.index);
      w.field("sub", r.sub);
      w.field("value", r.value);
      return std::move(w).finish();
    }
    std::string operator()(const ReadErr& r) const { return with_code("ReadErr", r.index, r.sub, r.code); }
    std::string operator()(const WriteOk& r) const {
      DebugWriter w("WriteOk");
      w.field("index", r.index);
      w.field("sub", r.sub);
      return std::move(w).finish();
    }
    std::string operator()(const WriteErr& r) const { return with_code("WriteErr", r.index, r.sub, r.code); }

    // Shared by both error replies so that their fields keep the same order.
    static std::string with_code(const char* name, std::uint16_t index, std::uint8_t sub, std::uint32_t code) {
      DebugWriter w(name);
      w.field("index", index);
      w.field("sub", sub);
      w.field("code", code);
      return std::move(w).finish();
    }
  };
  return std::visit(Writer{}, entry);
}

}  // namespace kivo_hand
