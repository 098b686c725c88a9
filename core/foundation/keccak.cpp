/*
 * Hashes bytes to a 32-byte digest with a sponge over 25 lanes of 64 bits. Both keccak256 and
 * keccak256_hex end in keccak_sponge256, which XORs each 136-byte block into the first 17 lanes
 * and permutes the whole state after each. A padded final block always follows, and the digest is
 * then read from the first four lanes.
 */
#include "core/foundation/keccak.hpp"

#include <cstring>

#include "core/foundation/codec.hpp"

namespace korva {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps, walking
// the lanes along pi's cycle starting from lane 1.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

// n must stay within 1 to 63, since n = 0 would shift by 64, which is undefined; kRho holds 1 to
// 62.
constexpr std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

void keccak_f1600(std::uint64_t a[25]) {
  for (std::uint64_t rc : kRoundConstants) {
    std::uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // Moves lanes in place with one saved value: old lane 1 goes to lane 10, old lane 10 to lane
    // 7, and so on until lane 1 is written last. Lane 0 stays put.
    std::uint64_t carry = a[1];
    for (int i = 0; i < 24; ++i) {
      std::uint64_t next = a[kPi[i]];
      a[kPi[i]] = rotl(carry, kRho[i]);
      carry = next;
    }
    for (int y = 0; y < 25; y += 5) {
      // The row is copied because lanes 3 and 4 still need the old lanes 0 and 1.
      std::uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<std::uint8_t, 32> keccak256(std::span<const std::uint8_t> data) { return keccak_sponge256(data, 0x01); }

std::array<std::uint8_t, 32> keccak_sponge256(std::span<const std::uint8_t> data, std::uint8_t domain) {
  // Rate of 1088 bits: 136 bytes absorbed per permutation, 17 lanes.
  constexpr std::size_t kRate = 136;
  std::uint64_t state[25] = {};
  std::size_t offset = 0;
  while (data.size() - offset >= kRate) {
    for (std::size_t i = 0; i < kRate / 8; ++i) state[i] ^= load_le(data.data() + offset + 8 * i);
    keccak_f1600(state);
    offset += kRate;
  }
  std::uint8_t last[kRate] = {};
  const std::size_t rest = data.size() - offset;
  if (rest != 0) std::memcpy(last, data.data() + offset, rest);
  last[rest] ^= domain;
  // XOR keeps the domain byte when both land on byte 135: with rest = 135, 0x01 becomes 0x81.
  last[kRate - 1] ^= 0x80;
  for (std::size_t i = 0; i < kRate / 8; ++i) state[i] ^= load_le(last + 8 * i);
  keccak_f1600(state);

  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(state[i / 8] >> (8 * (i % 8)));
  return out;
}

std::string keccak256_hex(std::string_view data) { return hex_lower(keccak256(as_bytes(data))); }

}  // namespace korva
