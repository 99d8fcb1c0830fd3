// Motions of the glove profiles: named sets of replay files (those of
// make_glove_motion.py, in the profiles' replay folder) that the glove's
// streams switch to together, from their first payload on: the moving hand
// of the stock profile and the sessions that the glove calibrations expect.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kivo_devsim/device.hpp"

namespace kivo_devsim {

// The control channel's `motion` command; `words` is the whole line split at
// blanks, "motion" first. The reply ends in "OK\n" or is "ERR <reason>\n".
std::string run_motion_command(Device& device, std::span<const std::string_view> words);

}  // namespace kivo_devsim
