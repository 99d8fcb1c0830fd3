/*
 * Carries one tactile calibration from the host's C structs to the operation and back. A request
 * is built with the host's callbacks wrapped in bridges that turn reports and prompts into C
 * structs and the host's integer answers into cancellation or a decision. The request then runs
 * against a timer, the two settling through one shared atomic which of them ended first. The
 * result text is parsed strictly into a TactileSummary, which is finally copied into C-allocated
 * memory that free_tactile_summary gives back. Strings handed to callbacks are borrowed from
 * locals, while those in the final summary are owned by whoever holds it.
 */
#include "glove_calibration/tactile.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>

#include "glove_calibration/pose_frames.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"
#include "log_targets.hpp"
#include "records/host_arrays.hpp"

namespace kivo_sdk_c::calibration {

namespace {

using nlohmann::json;
namespace keys = kivo_sdk::execute::feedback::keys;
namespace states = kivo_sdk::execute::feedback::states;
using kivo_sdk::device::PromptDecision;

// Lenient read for prompts: a missing, negative, fractional or non-numeric value gives 0. Larger
// values keep only their low 32 bits, so 4294967297 reads as 1.
std::uint32_t low_u32(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(it->get<json::number_unsigned_t>());
}

}  // namespace

std::int32_t tactile_state_code(const std::optional<std::string>& state) noexcept {
  if (!state) return KIVO_TACTILE_STATE_OTHER;
  static constexpr std::pair<std::string_view, std::int32_t> kCodes[] = {
      {states::kCollect, KIVO_TACTILE_STATE_COLLECT}, {states::kPoseOk, KIVO_TACTILE_STATE_POSE_OK},
      {states::kCheck, KIVO_TACTILE_STATE_CHECK},     {states::kTrain, KIVO_TACTILE_STATE_TRAIN},
      {states::kInstall, KIVO_TACTILE_STATE_INSTALL}, {states::kVerify, KIVO_TACTILE_STATE_VERIFY},
      {states::kDone, KIVO_TACTILE_STATE_DONE},
  };
  // The match is exact and case-sensitive over the whole string, so a known name with anything
  // appended falls through to OTHER.
  for (const auto& [name, code] : kCodes) {
    if (*state == name) return code;
  }
  return KIVO_TACTILE_STATE_OTHER;
}

void TactileProgressBridge::operator()(const kivo_sdk::execute::feedback::ExecuteFeedback& report) const {
  if (callback == nullptr) return;
  // These two locals own the text that p.state_name and p.step_name point into, so they must
  // outlive the callback. The host has to copy what it wants to keep.
  const auto state = report.get_string(keys::kState);
  const auto step_name = report.get_string(keys::kStepName);
  KivoTactileCalibrationProgress p{};
  p.state = tactile_state_code(state);
  // A C string would end early at an embedded NUL, so such a name is passed as null instead of cut
  // short. The numeric state is still set.
  p.state_name = state && state->find('\0') == std::string::npos ? state->c_str() : nullptr;
  // An absent value becomes 0 here and in the fields below, so the host cannot tell it from a
  // reported 0.
  p.step_index = report.get_u32(keys::kStepIndex).value_or(0);
  p.step_total = report.get_u32(keys::kStepTotal).value_or(0);
  p.step_name = step_name && step_name->find('\0') == std::string::npos ? step_name->c_str() : nullptr;
  p.collect_elapsed = report.get_f32(keys::kCollectElapsed).value_or(0.0f);
  p.collect_target = report.get_f32(keys::kCollectTarget).value_or(0.0f);
  p.frames_collected = report.get_u32(keys::kFramesCollected).value_or(0);
  p.epoch = report.get_u32(keys::kEpoch).value_or(0);
  p.epoch_total = report.get_u32(keys::kEpochTotal).value_or(0);
  p.best_val = report.get_f32(keys::kBestVal).value_or(0.0f);
  // Starts non-zero so that a throwing callback, which never assigns it, takes the cancel path
  // below.
  std::int32_t answer = 1;
  try {
    answer = callback(&p, user_data);
  } catch (...) {
    KIVO_ERROR(log_target::kGloveCalibration, "a tactile calibration progress callback threw; the run is cancelled");
  }
  if (answer != 0) token.cancel();
}

std::uint8_t TactilePromptBridge::operator()(const std::string& kind, const std::string& text) const {
  if (callback == nullptr) return static_cast<std::uint8_t>(PromptDecision::Continue);
  // With exceptions off, malformed text yields a discarded value, which is not an object. It is
  // replaced by an empty one, so the host is still prompted, with zeros and nulls for the details.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) doc = json::object();
  KivoTactilePosePrompt p{};
  p.kind = kind == "pose_ready"    ? KIVO_TACTILE_PROMPT_POSE_READY
           : kind == "pose_review" ? KIVO_TACTILE_PROMPT_POSE_REVIEW
                                   : KIVO_TACTILE_PROMPT_OTHER;
  p.step_index = low_u32(doc, "step_index");
  p.step_total = low_u32(doc, "step_total");
  p.paired_frames = low_u32(doc, "paired_frames");
  // Declared outside the if because p.step_name borrows its buffer until the callback has
  // returned.
  std::string step_name;
  if (const auto it = doc.find("step_name"); it != doc.end() && it->is_string()) {
    step_name = it->get<std::string>();
    if (step_name.find('\0') == std::string::npos) p.step_name = step_name.c_str();
  }
  if (const auto it = doc.find("seconds_per_pose"); it != doc.end() && it->is_number()) {
    p.seconds_per_pose = static_cast<float>(it->get<double>());
  }
  std::vector<std::string> warnings;
  if (const auto it = doc.find("warnings"); it != doc.end() && it->is_array()) {
    for (const auto& w : *it) {
      if (!w.is_string()) continue;
      auto s = w.get<std::string>();
      // Warnings holding a NUL are dropped, as are entries that are not strings, so warnings_len
      // may be smaller than the JSON array.
      if (s.find('\0') == std::string::npos) warnings.push_back(std::move(s));
    }
  }
  // Pointers are gathered only once warnings is complete: a push_back that reallocates moves the
  // strings, and short ones keep their text inside the string object, so earlier pointers would
  // dangle.
  std::vector<const char*> warning_ptrs;
  for (const auto& w : warnings) warning_ptrs.push_back(w.c_str());
  if (!warning_ptrs.empty()) {
    p.warnings = warning_ptrs.data();
    p.warnings_len = warning_ptrs.size();
  }
  // The preset stands when the callback throws and maps to Abort. It must be neither 0 nor 1,
  // since here 1 means Repeat.
  std::int32_t answer = 2;
  try {
    answer = callback(&p, user_data);
  } catch (...) {
    KIVO_ERROR(log_target::kGloveCalibration, "a tactile calibration prompt callback threw; the run is aborted");
  }
  if (answer == 0) return static_cast<std::uint8_t>(PromptDecision::Continue);
  if (answer == 1) return static_cast<std::uint8_t>(PromptDecision::Repeat);
  return static_cast<std::uint8_t>(PromptDecision::Abort);
}

kivo_sdk::device::ExecuteContext tactile_request(kivo_sdk::device::KivoDevice::Ptr device,
                                                 const KivoTactileCalibrationOptions& options,
                                                 const KivoTactileCalibrationCallbacks* callbacks) {
  auto request = kivo_sdk::device::ExecuteContext::create(std::move(device),
                                                          kivo_sdk::execute::feedback::operations::kCalibrateTactile)
                     .with_param("seconds_per_pose", options.seconds_per_pose)
                     .with_param("epochs", options.epochs)
                     .with_param("install", options.install);
  // Sent only when the host set it; otherwise the parameter is absent instead of carrying a
  // meaningless value.
  if (options.has_sensitivity) request = std::move(request).with_param("sensitivity", options.sensitivity);
  if (callbacks != nullptr && callbacks->progress != nullptr) {
    // std::move is only a cast, and the bridge is built before with_progress runs, so
    // cancel_token() still reads an intact request.
    request = std::move(request).with_progress(
        TactileProgressBridge{request.cancel_token(), callbacks->progress, callbacks->progress_user_data});
  }
  if (callbacks != nullptr && callbacks->prompt != nullptr) {
    request =
        std::move(request).with_prompt_handler(TactilePromptBridge{callbacks->prompt, callbacks->prompt_user_data});
  }
  return request;
}

namespace {

// Who came first: the operation or the limit.
enum Race : int { kRunning = 0, kOperationEnded = 1, kLimitReached = 2 };

// Holds its own reference to the race flag, so the flag stays valid whichever of the two tasks
// finishes last.
kivo::rt::Task<void> limit_timer(std::shared_ptr<std::atomic<int>> race, kivo::rt::CancellationToken token,
                                 kivo::rt::Duration limit) {
  co_await kivo::rt::sleep(limit);
  int expected = kRunning;
  // Cancels only if the flag still reads kRunning. Once the operation has written kOperationEnded
  // the exchange fails and a late timer does nothing.
  if (race->compare_exchange_strong(expected, kLimitReached)) token.cancel();
}

}  // namespace

kivo::rt::Task<kivo::Result<kivo_sdk::execute::ExecuteOutcome, kivo_sdk::SdkError>> tactile_calibration_task(
    kivo_sdk::device::ExecuteContext request, kivo::rt::Duration limit) {
  auto race = std::make_shared<std::atomic<int>>(kRunning);
  // Copied out before the request is moved into the call below; this also keeps the device alive
  // while the operation is awaited.
  auto device = request.device;
  auto timer = kivo::rt::spawn(limit_timer(race, request.cancel_token(), limit));
  // The operation runs here, on the thread that drives this task.
  auto result = co_await device->execute_with_params(std::move(request));
  int expected = kRunning;
  // The exchange fails only when the timer has already stored kLimitReached. With a limit of 900
  // s, an operation that returns successfully at 901 s finds 2 in the flag and is reported as a
  // timeout.
  const bool limited = !race->compare_exchange_strong(expected, kOperationEnded);
  // Without this the timer task would sleep on for the rest of the limit after an early finish.
  timer.abort();
  if (limited) co_return kivo::err(kivo_sdk::SdkError::OperationTimeout{});
  co_return result;
}

namespace {

using Error = std::string;

// Strict counterpart of low_u32: a document that is not an object, a missing field, -1 and 5.0 all
// give the same error.
kivo::Result<std::uint64_t, Error> summary_u64(const json& doc, const char* name) {
  const auto it = doc.is_object() ? doc.find(name) : doc.end();
  if (it == doc.end() || !it->is_number_unsigned()) {
    return kivo::err(fmt::format("summary field '{}' missing or not an unsigned integer", name));
  }
  return static_cast<std::uint64_t>(it->get<json::number_unsigned_t>());
}

kivo::Result<float, Error> summary_f32(const json& doc, const char* name) {
  const auto it = doc.is_object() ? doc.find(name) : doc.end();
  if (it == doc.end() || !it->is_number()) {
    return kivo::err(fmt::format("summary field '{}' missing or not a number", name));
  }
  const double v = it->get<double>();
  // Checked as a double before narrowing: 1e39 is a finite double but lies beyond the largest
  // float, about 3.4e38, and converting it would be undefined.
  if (!std::isfinite(v) || std::abs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
    return kivo::err(fmt::format("summary field '{}' is not a finite float", name));
  }
  return static_cast<float>(v);
}

}  // namespace

// Fields are checked in a fixed order and the first bad one decides the message. Reading
// poses_collected first also rejects any document that is not an object, so the plain find calls
// further down work on an object.
kivo::Result<TactileSummary, std::string> parse_tactile_summary(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return kivo::err(fmt::format("invalid result JSON: {}", e.what()));
  }
  TactileSummary s;
  s.poses_collected = KIVO_TRY(summary_u64(doc, "poses_collected"));
  const std::uint64_t epochs = KIVO_TRY(summary_u64(doc, "epochs"));
  // Refused rather than narrowed: 4294967296 would otherwise turn into 0 epochs.
  if (epochs > std::numeric_limits<std::uint32_t>::max()) {
    return kivo::err(std::string("summary field 'epochs' exceeds uint32_t"));
  }
  s.epochs = static_cast<std::uint32_t>(epochs);
  s.best_val_loss = KIVO_TRY(summary_f32(doc, "best_val_loss"));
  s.alive_taxels = KIVO_TRY(summary_u64(doc, "alive_taxels"));
  s.dead_pct = KIVO_TRY(summary_f32(doc, "dead_pct"));
  // Both ends are allowed. The negated form would also reject a NaN, for which every comparison is
  // false.
  if (!(s.dead_pct >= 0.0f && s.dead_pct <= 100.0f)) {
    return kivo::err(std::string("summary field 'dead_pct' must be in 0..=100"));
  }
  const auto installed = doc.find("installed");
  if (installed == doc.end() || !installed->is_boolean()) {
    return kivo::err(std::string("summary field 'installed' missing or not a boolean"));
  }
  s.installed = installed->get<bool>();
  // Missing and null both leave the optional empty, but a value of the wrong type is an error.
  if (const auto v = doc.find("verified_alive_taxels"); v != doc.end() && !v->is_null()) {
    if (!v->is_number_unsigned()) {
      return kivo::err(std::string("summary field 'verified_alive_taxels' is not an unsigned integer"));
    }
    s.verified_alive_taxels = v->get<json::number_unsigned_t>();
  }
  const auto frames = doc.find("frames_per_pose");
  if (frames == doc.end() || !frames->is_object()) {
    return kivo::err(std::string("summary field 'frames_per_pose' missing or not an object"));
  }
  // The library's default object type is a sorted map, so the entries arrive in byte order of
  // their names without a sort. An empty object is accepted and gives an empty list.
  for (const auto& [name, count] : frames->items()) {
    if (!count.is_number_unsigned())
      return kivo::err(fmt::format("frames_per_pose['{}'] is not an unsigned integer", name));
    const auto n = count.get<json::number_unsigned_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      return kivo::err(fmt::format("frames_per_pose['{}'] exceeds uint32_t", name));
    }
    s.frames_per_pose.emplace_back(name, static_cast<std::uint32_t>(n));
  }
  // Unlike the fields above, a model_dir of the wrong type is ignored and not reported.
  if (const auto dir = doc.find("model_dir"); dir != doc.end() && dir->is_string())
    s.model_dir = dir->get<std::string>();
  return s;
}

void tactile_summary_to_c(const TactileSummary& summary, KivoTactileCalibrationSummary& out) {
  // Everything is built in a local and assigned to out as the last step, so a failure part-way
  // leaves out untouched.
  KivoTactileCalibrationSummary made{};
  try {
    if (!summary.frames_per_pose.empty()) {
      // Zeroed memory matters for the clean-up: if copying the second of three names throws,
      // entries 1 and 2 hold null pointers instead of garbage.
      made.frames_per_pose =
          static_cast<KivoPoseFrames*>(std::calloc(summary.frames_per_pose.size(), sizeof(KivoPoseFrames)));
      if (made.frames_per_pose == nullptr) throw std::bad_alloc();
      // Set before the names are copied, so that the catch block frees the array with its full
      // length.
      made.frames_per_pose_len = summary.frames_per_pose.size();
      for (std::size_t i = 0; i < summary.frames_per_pose.size(); ++i) {
        made.frames_per_pose[i].pose_name = host_c_string(summary.frames_per_pose[i].first);
        made.frames_per_pose[i].frames = summary.frames_per_pose[i].second;
      }
    }
    if (summary.model_dir) made.model_dir = host_c_string(*summary.model_dir);
  } catch (...) {
    free_tactile_summary(made);
    throw;
  }
  made.poses_collected = summary.poses_collected;
  made.epochs = summary.epochs;
  made.best_val_loss = summary.best_val_loss;
  made.alive_taxels = summary.alive_taxels;
  made.dead_pct = summary.dead_pct;
  made.installed = summary.installed;
  // The flag lets the host tell an absent count from a real 0, because the value itself falls back
  // to 0.
  made.has_verified_alive_taxels = summary.verified_alive_taxels.has_value();
  made.verified_alive_taxels = summary.verified_alive_taxels.value_or(0);
  out = made;
}

// Also serves as the clean-up for a half-built summary, where model_dir may still be null, which
// std::free accepts. The plain numeric fields keep their values.
void free_tactile_summary(KivoTactileCalibrationSummary& summary) noexcept {
  free_pose_frames(summary.frames_per_pose, summary.frames_per_pose_len);
  std::free(summary.model_dir);
  summary.model_dir = nullptr;
}

}  // namespace kivo_sdk_c::calibration
