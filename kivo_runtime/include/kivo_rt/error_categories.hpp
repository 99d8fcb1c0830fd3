// The process-wide error categories that I/O threads use.
#pragma once

namespace kivo::rt::io {

// Makes the process-wide objects that I/O threads use (the error categories of
// the C++ library and of asio), so that an exit handler registered afterwards
// runs while they still exist: exit handlers run before the destructors of the
// static objects made before their registration.
void make_error_categories();

}  // namespace kivo::rt::io
