/*
 * Gives the name written into Chunk and Chunk Index records, empty for stored chunks.
 */
#include "kivo_mcap/compression.hpp"

namespace kivo_mcap {

std::string_view compression_name(Compression c) noexcept {
  switch (c) {
    case Compression::Lz4: return "lz4";
    case Compression::Zstd: return "zstd";
    case Compression::None: break;
  }
  return "";
}

}  // namespace kivo_mcap
