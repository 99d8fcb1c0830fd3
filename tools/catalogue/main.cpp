// kivo-catalogue: inspects the message schema catalogue.
//   kivo-catalogue list    one line per assigned schema ID
//   kivo-catalogue schema ID / schemas   JSON Schema documents (schema_cmds.cpp)
//   kivo-catalogue encode|decode ID FORMAT   codec round trips (codec_cmds.cpp)
#include <cstdio>
#include <string_view>

#include "commands.hpp"
#include "kivo_core/schema_id.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kivo-catalogue list\n"
    "       kivo-catalogue schema ID | schemas\n"
    "       kivo-catalogue encode|decode ID postcard|json\n";

// A wrong command line: what is wrong (and the word it is about), then the usage.
int usage(const char* what, std::string_view word = {}) {
  if (word.empty()) {
    std::fprintf(stderr, "kivo-catalogue: %s\n%s", what, kUsage);
  } else {
    std::fprintf(stderr, "kivo-catalogue: %s '%.*s'\n%s", what, static_cast<int>(word.size()), word.data(), kUsage);
  }
  return 2;
}

int cmd_list() {
  for (auto id : kivo_core::assigned_schema_ids()) {
    auto name = kivo_core::schema_type_name(id);
    auto qual = kivo_core::schema_qualified_name(id);
    std::printf("0x%04x\t%.*s\t%.*s\n", id, static_cast<int>(name.size()), name.data(), static_cast<int>(qual.size()),
                qual.data());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("a command is missing");
  std::string_view cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "list" && argc == 2) return cmd_list();
  if (cmd == "schema" && argc == 3) return kivo_catalogue::cmd_schema(argv[2]);
  if (cmd == "schemas" && argc == 2) return kivo_catalogue::cmd_schemas();
  if ((cmd == "encode" || cmd == "decode") && argc == 4) return kivo_catalogue::cmd_codec(cmd, argv[2], argv[3]);
  if (cmd == "list" || cmd == "schema" || cmd == "schemas" || cmd == "encode" || cmd == "decode") {
    return usage("wrong number of arguments for", cmd);
  }
  return usage("unknown command", cmd);
}
