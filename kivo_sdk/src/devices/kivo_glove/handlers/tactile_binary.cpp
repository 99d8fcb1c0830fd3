/*
 * Turns cached tactile scores into a contact map of taxels in contact or not, using a calibrated
 * detector. create builds a BinaryTask, refuses the subscription if the calibration is
 * incompatible, and otherwise spawns run. There each message triggers on_residual, which reads the
 * newest entry from the residual cache, follows changes of the model directory and of the
 * sensitivity, and steps the detector. The task owns the detector and its settings, so the calls
 * have to come one after another.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_binary.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/newest_loop.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/devices/kivo_glove/model/tactile_len.hpp"
#include "kivo_tactile_calibrator/model_loader.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tactile_binary {

namespace schemas = kivo_core::schemas;
namespace tc = kivo_tactile_calibrator;
using kivo_client::stream::SharedBytes;

namespace {

// One value for each cell of the 24 x 31 layout: 24 * 31 = 744.
constexpr std::size_t kTaxels = 744;
constexpr std::uint16_t kBinarySchema = 0x8101;

constexpr NewestLoopTexts kTexts{kTarget, "tactile_binary", "tactile_binary handler lagged {} messages",
                                 "tactile_binary handler lagged {} messages while draining",
                                 "tactile_binary handler: source closed"};

std::string dir_text(const std::optional<std::filesystem::path>& dir) {
  return dir ? dir->string() : std::string("(no model directory)");
}

}  // namespace

// Tells two cases apart: parameters that cannot be loaded come back as an error text, while
// finding none at all is a success that carries the fail_closed() parameters.
kivo::Result<tc::ContactNpzParams, std::string> load_params(const std::optional<std::filesystem::path>& dir) {
  auto loaded = tc::load_contact_npz_params(dir);
  if (!loaded.ok()) return kivo::err(loaded.error().to_string());
  if (!loaded->has_value()) return tc::ContactNpzParams::fail_closed();
  return std::move(**loaded);
}

// Accepts an integer as well, so a TOML value of 2 works like 2.0. A missing key or a value of
// another type gives 1.0.
float read_sensitivity(const params::SdkParamStore& store) {
  const params::TomlNode value = store.get(kSensitivityKey);
  if (value) {
    if (const auto* f = value->as_floating_point()) return static_cast<float>(f->get());
    if (const auto* i = value->as_integer()) return static_cast<float>(static_cast<double>(i->get()));
  }
  return 1.0f;
}

// The detector's initializer reads watch_ and sets fail_closed_ and load_error_ on the way.
// Members are initialized in declaration order, so those three must stay declared before
// detector_; otherwise their own initialization would come later and wipe what was stored here.
BinaryTask::BinaryTask(params::SdkParamStore::Ptr store)
    : store_(std::move(store)), watch_(contact_model_dir(*store_, kTarget)), detector_([&] {
        auto params = load_params(watch_.dir());
        if (params.ok()) return std::move(params).value();
        KIVO_ERROR(kTarget,
                   "tactile_binary: contact calibration INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). "
                   "Fail-closed: NOT publishing binary until a {}-dim contact model is provided (no all-zero 'no "
                   "contact' output).",
                   store_->device_sn(), params.error(), kTaxels, kTaxels);
        fail_closed_ = true;
        load_error_ = params.error();
        return tc::ContactNpzParams::fail_closed();
      }()) {}

// Applies a changed model to the running detector. The change is committed only after the
// parameters have loaded, so a rejected one, for example a half-written file, is tried again at a
// later poll while the detector keeps its present parameters.
void BinaryTask::poll_model() {
  auto changed = watch_.poll();
  if (!changed) return;
  auto params = load_params(watch_.dir());
  if (!params.ok()) {
    KIVO_WARN(kTarget, "tactile_binary: model reload rejected; will retry after the next poll");
    return;
  }
  detector_.update_params(params.value());
  fail_closed_ = false;
  KIVO_INFO(kTarget, "tactile_binary: reloaded calibration for sn={} from {}", device_sn(), dir_text(watch_.dir()));
  watch_.commit(std::move(*changed));
}

// Gives the contact map for the newest cached residual, or nullopt if nothing is cached, the score
// has the wrong length, or the task is fail-closed.
std::optional<schemas::TactileBinary> BinaryTask::on_residual() {
  const auto entry = tactile_residual_cache().get(device_sn());
  if (!entry) return std::nullopt;
  // The detector compares the score (not the residual) with the thresholds,
  // which are calibrated on it.
  const std::size_t len = entry->score.size();
  if (!model::check_tactile_len("tactile_binary", kBinarySchema, model::tactile_len_class(len), len, device_sn())) {
    return std::nullopt;
  }
  // Must come before the fail_closed_ test, because a successful reload is what clears that flag;
  // the other way round the task could never recover.
  poll_model();
  if (fail_closed_) return std::nullopt;
  // The store is read once per kSensitivityReadEvery scores that get this far, so a changed
  // setting takes effect with a delay of up to that many steps.
  if (++reads_ >= kSensitivityReadEvery) {
    sensitivity_ = read_sensitivity(*store_);
    reads_ = 0;
  }
  detector_.set_sensitivity(sensitivity_);
  schemas::TactileBinary out;
  // The header is taken over from the residual, so the map carries the stamp of the data it was
  // computed from and not that of the trigger.
  out.header = entry->residual.header;
  out.data = detector_.step(entry->score);
  return out;
}

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues /*values*/,
                                                                   const kivo::rt::Handle& runtime) {
  // Has to precede the construction of the task, whose constructor dereferences the store.
  if (!store) return kivo::err(SdkError(SdkError::Internal{"tactile_binary: no parameter store"}));
  BinaryTask task(std::move(store));
  // A subscriber would get nothing at all: it is told at the open instead.
  if (task.fail_closed()) {
    return kivo::err(SdkError(SdkError::InvalidData{fmt::format(
        "tactile_binary: contact calibration INCOMPATIBLE for sn={}: {}", task.device_sn(), task.load_error())}));
  }
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kOutputCapacity);
  runtime.spawn(run(std::move(input), std::move(tx), std::move(task)));
  return std::move(rx);
}

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         BinaryTask task) {
  // The message itself is not decoded: it only says a newer residual is cached.
  auto step = [&task](const SharedBytes&) -> std::optional<std::vector<std::uint8_t>> {
    auto map = task.on_residual();
    if (!map) return std::nullopt;
    return kivo_core::codec::encode_postcard(*map);
  };
  // task and step live in this coroutine's frame, so the references passed on stay valid until the
  // loop has finished.
  co_await run_newest_loop(input, output, task.device_sn(), kTexts, step);
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tactile_binary
