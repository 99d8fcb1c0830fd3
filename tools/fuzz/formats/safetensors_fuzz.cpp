// Reads arbitrary input as a safetensors file. Every tensor of a file that
// parses lies inside the input; written back, the file parses to the same
// tensors and metadata.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kivo_formats/tensorfile/safetensors.hpp"

using namespace kivo_formats::tensorfile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto st = parse_safetensors(in);
  if (!st) return 0;
  std::vector<StTensorToWrite> tensors;
  for (const auto& t : st->tensors) {
    if (t.data.data() < data || t.data.data() + t.data.size() > data + size) std::abort();
    tensors.push_back({t.name, t.dtype, t.shape, t.data});
  }
  auto out = write_safetensors(tensors, st->metadata ? &*st->metadata : nullptr);
  if (!out) std::abort();
  auto back = parse_safetensors(*out);
  if (!back || back->metadata != st->metadata || back->tensors.size() != st->tensors.size()) std::abort();
  for (const auto& t : st->tensors) {
    const StTensor* u = back->find(t.name);
    if (u == nullptr || u->dtype != t.dtype || u->shape != t.shape ||
        !std::equal(u->data.begin(), u->data.end(), t.data.begin(), t.data.end())) {
      std::abort();
    }
  }
  return 0;
}
