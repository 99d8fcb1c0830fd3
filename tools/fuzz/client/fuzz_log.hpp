// Keeps the client's log lines out of a fuzzing run (they would only slow it).
#pragma once

#include "kivo_rt/log.hpp"

namespace kivo_fuzz {

inline void quiet_logs() {
  static kivo::log::ScopedCapture* capture = new kivo::log::ScopedCapture(kivo::log::Level::Error);
  capture->sink().clear();
}

}  // namespace kivo_fuzz
