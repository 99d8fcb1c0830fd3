// The error-code log of one connected glove or second-generation hand: it
// follows the device's `hms_codes` frames for the whole connection and turns
// changes of the fault state into records (raised, cleared, history,
// counters) for the error-code log, readable sentences for the terminal, and
// every tenth frame a summary of the faults still active.
//
// ErrorCodeLogState is one task's state and per-frame logic; the receive loop
// runs it over a source of stream items (the device's subscription, or a fake
// in tests).
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/error_codes/fault_text.hpp"

namespace kivo_sdk::error_codes {

// (component id, code), ordered by component id, then code.
using FaultPair = std::pair<std::uint8_t, std::uint16_t>;
using ActiveSet = std::set<FaultPair>;

// Bits 0-7 the kind (0 raised, 1 cleared), 8-15 the component id, 16-31 the code.
struct FaultTransition {
  enum Kind : std::uint8_t { Raised = 0, Cleared = 1 };
  std::uint32_t bits = 0;

  static FaultTransition make(Kind kind, std::uint8_t component_id, std::uint16_t code) noexcept {
    return {static_cast<std::uint32_t>(kind) | (static_cast<std::uint32_t>(component_id) << 8) |
            (static_cast<std::uint32_t>(code) << 16)};
  }
  Kind kind() const noexcept { return static_cast<Kind>(bits & 0xFF); }
  std::uint8_t component_id() const noexcept { return static_cast<std::uint8_t>(bits >> 8); }
  std::uint16_t code() const noexcept { return static_cast<std::uint16_t>(bits >> 16); }
  bool operator==(const FaultTransition&) const = default;
};

struct TransitionResult {
  ActiveSet active;
  std::vector<FaultTransition> transitions;  // cleared ones (ascending), then raised ones (list order)
};

// The new active set and its changes against `previous` for the pairs a frame
// lists (code 0 ignored). With truncation enabled, a list of 64 or more pairs
// is taken as cut after its last pair: a missing pair that would sort before
// that boundary (lower code, or the same code and a higher id) stays active.
TransitionResult fault_transitions(const ActiveSet& previous, std::span<const FaultPair> list, bool truncation_enabled);

// Where one task's records go.
class FaultLogOutput {
 public:
  virtual ~FaultLogOutput() = default;
  // A fault record: the facade and the error-code log file.
  virtual void record(bool file_only, Level level, std::string_view message) = 0;
  // Readable sentences, terminal only.
  virtual void terminal_lines(std::span<const LeveledText> lines) = 0;
  // The task's own records (stream and decode events, the still-active
  // summary): the facade only, target `kivo_sdk::error_codes`.
  virtual void log(Level level, std::string_view message) = 0;
};

// The process-wide error-code log and logging facade.
FaultLogOutput& process_fault_log_output();

enum class FaultDevice : std::uint8_t { Glove, Hand2 };

// One receive from the `hms_codes` stream.
struct StreamLagged {
  std::uint64_t skipped = 0;
};
struct StreamEnded {
  std::string error_text;
};
using StreamItem = std::variant<std::vector<std::uint8_t>, StreamLagged, StreamEnded>;

class ErrorCodeLogState {
 public:
  ErrorCodeLogState(FaultDevice device, std::string serial, FaultLogOutput& out);

  // Glove only: the outcome of the one `hms_history` read (its bytes or the
  // error's text). Its entries are written with the first frame.
  void set_history(const kivo::Result<std::vector<std::uint8_t>, std::string>& read);

  // Handles one receive; false once the stream has ended.
  bool on_item(const StreamItem& item);
  void on_frame(const kivo_core::schemas::HmsCodesFrame& frame);

  const ActiveSet& active() const noexcept { return active_; }
  std::uint32_t frames() const noexcept { return frames_; }

 private:
  class FrameWriter;

  void glove_frame(const kivo_core::schemas::HmsCodesFrame& frame, FrameWriter& w);
  void hand2_frame(const kivo_core::schemas::HmsCodesFrame& frame, FrameWriter& w);
  void still_active_summary();
  std::uint8_t domain() const noexcept;

  FaultDevice device_;
  std::string serial_;
  FaultLogOutput& out_;
  ActiveSet active_;
  std::uint32_t frames_ = 0;
  bool first_frame_ = true;
  std::vector<kivo_core::schemas::HmsErrorHistoryEntry> pending_history_;  // entries with a code
  std::uint16_t pending_overflow_ = 0;
};

// A blocking source of `hms_codes` receives.
class HmsCodesSource {
 public:
  virtual ~HmsCodesSource() = default;
  virtual StreamItem recv() = 0;
};

// Feeds `state` until the stream ends.
void run_error_code_log(HmsCodesSource& source, ErrorCodeLogState& state);

}  // namespace kivo_sdk::error_codes
