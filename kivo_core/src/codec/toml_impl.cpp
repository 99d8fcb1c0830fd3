// The one translation unit that compiles toml++; every other includer sees
// its declarations only (TOML_HEADER_ONLY=0).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
