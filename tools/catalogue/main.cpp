// kivo-catalogue: inspects the message schema catalogue.
//   kivo-catalogue list    one line per assigned schema ID
#include <cstdio>
#include <string_view>

#include "kivo_core/schema_id.hpp"

namespace {

int usage() {
  std::fputs("usage: kivo-catalogue list\n", stderr);
  return 2;
}

int cmd_list() {
  for (auto id : kivo_core::assigned_schema_ids()) {
    auto name = kivo_core::schema_type_name(id);
    auto qual = kivo_core::schema_qualified_name(id);
    std::printf("0x%04x\t%.*s\t%.*s\n", id, static_cast<int>(name.size()), name.data(),
                static_cast<int>(qual.size()), qual.data());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "list" && argc == 2) return cmd_list();
  return usage();
}
