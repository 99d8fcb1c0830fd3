// The glove's optional spatial EMF calibration as the EMF pose handlers see
// it: absent, undecodable, empty, of a model they do not support, or usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::shared {

inline constexpr std::uint16_t kSupportedSpatialModel = 1;

struct EmfSpatialStatus {
  enum class Kind { NotProvided, Undecodable, Empty, UnsupportedModel, Usable };
  Kind kind = Kind::NotProvided;
  std::uint16_t model_id = 0;                                         // UnsupportedModel and Usable
  std::optional<kivo_core::schemas::EmfSpatialCalibrationData> data;  // Usable only

  bool usable() const noexcept { return kind == Kind::Usable; }
  // "NotProvided", "Undecodable", "Empty", "UnsupportedModel(7)", "Usable".
  std::string debug_text() const;
};

// The status of the `emf_spatial_calib_data` entry of `values`.
EmfSpatialStatus emf_spatial_status(const resource_table::DependencyValues& values);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::shared
