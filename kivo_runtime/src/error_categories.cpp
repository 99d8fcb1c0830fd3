#include "kivo_rt/error_categories.hpp"

#include <system_error>

#include <asio/error.hpp>

namespace kivo::rt::io {

void make_error_categories() {
  // asio keeps categories of its own (its system category among them, used by
  // every cancelled timer and socket operation).
  (void)std::system_category();
  (void)std::generic_category();
  (void)asio::error::get_system_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
  (void)asio::error::get_misc_category();
}

}  // namespace kivo::rt::io
