/*
 * Loads a contact model from the bytes of its two artifacts and evaluates its network. Loading
 * takes the parameters from the NPZ archive, then the weights from the safetensors data, checking
 * shapes and types against fixed dimensions and stopping at the first mismatch. Evaluation runs
 * two hidden layers and feeds the second one to two linear heads, one giving the mean and the
 * other, after a smooth positive mapping, the spread. A placeholder of the same dimensions can be
 * built without any files.
 */
#include "kivo_tactile_calibrator/contact_model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <Eigen/Core>

#include "kivo_formats/tensorfile/safetensors.hpp"

namespace kivo_tactile_calibrator {

namespace ts = kivo_formats::tensorfile;

namespace {

// Members of contact.npz are read up to the artifact's own limit.
constexpr std::uint64_t kMemberCap = 67'108'864;

std::string shape_text(std::span<const std::uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// A float as the messages show it: NaN, inf, -inf, or its shortest digits.
std::string float_text(float v) {
  // Handled apart because fmt writes NaN in lower case, and with a minus sign if the sign bit is
  // set.
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// y = W x + b for W of (out, in), row-major.
void affine(const std::vector<float>& w, const std::vector<float>& b, std::span<const float> x, std::size_t out,
            std::vector<float>& y) {
  // Keeps the capacity, so buffers reused from one call to the next need no new allocation.
  y.resize(out);
  // The row width is taken from x and not checked against w, so w must hold exactly out * x.size()
  // values and b at least out.
  const Eigen::Map<const RowMajor> W(w.data(), static_cast<Eigen::Index>(out), static_cast<Eigen::Index>(x.size()));
  const Eigen::Map<const Eigen::VectorXf> X(x.data(), static_cast<Eigen::Index>(x.size()));
  const Eigen::Map<const Eigen::VectorXf> B(b.data(), static_cast<Eigen::Index>(out));
  Eigen::Map<Eigen::VectorXf> Y(y.data(), static_cast<Eigen::Index>(out));
  // noalias writes the product straight into Y without a temporary, which requires that y is a
  // different buffer from x.
  Y.noalias() = W * X;
  Y += B;
}

// max(v, 0), a NaN becoming 0.
void relu(std::vector<float>& v) {
  for (float& x : v) x = x > 0.0f ? x : 0.0f;
}

TactileResult<ts::NpyArray> open_member(const ts::NpzReader& npz, std::string_view name) {
  // Asked first so that an absent array gets a message of its own, apart from one that is there
  // but can't be read.
  if (!npz.contains(name)) return model_parse_error(fmt::format("npz field {}: missing", name));
  auto a = npz.read(name, kMemberCap);
  if (!a) return model_parse_error(fmt::format("npz field {}: open: {}", name, a.error().to_string()));
  return std::move(*a);
}

TactileResult<std::vector<float>> read_f32_array(const ts::NpzReader& npz, std::string_view name,
                                                 std::size_t expected) {
  auto a = KIVO_TRY(open_member(npz, name));
  KIVO_TRY(check_npz_shape(name, a.shape, expected));
  auto v = a.as_f32();
  if (!v) return model_parse_error(fmt::format("npz field {}: as f32: {}", name, v.error().to_string()));
  return std::move(*v);
}

TactileResult<kivo::Unit> check_length(std::string_view name, std::size_t length, std::size_t expected) {
  if (length != expected) return contract_error(fmt::format("{} length {} != {}", name, length, expected));
  return kivo::Unit{};
}

}  // namespace

// Weights are sized outputs times inputs, the layout that affine expects. With everything zero,
// each mean is 0 and each sigma is ln 2 (about 0.693) plus sigma_floor, whatever the input.
ContactMlp ContactMlp::zeros(std::size_t in_dim, std::size_t out_dim, float sigma_floor) {
  ContactMlp m;
  m.in_dim = in_dim;
  m.out_dim = out_dim;
  m.sigma_floor = sigma_floor;
  m.fc1_w.assign(kHidden * in_dim, 0.0f);
  m.fc1_b.assign(kHidden, 0.0f);
  m.fc2_w.assign(kHidden * kHidden, 0.0f);
  m.fc2_b.assign(kHidden, 0.0f);
  m.mu_w.assign(out_dim * kHidden, 0.0f);
  m.mu_b.assign(out_dim, 0.0f);
  m.ls_w.assign(out_dim * kHidden, 0.0f);
  m.ls_b.assign(out_dim, 0.0f);
  return m;
}

// The work buffers belong to the caller and the model is only read, so one model can serve several
// threads if each brings its own buffers. The five vectors must be distinct.
void ContactMlp::forward_into(std::span<const float> x, std::vector<float>& h1, std::vector<float>& h2,
                              std::vector<float>& mu, std::vector<float>& sigma, std::vector<float>& raw) const {
  // Inputs past in_dim are ignored.
  affine(fc1_w, fc1_b, x.first(std::min(x.size(), in_dim)), kHidden, h1);
  relu(h1);
  affine(fc2_w, fc2_b, h1, kHidden, h2);
  relu(h2);
  affine(mu_w, mu_b, h2, out_dim, mu);
  affine(ls_w, ls_b, h2, out_dim, raw);
  sigma.resize(out_dim);
  for (std::size_t i = 0; i < out_dim; ++i) {
    const float s = raw[i];
    // This is ln(1 + e^s), arranged so that the exponent is never positive. For s = 100, e^s would
    // overflow a float, while this form gives 100; for s = -1 it gives 0 + ln(1.368), about 0.313.
    // The floor is then added on top.
    sigma[i] = std::max(s, 0.0f) + std::log1p(std::exp(-std::fabs(s))) + sigma_floor;
  }
}

// No finite score exceeds an infinite threshold, so a detector fed with these parameters never
// reports contact. The mask is all zero as well.
ContactNpzParams ContactNpzParams::fail_closed() {
  ContactNpzParams p;
  p.z_threshold.assign(kModelTaxels, std::numeric_limits<float>::infinity());
  p.valid_mask.assign(kModelTaxels, 0);
  p.state_mean.assign(kStateDim, 0.0);
  p.state_std.assign(kStateDim, 1.0);
  p.bias_offset.assign(kModelTaxels, 0.0f);
  p.thr_scale_user = 1.0f;
  return p;
}

// Has the dimensions of a loaded model, so callers can run it in the same way. Copies of a
// ContactModel share one read-only set of weights.
ContactModel ContactModel::placeholder() {
  return ContactModel{ContactNpzParams::fail_closed(),
                      std::make_shared<const ContactMlp>(ContactMlp::zeros(kStateDim, kModelTaxels, kSigmaFloor))};
}

TactileResult<ContactMlp> load_mlp_weights(std::span<const std::uint8_t> bytes, std::size_t in_dim, std::size_t out_dim,
                                           float sigma_floor) {
  auto file = ts::parse_safetensors(bytes);
  if (!file)
    return model_parse_error(fmt::format("baseline_mlp_fast: parse safetensors: {}", file.error().to_string()));
  ContactMlp m;
  m.in_dim = in_dim;
  m.out_dim = out_dim;
  m.sigma_floor = sigma_floor;
  // out points into m, so m must stay where it is until the loop below has filled it.
  struct Want {
    const char* name;
    std::vector<std::uint64_t> shape;
    std::vector<float>* out;
  };
  // Weight shapes list outputs before inputs, matching the row-major layout read by affine.
  const std::uint64_t h = kHidden, in = in_dim, out = out_dim;
  const Want wants[] = {{"fc1.weight", {h, in}, &m.fc1_w},
                        {"fc1.bias", {h}, &m.fc1_b},
                        {"fc2.weight", {h, h}, &m.fc2_w},
                        {"fc2.bias", {h}, &m.fc2_b},
                        {"mu_head.weight", {out, h}, &m.mu_w},
                        {"mu_head.bias", {out}, &m.mu_b},
                        {"log_sigma_head.weight", {out, h}, &m.ls_w},
                        {"log_sigma_head.bias", {out}, &m.ls_b}};
  for (const Want& w : wants) {
    const ts::StTensor* t = file->find(w.name);
    if (t == nullptr) return model_parse_error(fmt::format("baseline_mlp_fast: tensor {}: not found", w.name));
    // The whole shape has to match, so a transposed matrix is refused even though its element
    // count is the same.
    if (t->shape != w.shape)
      return model_parse_error(fmt::format("baseline_mlp_fast: tensor {} shape {} != expected {}", w.name,
                                           shape_text(t->shape), shape_text(w.shape)));
    if (t->dtype != ts::StDtype::F32)
      return model_parse_error(
          fmt::format("baseline_mlp_fast: tensor {} dtype {} != F32", w.name, ts::st_dtype_name(t->dtype)));
    if (t->data.size() % 4 != 0)
      return model_parse_error(
          fmt::format("baseline_mlp_fast: tensor {} byte length {} not divisible by 4", w.name, t->data.size()));
    w.out->resize(t->data.size() / 4);
    // Safetensors data is little-endian, so such hosts copy it as it is.
    if constexpr (std::endian::native == std::endian::little) {
      if (!t->data.empty()) std::memcpy(w.out->data(), t->data.data(), t->data.size());
    } else {
      for (std::size_t i = 0; i < w.out->size(); ++i) {
        std::uint32_t bits = 0;
        // Byte 0 is the lowest: 00 00 80 3F becomes 0x3F800000, which is 1.0.
        for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(t->data[i * 4 + b]) << (8 * b);
        (*w.out)[i] = std::bit_cast<float>(bits);
      }
    }
  }
  return m;
}

// Compares only the number of elements, so [2, 3] and [6] both satisfy an expected 6. An empty
// shape counts as 1, which lets a scalar pass. A wrong count is a contract error, an overflowing
// one a parse error.
TactileResult<kivo::Unit> check_npz_shape(std::string_view name, std::span<const std::uint64_t> shape,
                                          std::size_t expected) {
  std::size_t count = 1;
  for (const std::uint64_t d : shape) {
    // The first test covers hosts where size_t is narrower than 64 bits. The second looks ahead of
    // the multiplication, with d != 0 guarding the division; a zero dimension simply makes the
    // count 0.
    if (d > std::numeric_limits<std::size_t>::max() ||
        (d != 0 && count > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(d)))
      return model_parse_error(fmt::format("npz field {} shape overflows usize", name));
    count *= static_cast<std::size_t>(d);
  }
  if (count != expected)
    return contract_error(fmt::format("npz field {} shape has {} elements, expected {}", name, count, expected));
  return kivo::Unit{};
}

TactileResult<std::vector<std::uint8_t>> read_npz_u8_array(const ts::NpzReader& npz, std::string_view name,
                                                           std::size_t expected) {
  auto a = KIVO_TRY(open_member(npz, name));
  KIVO_TRY(check_npz_shape(name, a.shape, expected));
  auto v = a.as_u8();
  if (!v) return model_parse_error(fmt::format("npz field {}: as u8: {}", name, v.error().to_string()));
  return std::move(*v);
}

// Takes no expected length because the arrays read through it hold one value per state dimension.
TactileResult<std::vector<double>> read_npz_f64_array(const ts::NpzReader& npz, std::string_view name) {
  auto a = KIVO_TRY(open_member(npz, name));
  KIVO_TRY(check_npz_shape(name, a.shape, kStateDim));
  auto v = a.as_f64();
  if (!v) return model_parse_error(fmt::format("npz field {}: as f64: {}", name, v.error().to_string()));
  return std::move(*v);
}

TactileResult<ContactNpzParams> load_npz_params(std::span<const std::uint8_t> bytes) {
  auto npz = ts::NpzReader::open_bytes(bytes);
  if (!npz) return model_parse_error(fmt::format("open NPZ: {}", npz.error().to_string()));
  ContactNpzParams p;
  p.z_threshold = KIVO_TRY(read_f32_array(*npz, "z_threshold", kModelTaxels));
  p.valid_mask = KIVO_TRY(read_npz_u8_array(*npz, "valid_mask", kModelTaxels));
  p.state_mean = KIVO_TRY(read_npz_f64_array(*npz, "state_mean"));
  p.state_std = KIVO_TRY(read_npz_f64_array(*npz, "state_std"));
  p.thr_scale_user = 1.0f;
  // Optional: without it the scale stays at the 1.0 set above.
  if (npz->contains("thr_scale_user")) {
    constexpr std::string_view kName = "thr_scale_user";
    auto a = KIVO_TRY(open_member(*npz, kName));
    KIVO_TRY(check_npz_shape(kName, a.shape, 1));
    auto v = a.as_f32();
    if (!v) return model_parse_error(fmt::format("npz field {}: as f32 scalar: {}", kName, v.error().to_string()));
    if (v->size() != 1)
      return model_parse_error(fmt::format("npz field {}: expected scalar (len 1), got len {}", kName, v->size()));
    // Has to come before the clamp at the end, which would let NaN through and turn infinity into
    // 2.0.
    if (!std::isfinite((*v)[0]))
      return model_parse_error(fmt::format("npz field {}: non-finite scalar {}", kName, float_text((*v)[0])));
    p.thr_scale_user = (*v)[0];
  }
  // Also optional; without it each taxel gets a zero offset.
  if (npz->contains("bias_offset")) {
    p.bias_offset = KIVO_TRY(read_f32_array(*npz, "bias_offset", kModelTaxels));
  } else {
    p.bias_offset.assign(kModelTaxels, 0.0f);
  }
  // The earlier shape checks counted what the header declares; these count the values actually
  // decoded.
  KIVO_TRY(check_length("z_threshold", p.z_threshold.size(), kModelTaxels));
  KIVO_TRY(check_length("valid_mask", p.valid_mask.size(), kModelTaxels));
  KIVO_TRY(check_length("state_mean", p.state_mean.size(), kStateDim));
  KIVO_TRY(check_length("state_std", p.state_std.size(), kStateDim));
  KIVO_TRY(check_length("bias_offset", p.bias_offset.size(), kModelTaxels));
  // A finite scale outside the range is pulled in and not refused: 5.0 becomes 2.0 and 0.1 becomes
  // 0.3.
  p.thr_scale_user = std::clamp(p.thr_scale_user, 0.3f, 2.0f);
  return p;
}

TactileResult<ContactModel> parse_contact_model(std::span<const std::uint8_t> safetensors,
                                                std::span<const std::uint8_t> npz) {
  // The parameters are loaded first, so if both artifacts are bad the error concerns the NPZ data.
  auto params = KIVO_TRY(load_npz_params(npz));
  auto mlp = KIVO_TRY(load_mlp_weights(safetensors, kStateDim, kModelTaxels, kSigmaFloor));
  return ContactModel{std::move(params), std::make_shared<const ContactMlp>(std::move(mlp))};
}

}  // namespace kivo_tactile_calibrator
