#include "engine/storage/zlib_codec.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

namespace orvdb::zlib {

namespace {

uint64_t inflate_bound(uint64_t input, uint64_t limit) {
  unsigned __int128 b = static_cast<unsigned __int128>(input) * 1032 + 64;
  if (b > limit) return limit;
  return static_cast<uint64_t>(b);
}

std::string zlib_text(const z_stream& zs, int ret) {
  if (zs.msg) return zs.msg;
  return zError(ret);
}

// One deflate state per thread and stream form, reset between streams
// instead of set up anew: setting one up takes about a quarter MiB, which the
// allocator hands back and faults in again for every page and posting. A
// reset state compresses exactly as a fresh one.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  // The state for `level` and `window_bits` (negative: raw deflate), ready
  // for a new stream; null when zlib refuses the settings.
  z_stream* get(int level, int window_bits) {
    if (ready_ && level_ == level && window_bits_ == window_bits && deflateReset(&zs_) == Z_OK) return &zs_;
    if (ready_) deflateEnd(&zs_);
    ready_ = false;
    zs_ = z_stream{};
    if (deflateInit2(&zs_, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    ready_ = true;
    level_ = level;
    window_bits_ = window_bits;
    return &zs_;
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
  int level_ = 0;
  int window_bits_ = 0;
};

thread_local Deflater t_zlib_deflater;  // zlib streams (compress)
thread_local Deflater t_raw_deflater;   // raw deflate blocks (append)

}  // namespace

namespace internal {

std::vector<uint8_t> compress_stored(std::span<const uint8_t> bytes) {
  constexpr size_t kBlock = 65535;
  std::vector<uint8_t> out;
  out.reserve(bytes.size() + (bytes.size() / kBlock + 1) * 5 + 6);
  out.push_back(0x78);  // deflate, 32 KiB window
  out.push_back(0x01);  // no dictionary, fastest; (0x78 << 8 | 0x01) % 31 == 0
  size_t i = 0;
  do {
    size_t n = std::min(kBlock, bytes.size() - i);
    bool last = i + n == bytes.size();
    out.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00
    out.push_back(uint8_t(n));
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(~n));
    out.push_back(uint8_t(~n >> 8));
    out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(i), bytes.begin() + static_cast<ptrdiff_t>(i + n));
    i += n;
  } while (i < bytes.size());
  uLong a = adler32_z(adler32_z(0, nullptr, 0), bytes.data(), bytes.size());
  out.push_back(uint8_t(a >> 24));
  out.push_back(uint8_t(a >> 16));
  out.push_back(uint8_t(a >> 8));
  out.push_back(uint8_t(a));
  return out;
}

}  // namespace internal

std::vector<uint8_t> compress(std::span<const uint8_t> bytes, int level) {
  const uLong bound = compressBound(bytes.size());
  static const uint8_t kEmpty = 0;
  if (bound > UINT_MAX) {
    // Beyond one call's reach: compress2 feeds it piece by piece.
    uLongf len = bound;
    std::vector<uint8_t> out(len);
    if (compress2(out.data(), &len, bytes.data(), bytes.size(), level) != Z_OK) return internal::compress_stored(bytes);
    out.resize(len);
    return out;
  }
  z_stream* zs = t_zlib_deflater.get(level, 15);
  if (!zs) return internal::compress_stored(bytes);
  std::vector<uint8_t> out(bound);
  zs->next_in = const_cast<Bytef*>(bytes.empty() ? &kEmpty : bytes.data());
  zs->avail_in = static_cast<uInt>(bytes.size());
  zs->next_out = out.data();
  zs->avail_out = static_cast<uInt>(bound);
  if (deflate(zs, Z_FINISH) != Z_STREAM_END) return internal::compress_stored(bytes);
  out.resize(static_cast<size_t>(zs->total_out));
  return out;
}

namespace {

// The inflation of decompress_with_limit; with `ends`, it stops at every
// block boundary (Z_BLOCK) to note where the last block starts and where
// the deflate data ends.
expected<std::vector<uint8_t>, std::string> inflate_limited(std::span<const uint8_t> bytes, uint64_t limit,
                                                            StreamEnds* ends) {
  const uint64_t bound = inflate_bound(bytes.size(), limit);
  auto exceeds = [&] {
    return unexpected<std::string>("decompressed data exceeds the limit of " + std::to_string(bound) + " bytes");
  };
  if (bound > std::numeric_limits<size_t>::max()) return exceeds();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return unexpected<std::string>("zlib inflate could not start");
  // The output grows as the stream produces it: the bound may be 1032 times
  // the input, far more than most streams hold.
  std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(bound, std::max<uint64_t>(bytes.size() * 4, 4096))));
  const uint8_t* in = bytes.data();
  size_t in_left = bytes.size();
  size_t produced = 0;
  int ret = Z_OK;
  std::string err;
  bool ended = false;
  for (;;) {
    if (zs.avail_in == 0 && in_left > 0) {
      size_t step = std::min<size_t>(in_left, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(step);
      in += step;
      in_left -= step;
    }
    uint8_t probe;
    if (produced == out.size() && out.size() < bound) {
      out.resize(static_cast<size_t>(std::min<uint64_t>(bound, uint64_t{out.size()} * 2)));
    }
    bool probing = produced == out.size();
    if (probing) {  // full: one more byte of output means the bound is exceeded
      zs.next_out = &probe;
      zs.avail_out = 1;
    } else {
      zs.next_out = out.data() + produced;
      zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
    }
    uInt before = zs.avail_out;
    ret = inflate(&zs, ends ? Z_BLOCK : Z_NO_FLUSH);
    size_t got = before - zs.avail_out;
    if (ends && ret == Z_OK && (zs.data_type & 128) && !ended) {
      // Bits after the two-byte head: the next block's start, or the end
      // when the block just read was the last.
      const uint64_t bits = uint64_t{zs.total_in} * 8 - static_cast<uint64_t>(zs.data_type & 7);
      if (bits >= 16) {
        if (zs.data_type & 64) {
          ends->end = bits - 16;
          ended = true;
        } else {
          ends->last_block = bits - 16;
        }
      }
    }
    if (probing && got > 0) {
      inflateEnd(&zs);
      return exceeds();
    }
    produced += got;
    if (ret == Z_STREAM_END) break;
    if (ret == Z_NEED_DICT) {
      err = "zlib stream needs a preset dictionary";
      break;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      err = zlib_text(zs, ret);
      break;
    }
    if (got == 0 && zs.avail_in == 0 && in_left == 0) {
      err = "zlib stream truncated";
      break;
    }
  }
  bool trailing = ret == Z_STREAM_END && (zs.avail_in > 0 || in_left > 0);
  inflateEnd(&zs);
  if (!err.empty()) return unexpected<std::string>(std::move(err));
  if (trailing) return unexpected<std::string>("bytes after the end of the zlib stream");
  // Without a marked end the ends are unknown: a last block that ends
  // nowhere cannot be extended.
  if (ends && !ended) *ends = StreamEnds{};
  out.resize(produced);
  return out;
}

}  // namespace

expected<std::vector<uint8_t>, std::string> decompress_with_limit(std::span<const uint8_t> bytes, uint64_t limit) {
  return inflate_limited(bytes, limit, nullptr);
}

expected<std::vector<uint8_t>, std::string> decompress_with_ends(std::span<const uint8_t> bytes, uint64_t limit,
                                                                 StreamEnds& ends) {
  ends = StreamEnds{};
  return inflate_limited(bytes, limit, &ends);
}

namespace {

uint32_t get_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Where the last block of a raw deflate stream starts and where the stream
// ends, in bits from its first byte, found by inflating it block by block.
// None unless it inflates to exactly `expect` and ends in its last byte.
// A zlib head for deflate with a 32 KiB window and no dictionary: the new
// blocks may reach back a full window, so a stream that declares a smaller
// one is compressed whole instead.
bool plain_head(std::span<const uint8_t> stored) {
  const uint8_t cmf = stored[0];
  const uint8_t flg = stored[1];
  return (cmf & 0x0f) == 8 && (cmf >> 4) == 7 && (cmf * 256u + flg) % 31 == 0 && (flg & 0x20) == 0;
}

std::optional<StreamEnds> deflate_ends(std::span<const uint8_t> raw, std::span<const uint8_t> expect) {
  if (raw.empty() || raw.size() > UINT_MAX) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  uint8_t window[16384];
  StreamEnds at;
  size_t produced = 0;
  bool ended = false;
  bool ok = false;
  for (;;) {
    zs.next_out = window;
    zs.avail_out = sizeof window;
    // Z_BLOCK: inflate returns at every block boundary, so the start of
    // each block is seen.
    const int ret = inflate(&zs, Z_BLOCK);
    const size_t got = sizeof window - zs.avail_out;
    if (got > expect.size() - produced || (got > 0 && std::memcmp(window, expect.data() + produced, got) != 0)) break;
    produced += got;
    if (ret == Z_STREAM_END) {
      ok = ended && produced == expect.size() && zs.avail_in == 0 && (at.end + 7) / 8 == raw.size();
      break;
    }
    if (ret != Z_OK) break;
    // At a block boundary: the bit where the next block starts, or where
    // the stream ends when the block just read was marked last.
    if ((zs.data_type & 128) && !ended) {
      const uint64_t bits = uint64_t{zs.total_in} * 8 - static_cast<uint64_t>(zs.data_type & 7);
      if (zs.data_type & 64) {
        at.end = bits;
        ended = true;
      } else {
        at.last_block = bits;
      }
    }
  }
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return at;
}

}  // namespace

std::optional<std::vector<uint8_t>> append(std::span<const uint8_t> stored, std::span<const uint8_t> before,
                                           std::span<const uint8_t> tail, int level) {
  if (stored.size() < 7 || !plain_head(stored)) return std::nullopt;
  const std::optional<StreamEnds> ends = deflate_ends(stored.subspan(2, stored.size() - 6), before);
  if (!ends) return std::nullopt;
  return append(stored, *ends, before, tail, level);
}

std::optional<std::vector<uint8_t>> append(std::span<const uint8_t> stored, const StreamEnds& ends_in,
                                           std::span<const uint8_t> before, std::span<const uint8_t> tail,
                                           int level) {
  // A plain zlib head (deflate, no dictionary) and a trailer that checks
  // out against `before`.
  if (stored.size() < 7 || tail.size() > UINT_MAX || !plain_head(stored)) return std::nullopt;
  const uint32_t old_adler = get_be32(stored.data() + stored.size() - 4);
  if (adler32_z(adler32_z(0, nullptr, 0), before.data(), before.size()) != old_adler) return std::nullopt;
  const std::span<const uint8_t> raw = stored.subspan(2, stored.size() - 6);
  // The deflate data fills the bytes before the checksum exactly.
  if (ends_in.end == 0 || (ends_in.end + 7) / 8 != raw.size() || ends_in.last_block >= ends_in.end)
    return std::nullopt;
  const StreamEnds* ends = &ends_in;
  const size_t whole = static_cast<size_t>(ends->end / 8);
  const int spare = static_cast<int>(ends->end % 8);
  const size_t flag_byte = static_cast<size_t>(ends->last_block / 8);
  const uint8_t flag_bit = static_cast<uint8_t>(1u << (ends->last_block % 8));
  if (flag_byte >= whole || (raw[flag_byte] & flag_bit) == 0) return std::nullopt;

  z_stream* zs = t_raw_deflater.get(level, -15);
  if (!zs) return std::nullopt;
  // The new blocks may refer back into the last bytes of `before`; a small
  // dictionary keeps the set-up cheap and catches the near repeats.
  constexpr size_t kDict = 4096;
  const std::span<const uint8_t> dict = before.subspan(before.size() - std::min(before.size(), kDict));
  std::vector<uint8_t> out;
  bool ok = dict.empty() || deflateSetDictionary(zs, dict.data(), static_cast<uInt>(dict.size())) == Z_OK;
  // The bits of the old stream's last, partial byte go first.
  if (ok && spare > 0) ok = deflatePrime(zs, spare, raw[whole] & ((1 << spare) - 1)) == Z_OK;
  if (ok) {
    const size_t bound = deflateBound(zs, static_cast<uLong>(tail.size())) + 8;
    out.resize(2 + whole + bound + 4);
    std::memcpy(out.data(), stored.data(), 2);
    std::memcpy(out.data() + 2, raw.data(), whole);
    out[2 + flag_byte] = static_cast<uint8_t>(out[2 + flag_byte] & ~flag_bit);
    zs->next_in = const_cast<Bytef*>(tail.data());
    zs->avail_in = static_cast<uInt>(tail.size());
    zs->next_out = out.data() + 2 + whole;
    zs->avail_out = static_cast<uInt>(bound);
    ok = deflate(zs, Z_FINISH) == Z_STREAM_END;
  }
  if (!ok) return std::nullopt;
  const size_t made = static_cast<size_t>(zs->total_out);
  const uLong a = adler32_combine(old_adler, adler32_z(adler32_z(0, nullptr, 0), tail.data(), tail.size()),
                                  static_cast<z_off_t>(tail.size()));
  out.resize(2 + whole + made + 4);
  uint8_t* p = out.data() + 2 + whole + made;
  p[0] = static_cast<uint8_t>(a >> 24);
  p[1] = static_cast<uint8_t>(a >> 16);
  p[2] = static_cast<uint8_t>(a >> 8);
  p[3] = static_cast<uint8_t>(a);
  return out;
}

}  // namespace orvdb::zlib
