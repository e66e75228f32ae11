// The client's reply readers over arbitrary replies: what a client reads
// from a server it has only just pinned, or from one that misbehaves.
//
// Input: one mode byte, then the data. Mode bit 0 set: the data is the byte
// stream the server sends; a client logs in over it and then asks for its
// status, realms and journal, one reply each. Bit 0 clear: the data is one
// JSON payload, fed to every reply reader.
//
// Every input must end in values or coded errors, never a crash or a hang.
// A journal that reads must read the same through list_of.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/net/client.h"
#include "core/protocol/stream_testutil.h"

using orvdb::val::Val;
namespace client = orvalin::client;

namespace {

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A reader's error is coded; a server's error comes back with its own code,
// which only has to be there.
template <class R>
void check(const R& r) {
  if (!r && r.error().code().empty()) die("an error without a code", r.error().to_string());
}

void read_all(const Val& v) {
  check(client::check_reply(v));
  check(client::read_login(v));
  check(client::read_status(v));
  check(client::read_realms(v));
  check(client::read_cells(v));
  (void)client::read_text(v);
  check(client::read_seq(v));
  check(client::read_realm_check(v));
  check(client::read_wait(v));
  check(client::read_transfer(v));
  auto journal = client::read_journal(v);
  auto pairs = client::list_of(v);
  check(journal);
  check(pairs);
  if (journal.has_value() != pairs.has_value() || (journal && journal->size() != pairs->size()))
    die("read_journal and list_of disagree", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((mode & 1) == 0) {
    if (auto v = Val::from_json(rest)) read_all(*v);
    return 0;
  }
  auto c = client::Client::login(std::make_unique<orvalin::protocol_test::MemStream>(std::string(rest)), "fuzz:1",
                                 orvalin::protocol::req::TokenLogin{"t"}, {});
  check(c);
  if (!c) return 0;
  check(c->status());
  check(c->realms());
  check(c->journal(0, 10));
  return 0;
}
