// Outlines of u-Bahns: the parts below the first anchor, their view and their
// replacement under an expectation.
#include <unordered_map>
#include <unordered_set>

#include "core/store/outline.h"
#include "core/store/store.h"
#include "engine/value/crypto.h"
#include "core/store/internal.h"

namespace orvalin::store {

using error::Error;
using model::Addr;
using model::Lane;

namespace {

using internal::dec;

constexpr uint64_t kMaxParts = 99'999'989;
// Caps only the anchors named in the error text; the count beside them still covers all missing
// ones.
constexpr size_t kListedAnchors = 10;

// The line break goes between parts only, so a single part comes back unchanged. outline_view
// hashes this text and outline_set checks the expectation against it, so both must go on using the
// same joining or a stamp just read would no longer match.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> Store::outline_parts(uint64_t realm, uint64_t u) {
  if (realm == 0 || u == 0) return fail(Error::msg("INVALID.addr_min_1"));
  std::vector<std::string> out;
  ORV_ASSIGN(std::optional<std::string> first, read_raw(Addr{realm, u, kOutlineFirstV, Lane::NL}));
  // No first part, or an empty one, means that no outline is stored. That is an empty result, not
  // an error.
  if (!first || first->empty()) return out;
  ORV_ASSIGN(outline::Decoded head, outline::decode(*first));
  // Decoding has to come before the move below, which takes the text out of first.
  out.push_back(std::move(*first));
  // The stated total only bounds the loop; the first gap ends it.
  for (uint64_t i = 1; i < head.parts; ++i) {
    std::optional<std::string> text;
    // Keeps the address below the first anchor. Past that bound text stays empty and the check
    // below reports the part as not found, however large the stated total is.
    if (i < kAnchorStride - kOutlineFirstV) {
      ORV_ASSIGN(text, read_raw(Addr{realm, u, kOutlineFirstV + i, Lane::NL}));
    }
    if (!text || text->empty()) {
      // Part numbers in the message count from 1, so a gap at i = 1 is reported as part 2.
      return fail(Error::msg("NOT_FOUND.outline_part", {{"realm", dec(realm)}, {"u", dec(u)}, {"part", dec(i + 1)}}));
    }
    out.push_back(std::move(*text));
  }
  return out;
}

Result<OutlineView> Store::outline_view(uint64_t realm, uint64_t u, uint64_t lines) {
  ORV_ASSIGN(std::vector<std::string> parts, outline_parts(realm, u));
  ORV_ASSIGN(std::vector<outline::Entry> stored, outline::join(parts));
  ORV_ASSIGN(std::vector<NewestText> newest, newest_nl(realm, u));
  std::vector<outline::Current> anchors;
  anchors.reserve(newest.size());
  // Maps an anchor to its index, which newest and anchors share. Both are filled in the same loop,
  // so one index serves for text and heading alike.
  std::unordered_map<uint64_t, size_t> at;
  for (size_t i = 0; i < newest.size(); ++i) {
    anchors.push_back(outline::Current{newest[i].anchor, outline::heading_level(newest[i].text)});
    at[newest[i].anchor] = i;
  }
  OutlineView view;
  for (const outline::Entry& e : outline::resolve(stored, anchors)) {
    const NewestText& n = newest[at.at(e.k)];
    view.rows.push_back(outline::Row{e.k, n.v, e.level, anchors[at.at(e.k)].heading,
                                     outline::excerpt(n.text, static_cast<size_t>(lines))});
  }
  view.stored = !parts.empty();
  // The stamp covers the stored parts, not the rows, so editing an anchor's text leaves it
  // unchanged.
  if (view.stored) view.stamp = orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(joined(parts)));
  return view;
}

Result<uint64_t> Store::outline_set(uint64_t realm, uint64_t u, const std::vector<outline::Entry>& entries,
                                    const std::optional<Expect>& expect, uint64_t budget, std::string_view user) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(realm));
  ORV_TRY(outline::validate(entries));
  // The old parts serve twice: for the expectation, and for their number, which tells what to
  // delete. A gap in them fails the call here, even when the outline is to be removed.
  ORV_ASSIGN(std::vector<std::string> old, outline_parts(realm, u));
  if (expect) {
    // Stays unset without a stored outline, which is what an expectation of absence matches.
    std::optional<std::string> current;
    if (!old.empty()) current = joined(old);
    if (!expect->matches(current)) {
      return fail(Error::msg("CONFLICT.outline_changed", {{"realm", dec(realm)}, {"u", dec(u)}}));
    }
  }
  ORV_ASSIGN(std::vector<NewestText> newest, newest_nl(realm, u));
  std::unordered_set<uint64_t> present;
  for (const NewestText& n : newest) present.insert(n.anchor);
  std::vector<uint64_t> missing;
  for (const outline::Entry& e : entries) {
    if (!present.contains(e.k)) missing.push_back(e.k);
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < missing.size() && i < kListedAnchors; ++i) list += (i ? ", " : "") + dec(missing[i]);
    return fail(Error::msg("NOT_FOUND.outline_anchors", {{"count", dec(missing.size())}, {"list", list}}));
  }
  std::vector<std::string> parts;
  // Without entries parts stays empty, and the delete loop below then removes the whole old
  // outline.
  if (!entries.empty()) {
    ORV_ASSIGN(parts, outline::encode(entries, budget));
    if (parts.size() > kMaxParts) return fail(Error::msg("INVALID.outline_too_large"));
  }

  uint64_t counter = journal_head();
  // Wrapped in a lambda so that an early return from ORV_TRY ends only the writing, and finish
  // still receives the failure.
  auto write = [&]() -> Result<void> {
    for (size_t k = 0; k < parts.size(); ++k) {
      ORV_TRY(put_j(counter, Addr{realm, u, kOutlineFirstV + k, Lane::NL}, std::move(parts[k]), user));
    }
    // Deletes what a longer old outline leaves over: with three old parts and one new, the second
    // and third go.
    for (size_t k = parts.size(); k < old.size(); ++k) {
      ORV_TRY(put_j(counter, Addr{realm, u, kOutlineFirstV + k, Lane::NL}, std::nullopt, user));
    }
    return {};
  };
  Result<void> outcome = write();
  return finish(counter, std::move(outcome));
}

}  // namespace orvalin::store
