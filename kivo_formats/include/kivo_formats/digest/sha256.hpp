// SHA-256 over OpenSSL's EVP interface: one-shot and streaming.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kivo_formats::digest {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running SHA-256: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;

  void update(std::span<const std::uint8_t> data);
  // The digest of everything given to update(); the object then starts over.
  Sha256Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

Sha256Digest sha256(std::span<const std::uint8_t> data);
// The digest as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string to_hex(const Sha256Digest& d);

}  // namespace kivo_formats::digest
