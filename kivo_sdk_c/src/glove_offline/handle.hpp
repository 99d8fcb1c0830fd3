// The offline glove pipeline handle.
#pragma once

#include "frame/handle.hpp"
#include "kivo_sdk/devices/kivo_glove/offline_pipeline.hpp"
#include "kivo_sdk_c.h"

struct KivoGloveOffline : kivo_sdk_c::HandleCell<kivo_sdk::devices::kivo_glove::OfflinePipeline> {};
