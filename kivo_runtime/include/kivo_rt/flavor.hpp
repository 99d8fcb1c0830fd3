// The kinds of runtime a thread can serve.
#pragma once

namespace kivo::rt {

// Which kind of runtime the calling thread is a worker (or driver) of.
enum class Flavor { None, CurrentThread, MultiThread };

}  // namespace kivo::rt
