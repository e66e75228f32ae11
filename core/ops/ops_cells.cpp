// Single-cell writes and reads, cell listings, anchor lookup by first line
// and the journal listing.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/auth.h"
#include "core/protocol/frame.h"
#include "core/ops/ops_impl.h"
#include "core/ops/results.h"
#include "core/store/store.h"

namespace orvalin::ops::impl {

using orvdb::val::Dict;
using orvdb::val::Val;

namespace {

// Used only when find_anchor carries no limit at all; an explicit 0 becomes 1 instead.
constexpr uint64_t kFindDefaultLimit = 50;
// Caps find_anchor and journal. A cell listing has no limit and is returned whole.
constexpr uint64_t kMaxListLimit = 1000;

// 0 asks for one; more than the maximum gets the maximum.
uint64_t clamp_limit(uint64_t limit) { return std::clamp<uint64_t>(limit, 1, kMaxListLimit); }

// Shared by put, append and delete; the true marks the outcome as a change, while the reading
// operations pass false.
Outcome wrote(uint64_t seq) { return reply({{"seq", Val(seq)}}, true); }

// "text" and "sha256" of a cell, both null for an empty cell.
Result<Dict> text_fields(store::Store& s, const model::Addr& addr) {
  // A store error, such as an unknown realm, returns from here; an empty cell is no error but an
  // absent text.
  ORV_ASSIGN(std::optional<std::string> text, s.get_text(addr));
  Dict d;
  if (text) {
    // The digest has to be computed before the text is moved into the dict, or it would hash a
    // moved-from string.
    std::string digest = token::text_hash(*text);
    d.emplace_back("text", Val(std::move(*text)));
    d.emplace_back("sha256", Val(std::move(digest)));
  } else {
    d.emplace_back("text", nullptr);
    d.emplace_back("sha256", nullptr);
  }
  return d;
}

}  // namespace

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Put&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.addr.realm));
  // The expectation goes down with the write, so the store compares and writes within one call.
  // The right is checked first, so an account without it gets the refusal whatever the cell holds.
  ORV_ASSIGN(uint64_t seq, s.put_text_if(r.addr, r.text, ctx.user.name, r.expect));
  return wrote(seq);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Append&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.addr.realm));
  std::optional<std::string_view> sep;
  // A missing separator stays nullopt and leaves the default to the store, while an explicit ""
  // joins with nothing. The view points into r, which outlives the call.
  if (r.sep) sep = *r.sep;
  ORV_ASSIGN(uint64_t seq, s.append_text(r.addr, r.text, sep, ctx.user.name));
  return wrote(seq);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Delete&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.addr.realm));
  ORV_ASSIGN(uint64_t seq, s.delete_if(r.addr, ctx.user.name, r.expect));
  return wrote(seq);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Get&& r, Hash&) {
  ORV_TRY(require_read(s, ctx.user, r.addr.realm));
  ORV_ASSIGN(Dict fields, text_fields(s, r.addr));
  return reply(std::move(fields), false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::FindAnchor&& r, Hash&) {
  std::vector<uint64_t> realms;
  // A realm named in the request is refused when unreadable; without one, unreadable realms are
  // skipped silently and the search covers the rest.
  if (r.realm) {
    ORV_TRY(require_read(s, ctx.user, *r.realm));
    realms.push_back(*r.realm);
  } else {
    ORV_ASSIGN(auto all, s.realms());
    for (const auto& [realm, name] : all) {
      ORV_ASSIGN(auto rights, s.rights(ctx.user, realm));
      if (rights.first) realms.push_back(realm);
    }
  }
  // For example 0 gives 1, 5000 gives 1000, and an absent limit gives 50.
  const uint64_t limit = r.limit ? clamp_limit(*r.limit) : kFindDefaultLimit;
  ORV_ASSIGN(auto hits, s.find_anchors(r.text, realms, r.u.has_value(), r.u.value_or(0), limit));
  return reply({{"anchors", Val(find_hits_val(hits))}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::CellInfo&& r, Hash&) {
  ORV_TRY(require_read(s, ctx.user, r.addr.realm));
  ORV_ASSIGN(Dict fields, text_fields(s, r.addr));
  // Looked up independently of the text: a deleted cell has null text and digest but still reports
  // its last entry.
  ORV_ASSIGN(std::optional<model::JournalEntry> last, s.last_entry_for(r.addr));
  if (last) {
    fields.emplace_back(
        "last", Val(Dict{{"seq", Val(last->seq)}, {"user", Val(std::move(last->user))}, {"ts_ms", Val(last->ts_ms)}}));
  } else {
    fields.emplace_back("last", Val(nullptr));
  }
  return reply(std::move(fields), false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::List&& r, Hash&) {
  ORV_TRY(require_read(s, ctx.user, r.realm));
  ORV_ASSIGN(auto cells, s.list(r.realm, r.u, r.lane));
  return reply({{"cells", Val(cell_rows(cells))}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Journal&& r, Hash&) {
  // There is no require_read here: journal_for gets the user and the requested realms, and entries
  // outside them come back as hidden rows instead of failing the request.
  ORV_ASSIGN(auto entries, journal_for(s, ctx.user, r.since, clamp_limit(r.limit), r.values, r.realms));
  // The head read after the listing: the limit may cut the listing short, so
  // its last seq is not the head.
  return reply({{"entries", Val(std::move(entries))}, {"journal_head", Val(s.journal_head())}}, false);
}

}  // namespace orvalin::ops::impl
