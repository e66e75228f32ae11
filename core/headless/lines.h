// The line side of the headless mode: reading request lines from a pipe,
// turning a line into a request object, and writing one compact JSON reply
// line per request, plus the small reply values the headless operations
// share.
//
// A reply line is the wire envelope with its members sorted by name. The
// request's "id" is echoed as the reply's "id"; a reply that has an "id" of
// its own (a new account's, attachment's or token's) carries it as
// "result_id", so a reader never sees two members of one name. Requests
// that name a token or an attachment do so in "token_id" or
// "attachment_id", and a line that repeats a key is refused, so the echo
// never selects what is revoked, read or deleted. Nothing here
// keeps state beyond the reader's buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "core/store/progress.h"
#include "engine/value/val.h"

namespace orvalin::headless {

// The text of the I/O error for a line that is not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Buffered reading of lines from a descriptor the reader does not own.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // One line without its LF (and a CR before it); nullopt at the end of
  // input. The last line may end without LF. A line that is not UTF-8 is
  // the I/O error kNotUtf8; read failures are their I/O errors.
  Result<std::optional<std::string>> read_line();

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Writes the text and a line feed completely (EINTR and short writes
// retried); the I/O error otherwise.
Result<void> write_line(int fd, std::string_view text);

// White space trimmed; nullopt for a blank line; BAD_REQUEST.json {detail}
// for text that is not one JSON value or that repeats a key in one of its
// objects (the reader would keep the last silently),
// BAD_REQUEST.request_not_object for another value than an object.
Result<std::optional<orvdb::val::Val>> parse_request(std::string_view line);

// A line's "id" is the correlation echo only. The operations that name an
// object by number take it from a field of their own ("token_id",
// "attachment_id"); none for every other operation.
std::optional<std::string_view> object_id_field(std::string_view op);
// The request as the engines run it: for those operations the wire
// protocol's "id" set from the line's own field (which is taken out);
// BAD_REQUEST.field_missing {field} without it, the field reader's error
// for a value that is not a number. Other requests unchanged.
Result<orvdb::val::Val> wire_request(std::string_view op, const orvdb::val::Val& request);
// The catalog reply as a line sends it: those operations list their own
// field in place of "id".
orvdb::val::Val line_catalog(orvdb::val::Val catalog);

// The reply text of one request: an error becomes the failure envelope; a
// reply's own "id" is renamed "result_id"; the echoed id is appended when
// given and the reply is an object. A reply the JSON writer refuses becomes
// the fallback line.
std::pair<std::string, bool> reply_line(const std::optional<orvdb::val::Val>& id, Result<orvdb::val::Val> result,
                                        bool quit);
// A count or number as a reply value.
inline orvdb::val::Val num(uint64_t n) { return orvdb::val::Val(static_cast<unsigned long long>(n)); }

// The progress lines of a request that asked for them ("progress": true),
// written before its reply: {"id": the request's id when it had one,
// "progress": {"done", "phase", "total"}}. The first and the last report of
// each phase are written, between them at most one every kProgressEveryMs.
// `now_ms` is a monotonic clock; `write` gets each line without its LF.
inline constexpr uint64_t kProgressEveryMs = 1000;
progress::Report progress_lines(std::optional<orvdb::val::Val> id, std::function<void(std::string_view)> write,
                                std::function<uint64_t()> now_ms);

// The fixed failure line carrying the writer's error text.
std::string fallback_line(std::string_view writer_error);

// The request's "op" when it is a text, else the empty text.
std::string op_of(const orvdb::val::Val& request);

// The reply of one input line, or none for a blank line: the request is
// parsed, answer(op, request) gives its result, and "quit" ends the loop
// after its reply.
template <class Answer>
std::optional<std::pair<std::string, bool>> answer_line(std::string_view line, Answer&& answer) {
  auto parsed = parse_request(line);
  if (!parsed) return reply_line(std::nullopt, fail(std::move(parsed).error()), false);
  if (!*parsed) return std::nullopt;
  const orvdb::val::Val& request = **parsed;
  std::optional<orvdb::val::Val> id;
  if (const orvdb::val::Val* v = request.get("id")) id = *v;
  const std::string op = op_of(request);
  auto wire = wire_request(op, request);
  if (!wire) return reply_line(id, fail(std::move(wire).error()), false);
  return reply_line(id, answer(op, *wire), op == "quit");
}

// ---- Shared reply values ----
enum class SaveState : uint8_t { stored, local, unchanged };
// stored: {"ok", "state": "stored", "seq"}; local and unchanged without seq.
orvdb::val::Val save_reply(SaveState state, uint64_t seq);
// {"error": true, "code", "line": null, "info": the error's record}.
orvdb::val::Val error_finding(std::string_view code, const error::Error& e);
// (v, text, "synced") for each (v, text) of a mirror lane, in order.
std::vector<std::tuple<uint64_t, std::string, std::string>> mark_synced(
    std::vector<std::pair<uint64_t, std::string>> cells);

}  // namespace orvalin::headless
