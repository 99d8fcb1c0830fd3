// The publisher handle: one raw publisher of a device topic.
#pragma once

#include "frame/handle.hpp"
#include "kivo_client/backend/raw_publisher.hpp"
#include "kivo_sdk_c.h"

struct KivoPublisher : kivo_sdk_c::HandleCell<kivo_client::RawPublisher> {};
