/*
 * Turns JSON objects into length-prefixed frames on a ByteStream and back, and builds and decodes
 * the reply objects they carry. read_msg goes through length, size check, payload, UTF-8 check and
 * JSON parse, and each stage has its own error. While the payload comes in, a Held books its bytes
 * in the FrameBudget that the caller may pass, and its destructor returns them on every exit.
 * write_msg has the whole text ready before it writes the first byte. ok and err both go through
 * map, so a reply holds each top-level key once.
 */
#include "core/protocol/frame.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/mapped_buffer.h"
#include "engine/value/utf8.h"

namespace orvalin::protocol {

using error::Error;
using orvdb::val::Dict;
using orvdb::val::Val;

namespace {

error::Error coded(std::string_view key, error::Params params = {}) { return error::Error::msg(key, std::move(params)); }

// The rule of the message catalogue's parameter texts: a text as it is, an
// integer in decimal, anything else in its printed form.
std::string param_text(const Val& v) {
  if (const std::string* s = v.if_str()) return *s;
  return v.py_str();
}

// The bytes a frame read took from its budget, given back when it ends.
class Held {
 public:
  explicit Held(FrameBudget* budget) : budget_(budget) {}
  // A copy would give the same bytes back twice.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (budget_ != nullptr) budget_->give(bytes_);
  }
  Result<void> take(uint64_t n) {
    if (budget_ == nullptr) return {};
    if (!budget_->take(n))
      return fail(Error(orvdb::error::IoError{
          ENOBUFS, "no room for the message: frames being read hold " + std::to_string(budget_->limit()) + " bytes"}));
    // Counted only after the budget granted them, so the destructor does not give back a refused
    // step.
    bytes_ += n;
    return {};
  }

 private:
  FrameBudget* budget_;
  uint64_t bytes_ = 0;
};

Error early_end() { return Error(orvdb::error::IoError::custom("connection closed inside a frame")); }

}  // namespace

bool FrameBudget::take(uint64_t n) {
  std::unique_lock<std::mutex> g(mu_);
  // The condition is tested before any waiting, so a wait of zero still succeeds when there is
  // room. It also turns true on close, which is why closed_ is tested again below. An n above
  // limit_ can never fit and fails after the full wait.
  const bool room = cv_.wait_for(g, wait_, [&] { return closed_ || used_ + n <= limit_; });
  if (!room || closed_) return false;
  used_ += n;
  return true;
}

void FrameBudget::give(uint64_t n) noexcept {
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    used_ -= n;
  }
  // Waiters may want different amounts, so all of them wake and test again.
  cv_.notify_all();
}

void FrameBudget::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

uint64_t FrameBudget::in_use() const {
  std::lock_guard<std::mutex> g(mu_);
  return used_;
}

Result<std::optional<Val>> read_msg(ByteStream& stream, uint32_t max, FrameBudget* budget) {
  uint8_t head[4];
  ORV_ASSIGN(bool full, stream.read_exact(head));
  if (!full) return std::optional<Val>();
  // Big-endian: the bytes 0, 1, 0, 5 give 65536 + 5 = 65541.
  const uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  // Comes before any budget or buffer is touched. The smaller bound wins, so max can lower the
  // limit but not raise it.
  if (n > std::min(max, kMaxFrame)) return fail(coded("BAD_REQUEST.frame_too_large", {{"bytes", std::to_string(n)}}));

  // Declared before both buffers and so destroyed after them: the bytes return to the budget once
  // the payload's memory is gone.
  Held held(budget);
  std::string small;
  // Reserves address space only: pages are used as the bytes arrive, and
  // all of them go back to the system with the mapping.
  orvdb::platform::MappedBuffer large(n > kReadStep ? n : 0);
  if (n <= kReadStep) {
    ORV_TRY(held.take(n));
    small.assign(n, '\0');
    ORV_ASSIGN(bool got, stream.read_exact({reinterpret_cast<uint8_t*>(small.data()), small.size()}));
    if (!got) return fail(early_end());
  } else {
    std::vector<uint8_t> step(kReadStep);
    while (large.size() < n) {
      // For n = 65537 the steps are 65536 and 1. The loop relies on append growing large.size() by
      // k.
      const size_t k = std::min<size_t>(kReadStep, n - large.size());
      ORV_TRY(held.take(k));
      ORV_ASSIGN(bool got, stream.read_exact({step.data(), k}));
      if (!got) return fail(early_end());
      if (auto put = large.append({step.data(), k}); !put) return fail(Error(std::move(put.error())));
    }
  }
  const std::string_view payload =
      n <= kReadStep ? std::string_view(small)
                     : std::string_view(reinterpret_cast<const char*>(large.data()), large.size());

  // Tested before parsing, so that bad bytes are reported as not_utf8 and not as a JSON error.
  if (!orvdb::utf8::valid(payload)) return fail(coded("BAD_REQUEST.not_utf8"));
  auto v = Val::from_json(payload);
  if (!v) return fail(coded("BAD_REQUEST.json", {{"detail", v.error().to_string()}}));
  if (!v->is_dict()) return fail(coded("BAD_REQUEST.not_object"));
  return std::optional<Val>(std::move(*v));
}

Result<void> write_msg(ByteStream& stream, const Val& value) {
  ORV_ASSIGN(std::string text, value.to_json());
  if (text.size() > kMaxFrame)
    return fail(coded("BAD_REQUEST.message_too_large", {{"bytes", std::to_string(text.size())}}));
  const auto n = static_cast<uint32_t>(text.size());
  const uint8_t head[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)};
  ORV_TRY(stream.write_all(head));
  ORV_TRY(stream.write_all({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  return stream.flush();
}

Val map(Dict pairs) {
  Val out = Val::dict();
  Dict& d = *out.if_dict();
  d.reserve(pairs.size());
  for (auto& [k, v] : pairs) {
    bool replaced = false;
    // A linear search for each pair, so the cost grows with the square of the key count. The pairs
    // a=1, b=2, a=3 become a=3, b=2.
    for (auto& e : d) {
      if (e.first == k) {
        e.second = std::move(v);
        replaced = true;
        break;
      }
    }
    if (!replaced) d.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// Because map merges repeated keys, a field that is itself named ok replaces the value true but
// stays in first place.
Val ok(Dict fields) {
  Dict pairs;
  pairs.reserve(fields.size() + 1);
  pairs.emplace_back("ok", Val(true));
  for (auto& f : fields) pairs.push_back(std::move(f));
  return map(std::move(pairs));
}

Val err(const error::Error& e) {
  const error::ErrorInfo info = error::ErrorInfo::from(e);
  // A name given twice keeps its first value, the one the message shows.
  Dict params;
  for (const auto& [name, value] : info.params) {
    bool seen = false;
    for (const auto& p : params) seen = seen || p.first == name;
    if (!seen) params.emplace_back(name, Val(value));
  }
  Dict pairs;
  pairs.emplace_back("ok", Val(false));
  pairs.emplace_back("code", Val(e.code()));
  pairs.emplace_back("key", Val(info.key));
  pairs.emplace_back("params", Val(std::move(params)));
  pairs.emplace_back("error", Val(e.message()));
  return map(std::move(pairs));
}

error::Error error_of(const Val& reply) {
  error::ErrorInfo info;
  const Val* code = reply.get("code");
  info.code = code != nullptr && code->is_str() ? *code->if_str() : std::string("INTERNAL");
  const Val* key = reply.get("key");
  // Needs info.code settled first: an absent, non-text or empty key falls back to it.
  info.key = key != nullptr && key->is_str() && !key->if_str()->empty() ? *key->if_str() : info.code;
  if (const Val* ps = reply.get("params"); ps != nullptr && ps->is_dict()) {
    for (const auto& [name, value] : *ps->if_dict()) info.params.emplace_back(name, param_text(value));
  }
  const Val* message = reply.get("error");
  info.message = message != nullptr && message->is_str() ? *message->if_str() : std::string("unknown error");
  return error::Error::remote(std::move(info));
}

std::optional<uint64_t> negotiate(std::span<const int64_t> offered) {
  for (int64_t v : offered)
    if (v == static_cast<int64_t>(kProtocolVersion)) return kProtocolVersion;
  return std::nullopt;
}

}  // namespace orvalin::protocol
