#include "engine/value/varint.h"

#include <cassert>
#include <iterator>
#include <memory>
#include <new>
#include <string>

namespace orvdb::nat {

namespace {

constexpr const char* kPremature = "VarUInt ends prematurely";

enum class Fast { Done, Premature, TooLong };

// Up to ten bytes into one word. TooLong: the tenth byte is above 0x01 (it
// either carries bits past 63 or continues); nothing is consumed then.
inline Fast read_u64(const uint8_t* d, size_t avail, uint64_t& v, size_t& used) noexcept {
  if (avail >= 10) {
    // Whole varint in range: no bound checks in the loop.
    uint64_t x = 0;
    for (size_t i = 0; i < 9; ++i) {
      uint8_t b = d[i];
      x |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        v = x;
        used = i + 1;
        return Fast::Done;
      }
    }
    if (d[9] > 0x01) return Fast::TooLong;
    v = x | (static_cast<uint64_t>(d[9]) << 63);
    used = 10;
    return Fast::Done;
  }
  // Fewer than ten bytes left: the varint must end within them.
  uint64_t x = 0;
  for (size_t i = 0; i < avail; ++i) {
    uint8_t b = d[i];
    x |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      v = x;
      used = i + 1;
      return Fast::Done;
    }
  }
  return Fast::Premature;
}

}  // namespace

void put_vu64(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void put_vu_big(std::vector<uint8_t>& out, const big::BigInt& v) {
  assert(v.sign() >= 0);
  size_t limbs = v.limb_count();
  if (limbs <= 1) {
    put_vu64(out, v.to_u64());
    return;
  }
  const mp_limb_t* d = mpz_limbs_read(v.get());
  size_t bits = v.bit_length();
  size_t n = (bits + 6) / 7;
  size_t start = out.size();
  out.resize(start + n);
  uint8_t* o = out.data() + start;
  for (size_t i = 0; i < n; ++i) {
    size_t off = 7 * i;
    size_t li = off / 64;
    unsigned sh = static_cast<unsigned>(off % 64);
    uint64_t g = d[li] >> sh;
    if (sh > 57 && li + 1 < limbs) g |= d[li + 1] << (64 - sh);
    o[i] = static_cast<uint8_t>((g & 0x7F) | (i + 1 < n ? 0x80 : 0));
  }
}

void put_vi_big(std::vector<uint8_t>& out, const big::BigInt& v) {
  if (v.fits_i64()) {
    // Every signed 64-bit value maps into one unsigned word.
    int64_t n = v.to_i64();
    uint64_t z = n >= 0 ? static_cast<uint64_t>(n) << 1 : ((static_cast<uint64_t>(-(n + 1))) << 1) | 1;
    put_vu64(out, z);
    return;
  }
  big::BigInt z = v.abs().shl(1);
  if (v.sign() < 0) z = z - big::BigInt(1);
  if (z.fits_u64())
    put_vu64(out, z.to_u64());
  else
    put_vu_big(out, z);
}

Result<uint64_t> get_vu_u64(std::span<const uint8_t> in, size_t& pos, std::string_view label) {
  if (pos >= in.size()) return fail(error::Kind::Corruption, kPremature);
  const uint8_t* d = in.data() + pos;
  if (d[0] < 0x80) {
    ++pos;
    return uint64_t{d[0]};
  }
  uint64_t v = 0;
  size_t used = 0;
  switch (read_u64(d, in.size() - pos, v, used)) {
    case Fast::Done:
      pos += used;
      return v;
    case Fast::Premature:
      return fail(error::Kind::Corruption, kPremature);
    case Fast::TooLong:
      break;
  }
  std::string msg(label);
  msg += ": value too large";
  return fail(error::Kind::Corruption, std::move(msg));
}

Result<Nat> get_vu(std::span<const uint8_t> in, size_t& pos) {
  if (pos >= in.size()) return fail(error::Kind::Corruption, kPremature);
  const uint8_t* d = in.data() + pos;
  size_t avail = in.size() - pos;
  if (d[0] < 0x80) {
    ++pos;
    return Nat(d[0]);
  }
  uint64_t v = 0;
  size_t used = 0;
  switch (read_u64(d, avail, v, used)) {
    case Fast::Done:
      pos += used;
      return Nat(v);
    case Fast::Premature:
      return fail(error::Kind::Corruption, kPremature);
    case Fast::TooLong:
      break;
  }

  // Long form: find the end first, so nothing is allocated for a varint that
  // the input does not actually contain.
  size_t len = 10;
  while (len <= avail && (d[len - 1] & 0x80)) ++len;
  if (len > avail) return fail(error::Kind::Corruption, kPremature);

  size_t nlimbs = len / 64 * 7 + ((len % 64) * 7 + 63) / 64;
  // Values of a few hundred bits (the common long case) stay on the stack.
  uint64_t local[16] = {};
  std::unique_ptr<uint64_t[]> heap;
  uint64_t* limbs = local;
  if (nlimbs > std::size(local)) {
    heap.reset(new (std::nothrow) uint64_t[nlimbs]());
    if (!heap)
      return fail(error::Kind::Memory,
                  "VarUInt with " + std::to_string(len) + " bytes: memory allocation failed");
    limbs = heap.get();
  }
  for (size_t i = 0; i < len; ++i) {
    uint64_t g = d[i] & 0x7F;
    size_t off = 7 * i;
    size_t li = off / 64;
    unsigned sh = static_cast<unsigned>(off % 64);
    limbs[li] |= g << sh;
    if (sh > 57) limbs[li + 1] |= g >> (64 - sh);
  }
  // Over-long forms of small values carry zero limbs on top.
  size_t n = nlimbs;
  while (n > 0 && limbs[n - 1] == 0) --n;
  Nat r = n <= 1 ? Nat(n == 0 ? 0 : limbs[0]) : Nat::from_big(big::BigInt::from_limbs(limbs, n));
  pos += len;
  return r;
}

big::BigInt zigzag_decode(const Nat& z) {
  if (const big::BigInt* b = z.big_ptr()) {
    big::BigInt h = b->shr(1);
    if (b->is_odd()) return -h - big::BigInt(1);
    return h;
  }
  uint64_t w = z.small();
  if (w & 1) return big::BigInt(-static_cast<int64_t>(w >> 1) - 1);
  return big::BigInt::from_u64(w >> 1);
}

}  // namespace orvdb::nat
