// Model files built in memory for the tests: contact.safetensors with chosen
// weights and contact.npz with chosen arrays.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kivo_formats/tensorfile/npz.hpp"
#include "kivo_formats/tensorfile/safetensors.hpp"
#include "kivo_tactile_calibrator/contact_model.hpp"

namespace kivo_tactile_calibrator::testing {

namespace ts = kivo_formats::tensorfile;

// One tensor of the network file: its name, shape, dtype and values.
struct FixtureTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  // Held as float whatever `dtype` says; safetensors_bytes widens them when the tensor is marked
  // F64.
  std::vector<float> values;
  // Only F64 changes the payload's width; under another dtype the values are still written as raw
  // 4-byte floats.
  ts::StDtype dtype = ts::StDtype::F32;
};

// The eight tensors of a network, all zero but for the mu and log-sigma biases.
inline std::vector<FixtureTensor> mlp_tensors(float mu_bias = 0.0f, float log_sigma_bias = 0.0f) {
  // A weight's shape is rows by columns, so outputs come first: fc1.weight is h by in. Each value
  // vector is sized to the product of its shape, and the two must change together.
  const std::uint64_t h = kHidden, in = kStateDim, out = kModelTaxels;
  return {{"fc1.weight", {h, in}, std::vector<float>(h * in)},
          {"fc1.bias", {h}, std::vector<float>(h)},
          {"fc2.weight", {h, h}, std::vector<float>(h * h)},
          {"fc2.bias", {h}, std::vector<float>(h)},
          {"mu_head.weight", {out, h}, std::vector<float>(out * h)},
          {"mu_head.bias", {out}, std::vector<float>(out, mu_bias)},
          {"log_sigma_head.weight", {out, h}, std::vector<float>(out * h)},
          {"log_sigma_head.bias", {out}, std::vector<float>(out, log_sigma_bias)}};
}

inline std::vector<std::uint8_t> safetensors_bytes(const std::vector<FixtureTensor>& tensors,
                                                   const std::map<std::string, std::string>* metadata = nullptr) {
  // Owns the encoded bytes until write_safetensors has returned, so it does not matter whether an
  // entry of `out` copies or refers to them. The entries are built only once this vector has
  // stopped growing.
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<ts::StTensorToWrite> out;
  for (const FixtureTensor& t : tensors) {
    std::vector<std::uint8_t> bytes;
    // An F64 tensor takes 8 bytes per value, so value i starts at byte 8 * i: value 3 fills bytes
    // 24 to 31.
    if (t.dtype == ts::StDtype::F64) {
      bytes.resize(t.values.size() * 8);
      for (std::size_t i = 0; i < t.values.size(); ++i) {
        const double d = t.values[i];
        std::memcpy(&bytes[i * 8], &d, 8);
      }
    } else {
      bytes.resize(t.values.size() * 4);
      // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
      if (!t.values.empty()) std::memcpy(bytes.data(), t.values.data(), bytes.size());
    }
    data.push_back(std::move(bytes));
  }
  // `data` was filled in the order of `tensors`, so one index pairs a tensor with its bytes. The
  // shape is passed on without being compared with the number of values.
  for (std::size_t i = 0; i < tensors.size(); ++i)
    out.push_back(ts::StTensorToWrite{tensors[i].name, tensors[i].dtype, tensors[i].shape, data[i]});
  return ts::write_safetensors(out, metadata).value();
}

// The arrays of contact.npz; an absent optional is left out.
struct FixtureNpz {
  std::vector<float> z_threshold = std::vector<float>(kModelTaxels, 1.0f);
  std::vector<std::uint8_t> valid_mask = std::vector<std::uint8_t>(kModelTaxels, 1);
  // With a mean of 0 here and a deviation of 1 below, (x - mean) / std gives x back.
  std::vector<double> state_mean = std::vector<double>(kStateDim, 0.0);
  std::vector<double> state_std = std::vector<double>(kStateDim, 1.0);
  std::optional<float> thr_scale_user = 1.0f;
  std::optional<std::vector<float>> bias_offset = std::vector<float>(kModelTaxels, 0.0f);
  // Absent by default, unlike the other two optionals, so a test has to set it for the array to
  // appear.
  std::optional<std::vector<std::uint8_t>> contact_pair_id;

  // Each call builds a new archive from the current fields, so a test can change a field and call
  // it again.
  std::vector<std::uint8_t> bytes() const {
    auto w = ts::NpzWriter::in_memory();
    // `n` counts bytes while `shape` counts elements, so callers multiply by the element size: 10
    // floats are shape {10} and n 40. Shapes come from the vectors' own sizes, so a resized field
    // still gives a consistent array.
    auto put = [&](const char* name, ts::NpyDtype dtype, std::vector<std::uint64_t> shape, const void* p,
                   std::size_t n) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      (void)w.write_array(name, dtype, shape, std::span(b, n));
    };
    put("z_threshold", ts::NpyDtype::F32, {z_threshold.size()}, z_threshold.data(), z_threshold.size() * 4);
    put("valid_mask", ts::NpyDtype::U8, {valid_mask.size()}, valid_mask.data(), valid_mask.size());
    put("state_mean", ts::NpyDtype::F64, {state_mean.size()}, state_mean.data(), state_mean.size() * 8);
    put("state_std", ts::NpyDtype::F64, {state_std.size()}, state_std.data(), state_std.size() * 8);
    // An empty shape is a zero-dimensional array, which holds one value: hence exactly 4 bytes.
    if (thr_scale_user) put("thr_scale_user", ts::NpyDtype::F32, {}, &*thr_scale_user, 4);
    if (bias_offset)
      put("bias_offset", ts::NpyDtype::F32, {bias_offset->size()}, bias_offset->data(), bias_offset->size() * 4);
    if (contact_pair_id)
      put("contact_pair_id", ts::NpyDtype::U8, {contact_pair_id->size()}, contact_pair_id->data(),
          contact_pair_id->size());
    (void)w.finish();
    // Taken after finish(), because a zip archive is complete only once its central directory has
    // been written at the end.
    return w.take_bytes();
  }
};

}  // namespace kivo_tactile_calibrator::testing
