#include "engine/storage/zlib_codec.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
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
  uLongf len = compressBound(bytes.size());
  std::vector<uint8_t> out(len);
  static const uint8_t kEmpty = 0;
  int r = compress2(out.data(), &len, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), level);
  if (r != Z_OK) return internal::compress_stored(bytes);
  out.resize(len);
  return out;
}

struct Deflater::Stream {
  z_stream zs{};
  ~Stream() { deflateEnd(&zs); }
};

Deflater::Deflater(int level) noexcept : level_(level) {}
Deflater::~Deflater() = default;
Deflater::Deflater(Deflater&&) noexcept = default;
Deflater& Deflater::operator=(Deflater&&) noexcept = default;

std::vector<uint8_t> Deflater::compress(std::span<const uint8_t> bytes) {
  // Inputs beyond one zlib call are rare here; compress() feeds them in parts.
  if (bytes.size() > std::numeric_limits<uInt>::max() / 2) return zlib::compress(bytes, level_);
  if (!stream_) {
    auto s = std::make_unique<Stream>();
    if (deflateInit(&s->zs, level_) != Z_OK) return zlib::compress(bytes, level_);
    stream_ = std::move(s);
  } else if (deflateReset(&stream_->zs) != Z_OK) {
    stream_.reset();
    return zlib::compress(bytes, level_);
  }
  static const uint8_t kEmpty = 0;
  std::vector<uint8_t> out(compressBound(bytes.size()));
  z_stream& zs = stream_->zs;
  zs.next_in = const_cast<Bytef*>(bytes.empty() ? &kEmpty : bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
    stream_.reset();
    return zlib::compress(bytes, level_);
  }
  out.resize(zs.total_out);
  return out;
}

expected<std::vector<uint8_t>, std::string> decompress_with_limit(std::span<const uint8_t> bytes, uint64_t limit) {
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
    ret = inflate(&zs, Z_NO_FLUSH);
    size_t got = before - zs.avail_out;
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
  out.resize(produced);
  return out;
}

}  // namespace orvdb::zlib
