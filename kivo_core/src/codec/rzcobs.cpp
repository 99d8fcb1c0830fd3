/*
 * Packs bytes so that the output holds no zero byte, and unpacks them again. The encoder puts each
 * code byte after the data it describes, so the decoder walks from the back and reverses its
 * result at the end. Decoded data may end in zeros that the input lacked.
 */
#include "kivo_core/codec/rzcobs.hpp"

#include <algorithm>

namespace kivo_core::codec {

std::vector<std::uint8_t> rzcobs_encode(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + data.size() / 7 + 2);
  unsigned run = 0;
  std::uint8_t zeros = 0;
  for (std::uint8_t byte : data) {
    if (run < 7) {
      if (byte == 0) {
        zeros = static_cast<std::uint8_t>(zeros | (1u << run));
      } else {
        out.push_back(byte);
      }
      ++run;
      if (run == 7 && zeros != 0) {
        out.push_back(zeros);
        run = 0;
        zeros = 0;
      }
    } else if (byte == 0) {
      // The zero itself is not stored but implied by the code. Here run is 7 to 133, giving 0x80
      // to 0xfe, so 0xff stays free for 134 bytes with no zero after them.
      out.push_back(static_cast<std::uint8_t>((run - 7) | 0x80));
      run = 0;
      zeros = 0;
    } else {
      out.push_back(byte);
      ++run;
      if (run == 134) {
        out.push_back(0xff);
        run = 0;
        zeros = 0;
      }
    }
  }
  if (run >= 1 && run <= 6) {
    // Unused positions are marked as zeros, which keeps the code non-zero. For 05 00, run is 2 and
    // zeros is 0x02, so the code is 0x7e and decoding yields 05 and six zeros.
    out.push_back(static_cast<std::uint8_t>((zeros | (0xffu << run)) & 0x7f));
  } else if (run >= 7) {
    out.push_back(static_cast<std::uint8_t>((run - 7) | 0x80));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> rzcobs_decode(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + data.size() / 7 + 8);
  std::size_t pos = data.size();
  auto next = [&](std::uint8_t& b) {
    if (pos == 0) return false;
    b = data[--pos];
    return true;
  };
  std::uint8_t code = 0;
  while (next(code)) {
    if (code == 0) return std::nullopt;
    if (code < 0x80) {
      for (int i = 0; i < 7; ++i) {
        if ((code & (1u << (6 - i))) == 0) {
          std::uint8_t b = 0;
          if (!next(b)) return std::nullopt;
          out.push_back(b);
        } else {
          out.push_back(0);
        }
      }
    } else if (code < 0xff) {
      const unsigned n = (code & 0x7fu) + 7;
      out.push_back(0);
      for (unsigned i = 0; i < n; ++i) {
        std::uint8_t b = 0;
        if (!next(b)) return std::nullopt;
        out.push_back(b);
      }
    } else {
      for (unsigned i = 0; i < 134; ++i) {
        std::uint8_t b = 0;
        if (!next(b)) return std::nullopt;
        out.push_back(b);
      }
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace kivo_core::codec
