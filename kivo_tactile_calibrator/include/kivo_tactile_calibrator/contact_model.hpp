// The contact model in memory: the network that predicts each taxel's
// reading and scatter from the hand's state (ContactMlp), the per-taxel
// thresholds and input normalisation (ContactNpzParams), their parsers from
// the bytes of contact.safetensors and contact.npz, and the fail-closed
// substitutes used when no usable model exists.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kivo_formats/tensorfile/npz.hpp"
#include "kivo_tactile_calibrator/error.hpp"

namespace kivo_tactile_calibrator {

inline constexpr std::size_t kModelTaxels = 744;
inline constexpr std::size_t kModelJoints = 20;
inline constexpr std::size_t kStateDim = 40;
inline constexpr std::size_t kHidden = 256;
inline constexpr float kSigmaFloor = 0.1f;

// Two hidden layers of 256 ReLU units and two heads: mu, and the scatter
// sigma = softplus(s) + floor. Weights are row-major (out, in).
struct ContactMlp {
  std::vector<float> fc1_w, fc1_b, fc2_w, fc2_b, mu_w, mu_b, ls_w, ls_b;
  std::size_t in_dim = kStateDim;
  std::size_t out_dim = kModelTaxels;
  float sigma_floor = kSigmaFloor;

  // Every weight and bias 0: mu 0 and sigma ln 2 + floor for any input.
  static ContactMlp zeros(std::size_t in_dim, std::size_t out_dim, float sigma_floor);

  // Fills mu and sigma (out_dim values each) for the in_dim values of x; the
  // buffers are resized to their lengths.
  void forward_into(std::span<const float> x, std::vector<float>& h1, std::vector<float>& h2, std::vector<float>& mu,
                    std::vector<float>& sigma, std::vector<float>& raw_scatter) const;
};

struct ContactNpzParams {
  std::vector<float> z_threshold;
  std::vector<std::uint8_t> valid_mask;
  std::vector<double> state_mean;
  std::vector<double> state_std;
  std::vector<float> bias_offset;
  float thr_scale_user = 1.0f;

  // No model: thresholds +infinity, every taxel dead, identity normalisation.
  static ContactNpzParams fail_closed();
};

// The parameters with a shared, read-only reference to the network.
struct ContactModel {
  ContactNpzParams params;
  std::shared_ptr<const ContactMlp> mlp;

  // The fail-closed parameters with the zero network: no contact anywhere.
  static ContactModel placeholder();
};

// The eight F32 tensors of contact.safetensors, checked against the shapes
// for in_dim and out_dim.
TactileResult<ContactMlp> load_mlp_weights(std::span<const std::uint8_t> safetensors, std::size_t in_dim,
                                           std::size_t out_dim, float sigma_floor);

// The arrays of contact.npz; thr_scale_user (1.0 when absent) is clamped to
// [0.3, 2.0], bias_offset is 744 zeros when absent.
TactileResult<ContactNpzParams> load_npz_params(std::span<const std::uint8_t> npz);

// Both files: the parameters first, then the weights (40 in, 744 out, floor 0.1).
TactileResult<ContactModel> parse_contact_model(std::span<const std::uint8_t> safetensors,
                                                std::span<const std::uint8_t> npz);

// The element count of an array's shape against the expected one.
TactileResult<kivo::Unit> check_npz_shape(std::string_view name, std::span<const std::uint64_t> shape,
                                          std::size_t expected);
TactileResult<std::vector<std::uint8_t>> read_npz_u8_array(const kivo_formats::tensorfile::NpzReader& npz,
                                                           std::string_view name, std::size_t expected);
// 40 elements (state_mean, state_std).
TactileResult<std::vector<double>> read_npz_f64_array(const kivo_formats::tensorfile::NpzReader& npz,
                                                      std::string_view name);

}  // namespace kivo_tactile_calibrator
