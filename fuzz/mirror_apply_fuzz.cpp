// Batches of server entries from arbitrary bytes, applied to a scratch
// mirror: each call applies whole or not at all, and the mirror's journal
// stays numbered 1 to its head without gaps.
//
// Input: calls one after another. A call is a mode byte (0: apply_remote,
// 1: apply_backfill, 2: purge_realm) and a count byte, then per entry six
// bytes: operation, realm, u, v, lane and number offset (0 keeps it in
// order), then a text length byte and the text.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "engine/value/utf8.h"
#include "engine/schema/db.h"

namespace {

using namespace orvalin;
using model::Addr;
using model::Lane;

[[noreturn]] void die(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "%s %s\n", what, detail.c_str());
  std::abort();
}

constexpr uint64_t kRealms[] = {3, 4, 5, store::kHeadsRealm, store::kSnapshotRealm, 44444, 44453, 44454};
constexpr uint64_t kVs[] = {1, 2, store::kAnchorStride, 2 * store::kAnchorStride + 1};

// The journal and every cell the inputs can reach.
std::string state(store::Store& s) {
  std::string out = std::to_string(s.journal_head()) + "\n";
  auto rows = s.journal_since(0, UINT64_MAX);
  if (!rows) die("journal unreadable", rows.error().to_string());
  for (const auto& e : *rows) out += std::to_string(e.seq) + e.addr.to_string() + "\n";
  for (uint64_t realm : kRealms) {
    if (!s.realm_defined(realm)) continue;
    out += "R" + std::to_string(realm) + "'" + s.db().realms.at(orvdb::nat::Nat(realm)).name + "'\n";
    for (uint64_t u = 1; u <= 4; ++u) {
      auto cells = s.live_cells(realm, u, 1, UINT64_MAX);
      if (!cells) die("cells unreadable", cells.error().to_string());
      for (const Addr& a : *cells) out += a.to_string() + "=" + s.read_raw(a).value().value_or("-") + "\n";
    }
  }
  return out;
}

void check_gap_free(store::Store& s) {
  auto rows = s.journal_since(0, UINT64_MAX);
  if (!rows || rows->size() != s.journal_head()) die("journal rows and head differ");
  for (size_t i = 0; i < rows->size(); ++i) {
    if ((*rows)[i].seq != i + 1) die("journal gap");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char tmpl[] = "/tmp/orv_mirror_fuzz_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 0;
  const std::filesystem::path dir(tmpl);
  {
    auto created = store::Store::create(dir / "m", store::StoreRole::mirror);
    if (!created) die("no scratch mirror", created.error().to_string());
    store::Store& s = *created;
    size_t pos = 0;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    for (int call = 0; call < 16 && pos < size; ++call) {
      const uint8_t mode = next() % 3;
      const uint8_t count = next() % 9;
      const uint64_t head = s.journal_head();
      std::vector<store::RemoteEntry> batch;
      for (uint8_t i = 0; i < count; ++i) {
        store::RemoteEntry r;
        const uint8_t op = next() % 4;
        r.entry.op = op == 0 ? model::Op::put : op == 1 ? model::Op::delete_ : op == 2 ? model::Op::realm_create : model::Op::hidden;
        r.entry.addr = Addr{kRealms[next() % 8], next() % 5u, kVs[next() % 4], next() % 2 ? Lane::NR : Lane::NL};
        const uint8_t offset = next();
        r.entry.seq = head + 1 + i + (offset < 240 ? 0 : offset - 240);
        r.entry.user = "srv";
        r.entry.name = "n" + std::to_string(i);
        const size_t len = next() % 16;
        if (r.entry.op == model::Op::put) {
          const size_t take = std::min(len, size - pos);
          // Pulled pages arrive as JSON, so their texts are always UTF-8.
          r.text = orvdb::utf8::lossy(std::string_view(reinterpret_cast<const char*>(data) + pos, take));
          pos += take;
        }
        batch.push_back(std::move(r));
      }
      const std::string before = state(s);
      bool ok = false;
      if (mode == 0) {
        auto r = s.apply_remote(batch);
        ok = r.has_value();
        if (ok && *r != head + count) die("head after a batch");
      } else if (mode == 1) {
        ok = s.apply_backfill(kRealms[count % 8], batch).has_value();
        if (s.journal_head() != head) die("backfill moved the head");
      } else {
        ok = s.purge_realm(kRealms[count % 8]).has_value();
        if (s.journal_head() != head) die("purge moved the head");
      }
      if (!ok && state(s) != before) die("a failed call changed the mirror", before + "---\n" + state(s));
      check_gap_free(s);
    }
    (void)std::move(s).close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
