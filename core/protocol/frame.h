// Message frames between client and server, and the reply envelope.
//
// A frame is a 4-byte big-endian length N (at most 16 MiB) followed by N
// bytes of UTF-8 JSON holding one object. `read_msg` and `write_msg` are
// written once over `ByteStream`, the three calls any transport offers
// (exact reads, whole writes, flush); the TLS streams of client and server
// implement it. Objects go out with their keys sorted at every depth
// (`val::Val::to_json`); readers accept any order.
//
// After a failed read the stream position is undefined: callers treat any
// read error as the end of the connection. A failed write leaves the bytes
// already written on the stream. Nothing here keeps state between calls.
//
// Memory: a payload is held in steps of kReadStep as its bytes arrive, so a
// peer that announces a large frame and stalls costs one step, not the
// announced length. Payloads above one step live in an anonymous mapping
// that is returned to the system when the read ends. A server passes one
// `FrameBudget` to all its readers to bound the bytes held at once.
//
// Replies: `ok(fields)` is {"ok": true, fields...}; `err(error)` is the flat
// failure object {"ok": false, "code", "key", "params", "error"};
// `error_of(reply)` turns a received failure object back into an error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "core/store/error.h"
#include "engine/value/val.h"

namespace orvalin::protocol {

// The largest payload of a frame, in bytes, in both directions.
inline constexpr uint32_t kMaxFrame = 16u << 20;

// The only protocol version.
inline constexpr uint64_t kProtocolVersion = 2;

// The bytes a reader takes from the stream (and from a budget) at a time.
inline constexpr uint32_t kReadStep = 64u << 10;

// The bytes of frame payloads that the readers sharing it hold at once. A
// reader takes a step's bytes before it reads them and gives all back when
// the frame is read; a reader that finds the budget spent waits for bytes
// to come back, up to the budget's wait. Safe on any thread.
class FrameBudget {
 public:
  FrameBudget(uint64_t bytes, std::chrono::milliseconds wait) : limit_(bytes), wait_(wait) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // false when the bytes did not become free within the wait, or once the
  // budget is closed.
  bool take(uint64_t n);
  void give(uint64_t n) noexcept;
  // Refuses every later take and wakes the waiting readers.
  void close();
  uint64_t in_use() const;
  uint64_t limit() const noexcept { return limit_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const uint64_t limit_;
  const std::chrono::milliseconds wait_;
  uint64_t used_ = 0;
  bool closed_ = false;
};

// A connected byte stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills `out` completely. false when the stream ended before `out` was
  // full (at its start or part-way); an error for every other failure.
  virtual Result<bool> read_exact(std::span<uint8_t> out) = 0;
  // Writes all of `data` or fails.
  virtual Result<void> write_all(std::span<const uint8_t> data) = 0;
  virtual Result<void> flush() = 0;
};

// One object, or nullopt when the peer closed the stream before or inside
// the 4 length bytes. A payload over `max` bytes (kMaxFrame unless a caller
// narrows it, as a server does before login) is BAD_REQUEST.frame_too_large
// {bytes} (the payload is not read), an I/O error for a stream failure or an
// early end inside the payload (ENOBUFS when `budget` had no room for the
// next step within its wait), BAD_REQUEST.not_utf8,
// BAD_REQUEST.json {detail} (also for an empty payload),
// BAD_REQUEST.not_object.
Result<std::optional<orvdb::val::Val>> read_msg(ByteStream& stream, uint32_t max = kMaxFrame,
                                                FrameBudget* budget = nullptr);

// Length, payload, flush. Errors: the JSON writer's error for a value
// without JSON form and BAD_REQUEST.message_too_large {bytes} (nothing
// written in both cases); the stream's error of the first failing step.
Result<void> write_msg(ByteStream& stream, const orvdb::val::Val& value);

// The pairs as one object, in their order. A key given twice keeps its first
// place and takes the later value (an object holds each key once).
orvdb::val::Val map(orvdb::val::Dict pairs);

// {"ok": true} followed by the fields in their order.
orvdb::val::Val ok(orvdb::val::Dict fields = {});

// {"ok": false, "code", "key", "params" (texts), "error" (the message)}.
orvdb::val::Val err(const error::Error& e);

// The error received from a server in a failure reply: "code" (else
// "INTERNAL"), "key" (else the code), "params" (else none; values as text),
// "error" (else "unknown error").
error::Error error_of(const orvdb::val::Val& reply);

// 2 when offered, else nullopt.
std::optional<uint64_t> negotiate(std::span<const int64_t> offered);

}  // namespace orvalin::protocol
