// Typed device properties over kivo_dev_get and kivo_dev_set: the bodies the
// device families share for their texts, ports and hardware versions. Each
// takes the exported function's name for its messages; NULL arguments other
// than the ones checked here are left to kivo_dev_get and kivo_dev_set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kivo_sdk_c.h"

namespace kivo_sdk_c::properties {

// The payload of a device property, freed whatever happens to it.
class PropertyPayload {
 public:
  PropertyPayload() = default;
  PropertyPayload(const PropertyPayload&) = delete;
  PropertyPayload& operator=(const PropertyPayload&) = delete;
  ~PropertyPayload();

  // kivo_dev_get of `path`: its status unchanged.
  std::int32_t get(KivoDevice* dev, const char* path) noexcept;
  std::span<const std::uint8_t> bytes() const noexcept;
  // NULL with a non-zero length when the device handed back nothing.
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return len_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

// A text property into the caller's buffer: the text, its NUL and zeros up to
// buf_len; the size needed (text and NUL) always goes to out_needed.
std::int32_t get_text(const char* fn, KivoDevice* dev, const char* path, char* buf, std::size_t buf_len,
                      std::size_t* out_needed);
// A 16-bit property ("NULL out" refused first).
std::int32_t get_u16(const char* fn, KivoDevice* dev, const char* path, std::uint16_t* out);
// The "hw_version" property ("NULL out" refused first).
std::int32_t get_hw_version(const char* fn, KivoDevice* dev, KivoHwVersion* out);
// SET of a text property; the text through c_str_arg.
std::int32_t set_text(const char* fn, KivoDevice* dev, const char* path, const char* text);
// SET of the "data_port" property.
std::int32_t set_data_port(KivoDevice* dev, std::uint16_t port);

}  // namespace kivo_sdk_c::properties
