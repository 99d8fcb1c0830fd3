// The map between the full parameter vector and the shorter vector of its
// free entries: fixed entries keep the values of the start vector.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kivo_caliber {

class FixedProjection {
 public:
  // `base` is the full start vector. Every fixed index must be below its
  // length and none may repeat; a violation is the caller's fault
  // (std::logic_error).
  FixedProjection(std::span<const double> base, std::span<const std::size_t> fixed);

  // The full vector: base values at the fixed indices, the reduced values in
  // order at the free ones. The reduced length must be reduced_len().
  std::vector<double> expand(std::span<const double> reduced) const;
  // The free entries in ascending index order. The length must be
  // full_len().
  std::vector<double> project(std::span<const double> full) const;

  std::size_t full_len() const { return base_.size(); }
  std::size_t reduced_len() const { return reduced_len_; }

 private:
  std::vector<double> base_;
  std::vector<bool> fixed_;
  std::size_t reduced_len_ = 0;
};

}  // namespace kivo_caliber
