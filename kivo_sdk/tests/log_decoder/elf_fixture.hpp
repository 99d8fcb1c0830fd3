// Firmware-like ELF files for the decoder tests, made by the system's
// assembler and linker (binutils) from a small assembly source: a one-
// instruction program with a ".defmt" section whose symbols carry the format
// strings, the way firmware images carry them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kivo_sdk::testing {

struct FormatSymbol {
  std::string tag;   // "defmt_info", "defmt_str", ...
  std::string data;  // the format string (no '"' or '\\')
};

// The assembly source: format symbol i sits at offset i of ".defmt", so its
// index in records is i. Without symbols there is no ".defmt" section.
inline std::string firmware_source(const std::vector<FormatSymbol>& symbols) {
  std::string s = "  .text\n  .globl _start\n_start:\n  nop\n";
  if (symbols.empty()) return s;
  s += "  .section .defmt,\"\",@progbits\n";
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::string json = "{\\\"package\\\":\\\"demo\\\",\\\"tag\\\":\\\"" + symbols[i].tag +
                             "\\\",\\\"data\\\":\\\"" + symbols[i].data + "\\\",\\\"disambiguator\\\":\\\"" +
                             std::to_string(i) + "\\\",\\\"crate_name\\\":\\\"demo\\\"}";
    s += "  .globl \"" + json + "\"\n\"" + json + "\":\n  .byte 0\n";
  }
  return s;
}

// Assembles and links `source` in `dir` as a 32- or 64-bit x86 ELF file.
inline std::optional<std::filesystem::path> build_elf(const std::filesystem::path& dir, const std::string& name,
                                                      const std::string& source, bool is64) {
  const auto src = dir / (name + ".s");
  const auto obj = dir / (name + ".o");
  const auto elf = dir / (name + ".elf");
  std::ofstream(src) << source;
  const std::string cmd = std::string("as ") + (is64 ? "--64" : "--32") + " -o '" + obj.string() + "' '" +
                          src.string() + "' && ld -m " + (is64 ? "elf_x86_64" : "elf_i386") + " -e _start -o '" +
                          elf.string() + "' '" + obj.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "binutils could not build the fixture (needs the 'binutils' package): " << cmd;
    return std::nullopt;
  }
  return elf;
}

}  // namespace kivo_sdk::testing
