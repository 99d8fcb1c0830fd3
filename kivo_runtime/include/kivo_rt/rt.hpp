// Umbrella header of the runtime layer (see runtime.hpp for the coroutine rules).
#pragma once

#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_rt/watch.hpp"
