// The byte link of a native connection: a USB serial port or a UDP socket,
// each carrying whole frames. The message actor owns its Transport and is its
// only user, so nothing here locks; try_send alone may also be called from
// other threads while the actor runs.
//
// send() and recv() return operation objects (futures of the runtime layer):
// await them in a task or put them in a select(). Dropping an unfinished
// receive loses no bytes that were already read; they are delivered by a
// later receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "kivo_client/discovered_device.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/time.hpp"

namespace kivo_client::transport {

using SendResult = kivo::Result<kivo::Unit, TransportError>;
// Bytes written into the caller's buffer; 0 when nothing arrived this time.
using RecvResult = kivo::Result<std::size_t, TransportError>;

// Every I/O failure of the transports: TransportError::Io with the text.
inline TransportError io_error(std::string text) { return TransportError::Io{std::move(text)}; }

// A link that the actor and plain threads read in turns: whoever holds the
// reading role reads and hands on every frame it reads, so a thread that
// waits for a stream's next message can read it itself instead of sleeping
// until the actor's worker has read it and woken it. The actor's receives
// take the role when the link is readable and nobody holds it, and give it
// back once the link is empty; a thread gives it back before it returns.
class ThreadReading {
 public:
  using Sink = void (*)(void* arg, std::span<const std::uint8_t> frame);
  using Done = bool (*)(void* arg);

  virtual ~ThreadReading();
  // On a plain thread: takes the role when nobody holds it and the link is
  // open, then reads, handing every frame to `sink` in arrival order, until
  // `done` holds (asked once the role is taken, then after the frames of
  // each read: what the previous holder handed on counts), interrupt() was
  // called and
  // `done` holds, or the link closed or failed (the actor's next receive
  // reports the failure). False when it could not take the role; nothing was
  // read then.
  virtual bool read_until(Sink sink, void* sink_arg, Done done, void* done_arg) = 0;
  // Makes a thread inside read_until ask its `done` again.
  virtual void interrupt() noexcept = 0;
};

class Transport {
 public:
  // What one call keeps between polls (its deadline, how far it got).
  struct CallState {
    std::optional<kivo::rt::Sleep> deadline;
    std::size_t step = 0;
  };

  class Recv {
   public:
    using Output = RecvResult;
    Recv(Transport& t, std::span<std::uint8_t> out) noexcept : t_(&t), out_(out) {}
    std::optional<Output> poll(kivo::rt::Context& cx) { return t_->poll_recv(cx, out_, call_); }

   private:
    Transport* t_;
    std::span<std::uint8_t> out_;
    CallState call_;
  };

  class Send {
   public:
    using Output = SendResult;
    Send(Transport& t, std::span<const std::uint8_t> frame) noexcept : t_(&t), frame_(frame) {}
    std::optional<Output> poll(kivo::rt::Context& cx) { return t_->poll_send(cx, frame_, call_); }

   private:
    Transport* t_;
    std::span<const std::uint8_t> frame_;
    CallState call_;
  };

  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport();

  // Sends one encoded frame; `frame` must stay valid until the send ends.
  Send send(std::span<const std::uint8_t> frame) noexcept { return Send(*this, frame); }
  // Sends one frame at once, from any thread and also while a send() or
  // recv() of the actor is under way: its outcome, or nothing when the frame
  // would have to wait for room (or the transport cannot send this way, the
  // default), in which case nothing was sent. The caller keeps the transport
  // alive meanwhile.
  virtual std::optional<SendResult> try_send(std::span<const std::uint8_t> frame) {
    (void)frame;
    return std::nullopt;
  }
  // Receives at most one frame into `out` (the actor passes 1500 bytes).
  Recv recv(std::span<std::uint8_t> out) noexcept { return Recv(*this, out); }
  // A frame that is already there, read without waiting: its size or the
  // error; nothing when none is waiting (or the transport cannot tell, the
  // default).
  virtual std::optional<RecvResult> try_recv(std::span<std::uint8_t> out) {
    (void)out;
    return std::nullopt;
  }
  // What lets plain threads read the link in turns with the actor (see
  // ThreadReading); none when the transport cannot (the default).
  virtual std::shared_ptr<class ThreadReading> thread_reading() { return nullptr; }
  // The device at the other end of the link.
  virtual const DiscoveredDevice& device_info() const noexcept = 0;
  // Does nothing: the port or socket is released when the transport is
  // destroyed.
  SendResult close() noexcept { return kivo::Unit{}; }

 protected:
  virtual std::optional<RecvResult> poll_recv(kivo::rt::Context& cx, std::span<std::uint8_t> out, CallState& call) = 0;
  virtual std::optional<SendResult> poll_send(kivo::rt::Context& cx, std::span<const std::uint8_t> frame,
                                              CallState& call) = 0;
};

// A transport to one known device: keeps the description of the device that
// device_info() gives out.
class DeviceTransport : public Transport {
 public:
  explicit DeviceTransport(DiscoveredDevice info) : info_(std::move(info)) {}

  const DiscoveredDevice& device_info() const noexcept final { return info_; }

 private:
  DiscoveredDevice info_;
};

}  // namespace kivo_client::transport
