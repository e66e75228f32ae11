// Herr Limiter's scenes in the system realm: seeding on start, reading back.
#include <map>
#include <set>

#include "core/store/store.h"
#include "engine/schema/db.h"
#include "engine/value/crypto.h"
#include "engine/value/nat.h"
#include "core/store/internal.h"

namespace orvalin::store {

using error::Error;

namespace {

using internal::kSystemRealmName;

structure::Head language_head(std::string_view lang) {
  structure::Head head;
  // The choice goes by the u number and not by the code: "xx", which talk_u also maps to 2, gets
  // the plain German head, while "fr" at u 4 carries its code in both names.
  if (talk::talk_u(lang) == 2) {
    head.short_ = "Herr Limiter";
    head.long_ = "Texte von Herrn Limiter (Health)";
  } else {
    head.short_ = "Herr Limiter (" + std::string(lang) + ")";
    head.long_ = "Texte von Herrn Limiter (Health, " + std::string(lang) + ")";
  }
  head.counter = 7;
  return head;
}

// One SHA-256 over the compiled-in catalogue files in seeding order, each
// framed by its name and length.
const std::string& catalogue_fingerprint() {
  // Hashed on the first call and kept for the rest of the process, since the compiled-in files
  // cannot change meanwhile.
  static const std::string digest = [] {
    orvdb::crypto::Sha256 h;
    for (const talk::Language& l : talk::LANGUAGES) {
      const std::string name = std::string(l.code) + ".txt";
      for (const orvdb::embed::File& f : talk::catalog_files()) {
        // Matching by name ties the hashing order to LANGUAGES, whatever order catalog_files lists
        // them in.
        if (f.name != name) continue;
        // The frame marks where one file ends and the next begins, so the same bytes divided
        // differently between files give another digest.
        const std::string frame = name + "\n" + std::to_string(f.data.size()) + "\n";
        h.update(orvdb::crypto::as_bytes(frame));
        h.update(orvdb::crypto::as_bytes(f.data));
      }
    }
    return h.hex_digest();
  }();
  return digest;
}

}  // namespace

Result<std::vector<std::pair<uint64_t, talk::Text>>> Store::limiter_texts(std::string_view lang) {
  std::vector<std::pair<uint64_t, talk::Text>> out;
  if (!realm_defined(kSystemRealm)) return out;
  ORV_ASSIGN(auto cells, list_raw(kSystemRealm, talk::talk_u(lang), model::Lane::NL));
  for (auto& [v, text] : cells) {
    // Scenes are numbered anchor * kAnchorStride + offset with anchors from 1 up, so nothing below
    // one stride can be a scene.
    if (v < kAnchorStride) continue;
    auto scene = talk::Text::from_cell(text);
    // A cell that does not parse as a scene is skipped without an error, so seeding does not count
    // its number as taken.
    if (scene) out.emplace_back(v, std::move(*scene));
  }
  return out;
}

// Counts the readable scenes of all languages, so a damaged cell lowers the result by one.
Result<uint64_t> Store::limiter_rev() {
  uint64_t total = 0;
  for (const talk::Language& l : talk::LANGUAGES) {
    ORV_ASSIGN(auto texts, limiter_texts(l.code));
    total += texts.size();
  }
  return total;
}

// Adds the texts whose id is not stored yet and returns how many were written; a stored scene
// missing from texts stays.
Result<uint64_t> Store::limiter_seed(std::string_view lang, const std::vector<talk::Text>& texts) {
  if (role() == StoreRole::mirror) return uint64_t{0};
  const uint64_t u = talk::talk_u(lang);
  ORV_ASSIGN(auto stored, limiter_texts(lang));
  std::map<uint64_t, uint64_t> next;  // anchor -> next free offset
  std::set<std::string, std::less<>> ids;
  for (const auto& [v, text] : stored) {
    uint64_t& free = next[v / kAnchorStride];
    // Continues after the highest stored offset: with 100000004 stored, anchor 1 goes on at offset
    // 5. Gaps further down are not refilled.
    free = std::max(free, v % kAnchorStride + 1);
    ids.insert(text.id);
  }
  std::vector<const talk::Text*> fresh;
  for (const talk::Text& t : texts) {
    if (!ids.contains(t.id)) fresh.push_back(&t);
  }
  // Leaves before any write, so a repeated seeding does not even rewrite the head.
  if (fresh.empty()) return uint64_t{0};

  // Creating the realm, the head and all scenes form one unit, so a failure at the last scene
  // takes the new realm back too.
  auto write = [&]() -> Result<void> {
    if (!realm_defined(kSystemRealm)) {
      ORV_TRY(db().create_realm(orvdb::nat::Nat(kSystemRealm), std::string(kSystemRealmName), "", std::nullopt,
                                orvdb::nat::Nat(0)));
    }
    ORV_ASSIGN(std::string head, language_head(lang).to_json(structure::kUBahnHeadFormat,
                                                              structure::kUBahnCounterKey));
    ORV_TRY(write_cell(model::Addr{kSystemRealm, u, kUHeadV, model::Lane::NL}, head));
    for (const talk::Text* t : fresh) {
      const std::optional<uint64_t> anchor = talk::anchor_of(t->cat);
      if (!anchor) return fail(Error::msg("INVALID.limiter_category", {{"category", t->cat}}));
      uint64_t& k = next[*anchor];
      // An offset of a full stride would land in the next anchor's range: anchor 1 would write
      // 200000000.
      if (k >= kAnchorStride) return fail(Error::msg("INVALID.versions_full", {{"anchor", std::to_string(*anchor)}}));
      const uint64_t v = *anchor * kAnchorStride + k;
      ++k;
      ORV_ASSIGN(std::string json, t->to_val().to_json());
      ORV_TRY(write_cell(model::Addr{kSystemRealm, u, v, model::Lane::NL}, json));
    }
    return {};
  };
  ORV_TRY(commit_or_rollback(write()));
  return static_cast<uint64_t>(fresh.size());
}

// Each language commits on its own. If a later one fails, the earlier ones stay stored and the
// next run skips them by id.
Result<uint64_t> Store::limiter_seed_all() {
  uint64_t total = 0;
  for (const talk::Language& l : talk::LANGUAGES) {
    ORV_ASSIGN(uint64_t n, limiter_seed(l.code, talk::builtin_lang(l.code)));
    total += n;
  }
  return total;
}

Result<uint64_t> Store::limiter_seed_on_start() {
  // Checked here as well as in limiter_seed, because otherwise a mirror would seed nothing and
  // still write the mark.
  if (role() == StoreRole::mirror) return uint64_t{0};
  const std::string& mark = catalogue_fingerprint();
  ORV_ASSIGN(std::optional<std::string> seeded, get_meta(meta::kLimiterSeeded));
  if (seeded && *seeded == mark) return uint64_t{0};
  ORV_ASSIGN(uint64_t n, limiter_seed_all());
  // The mark comes last: if the process stops before it, the next start runs the full seeding
  // again, which adds only what is missing.
  ORV_TRY(commit_or_rollback(put_meta(meta::kLimiterSeeded, "limiter_seeded", mark)));
  return n;
}

}  // namespace orvalin::store
