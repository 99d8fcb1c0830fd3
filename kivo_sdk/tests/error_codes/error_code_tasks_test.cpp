/*
 * Feeds hand-built frames to ErrorCodeLogState and checks what it writes and in what order. Some
 * tests encode the frames and queue them in a fake source for run_error_code_log, which also
 * covers lag, decode failures and the end of the stream; others call on_frame directly. A fake
 * output appends everything to one list, so the order between records and terminal sentences can
 * be checked too. History has to be set before the first frame, because that frame uses it up. The
 * first two tests call fault_transitions alone, without any state or output.
 */
#include "kivo_sdk/error_codes/error_code_tasks.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include "error_codes/glove_codes.hpp"
#include "kivo_core/codec/postcard.hpp"

namespace kivo_sdk::error_codes {
namespace {

using kivo_core::schemas::HmsCodesFrame;
using kivo_core::schemas::HmsErrorCode;
using kivo_core::schemas::HmsErrorHistory;
using kivo_core::schemas::HmsErrorHistoryEntry;

using test_codes::kEmfAdcFailed;
using test_codes::kImuDegraded;
using test_codes::kTestWarning;

// What a task wrote, in order: 'F' file-only record, 'B' record to both,
// 'S' terminal sentence, 'L' the task's own facade record.
struct Written {
  char kind;
  Level level;
  std::string text;
  // Lets a test compare a whole vector at once, so a right text at the wrong level or on the wrong
  // channel still fails.
  bool operator==(const Written&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Written; without it a failed comparison would dump raw bytes.
void PrintTo(const Written& w, std::ostream* os) {
  *os << w.kind << " " << ::kivo::log::level_name(w.level) << " " << w.text;
}

// All three channels append to the same vector. Separate vectors would lose the order between file
// records and terminal sentences, which the tests depend on.
class FakeOutput final : public FaultLogOutput {
 public:
  void record(bool file_only, Level level, std::string_view message) override {
    written.push_back({file_only ? 'F' : 'B', level, std::string(message)});
  }
  // Each line becomes its own entry, so sentences passed in one call look the same as sentences
  // passed in several.
  void terminal_lines(std::span<const LeveledText> lines) override {
    for (const auto& [level, text] : lines) written.push_back({'S', level, text});
  }
  void log(Level level, std::string_view message) override { written.push_back({'L', level, std::string(message)}); }

  // Hands over the entries and leaves the list empty, so checks after a later frame see just what
  // that frame wrote. Tests that read written directly see everything since the start.
  std::vector<Written> take() { return std::exchange(written, {}); }
  std::vector<Written> written;
};

class FakeSource final : public HmsCodesSource {
 public:
  // An empty queue reports the end of the stream instead of waiting, which is what lets
  // run_error_code_log return. The reason text reappears in the closing debug record.
  StreamItem recv() override {
    if (items.empty()) return StreamEnded{"Device disconnected"};
    StreamItem i = std::move(items.front());
    items.pop_front();
    return i;
  }
  std::deque<StreamItem> items;
};

// Fields not set here stay value-initialized, which is why the attached record of such a frame
// reads last_fall_s=0 next to the two 120s.
HmsCodesFrame frame(std::vector<HmsErrorCode> codes) {
  HmsCodesFrame f{};
  f.power_on_s = 120;
  f.fault_free_sec = 120;
  f.codes = std::move(codes);
  return f;
}

std::vector<std::uint8_t> bytes_of(const HmsCodesFrame& f) { return kivo_core::codec::encode_postcard(f); }

// Dereferences the result unchecked, so it must not be called with a test-only code, for which
// fault_record_line returns nothing.
std::string record_text(std::string_view serial, std::string_view state, std::uint8_t domain, std::uint8_t id,
                        std::uint16_t code) {
  return fault_record_line(serial, state, domain, id, code)->second;
}

FaultTransition raised(std::uint8_t id, std::uint16_t code) {
  return FaultTransition::make(FaultTransition::Raised, id, code);
}
FaultTransition cleared(std::uint8_t id, std::uint16_t code) {
  return FaultTransition::make(FaultTransition::Cleared, id, code);
}

TEST(FaultTransitions, RaisedAndClearedPairs) {
  const FaultTransition t = raised(21, 0x2208);
  // The code fills the upper 16 bits, the id the next 8, and the lowest bit tells cleared from
  // raised: 0x2208, then 21 = 0x15, then 00 or 01.
  EXPECT_EQ(t.bits, 0x22081500u);
  EXPECT_EQ(cleared(21, 0x2208).bits, 0x22081501u);

  const ActiveSet previous = {{20, 0x2208}, {21, 0x2208}, {30, 0x0102}};
  // Covers a pair listed twice, which is raised once, and a pair with code 0, which is ignored.
  // Pair (21, 0x2208) is in both sets and so gives no transition.
  const std::vector<FaultPair> list = {{40, 0x0005}, {21, 0x2208}, {40, 0x0005}, {5, 0}, {1, 0x0003}};
  const auto r = fault_transitions(previous, list, false);
  EXPECT_EQ(r.active, (ActiveSet{{21, 0x2208}, {40, 0x0005}, {1, 0x0003}}));
  // Cleared pairs come before raised ones, and the raised ones keep the order of the list: 40
  // before 1.
  EXPECT_EQ(r.transitions, (std::vector<FaultTransition>{cleared(20, 0x2208), cleared(30, 0x0102), raised(40, 0x0005),
                                                         raised(1, 0x0003)}));
}

TEST(FaultTransitions, ALongListIsCutAfterItsLastPair) {
  std::vector<FaultPair> list;
  for (int i = 0; i < 64; ++i) list.push_back({static_cast<std::uint8_t>(i + 1), 0x0500});
  // Boundary (64, 0x0500).
  const ActiveSet previous = {{1, 0x0100}, {2, 0x0900}, {70, 0x0500}, {63, 0x0600}, {3, 0x0500}};
  // The expectations treat the list as running from high codes to low, with rising ids inside one
  // code. A missing pair that would sort after (64, 0x0500) may have been cut off, so it stays
  // active; (2, 0x0900) and (63, 0x0600) would have come earlier, so their absence means they
  // cleared.
  const auto cut = fault_transitions(previous, list, true);
  EXPECT_TRUE(cut.active.contains({1, 0x0100}));   // lower code: stays
  EXPECT_TRUE(cut.active.contains({70, 0x0500}));  // same code, higher id: stays
  EXPECT_EQ(cut.transitions.front(), cleared(2, 0x0900));
  EXPECT_EQ(cut.transitions[1], cleared(63, 0x0600));
  EXPECT_EQ(cut.transitions.size(), 2u + 63u);  // {3, 0x0500} is listed, the other 63 pairs are raised

  // With false as the last argument the list counts as complete even at 64 pairs, so a missing
  // pair clears wherever it would sort.
  const auto uncut = fault_transitions(previous, list, false);
  EXPECT_FALSE(uncut.active.contains({1, 0x0100}));
  // The flag alone is not enough: with 63 pairs the list is taken as complete although true is
  // passed.
  list.pop_back();  // 63 pairs: not cut
  EXPECT_FALSE(fault_transitions(previous, list, true).active.contains({1, 0x0100}));
}

// Ten frames: the first raises two pairs, the second drops component 20, and the rest repeat
// component 21.
TEST(GloveErrorCodeLog, WorkedSequence) {
  FakeOutput out;
  ErrorCodeLogState state(FaultDevice::Glove, "SN0001", out);
  FakeSource src;
  src.items.push_back(bytes_of(frame({{20, kEmfAdcFailed}, {21, kEmfAdcFailed}})));
  src.items.push_back(bytes_of(frame({{21, kEmfAdcFailed}})));
  // These eight frames change nothing, so they write nothing until the tenth frame brings the
  // "still active" summary.
  for (int i = 3; i <= 10; ++i) src.items.push_back(bytes_of(frame({{21, kEmfAdcFailed}})));
  run_error_code_log(src, state);

  const auto* info = kivo_core::glove_fault_info(kEmfAdcFailed);
  // Each component gets its own file record, while the terminal gets one sentence that joins
  // components 20 and 21 because they share a code.
  const std::vector<Written> expected = {
      {'B', Level::Info, "SN0001 error-code stream attached power_on_s=120 fault_free_sec=120 last_fall_s=0"},
      {'F', Level::Error, record_text("SN0001", "active", 0x11, 20, kEmfAdcFailed)},
      {'F', Level::Error, record_text("SN0001", "active", 0x11, 21, kEmfAdcFailed)},
      {'S', Level::Error,
       fmt::format("SN0001 {{Thumb EMF receiver, Index EMF receiver}} EMF receiver ADC failed (E-11-20/21-2208). {}",
                   info->resolution)},
      {'F', Level::Info, "SN0001 EMF_RX_THUMB state=cleared error=11-20-2208(EmfAdcFailed) component_id=20"},
      {'S', Level::Info, "SN0001 {Thumb EMF receiver} EMF receiver ADC failed cleared (E-11-20-2208)."},
      {'L', Level::Error, "SN0001 still active: E-11-21-2208 EmfAdcFailed"},
      {'L', Level::Debug, "SN0001 hms_codes stream ended: Device disconnected"},
  };
  EXPECT_EQ(out.written, expected);
  // The expected records come from the same formatter as the actual ones, so this literal check
  // keeps a shared formatting mistake from passing unnoticed.
  EXPECT_NE(out.written[1].text.find("state=active error=11-20-2208"), std::string::npos);
  EXPECT_EQ(state.frames(), 10u);
}

TEST(GloveErrorCodeLog, HistoryComesAfterTheAttachedRecord) {
  HmsErrorHistory h{};
  h.overflow = 3;
  {
    FakeOutput out;
    ErrorCodeLogState state(FaultDevice::Glove, "SN1", out);
    // Nothing is written yet at this point; the history waits for the first frame so that it can
    // follow the attached record.
    state.set_history(kivo_core::codec::encode_postcard(h));
    state.on_frame(frame({}));
    ASSERT_EQ(out.written.size(), 2u);
    EXPECT_EQ(out.written[1], (Written{'B', Level::Warn,
                                       "SN1 error history full, 3 activations of further codes were not summarized"}));
    state.on_frame(frame({}));
    EXPECT_EQ(out.written.size(), 2u);  // used up with the first frame
  }
  h.overflow = 0;
  HmsErrorHistoryEntry e{};
  e.component_id = 20;
  e.code = kEmfAdcFailed;
  e.count = 2;
  // Three copies, of which just the first is meant to produce output. Its active flag decides the
  // "since cleared" wording, even though the frame below lists the same pair as active.
  h.entries = {e, e, e};
  h.entries[1].code = 0;             // ignored
  h.entries[2].code = kTestWarning;  // no line, no sentence
  h.entries[0].active = false;
  {
    FakeOutput out;
    ErrorCodeLogState state(FaultDevice::Glove, "SN1", out);
    state.set_history(kivo_core::codec::encode_postcard(h));
    state.on_frame(frame({{20, kEmfAdcFailed}}));
    // Attached record, history record, raised record, history sentence, active sentence: the file
    // records are finished before the first terminal sentence.
    ASSERT_EQ(out.written.size(), 5u);
    EXPECT_EQ(out.written[1], (Written{'F', Level::Info, history_record_line("SN1", h.entries[0])->second}));
    EXPECT_EQ(out.written[2].kind, 'F');  // raised
    EXPECT_EQ(out.written[3].text,
              "SN1 {Thumb EMF receiver} EMF receiver ADC failed, earlier this power cycle and since cleared "
              "(E-11-20-2208).");
    EXPECT_EQ(out.written[4].kind, 'S');  // the active sentence
  }
}

TEST(GloveErrorCodeLog, HistoryFailuresAreLoggedAndSkipped) {
  FakeOutput out;
  ErrorCodeLogState state(FaultDevice::Glove, "SN1", out);
  state.set_history(kivo::err(std::string("Operation timed out")));
  state.set_history(std::vector<std::uint8_t>{0xFF});
  // Both failures are logged by set_history itself, without waiting for a frame.
  ASSERT_EQ(out.written.size(), 2u);
  EXPECT_EQ(out.written[0], (Written{'L', Level::Warn, "SN1 error history read failed: Operation timed out"}));
  // Just the prefix is compared, since the rest is the decoder's own message.
  EXPECT_TRUE(out.written[1].text.starts_with("SN1 error history decode failed (1 bytes): ")) << out.written[1].text;
}

TEST(GloveErrorCodeLog, LagsUndecodableFramesAndTestCodes) {
  FakeOutput out;
  ErrorCodeLogState state(FaultDevice::Glove, "SN1", out);
  FakeSource src;
  src.items.push_back(bytes_of(frame({{30, kImuDegraded}, {31, kTestWarning}})));
  src.items.push_back(StreamLagged{7});
  src.items.push_back(std::vector<std::uint8_t>{});  // undecodable: does not count
  for (int i = 2; i <= 10; ++i) src.items.push_back(bytes_of(frame({{30, kImuDegraded}, {31, kTestWarning}})));
  run_error_code_log(src, state);
  // The test-only code is tracked in the active set like any other code; it is left out of the
  // output alone.
  EXPECT_EQ(state.active(), (ActiveSet{{30, kImuDegraded}, {31, kTestWarning}}));
  const auto w = out.written;
  // This search works because the serial is SN1; a serial such as SN0001 would match by itself.
  for (const auto& x : w) EXPECT_EQ(x.text.find("0001"), std::string::npos) << x.text;  // the test code never shows
  EXPECT_NE(std::find(w.begin(), w.end(), Written{'L', Level::Warn, "SN1 hms_codes stream lagged, 7 frames dropped"}),
            w.end());
  EXPECT_TRUE(std::find_if(w.begin(), w.end(), [](const Written& x) {
                return x.kind == 'L' && x.text.starts_with("SN1 hms_codes frame decode failed (0 bytes): ");
              }) != w.end());
  // Frame 10 is the eleventh item: the summary of a warning alone is at warn.
  EXPECT_EQ(w[w.size() - 2], (Written{'L', Level::Warn, "SN1 still active: E-11-30-0102 ImuDegraded"}));
  // The lag marker does not add its 7 dropped frames to the count: one decoded frame before it and
  // nine after it make ten.
  EXPECT_EQ(state.frames(), 10u);
}

TEST(GloveErrorCodeLog, MissedActivationsAndReraise) {
  FakeOutput out;
  ErrorCodeLogState state(FaultDevice::Glove, "SN1", out);
  auto f = frame({{20, kEmfAdcFailed}, {20, kEmfAdcFailed}});
  f.missed = 4;
  state.on_frame(f);
  auto w = out.take();
  // The pair is listed twice in the frame but gets a single record.
  EXPECT_EQ(std::count_if(w.begin(), w.end(), [](const Written& x) { return x.kind == 'F'; }), 1);  // listed twice
  EXPECT_EQ(w.back().kind, 'S');
  EXPECT_EQ(w[w.size() - 2], (Written{'B', Level::Warn,
                                      "SN1 4 error activations in the last second were not recorded, device error "
                                      "table full"}));
  // An empty frame clears the pair and the next one raises it again. That makes four entries, a
  // record and a sentence for each change, so a returning fault is reported in full.
  state.on_frame(frame({}));
  state.on_frame(frame({{20, kEmfAdcFailed}}));
  w = out.take();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].text, "SN1 EMF_RX_THUMB state=cleared error=11-20-2208(EmfAdcFailed) component_id=20");
  EXPECT_EQ(w[2].text, record_text("SN1", "active", 0x11, 20, kEmfAdcFailed));
}

TEST(Hand2ErrorCodeLog, FirstFrameAndTruncatedComponents) {
  FakeOutput out;
  ErrorCodeLogState state(FaultDevice::Hand2, "H2", out);
  HmsCodesFrame f{};
  // The Hand2 attached record also prints power_on_total_s and fault_rising, which the glove's
  // record does not have.
  f.power_on_total_s = 9000;
  f.power_on_s = 30;
  f.fault_free_sec = 12;
  f.fault_rising = true;
  f.last_fall_s = 4;
  // Deliberately out of order and with one code 0. The records come out by id and then code, (2,
  // 0x3202), (2, 0x7777), (7, 0x3202), and the zero is dropped.
  f.before_power_off = {{7, 0x3202}, {2, 0x3202}, {3, 0}, {2, 0x7777}};
  f.before_power_off_missed = 2;
  f.codes = {{5, 0x0300}, {5, 0x0400}, {6, 0x0200}, {9, 0}};
  // For this device the same field gives a different message than for the glove: the activations
  // were "not listed" rather than "not recorded".
  f.missed = 1;
  state.on_frame(f);
  auto w = out.take();
  ASSERT_EQ(w.size(), 14u);  // 9 records, then 5 sentence groups
  EXPECT_EQ(w[0], (Written{'B', Level::Info,
                           "H2 error-code stream attached power_on_total_s=9000 power_on_s=30 fault_free_sec=12 "
                           "fault_rising=true last_fall_s=4"}));
  EXPECT_EQ(w[1].text, record_text("H2", "active_before_power_off", 0x01, 2, 0x3202));
  EXPECT_EQ(w[2].text, record_text("H2", "active_before_power_off", 0x01, 2, 0x7777));
  EXPECT_EQ(w[3].text, record_text("H2", "active_before_power_off", 0x01, 7, 0x3202));
  EXPECT_EQ(w[4], (Written{'B', Level::Warn, "H2 2 more codes were active before power-off but could not be kept"}));
  EXPECT_EQ(w[5].text, record_text("H2", "active", 0x01, 5, 0x0300));
  EXPECT_EQ(w[7].text, record_text("H2", "active", 0x01, 6, 0x0200));
  EXPECT_EQ(w[8], (Written{'B', Level::Warn, "H2 1 more error activations in the last second were not listed"}));
  EXPECT_EQ(w[9].kind, 'S');  // the before-power-off groups, then the active ones
  // Components 2 and 7 share code 0x3202, so their two records become one sentence. Five codes in
  // all give the five sentence groups.
  EXPECT_NE(w[9].text.find("was active before the last power-off (E-01-02/07-3202)"), std::string::npos) << w[9].text;
  EXPECT_NE(w[10].text.find("(E-01-02-7777)"), std::string::npos) << w[10].text;
  EXPECT_NE(w[13].text.find("(E-01-06-0200)"), std::string::npos) << w[13].text;

  // Component 5 is cut: its missing 0x0300 is below its lowest listed code
  // 0x0400 and stays. Component 6 is cut too but lists no code, so its
  // missing pair clears.
  HmsCodesFrame g{};
  g.codes = {{5, 0x0400}};
  g.truncated_components = {5, 6};
  state.on_frame(g);
  w = out.take();
  EXPECT_TRUE(state.active().contains({5, 0x0300}));
  EXPECT_FALSE(state.active().contains({6, 0x0200}));
  // The cleared record and sentence of component 6 alone; the attached record belongs to the first
  // frame and is not repeated.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].text, cleared_record_line("H2", 0x01, 6, 0x0200)->second);

  // A listed code of component 5 at or below the missing one clears it.
  g.codes = {{5, 0x0300}};
  // The frame object is reused, so component 5 is still marked as truncated here.
  state.on_frame(g);  // 0x0400 missing; lowest listed 0x0300 is lower: cleared
  w = out.take();
  EXPECT_FALSE(state.active().contains({5, 0x0400}));
  EXPECT_EQ(w[0].text, cleared_record_line("H2", 0x01, 5, 0x0400)->second);
}

}  // namespace
}  // namespace kivo_sdk::error_codes
