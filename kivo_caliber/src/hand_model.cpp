/*
 * Maps a hand model to and from a flat parameter vector, and labels, bounds and checks that
 * vector. The layout is six transmitter values followed by one block per finger, thumb first. One
 * table of finger entries drives the flattening, the unflattening, the default bounds, the labels
 * and the contact report, so its row order is the vector order. Code that meets only a flat index
 * recovers the finger by division and the entry by remainder.
 */
#include "kivo_caliber/hand_model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

#include "kivo_core/number_text.hpp"

namespace kivo_caliber {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kPi6 = kPi / 6;    // 30 degrees
constexpr double kPi12 = kPi / 12;  // 15 degrees

// One entry of a finger's block: its suffix, unit, where it lives in
// FingerParams and its default bounds. A relative entry's box is the start
// value +-`thumb_upper` (the same for every finger); the others are
// absolute, with their own ranges for the thumb and the other fingers.
struct FingerEntry {
  std::string_view suffix;
  std::string_view unit;
  // Returns a mutable reference so that the same accessor serves reading in to_vec and writing in
  // from_vec.
  double& (*ref)(FingerParams&);
  bool relative;
  // Offsets from the start value when `relative` is set, otherwise the limits themselves.
  double thumb_lower, thumb_upper, finger_lower, finger_upper;
};

// clang-format off
constexpr FingerEntry kFingerEntries[kFingerParams] = {
    {"meta_pos.x", "mm", [](FingerParams& p) -> double& { return p.meta_pos.x(); }, true, -100, 100, -100, 100},
    {"meta_pos.z", "mm", [](FingerParams& p) -> double& { return p.meta_pos.z(); }, true, -100, 100, -100, 100},
    {"bones.proximal", "mm", [](FingerParams& p) -> double& { return p.bones.proximal; }, false, 1, 200, 1, 200},
    {"bones.middle", "mm", [](FingerParams& p) -> double& { return p.bones.middle; }, false, 1, 200, 1, 200},
    {"bones.distal", "mm", [](FingerParams& p) -> double& { return p.bones.distal; }, false, 1, 200, 1, 200},
    {"emf_rx_pos.x", "mm", [](FingerParams& p) -> double& { return p.emf_rx_pos.x(); }, false, -10, 10, -5, 5},
    {"emf_rx_pos.y", "mm", [](FingerParams& p) -> double& { return p.emf_rx_pos.y(); }, false, -20, 0, -10, 0},
    {"emf_rx_pos.z", "mm", [](FingerParams& p) -> double& { return p.emf_rx_pos.z(); }, false, 0, 30, 10, 20},
    {"emf_rx_rpy.roll", "rad", [](FingerParams& p) -> double& { return p.emf_rx_rpy.x(); }, false, -kPi6, kPi6, -kPi12, kPi12},
    {"emf_rx_rpy.pitch", "rad", [](FingerParams& p) -> double& { return p.emf_rx_rpy.y(); }, false, -kPi6, kPi6, -kPi12, kPi12},
    {"emf_rx_rpy.yaw", "rad", [](FingerParams& p) -> double& { return p.emf_rx_rpy.z(); }, false, -kPi6, kPi6, -kPi12, kPi12},
};
// clang-format on

constexpr std::string_view kTxNames[6] = {"emf_tx_pos.x",    "emf_tx_pos.y",     "emf_tx_pos.z",
                                          "emf_tx_rpy.roll", "emf_tx_rpy.pitch", "emf_tx_rpy.yaw"};

// Indexed by finger number, so the order must match HandModel::finger, where 0 is the thumb.
constexpr std::string_view kFingerNames[kFingerCount] = {"thumb", "index", "middle", "ring", "pinky"};

// The value at `i` of `x`, or the given error when x is too short.
kivo::Result<double, std::string> start_value(std::span<const double> x, std::size_t i, const char* missing) {
  if (i >= x.size()) return kivo::err(std::string(missing));
  return x[i];
}

}  // namespace

std::string_view finger_name(std::size_t finger) {
  if (finger >= kFingerCount) throw std::logic_error("internal error: entered unreachable code");
  return kFingerNames[finger];
}

const FingerParams& HandModel::finger(std::size_t f) const {
  if (f >= kFingerCount) throw std::logic_error("internal error: entered unreachable code");
  // The thumb is stored apart from the other four, so finger 1 is fingers[0] and finger 4 is
  // fingers[3].
  return f == 0 ? thumb : fingers[f - 1];
}

FingerParams& HandModel::finger(std::size_t f) {
  // Casting const away is valid because this overload runs only on a non-const model; the range
  // check stays in the const overload.
  return const_cast<FingerParams&>(static_cast<const HandModel&>(*this).finger(f));
}

std::vector<double> HandModel::to_vec() const {
  std::vector<double> x;
  x.reserve(NUM_PARAMS);
  x.insert(x.end(), emf_tx_pos.data(), emf_tx_pos.data() + 3);
  x.insert(x.end(), emf_tx_rpy.data(), emf_tx_rpy.data() + 3);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    // A copy is needed because the table's accessors take a non-const reference and this model is
    // const.
    FingerParams p = finger(f);
    for (const auto& e : kFingerEntries) x.push_back(e.ref(p));
  }
  return x;
}

HandModel HandModel::from_vec(const HandModel& templ, std::span<const double> values) {
  if (values.size() != NUM_PARAMS) {
    throw std::logic_error(
        fmt::format("hand model parameter length {} does not match NUM_PARAMS {}", values.size(), NUM_PARAMS));
  }
  // Starting from the template preserves what the vector doesn't carry, such as meta_pos.y, which
  // has no table row.
  HandModel m = templ;
  m.emf_tx_pos = Eigen::Vector3d(values[0], values[1], values[2]);
  m.emf_tx_rpy = Eigen::Vector3d(values[3], values[4], values[5]);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    FingerParams& p = m.finger(f);
    // The block start plus the row number must land where to_vec pushed the same entry. In the
    // third row of the thumb block, k = 2, so bones.proximal is at index 6 + 2 = 8.
    for (std::size_t k = 0; k < kFingerParams; ++k) kFingerEntries[k].ref(p) = values[finger_block_start(f) + k];
  }
  return m;
}

// Builds both bounds by appending in vector order, so lo.size() is also the index of the parameter
// being bounded. Adding, removing or moving a push shifts the start value that later relative
// entries read.
kivo::Result<ParamBounds, std::string> HandModel::default_bounds() const {
  const std::vector<double> x = to_vec();
  if (x.size() != NUM_PARAMS) {
    return kivo::err(fmt::format("hand model parameter length {} does not match NUM_PARAMS {}", x.size(), NUM_PARAMS));
  }
  ParamBounds b;
  auto& lo = b.lower;
  auto& hi = b.upper;
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = start_value(x, lo.size(), "missing initial emf_tx_pos parameter");
    if (!v) return kivo::err(std::move(v).error());
    // The transmitter position may move 200 mm either way from its start: a start of 50 gives
    // [-150, 250].
    lo.push_back(*v - 200);
    hi.push_back(*v + 200);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // Angles get a full turn around zero, whatever their start value, so a start angle beyond pi
    // would fall outside its own bounds.
    lo.push_back(-kPi);
    hi.push_back(kPi);
  }
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const bool thumb = f == 0;
    for (const auto& e : kFingerEntries) {
      if (e.relative) {
        auto v = start_value(
            x, lo.size(),
            thumb ? "missing initial thumb meta_pos parameter" : "missing initial finger meta_pos parameter");
        if (!v) return kivo::err(std::move(v).error());
        // The thumb columns apply to all fingers here. A meta_pos.x of 20 gives [-80, 120].
        lo.push_back(*v + e.thumb_lower);
        hi.push_back(*v + e.thumb_upper);
      } else {
        lo.push_back(thumb ? e.thumb_lower : e.finger_lower);
        hi.push_back(thumb ? e.thumb_upper : e.finger_upper);
      }
    }
  }
  // Catches a table or loop change that no longer adds up to the declared parameter count.
  if (lo.size() != NUM_PARAMS || hi.size() != NUM_PARAMS) {
    return kivo::err(fmt::format("default bounds layout produced lower/upper lengths {}/{}; expected {}", lo.size(),
                                 hi.size(), NUM_PARAMS));
  }
  return b;
}

std::vector<ParamLabel> parameter_labels() {
  std::vector<ParamLabel> labels;
  labels.reserve(NUM_PARAMS);
  // The first three transmitter values are positions and the other three are angles.
  for (std::size_t i = 0; i < 6; ++i) labels.push_back({std::string(kTxNames[i]), i < 3 ? "mm" : "rad"});
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    for (const auto& e : kFingerEntries) labels.push_back({fmt::format("{}.{}", kFingerNames[f], e.suffix), e.unit});
  }
  return labels;
}

// Pairs labels and values purely by index, which works because parameter_labels and to_vec walk
// the same table in the same order.
std::vector<ParamComparison> parameter_comparison(const HandModel& start, const HandModel& fitted) {
  const auto labels = parameter_labels();
  const auto a = start.to_vec();
  const auto b = fitted.to_vec();
  std::vector<ParamComparison> rows;
  rows.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) rows.push_back({labels[i].name, labels[i].unit, a[i], b[i]});
  return rows;
}

// Reports the first problem found, checking lengths before any element is read. Equal lower and
// upper bounds are accepted, and so are infinite ones; the start value itself must be finite.
kivo::Result<kivo::Unit, std::string> validate_bounds(std::span<const double> x0, std::span<const double> lower,
                                                      std::span<const double> upper) {
  using kivo_core::plain_number;
  if (x0.size() != lower.size()) {
    return kivo::err(fmt::format("x0/lower length mismatch: {} != {}", x0.size(), lower.size()));
  }
  if (x0.size() != upper.size()) {
    return kivo::err(fmt::format("x0/upper length mismatch: {} != {}", x0.size(), upper.size()));
  }
  for (std::size_t i = 0; i < x0.size(); ++i) {
    if (!std::isfinite(x0[i])) return kivo::err(fmt::format("x0[{}] is not finite: {}", i, plain_number(x0[i])));
    // NaN needs its own test because comparisons with it are false, so the order and range checks
    // below would let it through.
    if (std::isnan(lower[i])) return kivo::err(fmt::format("lower[{}] is NaN", i));
    if (std::isnan(upper[i])) return kivo::err(fmt::format("upper[{}] is NaN", i));
    if (upper[i] < lower[i]) {
      return kivo::err(fmt::format("invalid bounds at index {}: lower {} exceeds upper {}", i, plain_number(lower[i]),
                                   plain_number(upper[i])));
    }
    if (x0[i] < lower[i] || x0[i] > upper[i]) {
      return kivo::err(fmt::format("x0[{}]={} is outside bounds [{}, {}]", i, plain_number(x0[i]),
                                   plain_number(lower[i]), plain_number(upper[i])));
    }
  }
  return kivo::Unit{};
}

// Lists the finger parameters that sit on or beyond a bound. The six transmitter values are
// skipped, and the shortest input sets the end, so mismatched lengths shorten the scan instead of
// reading past an end.
std::vector<BoundContact> bound_contacts(std::span<const double> x, std::span<const double> lower,
                                         std::span<const double> upper) {
  using kivo_core::fixed_number;
  std::vector<BoundContact> rows;
  const std::size_t end = std::min({NUM_PARAMS, x.size(), lower.size(), upper.size()});
  for (std::size_t i = kFirstFingerParam; i < end; ++i) {
    const double d_lo = x[i] - lower[i];
    const double d_hi = upper[i] - x[i];
    // A parameter counts as touching when it is within 1e-7 of a bound. With bounds [1, 200],
    // 199.99999995 is reported, since its upper distance is about 5e-8.
    if (d_lo > 1e-7 && d_hi > 1e-7) continue;
    // With eleven entries per finger, index 22 is 16 past the first finger value: 16 % 11 = 5
    // selects emf_rx_pos.x, and 16 / 11 = 1 selects the index finger.
    const FingerEntry& e = kFingerEntries[(i - kFirstFingerParam) % kFingerParams];
    BoundContact row;
    row.name = fmt::format("{}.{}", kFingerNames[(i - kFirstFingerParam) / kFingerParams], e.suffix);
    row.status = "fail";
    row.unit = e.unit;
    // The nearer side is named; a tie, as when both bounds are equal and x lies on them, reads
    // "lower".
    row.detail = fmt::format("{} [{}, {}]", d_lo <= d_hi ? "lower" : "upper", fixed_number(lower[i], 6),
                             fixed_number(upper[i], 6));
    row.value = x[i];
    // Negative when x lies outside its bounds.
    row.margin = std::min(d_lo, d_hi);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kivo_caliber
