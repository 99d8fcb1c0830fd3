/*
 * Sorts the optional spatial calibration bytes into one status, so that the handlers share a
 * single rule for when the data may be used. Only a Usable result carries the decoded data; the
 * others keep at most the model id for the log text, so callers must check the status before they
 * read data.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/emf_spatial_status.hpp"

#include <fmt/format.h>

#include "kivo_core/codec/postcard.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::shared {

std::string EmfSpatialStatus::debug_text() const {
  switch (kind) {
    case Kind::NotProvided: return "NotProvided";
    case Kind::Undecodable: return "Undecodable";
    case Kind::Empty: return "Empty";
    case Kind::UnsupportedModel: return fmt::format("UnsupportedModel({})", model_id);
    case Kind::Usable: break;
  }
  return "Usable";
}

EmfSpatialStatus emf_spatial_status(const resource_table::DependencyValues& values) {
  using Kind = EmfSpatialStatus::Kind;
  const auto it = values.find("emf_spatial_calib_data");
  if (it == values.end()) return {};
  auto decoded = kivo_core::codec::decode_postcard<kivo_core::schemas::EmfSpatialCalibrationData>(it->second);
  if (!decoded.ok()) return {Kind::Undecodable, 0, std::nullopt};
  auto data = std::move(decoded).value();
  // Tested before the model check, so a record with id 0 is reported as Empty and not as an
  // unsupported model.
  if (data.model_id == 0 || data.channels.empty()) return {Kind::Empty, data.model_id, std::nullopt};
  if (data.model_id != kSupportedSpatialModel) return {Kind::UnsupportedModel, data.model_id, std::nullopt};
  const std::uint16_t model = data.model_id;
  return {Kind::Usable, model, std::move(data)};
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::shared
