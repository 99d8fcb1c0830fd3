/*
 * Encodes tactile frames and plays the glove's end of a pty pair. The constructor opens the pair
 * and starts a thread that collects bytes in run(), cuts out requests and passes each to answer(),
 * which picks a reply, encodes it and sends it. Tests call in from other threads, so mutex_ guards
 * the reply queues, the default and the request log, while write_mutex_ keeps writes whole and
 * apart from closing the master. hang_up() joins the thread before it closes anything.
 */
#include "kivo_hand_testing/fake_glove.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kivo_hand::testing {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Must come last, once every field is in place: the CRC covers all bytes after the sync and kind
// bytes. Inverting all 16 bits guarantees a mismatch.
void seal(std::vector<std::uint8_t>& out, bool bad_crc) {
  auto crc = tactile_crc16(std::span<const std::uint8_t>(out).subspan(2));
  if (bad_crc) crc = static_cast<std::uint16_t>(crc ^ 0xFFFF);
  put16(out, crc);
}

std::vector<std::uint8_t> default_payload(std::uint16_t command) {
  switch (command) {
    case kTactileCmdHandedness: return {1};
    case kTactileCmdDeviceInfo: {
      std::vector<std::uint8_t> p(32, 0);
      const char sn[] = "TG-0001";
      std::memcpy(p.data(), sn, sizeof(sn) - 1);
      p[24] = 2;
      p[28] = 1;
      p[29] = 4;
      return p;
    }
    case kTactileCmdDiagnostics: return std::vector<std::uint8_t>(18, 0);
    default: return {};
  }
}

}  // namespace

std::vector<std::uint8_t> encode_tactile_response(std::uint16_t command, std::uint16_t sequence, std::uint8_t status,
                                                  std::span<const std::uint8_t> payload, bool bad_crc) {
  std::vector<std::uint8_t> out{kTactileSync, kTactileKindResponse};
  put16(out, static_cast<std::uint16_t>(payload.size() + kTactileResponseMinSize));
  put16(out, command);
  put16(out, sequence);
  out.push_back(status);
  out.insert(out.end(), payload.begin(), payload.end());
  seal(out, bad_crc);
  return out;
}

std::vector<std::uint8_t> encode_tactile_data(const TactileDataFrame& frame, bool bad_crc) {
  std::vector<std::uint8_t> out{kTactileSync, kTactileKindData};
  out.reserve(kTactileDataFrameSize);
  put16(out, static_cast<std::uint16_t>(kTactileDataFrameSize));
  out.push_back(frame.handedness);
  // The padding puts the first pressure at offset 8: 2 bytes of sync and kind, 2 of length, 1 of
  // handedness, 3 zeros.
  out.insert(out.end(), 3, 0);
  const auto* p = reinterpret_cast<const std::uint8_t*>(frame.pressures.data());
  out.insert(out.end(), p, p + kTactilePressureCount * sizeof(float));
  put16(out, static_cast<std::uint16_t>(frame.sequence));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(frame.timestamp_ms >> (8 * i)));
  seal(out, bad_crc);
  return out;
}

FakeGlove::FakeGlove() {
  // Raw mode keeps the terminal layer from echoing, translating or line-buffering binary frames.
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
  // Copied at once, since ttyname() returns a static buffer. The fake keeps its own slave
  // descriptor so the pair stays up while the host has not opened it or has closed it.
  path_ = ::ttyname(slave_);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

// The thread may still be asking drained() about slave_, so it is joined before the slave closes.
FakeGlove::~FakeGlove() {
  hang_up();
  ::close(slave_);
}

void FakeGlove::queue_reply(std::uint16_t command, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[command].push_back(std::move(reply));
}

void FakeGlove::set_default(Reply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

void FakeGlove::write_all(std::span<const std::uint8_t> bytes) {
  // Held for the whole buffer, so a reply and a test's send() cannot interleave within one call.
  // The two halves of a split send are separate calls.
  std::lock_guard lock(write_mutex_);
  while (!bytes.empty() && master_ >= 0) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    // A full pty gives EAGAIN on the non-blocking master and is retried after a poll; other errors
    // drop the remaining bytes.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
}

bool FakeGlove::drained() const {
  // Counts the bytes the host has yet to read from the slave. A failed ioctl counts as not
  // drained.
  int queued = 0;
  return ::ioctl(slave_, FIONREAD, &queued) == 0 && queued == 0;
}

void FakeGlove::send(std::span<const std::uint8_t> bytes, bool whole) {
  if (whole || bytes.size() < 2) {
    write_all(bytes);
    return;
  }
  // Five bytes go out as 2 and 3. If the host has not read the first part after 10 seconds, the
  // second is sent anyway.
  const std::size_t half = bytes.size() / 2;
  write_all(bytes.first(half));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!drained() && std::chrono::steady_clock::now() < limit) {
    // The host's receive thread reads within its next poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  write_all(bytes.subspan(half));
}

void FakeGlove::hang_up() {
  stop_ = true;
  // Joined before the close because run() works on its own copy of the descriptor. A second call
  // finds nothing to join or close.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(write_mutex_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

std::vector<FakeGlove::Request> FakeGlove::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeGlove::wait_requests(std::size_t n) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

void FakeGlove::answer(const Request& r) {
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    // A queued reply wins over the set default, and that over a plain Reply with status 0.
    auto& q = replies_[r.command];
    if (!q.empty()) {
      reply = std::move(q.front());
      q.pop_front();
    } else if (default_) {
      reply = *default_;
    }
    // Logged before the reply leaves, so a test that has seen the reply also finds the request.
    // Silent requests are logged too.
    requests_.push_back(r);
  }
  cv_.notify_all();
  if (reply.silent) return;
  const auto payload = reply.payload.value_or(default_payload(r.command));
  auto frame = encode_tactile_response(r.command, r.sequence, reply.status, payload, reply.bad_crc);
  // Added after sealing, so the CRC does not cover the prefix, but a split counts it when halving.
  frame.insert(frame.begin(), reply.prefix.begin(), reply.prefix.end());
  send(frame, !reply.split);
}

void FakeGlove::run() {
  std::vector<std::uint8_t> acc;
  std::uint8_t chunk[1024];
  const int fd = master_;
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) continue;
    acc.insert(acc.end(), chunk, chunk + n);
    // Requests: AA 56, total length, command, sequence, payload, CRC.
    for (;;) {
      // Skips garbage up to the next sync pair. A lone last byte stays, as it may be the first
      // half of a pair still arriving.
      std::size_t at = 0;
      while (at + 1 < acc.size() && !(acc[at] == kTactileSync && acc[at + 1] == kTactileKindRequest)) ++at;
      acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(at));
      if (acc.size() < 4) break;
      const std::size_t total = acc[2] | (acc[3] << 8);
      // Too short for the fixed fields, so this was no real header: drop one byte and search
      // again.
      if (total < kTactileRequestOverhead) {
        acc.erase(acc.begin());
        continue;
      }
      if (acc.size() < total) break;
      Request r;
      r.command = static_cast<std::uint16_t>(acc[4] | (acc[5] << 8));
      r.sequence = static_cast<std::uint16_t>(acc[6] | (acc[7] << 8));
      // With a total of 12, bytes 8 and 9 are the payload and the last two the CRC, which is not
      // compared.
      r.payload.assign(acc.begin() + 8, acc.begin() + static_cast<std::ptrdiff_t>(total - 2));
      acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(total));
      answer(r);
    }
  }
}

}  // namespace kivo_hand::testing
