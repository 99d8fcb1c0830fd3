/*
 * Accepts or rejects tactile frames by their length class and logs a rejection when the class
 * changes. The last class is remembered per serial number under a mutex, so a steady run of bad
 * frames logs one error instead of one per frame.
 */
#include "kivo_sdk/devices/kivo_glove/model/tactile_len.hpp"

#include <map>
#include <mutex>
#include <string>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"

namespace kivo_sdk::devices::kivo_glove::model {

namespace {

// 24 x 31 = 744.
constexpr std::size_t kExpectedLen = 744;

// The last class seen per serial number; never shrinks.
struct LengthClasses {
  std::mutex mu;
  std::map<std::string, std::uint8_t, std::less<>> by_sn;

  // Whether `cls` differs from the class recorded before (a first record does).
  bool record(std::string_view sn, std::uint8_t cls) {
    std::lock_guard lk(mu);
    auto it = by_sn.find(sn);
    if (it == by_sn.end()) {
      by_sn.emplace(std::string(sn), cls);
      return true;
    }
    const bool changed = it->second != cls;
    it->second = cls;
    return changed;
  }
};

LengthClasses& length_classes() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* classes = new LengthClasses();
  return *classes;
}

}  // namespace

// Shares its memory with check_tactile_len: a bad class recorded here first is not logged by a
// following check of the same class.
bool record_tactile_len_class(std::string_view sn, std::uint8_t length_class) {
  return length_classes().record(sn, length_class);
}

bool check_tactile_len(std::string_view topic, std::uint16_t schema_id, std::uint8_t length_class,
                       std::size_t actual_len, std::string_view sn) {
  // Recorded before the class is judged, so that a good frame resets the memory: legacy, ok,
  // legacy logs twice, while legacy, legacy logs once.
  const bool changed = record_tactile_len_class(sn, length_class);
  if (length_class == kTactileLenOk) return true;
  // The frame is still rejected; just the repeated log line is dropped.
  if (!changed) return false;
  if (length_class == kTactileLenLegacy) {
    KIVO_ERROR(kSharedTarget,
               "tactile_len_mismatch: legacy 768 firmware/recording detected; expected {} (24x31). sn={} topic={} "
               "schema_id={:#06x} actual={} \u2014 rejecting (not derived/rendered/recorded as new contract)",
               kExpectedLen, sn, topic, schema_id, actual_len);
  } else {
    KIVO_ERROR(kSharedTarget,
               "tactile_len_mismatch: corrupt/unsupported tactile length. sn={} topic={} schema_id={:#06x} actual={} "
               "expected={} \u2014 rejecting",
               sn, topic, schema_id, actual_len, kExpectedLen);
  }
  return false;
}

}  // namespace kivo_sdk::devices::kivo_glove::model
