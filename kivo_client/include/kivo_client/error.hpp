// The device client's errors, for includes that name the library's former
// error header; they are declared in error/client_error.hpp.
#pragma once

#include "kivo_client/error/client_error.hpp"
