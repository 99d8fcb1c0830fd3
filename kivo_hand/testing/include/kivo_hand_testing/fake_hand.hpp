// FakeHand: a first-generation hand behind the HandTransport interface, for
// tests. It parses the frames and SDO entries written to it and answers from
// an object table with a policy per object; it loads the hand's object
// dictionary with the firmware versions a test gives; it streams PDO feedback
// at a set rate; and it injects transport failures, write time-outs and
// silence. Everything it was sent is kept for the test to look at.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kivo_hand/device/wire/pdo_codec.hpp"
#include "kivo_hand/error/firmware_version.hpp"
#include "kivo_hand/sdo/sdo_types.hpp"
#include "kivo_hand/transport/hand_transport.hpp"
#include "kivo_hand_testing/sdo_wire.hpp"

namespace kivo_hand::testing {

class FakeHand : public HandTransport {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Answer : std::uint8_t {
    Value,     // reads get the value, writes store it and get WriteOk
    Ignore,    // nothing
    ReadErr,   // reads get ReadErr with the code
    WriteErr,  // writes get WriteErr with the code and store nothing
  };
  struct Policy {
    Answer answer = Answer::Value;
    std::uint32_t error_code = 0x06020000;
    // Reads answered in this width instead of the value's own.
    std::optional<SdoWidth> reply_width;
    // The next this many writes do not take: after each of them, reads
    // answer the value plus one until the next write.
    int wrong_readbacks = 0;
    // Replies for the object leave this much later.
    std::chrono::milliseconds delay{0};
  };
  // An object missing from the table is answered ReadErr with this code.
  static constexpr std::uint32_t kNoSuchObject = 0x06020000;

  // The firmware the dictionary reports.
  struct Firmware {
    FirmwareVersion main{3, 2, 0, 'B'};
    // None: the hand has no full-system version object.
    std::optional<FirmwareVersion> full_system = FirmwareVersion{1, 2, 0, 0};
    std::array<FirmwareVersion, kJointCount> joints = all_joints({6, 4, 0, 'J'});

    static std::array<FirmwareVersion, kJointCount> all_joints(FirmwareVersion v) {
      std::array<FirmwareVersion, kJointCount> out;
      out.fill(v);
      return out;
    }
  };

  FakeHand();
  ~FakeHand() override;

  // Every object the driver uses, hand and joint objects, with `firmware` in
  // the version objects and zeros elsewhere (temperature 36.5 and input
  // voltage 24.0 as f32 bits); every policy the default.
  void load_dictionary(const Firmware& firmware);
  void load_dictionary() { load_dictionary(Firmware{}); }

  void set_object(SdoKey key, SdoValue value);
  void set_object(SdoKey key, SdoValue value, Policy policy);
  // The policy of an object, keeping its value (U8 0 for a new object).
  void set_policy(SdoKey key, Policy policy);
  std::optional<SdoValue> object(SdoKey key) const;
  // Every reply entry in a frame of its own.
  void split_replies(bool on);

  // Streams feedback frames of `read_id` (1, or 2 with effort and fault
  // words) every `period` until stopped.
  void start_pdo_stream(std::uint8_t read_id, std::chrono::microseconds period);
  void stop_pdo_stream();
  void set_positions(const std::array<std::int32_t, kJointCount>& counts);
  // The efforts of read_id 2 frames (0.5 × n for joint n until set).
  void set_efforts(const std::array<float, kJointCount>& efforts);
  // While on, each streamed frame carries its number (counted from 0 since
  // the call) as joint 0's position count, and the time it was queued is kept.
  void number_frames(bool on);
  // When frame `number` was queued, if it was.
  std::optional<Clock::time_point> frame_queued_at(std::size_t number) const;
  // The fault words of the stream's next frames, one set per frame; the last
  // set stays.
  void script_faults(std::vector<std::array<std::uint32_t, kJointCount>> words);
  std::size_t pdo_frames_streamed() const;

  // Every read from now on fails with `e`.
  void fail_reads(HandTransportError e);
  // Every write from now on fails with `e`.
  void fail_writes(HandTransportError e);
  // Writes wait out their time-out and fail with Timeout.
  void time_out_writes(bool on);
  // Nothing is answered while on.
  void silence(bool on);
  // One transfer the next reads return as it is.
  void deliver(std::vector<std::uint8_t> transfer);

  // Every transfer written, in order.
  std::vector<std::vector<std::uint8_t>> written() const;
  // The SDO requests for one object, in the order they arrived.
  std::vector<SdoRequest> requests_for(SdoKey key) const;
  // The target commands received (PDO frames from the host).
  std::vector<PdoCommand> targets() const;

  kivo::Result<kivo::Unit, HandTransportError> write(std::span<const std::uint8_t> bytes,
                                                     std::chrono::milliseconds timeout) override;
  kivo::Result<std::size_t, HandTransportError> read(std::span<std::uint8_t> buffer,
                                                     std::chrono::milliseconds timeout) override;

 private:
  struct Object {
    SdoValue value;
    Policy policy;
    bool reads_back_wrong = false;  // the last write did not take
  };

  // With the lock held.
  std::optional<SdoReply> answer_locked(const SdoRequest& request, std::chrono::milliseconds& delay);
  void queue_locked(std::span<const std::uint8_t> payload, std::uint8_t type, Clock::time_point due);
  void stream_loop(std::uint8_t read_id, std::chrono::microseconds period);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<SdoKey, Object> objects_;
  bool split_ = false;
  bool silent_ = false;
  bool write_timeouts_ = false;
  std::optional<HandTransportError> read_failure_;
  std::optional<HandTransportError> write_failure_;
  // Transfers waiting to be read, by the time they may leave.
  std::multimap<Clock::time_point, std::vector<std::uint8_t>> outgoing_;
  std::vector<std::vector<std::uint8_t>> written_;
  std::map<SdoKey, std::vector<SdoRequest>> requests_;
  std::vector<PdoCommand> targets_;

  std::array<std::int32_t, kJointCount> positions_{};
  std::array<float, kJointCount> efforts_{};
  bool numbering_ = false;
  std::vector<Clock::time_point> numbered_;
  std::vector<std::array<std::uint32_t, kJointCount>> fault_script_;
  std::size_t streamed_ = 0;
  // Frames streamed since the fault script was set.
  std::size_t script_frame_ = 0;
  std::atomic<bool> stream_stop_{false};
  std::thread stream_;
  bool closing_ = false;
};

}  // namespace kivo_hand::testing
