// Frames and request records from arbitrary bytes: what a server reads from
// a connection before it knows anything about the peer.
//
// Input: one mode byte, then the data. Mode bit 0 set: the data is a byte
// stream of frames, read one after another until the stream ends or a read
// fails (at most 16). Bit 0 clear: the data is one JSON payload, decoded as
// a frame's payload would be. Every object that reads is turned into a
// request record.
//
// Every input must end in values or coded errors, never a crash, a hang or
// an allocation sized by the input beyond one frame. A record that reads
// must be written and read back to the same object, and survive a frame
// round trip; an error must build a failure reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/protocol/frame.h"
#include "core/protocol/request.h"
#include "core/protocol/stream_testutil.h"

using orvalin::protocol::Request;
using orvdb::val::Val;

namespace {

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string json(const Val& v) {
  auto t = v.to_json();
  if (!t) die("a record without JSON form", t.error().to_string());
  return *t;
}

// Errors of the readers are coded and carry a known category.
void check_error(const orvalin::error::Error& e) {
  const std::string code = e.code();
  if (code != "BAD_REQUEST" && code != "UNKNOWN_OP" && code != "INVALID" && code != "IO_ERROR")
    die("unexpected error", e.to_string());
  const Val reply = orvalin::protocol::err(e);
  if (!reply.get("error") || !reply.get("error")->is_str()) die("failure reply without a message", json(reply));
}

void check_object(const Val& obj) {
  auto r = Request::from_val(obj);
  if (!r) {
    check_error(r.error());
    return;
  }
  const Val first = r->to_val();
  auto again = Request::from_val(first);
  if (!again) die("a written record does not read back", json(first) + " : " + again.error().to_string());
  const Val second = again->to_val();
  if (json(first) != json(second)) die("writing twice differs", json(first) + " / " + json(second));
  // Only a template's name changes (it is written trimmed).
  if (r->op() != "template_save" && !(*r == *again)) die("round trip changed the record", json(first));

  orvalin::protocol_test::MemStream out;
  auto w = orvalin::protocol::write_msg(out, first);
  if (!w) return;  // only a record above 16 MiB may fail here
  orvalin::protocol_test::MemStream in(out.out);
  auto back = orvalin::protocol::read_msg(in);
  if (!back || !*back || json(**back) != json(first)) die("frame round trip failed", json(first));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if ((mode & 1) == 0) {
    auto v = Val::from_json(rest);
    if (v) check_object(*v);
    return 0;
  }
  orvalin::protocol_test::MemStream stream{std::string(rest)};
  for (int i = 0; i < 16; ++i) {
    auto m = orvalin::protocol::read_msg(stream);
    if (!m) {
      check_error(m.error());
      return 0;
    }
    if (!*m) return 0;
    if (!(*m)->is_dict()) die("read_msg returned no object", json(**m));
    check_object(**m);
  }
  return 0;
}
