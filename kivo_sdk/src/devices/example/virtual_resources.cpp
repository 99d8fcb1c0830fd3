#include "kivo_sdk/devices/example/virtual_resources.hpp"

#include <string>
#include <vector>

#include "kivo_sdk/devices/example/example_handler.hpp"

namespace kivo_sdk::devices::example {

namespace {

std::vector<resource_table::VirtualResourceSpec> make_table() {
  std::vector<resource_table::VirtualResourceSpec> t;
  t.push_back(resource_table::topic<kivo_core::schemas::ExampleOutput>(std::string(kExamplePath),
                                                                       {std::string(kExampleInput)}));
  t.back().handler = example_handler_create;
  return t;
}

}  // namespace

resource_table::VirtualTable example_virtual_resources() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static const auto& table = *new std::vector<resource_table::VirtualResourceSpec>(make_table());
  return table;
}

}  // namespace kivo_sdk::devices::example
