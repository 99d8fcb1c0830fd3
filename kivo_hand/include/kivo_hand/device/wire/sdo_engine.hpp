// SdoEngine: the link's SDO request and reply matching, and its failure slot.
//
// A caller of sdo_read or sdo_write registers one pending operation per
// object in the pending table and waits on its batch until every operation
// completed or its deadline passed. The SDO thread's poll step sends every
// pending operation again on each step (reads as reads, writes as a write and
// then a verification read); the receive thread completes reads with the
// value of a ReadOk reply and writes with a ReadOk that reads back the value
// written. A transport failure (recorded in the failure slot) wakes every
// waiting caller at once and refuses every later call.
//
// Locks: the pending table before a batch; the failure slot is never held
// while taking either. A waiting caller holds its batch lock only inside its
// condition-variable wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hand/device/wire/pdo_codec.hpp"
#include "kivo_hand/error/driver_errors.hpp"
#include "kivo_hand/frame/frame_sink.hpp"
#include "kivo_hand/sdo/sdo_types.hpp"

namespace kivo_hand {

class SdoEngine {
 public:
  // How long a target frame may take to go out.
  static constexpr std::chrono::milliseconds kTargetWriteTimeout{1000};

  SdoEngine();
  ~SdoEngine();
  SdoEngine(const SdoEngine&) = delete;
  SdoEngine& operator=(const SdoEngine&) = delete;

  // Reads each object once (callers list an object at most once); one value
  // per key, or NoReply with the keys still unanswered at the deadline,
  // TransportFailed when the transport failed, AlreadyInFlight (nothing
  // registered) when an object already has an operation pending.
  kivo::Result<SdoResults, HandLinkError> sdo_read(std::span<const SdoKey> keys, std::chrono::milliseconds timeout);
  // Writes each value and completes once a read-back returns exactly it.
  kivo::Result<kivo::Unit, HandLinkError> sdo_write(std::span<const SdoWrite> writes,
                                                    std::chrono::milliseconds timeout);
  // Sends one target frame through `sink` on the calling thread, waiting for
  // no reply. A write failure replaces the recorded failure and releases every
  // waiting caller.
  kivo::Result<kivo::Unit, HandLinkError> send_targets(const JointAngles& radians, std::uint8_t mode, FrameSink& sink);
  // TransportFailed with the recorded failure, if there is one.
  kivo::Result<kivo::Unit, HandLinkError> check_link() const;

  // The SDO frames to send now: one entry per pending operation, in key
  // order, packed into payloads of at most 502 bytes. Arms the writes it
  // sends.
  std::vector<std::vector<std::uint8_t>> sdo_poll_step();
  // A ReadOk for `key`: completes its read, or its armed write when `value`
  // is the value written (width and number); any other write goes back to
  // sending its write. Nothing pending for the key: nothing happens.
  void complete_read(SdoKey key, SdoValue value);
  // Ends every pending operation as unanswered; their callers wake at once.
  void fail_all_pending();

  // Keeps `e` when no failure is recorded yet (true then), and in either case
  // ends every pending operation.
  bool record_failure(const HandTransportError& e);
  // Records `e` over any earlier failure and ends every pending operation.
  void replace_failure(const HandTransportError& e);
  std::optional<HandTransportError> failure() const;

 private:
  // What one sdo_read or sdo_write call waits on.
  struct Batch {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t remaining = 0;
    SdoResults results;
    std::vector<SdoKey> unanswered;
    // The call's keys in its order.
    std::vector<SdoKey> keys;
  };
  struct PendingOp {
    bool write = false;
    // Write only: the write went out, the next request is its read-back.
    bool armed = false;
    // Write only: the value written.
    SdoValue expected;
    std::shared_ptr<Batch> batch;
  };
  struct Request {
    SdoKey key;
    bool write = false;
    SdoValue value;
  };

  kivo::Result<std::shared_ptr<Batch>, HandLinkError> register_batch(std::span<const Request> requests);
  kivo::Result<SdoResults, HandLinkError> wait(Batch& batch, std::chrono::steady_clock::time_point deadline);
  kivo::Result<SdoResults, HandLinkError> run(std::span<const Request> requests, std::chrono::milliseconds timeout);
  // With the table locked: removes `it` and records its completion in its batch.
  template <class It>
  void finish_locked(It it, std::optional<SdoValue> value);

  mutable std::mutex table_mutex_;
  std::unordered_map<SdoKey, PendingOp, SdoKeyHash> table_;

  mutable std::mutex failure_mutex_;
  std::optional<HandTransportError> failure_;
};

}  // namespace kivo_hand
