// TopoOptimizer::from_builtin: the built-in configuration of a hand
// generation and the built-in robot model its urdf_path names. There is no
// directory behind the model names: they are compared as exact texts.
#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "builtin_documents.hpp"
#include "kivo_retargeting/topo_optimizer.hpp"

namespace kivo_retargeting {
namespace {

// The function type includes `noexcept`, so an entry's function must be declared `noexcept` as
// well.
struct BuiltinModel {
  std::string_view name;
  std::string_view (*text)() noexcept;
};

// Names are compared whole and case-sensitively, and a model's text is fetched only after its name
// has matched.
constexpr std::array<BuiltinModel, 4> kModels{{
    {"kivo_hand/left.urdf", &assets::hand1_left_urdf},
    {"kivo_hand/right.urdf", &assets::hand1_right_urdf},
    {"kivo_hand_2/left.urdf", &assets::hand2_left_urdf},
    {"kivo_hand_2/right.urdf", &assets::hand2_right_urdf},
}};

}  // namespace

kivo::Result<TopoOptimizer, RetargetError> TopoOptimizer::from_builtin(std::uint32_t hand_model, std::uint32_t side) {
  return from_builtin_document(hand_model == 0 ? assets::hand1_topo_yaml() : assets::hand2_topo_yaml(), side);
}

// Parses the document, resolves it for one side, expands the model path for that side and hands
// the matching model to `create`. The first step that fails ends the call with its error.
kivo::Result<TopoOptimizer, RetargetError> TopoOptimizer::from_builtin_document(std::string_view yaml,
                                                                                std::uint32_t side) {
  const HandSide hand = side != 0 ? HandSide::Right : HandSide::Left;
  auto raw = parse_raw_config(yaml);
  if (!raw) return kivo::Err(std::move(raw).error());
  auto config = resolve_config(std::move(raw).value(), hand);
  if (!config) return kivo::Err(std::move(config).error());
  // Has to come before `config` is moved into `create` below, because it still reads `urdf_path`
  // from it.
  auto name = expand_template(config->urdf_path, hand_side_text(hand), std::nullopt);
  if (!name) return kivo::Err(RetargetError::Config{std::move(name).error()});
  // The first match returns at once, so `config` is moved at most once; an error from `create` is
  // passed on as it is.
  for (const BuiltinModel& model : kModels) {
    if (model.name == *name) return create(std::move(config).value(), model.text(), hand == HandSide::Right);
  }
  // A path to a real file on disk also ends here unless its text equals a table name.
  return kivo::Err(RetargetError::Config{fmt::format("builtin urdf '{}' not found", *name)});
}

}  // namespace kivo_retargeting
