/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or in pieces. A Sha256
 * object owns one digest context: the constructor allocates and starts it, update feeds it, and
 * finish takes the digest and starts it again, so the same object can hash the next message.
 * OpenSSL failures end the process through require and do not reach the caller.
 */
#include "kivo_formats/digest/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kivo_formats::digest {

namespace {

// EVP fails only when it cannot allocate or SHA-256 is not available at all
// (a broken OpenSSL installation); neither is a condition a caller handles.
void require(int ok, const char* what) {
  if (ok != 1) {
    std::fprintf(stderr, "kivo_formats: SHA-256: %s failed\n", what);
    std::abort();
  }
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void start(EVP_MD_CTX* ctx) { require(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex"); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  require(ctx_ != nullptr, "EVP_MD_CTX_new");
  start(as_ctx(ctx_));
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

// Leaves the source with a null context, which EVP_MD_CTX_free accepts, so only the new owner
// frees it.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  // Without this test a self-move would free the context it is about to keep.
  if (this != &o) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  require(EVP_DigestUpdate(as_ctx(ctx_), data.data(), data.size()), "EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  require(EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &n), "EVP_DigestFinal_ex");
  start(as_ctx(ctx_));
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int n = 0;
  require(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr), "EVP_Digest");
  return out;
}

std::string to_hex(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(64, '0');
  // Each byte gives two digits, high half first, so 0x0A becomes 0a with its leading zero kept.
  for (std::size_t i = 0; i < d.size(); ++i) {
    s[2 * i] = kDigits[d[i] >> 4];
    s[2 * i + 1] = kDigits[d[i] & 0xF];
  }
  return s;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }

}  // namespace kivo_formats::digest
