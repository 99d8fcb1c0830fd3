// The retargeting session handle.
#pragma once

#include "frame/handle.hpp"
#include "kivo_sdk/retargeting/retarget_session.hpp"
#include "kivo_sdk_c.h"

// Gives C an opaque handle type whose cell holds the session.
struct KivoRetargetSession : kivo_sdk_c::HandleCell<kivo_sdk::retargeting::RetargetSession> {};
