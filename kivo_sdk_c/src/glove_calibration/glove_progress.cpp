/*
 * Turns one progress report into the C record a host callback reads. Plain optional values become
 * a flag and a value, texts are copied into the object, and the metrics and hints are collected in
 * vectors that the record then points into. The record therefore borrows from its own object: it
 * is valid only as long as that object lives, and a text that can't be a C string fails the whole
 * conversion.
 */
#include "glove_calibration/glove_progress.hpp"

#include <fmt/format.h>

#include "kivo_sdk/execute/feedback_vocabulary.hpp"

namespace kivo_sdk_c::calibration {

namespace states = kivo_sdk::execute::feedback::states;

std::uint8_t calibration_state_code(const std::optional<std::string>& state) noexcept {
  if (!state) return KIVO_CALIBRATION_STATE_OTHER;
  if (*state == states::kWaitingMovement) return KIVO_CALIBRATION_STATE_WAITING_MOVEMENT;
  if (*state == states::kWaitingStable) return KIVO_CALIBRATION_STATE_WAITING_STABLE;
  if (*state == states::kCollecting) return KIVO_CALIBRATION_STATE_COLLECTING;
  if (*state == states::kDone) return KIVO_CALIBRATION_STATE_DONE;
  return KIVO_CALIBRATION_STATE_OTHER;
}

// A C string would end early at an embedded NUL, so such a text is rejected, not cut short. The
// deque matters: adding at its end leaves earlier strings in place, so pointers already handed out
// stay valid, short strings included.
const char* GloveProgressRecord::keep(const std::string& text) {
  if (text.find('\0') != std::string::npos) return nullptr;
  return texts_.emplace_back(text).c_str();
}

namespace {

// An absent value leaves a zero in `out`, so the flag is what tells a real 0 from none.
template <class Flag, class C, class M>
void put(Flag& has, C& out, const std::optional<M>& in) {
  has = in.has_value() ? 1 : 0;
  out = in ? static_cast<C>(*in) : C{};
}

}  // namespace

kivo::Result<GloveProgressRecord, std::string> GloveProgressRecord::from(
    const kivo_sdk::execute::feedback::CalibrateProgress& p) {
  GloveProgressRecord out;
  KivoGloveCalibrationProgress& r = out.record_;
  // Puts a text into the record; false when it held a NUL byte.
  auto text = [&out](const std::optional<std::string>& t, const char*& slot) -> bool {
    // An absent text isn't a failure: the slot keeps the NULL it was initialised with.
    if (!t) return true;
    slot = out.keep(*t);
    return slot != nullptr;
  };

  put(r.has_step_index, r.step_index, p.step_index);
  put(r.has_step_total, r.step_total, p.step_total);
  r.has_step_name = p.step_name ? 1 : 0;
  if (!text(p.step_name, r.step_name)) return kivo::err(std::string("step_name contains a NUL byte"));
  r.state = calibration_state_code(p.state);
  r.progress = static_cast<double>(p.progress);
  put(r.has_hold_elapsed, r.hold_elapsed, p.hold_elapsed);
  put(r.has_hold_target, r.hold_target, p.hold_target);
  put(r.has_collect_elapsed, r.collect_elapsed, p.collect_elapsed);
  put(r.has_collect_target, r.collect_target, p.collect_target);
  put(r.has_frames_collected, r.frames_collected, p.frames_collected);
  put(r.has_variance_ok, r.variance_ok, p.variance_ok);
  put(r.has_constraints_ok, r.constraints_ok, p.constraints_ok);
  put(r.has_variance, r.variance, p.variance);
  put(r.has_variance_target, r.variance_target, p.variance_target);

  out.metrics_.reserve(p.metrics.size());
  for (std::size_t i = 0; i < p.metrics.size(); ++i) {
    const auto& m = p.metrics[i];
    KivoCalibrationMetric c{};
    // Ties each source text to its flag and slot in `c`, so one loop can fill all five and name
    // the culprit in the error. The references point into the local `c`, which is copied into
    // metrics_ only once it is complete.
    struct TextMember {
      bool has;
      const std::optional<std::string>& value;
      std::uint8_t& flag;
      const char*& slot;
      const char* name;
    };
    const TextMember texts[] = {
        {m.has_label, m.label, c.has_label, c.label, "label"},
        {m.has_finger, m.finger, c.has_finger, c.finger, "finger"},
        {m.has_finger_b, m.finger_b, c.has_finger_b, c.finger_b, "finger_b"},
        {m.has_unit, m.unit, c.has_unit, c.unit, "unit"},
        {m.has_hint, m.hint, c.has_hint, c.hint, "hint"},
    };
    for (const auto& t : texts) {
      // The flag follows the report's own has_ member, not the text, so a set flag can go with a
      // NULL slot; the numbers below likewise fall back to 0.0.
      t.flag = t.has ? 1 : 0;
      if (!text(t.value, t.slot)) {
        return kivo::err(fmt::format("metric {} {} contains a NUL byte", i, t.name));
      }
    }
    c.has_value = m.has_value ? 1 : 0;
    c.value = m.value.value_or(0.0);
    c.has_min = m.has_min ? 1 : 0;
    c.min = m.min.value_or(0.0);
    c.has_max = m.has_max ? 1 : 0;
    c.max = m.max.value_or(0.0);
    c.has_error = m.has_error ? 1 : 0;
    c.error = m.error.value_or(0.0);
    out.metrics_.push_back(c);
    // Gathers just the hints that exist: three metrics with hints on the first and last give
    // hints_len 2, so an index here isn't a metric index.
    if (c.hint != nullptr) out.hints_.push_back(c.hint);
  }
  if (!out.metrics_.empty()) {
    // Taken after the loop, when the vector no longer grows. Moving the object keeps these
    // pointers valid, since a moved vector hands over its buffer.
    r.metrics = out.metrics_.data();
    r.metrics_len = out.metrics_.size();
  }
  if (!out.hints_.empty()) {
    r.hints = out.hints_.data();
    r.hints_len = out.hints_.size();
  }
  return out;
}

}  // namespace kivo_sdk_c::calibration
