// The device handle: what the host holds of a connected SDK device.
#pragma once

#include "frame/handle.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk_c.h"

struct KivoDevice : kivo_sdk_c::HandleCell<kivo_sdk::device::KivoDevice> {};
