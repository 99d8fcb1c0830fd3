// Reads arbitrary input as an NPZ archive, as the contact model's parameter
// file is read: every ".npy" member as an array, each capped at 1 MiB. The
// arrays it reads (C order, one per name) are written into a new archive,
// stored or deflated, which must read back the same.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kivo_formats/tensorfile/npz.hpp"

using namespace kivo_formats;
using namespace kivo_formats::tensorfile;

namespace {

constexpr std::uint64_t kCap = 1 << 20;
constexpr std::size_t kMaxMembers = 64;

struct Named {
  std::string name;
  NpyArray array;
};

std::vector<Named> read_all(const NpzReader& npz) {
  std::vector<Named> out;
  std::set<std::string> seen;
  const auto& entries = npz.zip().entries();
  for (std::size_t i = 0; i < entries.size() && i < kMaxMembers; ++i) {
    const std::string& member = entries[i].name;
    if (member.size() <= 4 || member.compare(member.size() - 4, 4, ".npy") != 0) continue;
    std::string name = member.substr(0, member.size() - 4);
    auto array = npz.read(name, kCap);
    if (!array) continue;
    if (array->data.size() > kCap) std::abort();
    // The reader finds the first member of a name; a later one is not read.
    if (!seen.insert(name).second) continue;
    out.push_back({std::move(name), std::move(*array)});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto npz = NpzReader::open_bytes(std::span(data, size));
  if (!npz) return 0;
  const std::vector<Named> arrays = read_all(*npz);

  auto writer = NpzWriter::in_memory();
  std::vector<const Named*> written;
  for (const Named& a : arrays) {
    if (a.array.fortran_order) continue;
    const auto method = (written.size() % 2) ? archive::ZipMethod::Deflate : archive::ZipMethod::Stored;
    if (!writer.write_array(a.name, a.array.dtype, a.array.shape, a.array.data, method)) {
      // Only a name the archive writer refuses (an unsafe path) may fail;
      // the writer is then unusable, so the round trip ends here.
      return 0;
    }
    written.push_back(&a);
  }
  if (!writer.finish()) std::abort();
  const std::vector<std::uint8_t> bytes = writer.take_bytes();
  auto again = NpzReader::open_bytes(bytes);
  if (!again) std::abort();
  for (const Named* a : written) {
    auto back = again->read(a->name, kCap);
    if (!back || back->dtype != a->array.dtype || back->shape != a->array.shape || back->data != a->array.data ||
        back->fortran_order) {
      std::abort();
    }
  }
  return 0;
}
