/*
 * Turns the stream of error-code frames from one device into log records, terminal sentences and
 * periodic summaries. Each decoded frame is compared with the set of active faults kept from the
 * frame before; the differences become raised and cleared events, and the new set replaces the old
 * one. The first frame also reports what happened earlier: the stored history for a glove, or the
 * codes active before power-off for the other device. Records are written as the events are found,
 * while sentences are grouped and sent at the end of the frame. Any history must be set before the
 * first frame arrives.
 */
#include "kivo_sdk/error_codes/error_code_tasks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_sdk/error_codes/error_code.hpp"
#include "kivo_sdk/error_codes/error_code_log.hpp"

namespace kivo_sdk::error_codes {

namespace {

using kivo_core::schemas::HmsCodesFrame;
using kivo_core::schemas::HmsErrorCode;
using kivo_core::schemas::HmsErrorHistory;

// A list with at least this many pairs is treated as possibly cut short when the caller enables
// truncation handling.
constexpr std::size_t kTruncatedListSize = 64;
constexpr std::uint32_t kSummaryEvery = 10;

class ProcessOutput final : public FaultLogOutput {
 public:
  void record(bool file_only, Level level, std::string_view message) override {
    // The namespace must be spelled out: the unqualified name would find this member and call it
    // again without end.
    error_codes::record(file_only, level, message);
  }
  void terminal_lines(std::span<const LeveledText> lines) override { error_codes::terminal_lines(lines); }
  void log(Level level, std::string_view message) override { KIVO_LOG(level, kTarget, "{}", message); }
};

}  // namespace

FaultLogOutput& process_fault_log_output() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* out = new ProcessOutput();
  return *out;
}

// Compares two states and returns the new active set plus the events, clears before raises. Pairs
// hold the component id first and the code second. The truncation test relies on the list being
// ordered by falling code and, within one code, by rising component id, so that its last pair
// marks where the listing stopped.
TransitionResult fault_transitions(const ActiveSet& previous, std::span<const FaultPair> list,
                                   bool truncation_enabled) {
  TransitionResult r;
  const bool truncated = truncation_enabled && list.size() >= kTruncatedListSize;
  const FaultPair boundary = list.empty() ? FaultPair{} : list.back();
  for (const FaultPair& p : list) {
    if (p.second != 0) r.active.insert(p);
  }
  for (const FaultPair& p : previous) {
    if (r.active.contains(p)) continue;
    // True for pairs that would sort after the last listed one. If a full list ends at component 3
    // with code 0x0100, then a missing 0x0090, or 0x0100 on component 5, may merely have been cut
    // off and stays active. A missing 0x0100 on component 2 would have been listed, so it counts
    // as cleared.
    const bool before_boundary =
        p.second < boundary.second || (p.second == boundary.second && p.first > boundary.first);
    if (truncated && before_boundary) {
      r.active.insert(p);
    } else {
      r.transitions.push_back(FaultTransition::make(FaultTransition::Cleared, p.first, p.second));
    }
  }
  // Catches a pair listed twice in one frame, which must raise one event. Walking the list rather
  // than the set keeps the raises in device order.
  ActiveSet raised;
  for (const FaultPair& p : list) {
    if (p.second == 0 || previous.contains(p) || !raised.insert(p).second) continue;
    r.transitions.push_back(FaultTransition::make(FaultTransition::Raised, p.first, p.second));
  }
  return r;
}

// Writes one frame's records in event order and gathers its sentence groups.
class ErrorCodeLogState::FrameWriter {
 public:
  FrameWriter(const ErrorCodeLogState& s) : s_(s) {}

  void text(bool file_only, Level level, const std::string& message) { s_.out_.record(file_only, level, message); }
  void line(const std::optional<LeveledText>& l) {
    if (l) s_.out_.record(true, l->first, l->second);
  }
  // Collects component ids under their code and kind, so one fault on several components becomes a
  // single sentence. Groups stay in the order in which they were first seen, and test faults are
  // left out.
  void sentence(std::uint16_t code, FaultSentenceKind kind, std::uint8_t id) {
    if (is_test_fault(s_.domain(), code)) return;
    auto it = std::find_if(groups_.begin(), groups_.end(),
                           [&](const SentenceGroup& g) { return g.code == code && g.kind == kind; });
    if (it == groups_.end()) {
      groups_.push_back({code, kind, {}});
      // push_back may have moved the storage, so the iterator is taken afresh.
      it = groups_.end() - 1;
    }
    it->component_ids.push_back(id);
  }
  void finish() {
    if (groups_.empty()) return;
    const auto lines = fault_sentences(s_.serial_, s_.domain(), groups_);
    s_.out_.terminal_lines(lines);
  }

 private:
  const ErrorCodeLogState& s_;
  std::vector<SentenceGroup> groups_;
};

ErrorCodeLogState::ErrorCodeLogState(FaultDevice device, std::string serial, FaultLogOutput& out)
    : device_(device), serial_(std::move(serial)), out_(out) {}

std::uint8_t ErrorCodeLogState::domain() const noexcept {
  return device_ == FaultDevice::Glove ? error_codes::kGloveDomain : error_codes::kHand2JointDomain;
}

// Holds the entries back until the first glove frame writes them. A failed read or decode is
// logged and adds nothing, and the stream can still be processed. Calling this after the first
// frame would leave the entries pending, because they are looked at just once.
void ErrorCodeLogState::set_history(const kivo::Result<std::vector<std::uint8_t>, std::string>& read) {
  if (!read) {
    out_.log(Level::Warn, fmt::format("{} error history read failed: {}", serial_, read.error()));
    return;
  }
  auto history = kivo_core::codec::decode_postcard<HmsErrorHistory>(read.value());
  if (!history) {
    out_.log(Level::Warn, fmt::format("{} error history decode failed ({} bytes): {}", serial_, read.value().size(),
                                      kivo_core::codec::to_string(history.error())));
    return;
  }
  for (const auto& e : history.value().entries) {
    if (e.code != 0) pending_history_.push_back(e);
  }
  pending_overflow_ = history.value().overflow;
}

// Returns false only when the stream has ended, which stops run_error_code_log. Lag and
// undecodable frames are logged and skipped; they leave the active set as it was, so the next good
// frame is compared with the last good one.
bool ErrorCodeLogState::on_item(const StreamItem& item) {
  if (const auto* lag = std::get_if<StreamLagged>(&item)) {
    out_.log(Level::Warn, fmt::format("{} hms_codes stream lagged, {} frames dropped", serial_, lag->skipped));
    return true;
  }
  if (const auto* end = std::get_if<StreamEnded>(&item)) {
    out_.log(Level::Debug, fmt::format("{} hms_codes stream ended: {}", serial_, end->error_text));
    return false;
  }
  const auto& payload = std::get<std::vector<std::uint8_t>>(item);
  auto frame = kivo_core::codec::decode_postcard<HmsCodesFrame>(payload);
  if (!frame) {
    out_.log(Level::Warn, fmt::format("{} hms_codes frame decode failed ({} bytes): {}", serial_, payload.size(),
                                      kivo_core::codec::to_string(frame.error())));
    return true;
  }
  on_frame(frame.value());
  return true;
}

void ErrorCodeLogState::on_frame(const HmsCodesFrame& frame) {
  ++frames_;
  FrameWriter w(*this);
  if (device_ == FaultDevice::Glove) {
    glove_frame(frame, w);
  } else {
    hand2_frame(frame, w);
  }
  // Cleared only after the device handler has run, since the handler uses it to decide whether to
  // write the attach report.
  first_frame_ = false;
  w.finish();
  // Runs after the active set was updated, so the summary on frames 10, 20 and so on includes this
  // frame's changes. Frames that failed to decode are not counted.
  if (frames_ % kSummaryEvery == 0) still_active_summary();
}

void ErrorCodeLogState::glove_frame(const HmsCodesFrame& f, FrameWriter& w) {
  const std::uint8_t dom = domain();
  if (first_frame_) {
    w.text(false, Level::Info,
           fmt::format("{} error-code stream attached power_on_s={} fault_free_sec={} last_fall_s={}", serial_,
                       f.power_on_s, f.fault_free_sec, f.last_fall_s));
    for (const auto& e : pending_history_) {
      w.line(history_record_line(serial_, e));
      // An entry that is still active gets no sentence here; if this frame lists it, the
      // comparison below reports it as raised.
      if (!e.active) w.sentence(e.code, FaultSentenceKind::EarlierSinceCleared, e.component_id);
    }
    if (pending_overflow_ != 0) {
      w.text(false, Level::Warn,
             fmt::format("{} error history full, {} activations of further codes were not summarized", serial_,
                         pending_overflow_));
    }
    pending_history_.clear();
    pending_overflow_ = 0;
  }
  std::vector<FaultPair> list;
  list.reserve(f.codes.size());
  for (const HmsErrorCode& c : f.codes) list.emplace_back(c.component_id, c.code);
  // Truncation handling is off for this device: whatever the list lacks counts as cleared, however
  // long the list is.
  auto r = fault_transitions(active_, list, false);
  active_ = std::move(r.active);
  for (const FaultTransition& t : r.transitions) {
    if (t.kind() == FaultTransition::Raised) {
      w.line(fault_record_line(serial_, "active", dom, t.component_id(), t.code()));
      w.sentence(t.code(), FaultSentenceKind::Active, t.component_id());
    } else {
      w.line(cleared_record_line(serial_, dom, t.component_id(), t.code()));
      w.sentence(t.code(), FaultSentenceKind::Cleared, t.component_id());
    }
  }
  if (f.missed != 0) {
    w.text(false, Level::Warn,
           fmt::format("{} {} error activations in the last second were not recorded, device error table full", serial_,
                       f.missed));
  }
}

void ErrorCodeLogState::hand2_frame(const HmsCodesFrame& f, FrameWriter& w) {
  const std::uint8_t dom = domain();
  if (first_frame_) {
    w.text(false, Level::Info,
           fmt::format("{} error-code stream attached power_on_total_s={} power_on_s={} fault_free_sec={} "
                       "fault_rising={} last_fall_s={}",
                       serial_, f.power_on_total_s, f.power_on_s, f.fault_free_sec, f.fault_rising, f.last_fall_s));
    std::vector<HmsErrorCode> before;
    for (const HmsErrorCode& c : f.before_power_off) {
      if (c.code != 0) before.push_back(c);
    }
    // Groups the records by component; the stable sort keeps the device's order within each one.
    std::stable_sort(before.begin(), before.end(),
                     [](const HmsErrorCode& a, const HmsErrorCode& b) { return a.component_id < b.component_id; });
    for (const HmsErrorCode& c : before) {
      w.line(fault_record_line(serial_, "active_before_power_off", dom, c.component_id, c.code));
      w.sentence(c.code, FaultSentenceKind::ActiveBeforePowerOff, c.component_id);
    }
    if (f.before_power_off_missed != 0) {
      w.text(false, Level::Warn,
             fmt::format("{} {} more codes were active before power-off but could not be kept", serial_,
                         f.before_power_off_missed));
    }
  }
  std::vector<FaultPair> list;
  list.reserve(f.codes.size());
  for (const HmsErrorCode& c : f.codes) {
    // Zero codes are dropped before the comparison, because they would otherwise count towards the
    // size that marks a list as truncated and could become its boundary pair.
    if (c.code != 0) list.emplace_back(c.component_id, c.code);
  }
  auto r = fault_transitions(active_, list, true);
  active_ = std::move(r.active);
  for (const FaultTransition& t : r.transitions) {
    if (t.kind() == FaultTransition::Raised) {
      w.line(fault_record_line(serial_, "active", dom, t.component_id(), t.code()));
      w.sentence(t.code(), FaultSentenceKind::Active, t.component_id());
      continue;
    }
    const std::uint8_t id = t.component_id();
    const bool truncated_component =
        std::find(f.truncated_components.begin(), f.truncated_components.end(), id) != f.truncated_components.end();
    if (truncated_component) {
      // The device cut this component's list; a code below its lowest listed
      // one may just not have been listed.
      std::optional<std::uint16_t> lowest;
      for (const FaultPair& p : list) {
        if (p.first == id && (!lowest || p.second < *lowest)) lowest = p.second;
      }
      // If the lowest code listed for a cut component is 0x0200, a missing 0x0150 may still be
      // active, while a missing 0x0300 has cleared. With no code listed for the component there is
      // nothing to compare with, and the clear is reported.
      if (lowest && *lowest > t.code()) {
        // The pair is already gone from active_, which was replaced above. Without putting it
        // back, its later clear would go unreported and its next listing would look like a new
        // fault.
        active_.insert({id, t.code()});
        continue;
      }
    }
    w.line(cleared_record_line(serial_, dom, id, t.code()));
    w.sentence(t.code(), FaultSentenceKind::Cleared, id);
  }
  if (f.missed != 0) {
    w.text(false, Level::Warn,
           fmt::format("{} {} more error activations in the last second were not listed", serial_, f.missed));
  }
}

// Groups the active faults by code, highest code first, and writes them as one line. Nothing is
// written when no fault other than test faults is active. The level starts at Warn and
// still_active_entries raises it to Error if one of the codes calls for that.
void ErrorCodeLogState::still_active_summary() {
  const std::uint8_t dom = domain();
  std::vector<StillActiveGroup> groups;
  for (const auto& [id, code] : active_) {
    if (code == 0 || is_test_fault(dom, code)) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const StillActiveGroup& g) { return g.code == code; });
    if (it == groups.end()) {
      groups.push_back({code, {}});
      it = groups.end() - 1;
    }
    it->component_ids.push_back(id);
  }
  if (groups.empty()) return;
  std::stable_sort(groups.begin(), groups.end(),
                   [](const StillActiveGroup& a, const StillActiveGroup& b) { return a.code > b.code; });
  Level level = Level::Warn;
  const auto entries = still_active_entries(dom, groups, level);
  out_.log(level, fmt::format("{} still active: {}", serial_, fmt::join(entries, ", ")));
}

void run_error_code_log(HmsCodesSource& source, ErrorCodeLogState& state) {
  while (state.on_item(source.recv())) {
  }
}

}  // namespace kivo_sdk::error_codes
