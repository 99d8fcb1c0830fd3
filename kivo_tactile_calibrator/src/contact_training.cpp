/*
 * Trains the contact network from calibration bags and writes the resulting model to a directory.
 * The bags are validated, filtered and merged into matrices, the rows are split into training and
 * validation sets, and the fit runs until its epoch limit or until validation stops improving. The
 * publishing step then derives the taxel statistics from the fitted network, stages two files, and
 * reads them back to publish the model. Failures travel upward as a list of texts or as a
 * cancellation marker, which the outermost function maps to separate error kinds. Progress and
 * cancel callbacks are shared by all stages through one small wrapper.
 */
#include "kivo_tactile_calibrator/contact_training.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "kivo_core/file_ops.hpp"
#include "kivo_formats/tensorfile/npz.hpp"
#include "kivo_formats/tensorfile/safetensors.hpp"
#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_tactile_calibrator/contact_stats.hpp"
#include "kivo_tactile_calibrator/file_io.hpp"
#include "kivo_tactile_calibrator/mlp_fit.hpp"
#include "kivo_tactile_calibrator/train_data.hpp"
#include "kivo_tactile_calibrator/trained_files.hpp"

namespace kivo_tactile_calibrator {

namespace fs = std::filesystem;
namespace ts = kivo_formats::tensorfile;

namespace {

using Failure = kivo::Err<TrainFailure>;

// The one-text form is for a failure with no deeper cause; the two-text form puts the context
// first, and TrainFailure::text() joins them in that order.
Failure failed(std::string text) { return kivo::err(TrainFailure{std::vector<std::string>{std::move(text)}}); }
Failure failed(std::string context, std::string cause) {
  return kivo::err(TrainFailure{std::vector<std::string>{std::move(context), std::move(cause)}});
}
Failure cancelled() { return kivo::err(TrainFailure{TrainingCancellationMarker{}}); }

// The options' callbacks, either of which may be empty.
struct Callbacks {
  // Held by reference, so the options must outlive this object.
  const TrainOptions& o;
  void message(std::string text) const {
    if (o.progress) o.progress(TrainProgress{TrainProgress::Message{std::move(text)}});
  }
  void epoch(const TrainProgress::Epoch& e) const {
    if (o.progress) o.progress(TrainProgress{e});
  }
  // An empty callback means the run cannot be cancelled.
  bool cancel() const { return o.cancel && o.cancel(); }
};

struct FitResult {
  ContactMlp net;
  // Starts at infinity so that the first finite validation loss counts as an improvement.
  float best = std::numeric_limits<float>::infinity();
  std::uint32_t epochs = 0;
};

// Trains for up to max_epoch epochs and returns the weights of the best validation epoch, not
// those of the last one. The order generator arrives already advanced by the row split and
// continues from there.
kivo::Result<FitResult, TrainFailure> fit(const TrainMatrices& data, const TrainSplit& split, TrainRng& order,
                                          const Callbacks& cb, std::uint32_t max_epoch) {
  // One generator feeds the initial weights, then the input noise and dropout of every epoch. An
  // extra draw anywhere shifts all later ones and changes the trained result for the same seed.
  TrainRng noise(kNoiseSeed);
  FitResult r{init_contact_mlp(noise)};
  AdamW opt(r.net);
  std::optional<ContactMlp> snapshot;
  cb.message(fmt::format("fit start max_epoch={}", max_epoch));
  int patience = static_cast<int>(kPatience);
  // Raw pointers into the matrices, so data must not be resized while the fit runs.
  const EpochData rows{data.x.data(), data.y.data(), data.m.data()};
  std::vector<std::uint32_t> positions(split.train.size()), order_of_epoch(split.train.size());
  EpochBuffers buffers;
  for (std::uint32_t e = 0; e < max_epoch; ++e) {
    if (cb.cancel()) return cancelled();
    const double lr = epoch_learning_rate(e, max_epoch);
    // Reset to 0, 1, 2 and so on before each shuffle, so an epoch's order depends on the
    // generator's state and not on the previous permutation.
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::uint32_t>(i);
    order.shuffle(positions);
    // The shuffled positions index the training split, which in turn holds row numbers of the full
    // matrices. With train = {4, 7, 9} and positions = {2, 0, 1}, the epoch visits rows 9, 4, 7.
    for (std::size_t i = 0; i < positions.size(); ++i) order_of_epoch[i] = split.train[positions[i]];
    const float train_loss = train_epoch(r.net, opt, rows, order_of_epoch, lr, noise, buffers);
    const float val_loss = evaluate_loss(r.net, rows, split.val, buffers);
    // The margin keeps tiny gains from renewing the patience. A NaN loss compares false, so it
    // uses up patience like any epoch without improvement.
    if (val_loss < r.best - 1e-7f) {
      r.best = val_loss;
      snapshot = r.net;
      patience = static_cast<int>(kPatience);
    } else {
      --patience;
    }
    r.epochs = e + 1;
    cb.epoch(TrainProgress::Epoch{e + 1, max_epoch, train_loss, val_loss, r.best, patience, lr});
    // Patience is refilled by each improvement, so the loop stops after kPatience epochs in a row
    // without one.
    if (patience <= 0) {
      cb.message(fmt::format("early-stop at epoch {}", e + 1));
      break;
    }
  }
  // Catches a request made during the last epoch, which the check at the top of the loop would
  // miss.
  if (cb.cancel()) return cancelled();
  // Without a snapshot no epoch beat infinity, and the weights of the last epoch stay in place.
  if (snapshot) r.net = std::move(*snapshot);
  cb.message("fit done");
  return r;
}

kivo::Result<std::vector<std::uint8_t>, std::string> npz_bytes(const std::vector<float>& z_threshold,
                                                               const std::vector<std::uint8_t>& valid,
                                                               const Normalisation& norm,
                                                               const std::vector<float>& bias) {
  auto w = ts::NpzWriter::in_memory();
  const std::uint64_t taxels[] = {kTaxels}, inputs[] = {kTrainInputs};
  const float scale = 1.0f;
  KIVO_TRY(write_npz(w, "z_threshold", taxels, std::span<const float>(z_threshold)));
  KIVO_TRY(write_npz(w, "valid_mask", taxels, std::span<const std::uint8_t>(valid)));
  KIVO_TRY(write_npz(w, "state_mean", inputs, std::span<const double>(norm.mean)));
  KIVO_TRY(write_npz(w, "state_std", inputs, std::span<const double>(norm.std)));
  // The empty shape makes this a scalar entry holding a single 1.0.
  KIVO_TRY(write_npz(w, "thr_scale_user", std::span<const std::uint64_t>{}, std::span<const float>(&scale, 1)));
  KIVO_TRY(write_npz(w, "bias_offset", taxels, std::span<const float>(bias)));
  // The archive has to be finished before its bytes are taken.
  if (auto f = w.finish(); !f) return kivo::err(fmt::format("npz zip finish: {}", f.error().to_string()));
  return w.take_bytes();
}

kivo::Result<std::vector<std::uint8_t>, std::string> safetensors_bytes(const ContactMlp& net) {
  const std::uint64_t h = kHidden, in = kStateDim, out = kModelTaxels;
  // Entry k here must describe the same tensor as entry k of mlp_tensors and kMlpTensorNames;
  // reordering one of the three alone would save values under the wrong name or shape. Weight
  // shapes are outputs by inputs, matching the row-major storage.
  const std::vector<std::uint64_t> shapes[] = {{h, in}, {h}, {h, h}, {h}, {out, h}, {out}, {out, h}, {out}};
  const auto tensors = mlp_tensors(net);
  std::vector<ts::StTensorToWrite> list;
  for (std::size_t k = 0; k < tensors.size(); ++k) {
    // The values' bytes as they lie in memory: the format is little-endian.
    static_assert(std::endian::native == std::endian::little);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(tensors[k]->data());
    list.push_back({kMlpTensorNames[k], ts::StDtype::F32, shapes[k], std::span(bytes, tensors[k]->size() * 4)});
  }
  auto file = ts::write_safetensors(list);
  if (!file) return kivo::err(fmt::format("safetensors save: {}", file.error().to_string()));
  return std::move(*file);
}

kivo::Result<std::vector<std::uint8_t>, std::string> read_staged(const fs::path& p, std::string_view what) {
  auto bytes = read_regular_file(p, kMaxModelFileBytes);
  if (bytes) return std::move(*bytes);
  const ReadFailure& f = bytes.error();
  // Size and file-type failures carry no system error code, so they get a fixed text instead.
  const std::string why = f.error ? f.error.message() : std::string("not a regular file within the size limit");
  return kivo::err(fmt::format("read staged {} {}: {}", what, p.string(), why));
}

// The unlink results are ignored, so a staged file that is already gone is not an error.
void remove_staged(const fs::path& dir) {
  kivo_core::file_ops().unlink((dir / kStagedNpz).c_str());
  kivo_core::file_ops().unlink((dir / kStagedSafetensors).c_str());
}

kivo::Result<TrainOutput, TrainFailure> publish(const FitResult& fitted, const TrainMatrices& data,
                                                const Normalisation& norm, const fs::path& dir,
                                                const std::string& device_sn, const Callbacks& cb) {
  std::vector<float> mu, sigma;
  cb.message("computing z_threshold");
  // Predicts over all rows, training and validation alike, without dropout.
  mlp_predict(fitted.net, data.x.data(), data.rows, mu, sigma);
  const std::vector<float> z_threshold = z_thresholds(data, mu, sigma);
  cb.message("computing valid_mask");
  const std::vector<std::uint8_t> valid = valid_taxels(data);
  cb.message("computing bias_offset");
  // Needs the mask computed just above, since taxels marked invalid are skipped.
  const std::vector<float> bias = bias_offsets(data, mu, valid);
  mu = {};
  sigma = {};

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failed(fmt::format("create_dir_all {}", dir.string()), ec.message());
  cb.message(fmt::format("saving to {}", dir.string()));

  auto npz = npz_bytes(z_threshold, valid, norm, bias);
  if (!npz) return failed(std::move(npz.error()));
  if (auto s = stage_artifact(dir / kStagedNpz, ".npz.tmp", *npz); !s) return failed(std::move(s.error()));
  auto weights = safetensors_bytes(fitted.net);
  if (!weights) return failed(std::move(weights.error()));
  if (auto s = stage_artifact(dir / kStagedSafetensors, ".safetensors.tmp", *weights); !s)
    return failed(std::move(s.error()));
  // The last point at which a cancel is honoured; the staged files are removed first. From here on
  // the run goes through to publishing or to a failure.
  if (cb.cancel()) {
    remove_staged(dir);
    return cancelled();
  }

  // The backup must come before publish_contact_model, while the directory still holds the earlier
  // model.
  back_up_artifacts(dir, unix_seconds_now());
  auto staged_npz = read_staged(dir / kStagedNpz, "npz");
  if (!staged_npz) return failed(std::move(staged_npz.error()));
  auto staged_weights = read_staged(dir / kStagedSafetensors, "weights");
  if (!staged_weights) return failed(std::move(staged_weights.error()));
  Provenance provenance;
  provenance.device_sn = device_sn;
  if (auto p = publish_contact_model(dir, *staged_weights, *staged_npz, provenance); !p)
    return failed(fmt::format("write contact model to {}", dir.string()), p.error().to_string());
  remove_staged(dir);

  TrainOutput out;
  out.safetensors_path = dir / kContactSafetensors;
  out.npz_path = dir / kContactNpz;
  out.alive_taxels = static_cast<std::size_t>(std::count(valid.begin(), valid.end(), std::uint8_t{1}));
  out.epochs = fitted.epochs;
  out.best_val_loss = fitted.best;
  // With 200 taxels of which 190 are alive, this is 10 * 100 / 200 = 5.0.
  out.dead_pct = static_cast<float>(kTaxels - out.alive_taxels) * 100.0f / static_cast<float>(kTaxels);
  cb.message(fmt::format("saved (alive {}/{} taxels, dead {:.1f}%, epochs {}, best_val {:.4f})", out.alive_taxels,
                         kTaxels, out.dead_pct, out.epochs, out.best_val_loss));
  return out;
}

}  // namespace

std::string TrainFailure::text() const {
  // Must be tested first, because std::get throws when the cause holds the cancellation marker
  // instead of the texts.
  if (cancelled()) return std::string(TrainingCancellationMarker::kText);
  return fmt::format("{}", fmt::join(std::get<std::vector<std::string>>(cause), ": "));
}

// Cosine decay from 0.001 towards 0.00001. With max_epoch = 100, epoch 0 gives 0.001 and epoch 50
// gives 0.000505. max_epoch must not be 0; train_contact_model rejects that value before the fit.
double epoch_learning_rate(std::uint32_t e, std::uint32_t max_epoch) {
  return 1e-5 + 0.000495 * (1.0 + std::cos(std::numbers::pi * static_cast<double>(e) / static_cast<double>(max_epoch)));
}

kivo::Result<TrainOutput, TrainFailure> train_contact_model(std::span<const CalibrationBag> bags,
                                                            const fs::path& output_dir, std::string device_sn,
                                                            const TrainOptions& options) {
  const Callbacks cb{options};
  if (bags.empty()) return failed("no bags provided");
  if (options.max_epoch == 0) return failed("max_epoch must be >= 1");
  // Every bag is validated, including those the filter below would drop, and the reported index
  // refers to the caller's list.
  for (std::size_t i = 0; i < bags.size(); ++i)
    if (auto v = validate_calibration_bag(bags[i]); !v)
      return failed(fmt::format("bag {} fails the training contract", i), v.error().to_string());
  cb.message(fmt::format("bags discovered: {}", bags.size()));
  // Pointers into the caller's bags, so nothing is copied by the filtering itself.
  std::vector<const CalibrationBag*> kept;
  for (const CalibrationBag& b : bags)
    if (bag_kept(b, options.hand_side, options.pose)) kept.push_back(&b);
  std::size_t rows = 0;
  for (const CalibrationBag* b : kept) rows += b->frames;
  if (rows < kMinTrainRows) return failed(fmt::format("only {} frames after filtering — need ≥100", rows));
  TrainMatrices data = build_train_matrices(kept);
  cb.message(fmt::format("loaded T={}  bags={}", data.rows, bags.size()));
  const Normalisation norm = normalise_inputs(data);
  // The split draws from this generator first and the epoch shuffles continue the same sequence,
  // so a change in how the split draws also changes the training order.
  TrainRng order(kSplitSeed);
  const TrainSplit split = split_rows(data.rows, order);
  cb.message(fmt::format("split tr={} va={}", split.train.size(), split.val.size()));
  auto fitted = KIVO_TRY(fit(data, split, order, cb, options.max_epoch));
  return publish(fitted, data, norm, output_dir, device_sn, cb);
}

// Cancellation gets its own error kind so that callers can tell it from a failed training, whose
// texts are flattened into one string.
TactileResult<TrainOutput> train_contact_model_with_progress(std::span<const CalibrationBag> bags,
                                                             const fs::path& output_dir, std::string device_sn,
                                                             const TrainOptions& options) {
  auto r = train_contact_model(bags, output_dir, std::move(device_sn), options);
  if (r) return std::move(*r);
  if (r.error().cancelled()) return kivo::Err{TactileCalibratorError{TactileCalibratorError::TrainingCancelled{}}};
  return kivo::Err{TactileCalibratorError{TactileCalibratorError::Train{r.error().text()}}};
}

}  // namespace kivo_tactile_calibrator
