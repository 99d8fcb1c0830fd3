// Training the contact model of one glove from the bags of one tactile
// calibration run: the bags checked and turned into rows, the network fitted
// (AdamW, cosine learning rate, early stop on the validation loss, the best
// weights restored), its per-taxel thresholds, validity and bias derived,
// and the model published into the output directory with the earlier files
// kept as backups. One synchronous call on the caller's thread; progress
// and cancellation through the options' callbacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo_tactile_calibrator/calibration_bag.hpp"
#include "kivo_tactile_calibrator/error.hpp"

namespace kivo_tactile_calibrator {

struct TrainProgress {
  struct Message {
    std::string text;
  };
  struct Epoch {
    std::uint32_t epoch = 0;  // from 1
    std::uint32_t max_epoch = 0;
    float train_loss = 0.0f;
    float val_loss = 0.0f;
    float best_val = 0.0f;  // +infinity before the first improvement
    std::int32_t patience_left = 0;
    double lr = 0.0;
  };
  std::variant<Message, Epoch> event;
};

struct TrainOptions {
  std::uint32_t max_epoch = 60;
  std::optional<std::string> hand_side;  // keep only bags of this side
  std::optional<std::string> pose;       // keep only bags of this pose
  std::function<void(const TrainProgress&)> progress;
  std::function<bool()> cancel;  // true: stop the run
};

struct TrainOutput {
  std::filesystem::path safetensors_path;
  std::filesystem::path npz_path;
  std::size_t alive_taxels = 0;
  std::uint32_t epochs = 0;
  float best_val_loss = 0.0f;
  float dead_pct = 0.0f;
};

// Why train_contact_model stopped: on request, or the chain of causes of a
// failure, outermost first.
struct TrainingCancellationMarker {
  static constexpr std::string_view kText = "training cancelled";
  static constexpr std::string_view kDebug = "TrainingCancellationMarker";
};
struct TrainFailure {
  std::variant<TrainingCancellationMarker, std::vector<std::string>> cause;

  bool cancelled() const noexcept { return std::holds_alternative<TrainingCancellationMarker>(cause); }
  // The marker's text, or the chain joined by ": ".
  std::string text() const;
};

inline constexpr std::uint32_t kPatience = 20;
inline constexpr std::size_t kMinTrainRows = 100;
inline constexpr std::uint64_t kSplitSeed = 0;
inline constexpr std::uint64_t kNoiseSeed = 1;
inline constexpr std::string_view kStagedNpz = "contact.npz.staging";
inline constexpr std::string_view kStagedSafetensors = "contact.safetensors.staging";

// The learning rate of epoch e (from 0) of max_epoch: a cosine from 0.001
// towards 1e-5.
double epoch_learning_rate(std::uint32_t e, std::uint32_t max_epoch);

TactileResult<TrainOutput> train_contact_model_with_progress(std::span<const CalibrationBag> bags,
                                                             const std::filesystem::path& output_dir,
                                                             std::string device_sn, const TrainOptions& options);

kivo::Result<TrainOutput, TrainFailure> train_contact_model(std::span<const CalibrationBag> bags,
                                                            const std::filesystem::path& output_dir,
                                                            std::string device_sn, const TrainOptions& options);

}  // namespace kivo_tactile_calibrator
