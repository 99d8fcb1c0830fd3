// The messaging layer in one include.
#pragma once

#include "kivo_zenoh/bytes.hpp"
#include "kivo_zenoh/channel.hpp"
#include "kivo_zenoh/config.hpp"
#include "kivo_zenoh/error.hpp"
#include "kivo_zenoh/key_expr.hpp"
#include "kivo_zenoh/session.hpp"
