// The C forms of what a recording hands the host: the monitor values
// (status, metrics snapshot, alert), built for one callback and released
// when it returns, and the stop summary, owned by the caller until
// kivo_recording_summary_free.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kivo_recording/alert/alert_monitor.hpp"
#include "kivo_recording/alert/recording_status.hpp"
#include "kivo_recording/encoder/recording_control.hpp"
#include "kivo_sdk_c/recording.h"

namespace kivo_sdk_c {

// `text` with every NUL byte made a blank.
std::string blank_nuls(std::string_view text);

template <class Value>
class CValue;

template <>
class CValue<kivo_recording::RecordingStatus> {
 public:
  explicit CValue(const kivo_recording::RecordingStatus& s);
  const KivoRecordingStatus* record() const noexcept { return &rec_; }

 private:
  KivoRecordingStatus rec_{};
};

template <>
class CValue<kivo_recording::RecordingMetrics> {
 public:
  explicit CValue(const kivo_recording::RecordingMetrics& m);
  CValue(const CValue&) = delete;
  CValue& operator=(const CValue&) = delete;
  const KivoRecordingMetrics* record() const noexcept { return &rec_; }

 private:
  std::vector<std::string> names_;
  std::vector<KivoRecordingChannelMetrics> channels_;
  KivoRecordingMetrics rec_{};
};

template <>
class CValue<kivo_recording::RecordingAlert> {
 public:
  explicit CValue(const kivo_recording::RecordingAlert& a);
  CValue(const CValue&) = delete;
  CValue& operator=(const CValue&) = delete;
  const KivoRecordingAlert* record() const noexcept { return &rec_; }

 private:
  std::string metric_;
  std::string message_;
  KivoRecordingAlert rec_{};
};

// Fills `out` (all zero before) from the engine's summary: the totals in
// their places and one channel entry per channel, in the summary's order,
// each name a new C string (NULL for a name holding a NUL byte). Throws
// std::bad_alloc, leaving `out` untouched and nothing allocated.
void fill_summary(const kivo_recording::RecordingSummary& summary, KivoRecordingSummary& out);

// Frees the channel names and array and zeroes all of `summary`.
void free_summary(KivoRecordingSummary& summary) noexcept;

}  // namespace kivo_sdk_c
