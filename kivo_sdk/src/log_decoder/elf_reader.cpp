/*
 * Reads the section table and the first symbol table of an ELF file held in memory, for 32-bit and
 * 64-bit files in either byte order. The file header picks a Layout and a byte order, section
 * headers are read and checked against the file size, and then names are filled in from the string
 * tables. Every field is read through Bytes, which refuses a range outside the file, so a damaged
 * file ends in an error text. The result holds copies of the names, not pointers into the input.
 */
#include "kivo_sdk/log_decoder/elf_reader.hpp"

#include <cstring>
#include <limits>
#include <optional>

namespace kivo_sdk::log_decoder {
namespace {

// Marks a section index too large for the 16-bit header field; the real one is then in the link
// field of section 0.
constexpr std::uint16_t kShnXindex = 0xffff;
// More sections than this is no firmware image; it also bounds the work a
// hostile header can ask for.
constexpr std::uint64_t kMaxSections = 65536;

// Bounds-checked little- or big-endian reads from the file's bytes.
class Bytes {
 public:
  Bytes(std::span<const std::uint8_t> b, bool big_endian) : b_(b), big_(big_endian) {}

  // Compares with the space left instead of adding: off + len could wrap round for huge values and
  // appear to fit.
  bool has(std::uint64_t off, std::uint64_t len) const { return off <= b_.size() && len <= b_.size() - off; }
  std::optional<std::uint64_t> uint(std::uint64_t off, unsigned width) const {
    if (!has(off, width)) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      // The most significant byte goes first: little-endian bytes 34 12 are read at index 1, then
      // 0, giving 0x1234.
      const unsigned idx = big_ ? i : width - 1 - i;
      v = (v << 8) | b_[off + idx];
    }
    return v;
  }
  // A NUL-terminated string inside [base, base + size), starting at `at`.
  std::optional<std::string> string(std::uint64_t base, std::uint64_t size, std::uint64_t at) const {
    if (!has(base, size) || at >= size) return std::nullopt;
    const auto* start = b_.data() + base + at;
    // The search stops at the end of the table, so a string without its NUL is refused rather than
    // read on into other data.
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, size - at));
    if (nul == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(start), static_cast<std::size_t>(nul - start));
  }

 private:
  std::span<const std::uint8_t> b_;
  bool big_;
};

// Sizes that differ between the two ELF classes; the header and entry sizes are the least a file
// must provide.
struct Layout {
  unsigned addr;  // width of addresses and offsets
  std::uint64_t ehdr_size, shdr_size, sym_size;
};

struct RawSection {
  ElfSection section;
  // Kept aside because names can be looked up only after the whole section table has been read.
  std::uint64_t name_offset = 0;  // into the section name table
};

kivo::Result<RawSection, std::string> read_section_header(const Bytes& in, const Layout& l, std::uint64_t at) {
  const unsigned a = l.addr;
  auto name = in.uint(at, 4);
  auto type = in.uint(at + 4, 4);
  // With 4-byte addresses the fields are at 16 (offset), 20 (size), 24 (link) and 36 (entsize);
  // with 8-byte addresses at 24, 32, 40 and 56.
  auto offset = in.uint(at + 8 + 2 * a, a);  // after name, type, flags, addr
  auto size = in.uint(at + 8 + 3 * a, a);
  auto link = in.uint(at + 8 + 4 * a, 4);
  auto entsize = in.uint(at + 16 + 5 * a, a);  // after link, info, addralign
  if (!name || !type || !offset || !size || !link || !entsize)
    return kivo::err(std::string("section header out of bounds"));
  ElfSection s;
  s.type = static_cast<std::uint32_t>(*type);
  s.offset = *offset;
  s.size = *size;
  s.link = static_cast<std::uint32_t>(*link);
  s.entsize = *entsize;
  return RawSection{std::move(s), *name};
}

}  // namespace

kivo::Result<ElfImage, std::string> read_elf(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
  if (bytes.size() < 16 || std::memcmp(bytes.data(), kMagic, 4) != 0) return kivo::err(std::string("not an ELF file"));
  const std::uint8_t cls = bytes[4];
  const std::uint8_t data = bytes[5];
  if (cls != 1 && cls != 2) return kivo::err(std::string("unknown ELF class"));
  if (data != 1 && data != 2) return kivo::err(std::string("unknown ELF byte order"));
  const bool is64 = cls == 2;
  const Layout l = is64 ? Layout{8, 64, 64, 24} : Layout{4, 52, 40, 16};
  const Bytes in(bytes, data == 2);
  // This check is what allows the reads below to be dereferenced untested: the last one ends at
  // byte 64 or 52, exactly the header size.
  if (!in.has(0, l.ehdr_size)) return kivo::err(std::string("file header truncated"));

  const std::uint64_t shoff = *in.uint(is64 ? 0x28 : 0x20, l.addr);
  const std::uint64_t shentsize = *in.uint(is64 ? 0x3a : 0x2e, 2);
  std::uint64_t shnum = *in.uint(is64 ? 0x3c : 0x30, 2);
  std::uint64_t shstrndx = *in.uint(is64 ? 0x3e : 0x32, 2);

  ElfImage image;
  image.is_64bit = is64;
  // A valid file may lack a section table; the caller gets an image without sections or symbols.
  if (shoff == 0) return image;  // no section table
  if (shentsize < l.shdr_size) return kivo::err(std::string("section header size too small"));
  if (shnum == 0 || shstrndx == kShnXindex) {
    // Extended numbering: the real values live in section 0.
    auto first = read_section_header(in, l, shoff);
    if (!first.ok()) return kivo::err(std::string("section table out of bounds"));
    // A count of 0 beside a section table means that the count did not fit in 16 bits and is in
    // the size field of section 0.
    if (shnum == 0) shnum = first->section.size;
    if (shstrndx == kShnXindex) shstrndx = first->section.link;
  }
  // Must come before the product below: at most 65536 sections times a 16-bit entry size can't
  // overflow 64 bits.
  if (shnum > kMaxSections) return kivo::err(std::string("too many sections"));
  if (shoff > bytes.size() || shnum * shentsize > bytes.size() - shoff)
    return kivo::err(std::string("section table out of bounds"));

  image.sections.reserve(static_cast<std::size_t>(shnum));
  std::vector<std::uint64_t> name_offsets;
  name_offsets.reserve(static_cast<std::size_t>(shnum));
  for (std::uint64_t i = 0; i < shnum; ++i) {
    // Steps by the file's own entry size, which may be larger than the fields read here.
    auto raw = KIVO_TRY(read_section_header(in, l, shoff + i * shentsize));
    const ElfSection& s = raw.section;
    // A NOBITS section takes up no bytes in the file, so its offset and size say nothing about the
    // file's length. Code that reads section data must rule this type out first, as is done for
    // the string tables below.
    if (s.type != kElfSectionNobits && !in.has(s.offset, s.size))
      return kivo::err("section " + std::to_string(i) + " out of bounds");
    name_offsets.push_back(raw.name_offset);
    image.sections.push_back(std::move(raw.section));
  }

  // Index 0 means that the file has no section name table, and the names stay empty.
  if (shstrndx != 0) {
    if (shstrndx >= image.sections.size()) return kivo::err(std::string("section name table index out of range"));
    const ElfSection names = image.sections[shstrndx];
    if (names.type == kElfSectionNobits) return kivo::err(std::string("section name table has no data"));
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
      auto name = in.string(names.offset, names.size, name_offsets[i]);
      if (!name) return kivo::err(std::string("section name out of bounds"));
      image.sections[i].name = std::move(*name);
    }
  }

  for (const auto& s : image.sections) {
    if (s.type != kElfSectionSymtab) continue;
    if (s.link >= image.sections.size()) return kivo::err(std::string("symbol name table index out of range"));
    const ElfSection& strtab = image.sections[s.link];
    if (strtab.type == kElfSectionNobits) return kivo::err(std::string("symbol name table has no data"));
    const std::uint64_t entsize = s.entsize == 0 ? l.sym_size : s.entsize;
    if (entsize < l.sym_size) return kivo::err(std::string("symbol entry size too small"));
    // A partial entry at the end is ignored: 50 bytes in entries of 16 give 3 symbols. The section
    // was checked to lie in the file, so the count, and the memory reserved for it, is bounded by
    // the file size.
    const std::uint64_t count = s.size / entsize;
    image.symbols.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = s.offset + i * entsize;
      auto name = in.uint(at, 4);
      // The value is at byte 8 of a 64-bit symbol and byte 4 of a 32-bit one; the section index is
      // at 6 and 14.
      auto value = in.uint(at + 4 + (is64 ? 4 : 0), l.addr);  // 64-bit: name, info, other, shndx, value
      auto shndx = in.uint(at + (is64 ? 6 : 14), 2);
      if (!name || !value || !shndx) return kivo::err(std::string("symbol out of bounds"));
      auto text = in.string(strtab.offset, strtab.size, *name);
      if (!text) return kivo::err(std::string("symbol name out of bounds"));
      image.symbols.push_back(ElfSymbol{std::move(*text), *value, static_cast<std::uint16_t>(*shndx)});
    }
    // Later symbol tables are not read.
    break;
  }
  return image;
}

}  // namespace kivo_sdk::log_decoder
