// FakeGlove: a tactile glove on the far end of a pty pair, for tests. Its
// thread reads the requests written to the slave node and answers them: by
// default handedness 1, a 32-byte device record and an 18-byte diagnostics
// record; a test queues replies per command that override the default once
// each (another status, another payload, a bad CRC, garbage in front, a
// split over two writes, or silence). It sends data frames and raw bytes on
// demand and hangs up by closing the master side. Every request it parsed
// is kept.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kivo_hand/frame/tactile_frame.hpp"

namespace kivo_hand::testing {

// A 'W' frame; `bad_crc` flips the stored CRC.
std::vector<std::uint8_t> encode_tactile_response(std::uint16_t command, std::uint16_t sequence, std::uint8_t status,
                                                  std::span<const std::uint8_t> payload, bool bad_crc = false);
// A 'U' frame (bytes 5 to 7 zero); `bad_crc` flips the stored CRC.
std::vector<std::uint8_t> encode_tactile_data(const TactileDataFrame& frame, bool bad_crc = false);

class FakeGlove {
 public:
  struct Request {
    std::uint16_t command = 0;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> payload;
  };
  struct Reply {
    std::uint8_t status = 0;
    std::optional<std::vector<std::uint8_t>> payload{};  // none: the default payload
    bool bad_crc = false;
    bool silent = false;
    std::vector<std::uint8_t> prefix{};  // written just before the frame
    bool split = false;                  // the frame in two writes, the second once the first was read
  };

  FakeGlove();
  ~FakeGlove();
  FakeGlove(const FakeGlove&) = delete;
  FakeGlove& operator=(const FakeGlove&) = delete;

  // The slave node the host opens.
  const std::string& path() const noexcept { return path_; }

  // The next request for `command` gets `reply` instead of the default.
  void queue_reply(std::uint16_t command, Reply reply);
  // Every request is answered with `reply` from now on (silent: none is).
  void set_default(Reply reply);

  // Writes bytes to the host; `whole` false splits them in two writes, the
  // second once the host has read the first.
  void send(std::span<const std::uint8_t> bytes, bool whole = true);
  // True once the host has read everything sent so far.
  bool drained() const;
  // Closes the master side: the host's reads fail.
  void hang_up();

  std::vector<Request> requests() const;
  // Waits (bounded) until at least `n` requests were parsed.
  bool wait_requests(std::size_t n);

 private:
  void run();
  void answer(const Request& r);
  void write_all(std::span<const std::uint8_t> bytes);

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::uint16_t, std::deque<Reply>> replies_;
  std::optional<Reply> default_;
  std::vector<Request> requests_;
  std::mutex write_mutex_;
  std::thread thread_;
};

}  // namespace kivo_hand::testing
