// The codec instances of the quaternions, scalars, String and vectors, and the
// by-schema transcoders of those with a schema ID.
#include "define_instances.hpp"
#include "transcode.hpp"

namespace kivo_core::codec {

#include "kivo_core/codec/scalar_instances.inc"

}  // namespace kivo_core::codec

namespace kivo_core::codec::transcode_detail {

#define KIVO_SCALAR_TRANSCODE_(id, T, name) KIVO_TRANSCODE_INSTANCE(T)
KIVO_SCALAR_IDS(KIVO_SCALAR_TRANSCODE_)
#undef KIVO_SCALAR_TRANSCODE_

}  // namespace kivo_core::codec::transcode_detail
