/*
 * Converts between a full parameter vector and a shorter one without the entries held fixed. The
 * constructor copies the base values and marks the fixed indices in a mask. Expand and project
 * both walk that mask in ascending order, which is what makes them agree on the full index behind
 * each reduced slot.
 */
#include "kivo_caliber/fixed_projection.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace kivo_caliber {

FixedProjection::FixedProjection(std::span<const double> base, std::span<const std::size_t> fixed)
    : base_(base.begin(), base.end()), fixed_(base.size(), false) {
  for (std::size_t i : fixed) {
    if (i >= base_.size()) {
      throw std::logic_error(fmt::format("fixed parameter index {} out of bounds for full len {}", i, base_.size()));
    }
    if (fixed_[i]) throw std::logic_error(fmt::format("duplicate fixed parameter index {}", i));
    fixed_[i] = true;
  }
  // The subtraction is exact only because out-of-range and duplicate indices were rejected above.
  reduced_len_ = base_.size() - fixed.size();
}

std::vector<double> FixedProjection::expand(std::span<const double> reduced) const {
  if (reduced.size() != reduced_len_) {
    throw std::logic_error(
        fmt::format("reduced vector length {} != projection reduced length {}", reduced.size(), reduced_len_));
  }
  // Fixed slots keep their base value: with base {1, 2, 3} and index 1 fixed, {10, 30} expands to
  // {10, 2, 30}.
  std::vector<double> full = base_;
  std::size_t next = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (!fixed_[i]) full[i] = reduced[next++];
  }
  return full;
}

std::vector<double> FixedProjection::project(std::span<const double> full) const {
  if (full.size() != base_.size()) {
    throw std::logic_error(
        fmt::format("full vector length {} != projection full length {}", full.size(), base_.size()));
  }
  std::vector<double> reduced;
  reduced.reserve(reduced_len_);
  for (std::size_t i = 0; i < full.size(); ++i) {
    // A value at a fixed index is dropped without being compared with the base.
    if (!fixed_[i]) reduced.push_back(full[i]);
  }
  return reduced;
}

}  // namespace kivo_caliber
