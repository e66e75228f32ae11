/*
 * Turns bytes from a descriptor into request objects and results back into single reply lines. A
 * line passes from LineReader through parse_request and wire_request to the engine, and its result
 * goes through reply_line to text that write_line sends. The request's "id" serves only as an
 * echo, so object numbers travel in fields of their own and are put under "id" just for the
 * engine. Failures along the way become error values, and a reply that can't be written as JSON is
 * replaced by a line built by hand.
 */
#include "core/headless/lines.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "core/protocol/frame.h"
#include "core/protocol/request.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::headless {

using error::Error;
using orvdb::val::Dict;
using orvdb::val::Val;

namespace {

// The room added to the buffer for one read, not a limit on a line: the buffer grows by this much
// until a line feed turns up.
constexpr size_t kReadChunk = 64 * 1024;

Error io_error(int err) { return Error::io_errno(err); }

// The end of the string that starts at `at` (a '"'), past its closing quote.
size_t string_end(std::string_view text, size_t at) {
  // A backslash takes the next character with it, so an escaped quote does not end the string. For
  // "a\"b" starting at 0 the index goes 1, 2, 4, 5 and the result is 6.
  size_t i = at + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The first key that an object of `text` (one valid JSON value) repeats,
// compared after unescaping, as the reader compares them.
std::optional<std::string> repeated_key(std::string_view text) {
  // Arrays get a level as well, so that a comma inside one is not taken for a comma of the object
  // around it.
  struct Level {
    bool object = false;
    bool key_next = false;
    std::set<std::string> keys;
  };
  std::vector<Level> open;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const size_t end = string_end(text, i);
      if (!open.empty() && open.back().key_next) {
        open.back().key_next = false;
        orvdb::val::JsonParser p(text.substr(i, end - i));
        auto key = p.string();
        if (!key) return std::nullopt;
        // Each level has its own set, so {"a":{"a":1}} repeats nothing.
        if (!open.back().keys.insert(*key).second) return std::move(*key);
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      open.push_back(Level{c == '{', c == '{', {}});
    } else if ((c == '}' || c == ']') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back().object) {
      open.back().key_next = true;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> LineReader::read_line() {
  for (;;) {
    const size_t lf = buf_.find('\n', pos_);
    // At the end of input, bytes left without a line feed still form a last line.
    if (lf != std::string::npos || (eof_ && pos_ < buf_.size())) {
      const size_t end = lf != std::string::npos ? lf : buf_.size();
      std::string line = buf_.substr(pos_, end - pos_);
      // The position moves on before the UTF-8 check, so a refused line is used up and the next
      // call continues with the line after it.
      pos_ = lf != std::string::npos ? lf + 1 : buf_.size();
      // Checked on the whole line, since a read may end in the middle of a character.
      if (!orvdb::utf8::valid(line)) return fail(Error(orvdb::error::IoError::custom(std::string(kNotUtf8))));
      // Only a CR directly before a line feed is dropped. A last line that ends in CR without LF
      // keeps it.
      if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (eof_) return std::optional<std::string>();
    // Keep the buffer from growing by what has been handed out already.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t got;
    do {
      got = ::read(fd_, buf_.data() + old, kReadChunk);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // Saved first, because the resize could change errno.
      const int err = errno;
      buf_.resize(old);
      return fail(io_error(err));
    }
    // Cuts the buffer back to the bytes that arrived, so the unused room is never searched for a
    // line feed.
    buf_.resize(old + static_cast<size_t>(got));
    // The loop goes round once more to hand out what is left before it reports the end.
    if (got == 0) eof_ = true;
  }
}

Result<void> write_line(int fd, std::string_view text) {
  // Text and line feed share one buffer, so they go out in a single write unless the system takes
  // only part of it.
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t w = ::write(fd, out.data() + done, out.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

Result<std::optional<Val>> parse_request(std::string_view line) {
  const std::string_view text = orvdb::unicode::trim_white_space(line);
  if (text.empty()) return std::optional<Val>();
  auto parsed = Val::from_json(text);
  if (!parsed) return fail(Error::msg("BAD_REQUEST.json", {{"detail", parsed.error().to_string()}}));
  if (!parsed->is_dict()) return fail(Error::msg("BAD_REQUEST.request_not_object"));
  // Has to come after from_json, because the scan relies on valid JSON, for example on each string
  // being closed.
  if (std::optional<std::string> key = repeated_key(text)) {
    return fail(Error::msg("BAD_REQUEST.json", {{"detail", "duplicate key \"" + *key + "\""}}));
  }
  return std::optional<Val>(std::move(*parsed));
}

std::optional<std::string_view> object_id_field(std::string_view op) {
  if (op == "token_revoke") return "token_id";
  if (op == "attach_delete" || op == "attach_download") return "attachment_id";
  return std::nullopt;
}

Result<Val> wire_request(std::string_view op, const Val& request) {
  const std::optional<std::string_view> field = object_id_field(op);
  if (!field) return request;
  // Without this check a request that gives only "id" would be run with its echo value as the
  // object's number.
  if (request.get(*field) == nullptr) {
    return fail(Error::msg("BAD_REQUEST.field_missing", {{"field", std::string(*field)}}));
  }
  ORV_ASSIGN(uint64_t number, protocol::get_u64(request, *field));
  Val wire = request;
  (void)wire.remove(*field);
  // Replaces the echo in the copy: {"op":"token_revoke","id":7,"token_id":12} runs with id 12. The
  // reply still echoes 7, as answer_line copied it before.
  wire.set("id", num(number));
  return wire;
}

Val line_catalog(Val catalog) {
  Val* ops = catalog.get_mut("ops");
  // A reply without a list of operations is passed on as it came.
  if (ops == nullptr || !ops->is_list()) return catalog;
  for (Val& row : *ops->if_list()) {
    const std::optional<std::string_view> field = object_id_field(op_of(row));
    Val* fields = row.get_mut("fields");
    if (!field || fields == nullptr || !fields->is_list()) continue;
    for (Val& f : *fields->if_list()) {
      const Val* name = f.get("name");
      if (name != nullptr && name->is_str() && *name->if_str() == "id") f.set("name", Val(std::string(*field)));
    }
  }
  return catalog;
}

// Put together by hand because the JSON writer has just failed. It carries no echoed id, which may
// be the very value that could not be written.
std::string fallback_line(std::string_view writer_error) {
  std::string out = R"({"ok":false,"code":"INTERNAL","key":"INTERNAL","params":{},"error":")";
  for (char c : writer_error) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out += "\"}";
  return out;
}

std::pair<std::string, bool> reply_line(const std::optional<Val>& id, Result<Val> result, bool quit) {
  Val reply = result ? std::move(*result) : protocol::err(result.error());
  if (Dict* d = reply.if_dict()) {
    // The echo owns "id"; the reply's own id moves aside.
    for (auto& [key, value] : *d) {
      // Renaming must be done before the echo is added, or the echo would be renamed too. A result
      // with id 5 for request 7 ends up with "result_id" 5 and "id" 7.
      if (key == "id") key = "result_id";
    }
    if (id) d->emplace_back("id", *id);
  }
  auto text = reply.to_json();
  if (!text) return {fallback_line(text.error().to_string()), quit};
  return {std::move(*text), quit};
}

progress::Report progress_lines(std::optional<Val> id, std::function<void(std::string_view)> write,
                                std::function<uint64_t()> now_ms) {
  struct State {
    std::string phase;
    uint64_t written_ms = 0;
  };
  // Shared, so that copies of the returned function keep to one common phase and time.
  auto state = std::make_shared<State>();
  return [id = std::move(id), write = std::move(write), now_ms = std::move(now_ms), state](
             std::string_view phase, uint64_t done, uint64_t total) {
    const uint64_t now = now_ms();
    const bool first = phase != state->phase;
    // A report with done at or above total is written whatever the time. With reports at 0, 400
    // and 1000 ms in one unfinished phase, the one at 400 is dropped and the one at 1000 written.
    if (!first && done < total && now - state->written_ms < kProgressEveryMs) return;
    state->phase = std::string(phase);
    // Only written reports set the time, so frequent dropped ones can't put off the next line.
    state->written_ms = now;
    Dict line{{"progress", Val(Dict{{"done", num(done)}, {"phase", Val(phase)}, {"total", num(total)}})}};
    if (id) line.emplace_back("id", *id);
    // Only a value that cannot be written (a bytes id) is left out here:
    // the reply line says what there is to say.
    if (auto text = Val(std::move(line)).to_json()) write(*text);
  };
}

std::string op_of(const Val& request) {
  // A missing "op" and one that is not text both end as the empty text, which object_id_field
  // treats like any other operation.
  const Val* op = request.get("op");
  const std::string* s = op != nullptr ? op->if_str() : nullptr;
  return s != nullptr ? *s : std::string();
}

// The number is used for stored only; for the other states the caller's value is ignored.
Val save_reply(SaveState state, uint64_t seq) {
  switch (state) {
    case SaveState::stored:
      return protocol::ok({{"state", Val("stored")}, {"seq", Val(static_cast<unsigned long long>(seq))}});
    case SaveState::local:
      return protocol::ok({{"state", Val("local")}});
    case SaveState::unchanged:
      break;
  }
  return protocol::ok({{"state", Val("unchanged")}});
}

Val error_finding(std::string_view code, const Error& e) {
  return Val(Dict{{"error", Val(true)},
                  {"code", Val(code)},
                  {"line", Val()},
                  {"info", error::ErrorInfo::from(e).to_val()}});
}

std::vector<std::tuple<uint64_t, std::string, std::string>> mark_synced(
    std::vector<std::pair<uint64_t, std::string>> cells) {
  std::vector<std::tuple<uint64_t, std::string, std::string>> out;
  out.reserve(cells.size());
  // The list was passed by value, so its texts can be moved out without touching the caller's
  // cells.
  for (auto& cell : cells) out.emplace_back(cell.first, std::move(cell.second), "synced");
  return out;
}

}  // namespace orvalin::headless
