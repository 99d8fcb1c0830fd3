// The typed stream of every payload type, compiled once here.
#include "kivo_client/stream/typed_stream.hpp"

namespace kivo_client::stream {

#define KIVO_PAYLOAD_TYPE(T) template class Stream<T>;
#include "kivo_client/stream/payload_types.inc"
#undef KIVO_PAYLOAD_TYPE

}  // namespace kivo_client::stream
