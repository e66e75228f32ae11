#include "core/client/edits.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/protocol/request.h"
#include "core/store/heads.h"
#include "core/store/store.h"
#include "engine/value/crypto.h"
#include "core/client/internal.h"

namespace orvalin::drafts {

using error::Error;
using model::Addr;
using model::Lane;
namespace req = protocol::req;

namespace {

using internal::addr_error;

constexpr uint64_t S = store::kAnchorStride;

std::string sha_of(std::string_view text) { return orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(text)); }

// The cell a created anchor or version got, from the reply's "v".
Result<NewCell> created(const Result<orvdb::val::Val>& reply, uint64_t realm, uint64_t u) {
  if (!reply) return fail(reply.error());
  ORV_ASSIGN(uint64_t v, protocol::get_u64(*reply, "v"));
  ORV_ASSIGN(Addr a, Addr::new_(realm, u, v, Lane::NL));
  return NewCell{a, false};
}

// The largest anchor number among the drafts of the u-Bahn (any lane, kind).
uint64_t known_top_anchor(const std::vector<Draft>& drafts, uint64_t realm, uint64_t u) {
  uint64_t top = 0;
  for (const Draft& d : drafts) {
    if (d.addr.realm == realm && d.addr.u == u) top = std::max(top, d.addr.v / S);
  }
  return top;
}

// The session's anchors of the u-Bahn: with `anchor` 0 the largest anchor
// number, else the largest version number (1-based) of that anchor. A
// failed listing counts as empty unless the connection is lost.
Result<uint64_t> listed_top_version_of(session::Session& s, uint64_t realm, uint64_t u, uint64_t anchor) {
  auto anchors = s.anchors(realm, u);
  if (!anchors) {
    if (connection_lost(anchors.error())) return fail(std::move(anchors.error()));
    return uint64_t{0};
  }
  uint64_t top = 0;
  for (const session::Anchor& a : *anchors) {
    if (anchor == 0) {
      top = std::max(top, a.v / S);
    } else if (a.v / S == anchor) {
      top = std::max(top, a.v % S + 1);
    }
  }
  return top;
}

// What the server lists of the u-Bahn raises the anchor number. A listing
// that fails otherwise contributes nothing, but a lost connection fails the
// call: the number would be guessed without the server's anchors.
Result<uint64_t> listed_top_anchor(session::Session& s, uint64_t realm, uint64_t u) {
  uint64_t top = 0;
  auto reply = s.execute(req::UbahnList{.realm = realm});
  if (reply) {
    if (const orvdb::val::Val* list = reply->get("ubahns"); list != nullptr && list->is_list()) {
      for (const structure::UBahn& b : structure::UBahn::list_from_val(*list)) {
        if (b.u == u) top = std::max(top, b.anchors);
      }
    }
  } else if (connection_lost(reply.error())) {
    return fail(std::move(reply.error()));
  }
  ORV_ASSIGN(uint64_t listed, listed_top_version_of(s, realm, u, 0));
  return std::max(top, listed);
}

}  // namespace

std::string_view word(const Saved& s) {
  switch (s.kind) {
    case Saved::Kind::Stored:
      return "stored";
    case Saved::Kind::Local:
      return "local";
    case Saved::Kind::Unchanged:
      break;
  }
  return "unchanged";
}

Result<Saved> save_local(Drafts& d, const Addr& addr, std::string_view text, std::optional<std::string> base) {
  ORV_ASSIGN(std::optional<Draft> draft, d.get(addr));
  if (draft) {
    // Typing the base back undoes the change.
    if (text == draft->base.value_or(std::string())) {
      ORV_TRY(d.remove(addr));
      return Saved::unchanged();
    }
    ORV_TRY(d.save(addr, text, std::nullopt));
    return Saved::local();
  }
  if (text == base.value_or(std::string())) return Saved::unchanged();
  ORV_TRY(d.save(addr, text, std::move(base)));
  return Saved::local();
}

Result<Saved> save_cell(session::Session& s, Drafts* d, const Addr& addr, std::string_view text,
                        std::optional<std::string> base) {
  if (d != nullptr) return save_local(*d, addr, text, std::move(base));
  ORV_ASSIGN(std::optional<std::string> current, s.get_text(addr));
  if (!current) {
    if (text.empty()) return Saved::unchanged();
    ORV_ASSIGN(uint64_t seq, s.put_text_if(addr, text, store::Expect::absent()));
    return Saved::stored(seq);
  }
  if (text == *current) return Saved::unchanged();
  // The write holds only if nobody changed the cell since it was read.
  const store::Expect expect = store::Expect::sha256(sha_of(*current));
  if (text.empty()) {
    ORV_ASSIGN(uint64_t seq, s.delete_if(addr, expect));
    return Saved::stored(seq);
  }
  ORV_ASSIGN(uint64_t seq, s.put_text_if(addr, text, expect));
  return Saved::stored(seq);
}

Result<Saved> save_cell_checked(session::Session& s, const Addr& addr, std::string_view text,
                                const std::optional<std::string>& base) {
  ORV_ASSIGN(std::optional<std::string> current, s.get_text(addr));
  // Saving what is stored writes nothing, also where writes are refused.
  if (current ? text == *current : text.empty()) return Saved::unchanged();
  const store::Expect expect =
      base && !base->empty() ? store::Expect::sha256(sha_of(*base)) : store::Expect::absent();
  if (text.empty()) {
    ORV_ASSIGN(uint64_t seq, s.delete_if(addr, expect));
    return Saved::stored(seq);
  }
  ORV_ASSIGN(uint64_t seq, s.put_text_if(addr, text, expect));
  return Saved::stored(seq);
}

Result<NewCell> new_anchor(session::Session& s, Drafts* d, uint64_t realm, uint64_t u, std::string_view text) {
  if (text.empty()) return fail(Error::msg("INVALID.anchor_needs_text"));
  if (d == nullptr) {
    return created(s.execute(req::AnchorCreate{.realm = realm, .u = u, .text = std::string(text)}), realm, u);
  }
  ORV_ASSIGN(bool offline, d->is_local_realm(realm));
  ORV_ASSIGN(std::vector<Draft> all, d->list());
  uint64_t top = known_top_anchor(all, realm, u);
  if (!offline) {
    ORV_ASSIGN(uint64_t listed, listed_top_anchor(s, realm, u));
    top = std::max(top, listed);
  }
  // No anchor number left counts as the v that comes out as 0.
  if (top >= std::numeric_limits<uint64_t>::max() / S) return fail(Error::msg("INVALID.addr_min_1"));
  ORV_ASSIGN(Addr cell, Addr::new_(realm, u, (top + 1) * S, Lane::NL));
  if (offline) {
    ORV_TRY(d->save(cell, text, std::nullopt));
    return NewCell{cell, false};
  }
  ORV_TRY(d->save_pending(cell, text, DraftKind::NewAnchor));
  return NewCell{cell, true};
}

Result<NewCell> new_version(session::Session& s, Drafts* d, const Addr& addr, std::string_view text) {
  if (addr.v < S) return fail(Error::msg("INVALID.meta_anchor_versions"));
  if (text.empty()) return fail(Error::msg("INVALID.version_needs_text"));
  const uint64_t anchor = addr.v / S;
  if (d == nullptr) {
    return created(
        s.execute(req::VersionCreate{.realm = addr.realm, .u = addr.u, .anchor = anchor, .text = std::string(text)}),
        addr.realm, addr.u);
  }
  ORV_ASSIGN(bool offline, d->is_local_realm(addr.realm));
  ORV_ASSIGN(std::vector<Draft> all, d->list());
  // The given cell is a version of the anchor itself: the next one lies
  // beyond it even when nothing else is known (offline, no drafts).
  uint64_t top = std::max(known_top_version(all, addr.realm, addr.u, anchor), addr.v % S + 1);
  if (!offline) {
    ORV_ASSIGN(uint64_t listed, listed_top_version_of(s, addr.realm, addr.u, anchor));
    top = std::max(top, listed);
  }
  // Version S + 1 would lie in the next anchor.
  if (top >= S) return fail(Error::invalid("anchor " + std::to_string(anchor) + " has no version number left"));
  ORV_ASSIGN(Addr cell, Addr::new_(addr.realm, addr.u, anchor * S + top, Lane::NL));
  if (offline) {
    ORV_TRY(d->save(cell, text, std::nullopt));
    return NewCell{cell, false};
  }
  ORV_ASSIGN(auto old, d->row_of(Addr{addr.realm, addr.u, addr.v, Lane::NL}));
  if (old) {
    ORV_ASSIGN(Draft edit, Drafts::to_draft(old->second));
    if (edit.kind == DraftKind::Edit) {
      // The new version takes the plain edit's row: one commit replaces the
      // edit, so a failed save leaves the edit as it was.
      ORV_ASSIGN(auto taken, d->row_of(cell));
      if (taken) return fail(addr_error("NOT_FREE.local_change", cell));
      Draft next;
      next.addr = cell;
      next.text = std::string(text);
      next.kind = DraftKind::NewVersion;
      next.updated_ms = model::now_ms();
      ORV_TRY(d->write(old->first, next));
      return NewCell{cell, true};
    }
  }
  ORV_TRY(d->save_pending(cell, text, DraftKind::NewVersion));
  return NewCell{cell, true};
}

Result<std::optional<Draft>> keep_mine(session::Session& s, Drafts& d, const Addr& addr,
                                       std::optional<std::string> replacement) {
  ORV_ASSIGN(bool offline, d.is_local_realm(addr.realm));
  std::optional<std::string> server_text;
  if (!offline) {
    ORV_ASSIGN(server_text, s.get_text(addr));
  }
  return d.keep_mine(addr, std::move(server_text), std::move(replacement));
}

Result<NewCell> resolve_as_version(session::Session& s, Drafts& d, const Addr& addr) {
  ORV_ASSIGN(std::optional<Draft> draft, d.get(addr));
  if (!draft) return fail(addr_error("NOT_FOUND.local_change", addr));
  return new_version(s, &d, addr, draft->text);
}

uint64_t known_top_version(const std::vector<Draft>& drafts, uint64_t realm, uint64_t u, uint64_t anchor) {
  uint64_t top = 0;
  for (const Draft& d : drafts) {
    if (d.addr.realm == realm && d.addr.u == u && d.addr.v / S == anchor) top = std::max(top, d.addr.v % S + 1);
  }
  return top;
}

}  // namespace orvalin::drafts
