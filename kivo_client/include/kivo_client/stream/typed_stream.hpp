// The typed stream of one payload type: each message of the device stream
// decoded with decode_payload<T> in the resource's data format. Receiving,
// lag and cancel-on-drop are those of every stream (stream.hpp).
//
// Like the payload codec, one instance per payload type is compiled once in
// the library (src/stream/typed_stream.cpp); including this header
// instantiates none of them.
#pragma once

#include <cstdint>
#include <optional>

#include "kivo_client/stream/payload.hpp"
#include "kivo_client/stream/stream.hpp"

namespace kivo_client::stream {

template <class T>
class Stream {
 public:
  Stream(StreamReceiver receiver, CancelSender cancel_tx, std::uint16_t stream_id, DataFormat format)
      : user_(std::move(receiver), std::move(cancel_tx), stream_id), format_(format) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) = delete;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Queues the stream id for cancelling (cancel_on_drop); never blocks a
  // runtime worker.
  ~Stream() = default;

  // Waits for the next message and decodes it.
  class Recv {
   public:
    using Output = kivo::Result<T, ClientError>;
    Recv(StreamReceiver& receiver, DataFormat format) : next_(receiver), format_(format) {}

    std::optional<Output> poll(kivo::rt::Context& cx) {
      auto got = next_.poll(cx);
      if (!got) return std::nullopt;
      if (!got->ok()) return Output(kivo::err(std::move(*got).error()));
      return decode_payload<T>(*got->value(), format_);
    }

   private:
    NextMessage next_;
    DataFormat format_;
  };

  // The next message decoded as T without waiting, or NoData, Disconnected,
  // Lagged(n) or DeserializeError. A message that does not decode counts as
  // read; the stream stays usable after every error.
  kivo::Result<T, ClientError> try_recv() {
    const auto got = KIVO_TRY(try_next_message(user_.receiver()));
    return decode_payload<T>(*got, format_);
  }

  // The same, waiting: T, or Disconnected, Lagged(n) or DeserializeError.
  // One reader at a time; borrows the stream. Dropping the future before it
  // completes consumes nothing.
  Recv recv() { return Recv(user_.receiver(), format_); }

  std::uint16_t stream_id() const noexcept { return user_.stream_id(); }
  DataFormat data_format() const noexcept { return format_; }
  // The untyped user of the stream (cancelled when it goes), for holders
  // that decode the payloads themselves.
  StreamUser into_user() && { return std::move(user_); }

 private:
  StreamUser user_;
  DataFormat format_;
};

#define KIVO_PAYLOAD_TYPE(T) extern template class Stream<T>;
#include "kivo_client/stream/payload_types.inc"
#undef KIVO_PAYLOAD_TYPE

}  // namespace kivo_client::stream
