/*
 * Checks how format strings are read out of an ELF file and how broken files are refused. Each
 * test builds a real image with build_elf, then passes a path to load_log_format_table or altered
 * bytes to format_table_from_elf. The good-image test runs once for 32-bit and once for 64-bit
 * ELF. The damaged images start from a valid 64-bit one, so the offsets used to patch them follow
 * the 64-bit header layout.
 */
#include "kivo_sdk/log_decoder/format_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "log_decoder/elf_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::log_decoder {
namespace {

using kivo_sdk::testing::build_elf;
using kivo_sdk::testing::firmware_source;
using kivo_sdk::testing::FormatSymbol;
using kivo_sdk::testing::TempDir;

// The position in this list is the index the loaded table must use, so reordering the entries also
// means reordering the levels in the first test.
const std::vector<FormatSymbol> kSymbols = {
    {"defmt_info", "boot v{=u8}.{=u8}"},   {"defmt_warn", "temp {=i16} C"}, {"defmt_str", "overheat"},
    {"defmt_derived", "Idle|Busy({=u8})"}, {"defmt_println", "plain"},
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FormatTableTest : public ::testing::TestWithParam<bool> {};

TEST_P(FormatTableTest, LoadsTheFormatStringsOfALinkedImage) {
  TempDir dir;
  const auto elf = build_elf(dir.path(), "fw", firmware_source(kSymbols), GetParam());
  ASSERT_TRUE(elf);
  auto table = load_log_format_table(*elf);
  ASSERT_TRUE(table.ok()) << table.error().to_string();
  ASSERT_EQ(table->entries.size(), kSymbols.size());
  const std::vector<std::string> levels = {"Info", "Warn", "", "", ""};
  // Only the info and warn tags here carry a level; the other three must load with an empty one.
  for (std::uint16_t i = 0; i < kSymbols.size(); ++i) {
    ASSERT_TRUE(table->entries.count(i)) << i;
    EXPECT_EQ(table->entries.at(i).text, kSymbols[i].data);
    EXPECT_EQ(table->entries.at(i).level, levels[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Elf32And64, FormatTableTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Elf64" : "Elf32"; });

TEST(FormatTable, ErrorTexts) {
  TempDir dir;
  const auto with_table = build_elf(dir.path(), "fw", firmware_source(kSymbols), true);
  const auto without_table = build_elf(dir.path(), "plain", firmware_source({}), true);
  ASSERT_TRUE(with_table && without_table);

  std::ofstream(dir / "notes.txt") << "this is not an ELF file";
  auto bytes = read_bytes(*with_table);
  ASSERT_GT(bytes.size(), 16u);
  // An ELF64 section header is 64 bytes, so dropping 16 cuts the last one short: the table starts
  // inside the file but runs past its end.
  bytes.resize(bytes.size() - 16);  // the linker puts the section table last
  std::ofstream(dir / "cut.elf", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  struct Case {
    std::filesystem::path path;
    std::string text;
  };
  const Case cases[] = {
      {dir / "notes.txt", "failed to parse ELF: not an ELF file"},
      {*without_table, "ELF file does not contain defmt data"},
      {dir / "cut.elf", "failed to parse ELF: section table out of bounds"},
      {dir / "missing.elf",
       "failed to read ELF file " + (dir / "missing.elf").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = load_log_format_table(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(FormatTable, HeaderFieldsPointingOutsideTheFileAreRejected) {
  TempDir dir;
  const auto elf = build_elf(dir.path(), "fw", firmware_source(kSymbols), true);
  ASSERT_TRUE(elf);
  const auto good = read_bytes(*elf);
  // Returns a damaged copy and leaves good intact, so each case has a single fault. Bytes go in
  // lowest first: patch(0x3c, 0xfff0, 2) writes f0 at 0x3c and ff at 0x3d.
  auto patch = [&](std::size_t at, std::uint64_t value, unsigned width) {
    auto b = good;
    EXPECT_LE(at + width, b.size());
    for (unsigned i = 0; i < width && at + i < b.size(); ++i)
      b.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
    return b;
  };
  // e_shoff far away, e_shnum huge, e_shstrndx out of range, a section's
  // offset (section 1, sh_offset) beyond the end.
  const std::uint64_t shoff = [&] {
    std::uint64_t v = 0;
    // Reads the 8-byte little-endian e_shoff from its top byte down, so the byte at 0x28 comes
    // last and lands in the low bits.
    for (int i = 7; i >= 0; --i) v = (v << 8) | good[0x28 + i];
    return v;
  }();
  const std::vector<std::vector<std::uint8_t>> bad = {
      patch(0x28, 0xffffffffffff0000ull, 8),
      patch(0x3c, 0xfff0, 2),
      patch(0x3e, 0x7fff, 2),
      patch(static_cast<std::size_t>(shoff + 64 + 24), 0x7fffffffffffffffull, 8),
  };
  for (const auto& b : bad) {
    auto r = format_table_from_elf(b);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<DeviceLogDecodeError::ParseElf>()) << r.error().to_string();
  }
}

}  // namespace
}  // namespace kivo_sdk::log_decoder
