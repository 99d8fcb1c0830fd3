// Reads arbitrary input as users/registry.toml. What it reads (the users and
// the records it had to skip) writes back to a text that reads again the
// same, and that text is a fixed point of writing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo_sdk/users/registry_toml.hpp"

using namespace kivo_sdk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto registry = kivo_sdk::users::parse_registry_toml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!registry) return 0;
  const std::string text = kivo_sdk::users::registry_to_toml(*registry);
  auto again = kivo_sdk::users::parse_registry_toml(text);
  if (!again || *again != *registry) std::abort();
  if (kivo_sdk::users::registry_to_toml(*again) != text) std::abort();
  return 0;
}
