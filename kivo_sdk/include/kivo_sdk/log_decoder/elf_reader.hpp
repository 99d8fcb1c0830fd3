// A small reader of ELF files (32 and 64 bit, either byte order): the section
// table and the symbols of the symbol table. Every offset, size, count and
// string read from the file is checked against the file's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_sdk::log_decoder {

struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint64_t entsize = 0;
};

struct ElfSymbol {
  std::string name;
  std::uint64_t value = 0;
  std::uint16_t section = 0;  // st_shndx
};

struct ElfImage {
  bool is_64bit = false;
  std::vector<ElfSection> sections;
  std::vector<ElfSymbol> symbols;  // of the first SHT_SYMTAB section, if any
};

inline constexpr std::uint32_t kElfSectionSymtab = 2;
inline constexpr std::uint32_t kElfSectionNobits = 8;

// The parse error is a short text ("not an ELF file", "section table out of
// bounds", ...).
kivo::Result<ElfImage, std::string> read_elf(std::span<const std::uint8_t> bytes);

}  // namespace kivo_sdk::log_decoder
