// The device class: the low byte of the model a device reports, by which the
// SDK routes a device to its kind's virtual resources and parameters. Every
// class the SDK knows is named here, once.
#pragma once

#include <cstdint>

namespace kivo_client {

using DeviceClass = std::uint8_t;

namespace device_class {
inline constexpr DeviceClass kDefault = 0;  // unknown model: no virtual resources
inline constexpr DeviceClass kGlove = 1;
inline constexpr DeviceClass kHandGen2 = 2;
inline constexpr DeviceClass kHandGen1 = 3;  // the in-process first-generation hand
inline constexpr DeviceClass kExample = 254;
}  // namespace device_class

}  // namespace kivo_client
