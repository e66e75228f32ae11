// Test helpers for the commit's index upkeep under crashes and failing
// calls: the settings that make small workloads merge, a database folder
// kept as bytes so that many runs start from one committed state, and the
// checks of a reopened database against the overlay fixture's brute force
// (every registered tree verified, every answer compared). The checks
// return findings instead of failing the test, so that a crash test can
// tell which of the states a crash may leave the database holds.
//
// Only for tests. The brute force borrows an OvFx: `Borrowed` puts another
// handle and model into it for the length of a scope.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/ftquery.h"
#include "engine/index/overlay_testutil.h"
#include "engine/index/sec_verify.h"
#include "engine/index/state.h"

namespace orvdb::db::index::ixmaint::ov_test {

// Upkeep on, renewing after 12 changed u, no commit counted as bulk.
inline void upkeep_on(Db& db) {
  db.config.index.maintenance = true;
  db.config.index.rebuild_min_changes = 12;
  db.config.index.bulk_commit_ratio = 1.0;
}

// The regular files of a folder.
struct FolderImage {
  std::map<std::string, std::string> files;

  static FolderImage of(const std::filesystem::path& dir) {
    FolderImage out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out.files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  void write_to(const std::filesystem::path& dir) const {
    for (const auto& [name, bytes] : files) {
      std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    for (const auto& e : std::filesystem::directory_iterator(dir))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
};

// Puts `handle` and `model` into the fixture for the scope and takes them
// back out afterwards.
struct Borrowed {
  Borrowed(OvFx& f, Db::Handle& h, const Model& m) : fx(f), handle(h), saved_model(f.model) {
    std::swap(fx.db, handle);
    fx.model = m;
  }
  ~Borrowed() {
    std::swap(fx.db, handle);
    fx.model = saved_model;
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  OvFx& fx;
  Db::Handle& handle;
  Model saved_model;
};

inline bool all_fresh(Db& db) {
  for (const auto& [id, def] : db.indexes)
    if (!index_is_fresh(db, id, 0)) return false;
  return true;
}

// The maintenance state of realm 1's lane 0.
inline MaintState lane_state(Db& db) { return state(db).index_maint[LaneKey{Nat(1), 0}]; }

// A committed database runs start from (as files), with the fixture's
// model and random state at that point. The fixture stays as the brute
// force; its own handle is closed.
struct Start {
  OvFx fx;
  FolderImage image;
  Model model;
  std::mt19937_64 rng;

  // `prepare` runs on the fixture's handle before it is closed.
  template <class Prepare>
  explicit Start(Prepare prepare) {
    if (!fx.db) return;
    prepare(fx);
    if (::testing::Test::HasFatalFailure()) return;
    model = fx.model;
    rng = fx.rng;
    EXPECT_EQ(outcome(fx.db->close(false)), "<ok>");
    fx.db.reset();
    image = FolderImage::of(fx.dir.path());
  }
};

// Both verification passes over every registered tree; a finding, an
// error or a count that differs from the root is a fault.
inline std::vector<std::string> verify_trees(Db& db) {
  std::vector<std::string> out;
  const State* st = find_state(db);
  if (!st) return out;
  for (const auto& [key, meta] : st->secondary) {
    const std::string at = "tree " + std::to_string(key.first) + "/" + std::to_string(key.second) + ": ";
    auto top = sec_top(db, meta, false);
    if (!top) {
      out.push_back(at + "top page: " + top.error().to_string());
      continue;
    }
    auto fences = sec_verify_fences(db, meta, **top);
    if (!fences || *fences) out.push_back(at + "fences: " + (fences ? **fences : fences.error().to_string()));
    SecVerifyWalk walk;
    auto entries = sec_verify_tree(db, meta, walk);
    if (!entries || *entries) out.push_back(at + "entries: " + (entries ? **entries : entries.error().to_string()));
    if (entries && !*entries && walk.entries != meta.entries)
      out.push_back(at + std::to_string(walk.entries) + " entries, the root says " + std::to_string(meta.entries));
    if (walk.summary && (walk.summary->documents != walk.documents || walk.summary->total_tokens != walk.tokens ||
                         walk.summary->segments != walk.segments))
      out.push_back(at + "document-length segments differ from their summary");
  }
  return out;
}

// What queries answer, as text per query.
using Answers = std::map<std::string, std::string>;

inline std::string us_text(const Us& us) {
  std::string s;
  for (const Nat& u : us) s += (s.empty() ? "" : " ") + u.to_string();
  return s;
}

inline std::string ft_text(const std::vector<textindex::FtPosting>& list) {
  std::string s;
  for (const auto& p : list) {
    s += (s.empty() ? "" : " ") + p.u.to_string() + "(";
    for (size_t i = 0; i < p.positions.size(); ++i) s += (i ? "," : "") + std::to_string(p.positions[i]);
    s += ")";
  }
  return s;
}

// The queries the brute force answers, built from the models a check
// weighs: every key any of them produces, every FULLTEXT term, every u.
struct Queries {
  std::vector<uint64_t> ids;  // the indexes defined
  std::map<std::string, std::pair<uint64_t, Val>> keys;
  std::set<std::string> terms;
  std::vector<Nat> us;
};

inline std::string query_label(uint64_t id, const Val& key) { return "index " + std::to_string(id) + " = " + key.py_repr(); }

// Adds what the fixture's model (with its handle's index definitions)
// produces.
inline void add_queries(OvFx& fx, Queries& q) {
  std::set<uint64_t> us;
  for (const Nat& u : q.us) us.insert(u.small());
  for (uint64_t u : fx.all_u()) us.insert(u);
  q.us.clear();
  for (uint64_t u : us) q.us.emplace_back(u);
  for (uint64_t id : q.ids) {
    if (id == kFt) continue;
    for (uint64_t u : fx.all_u())
      for (const Val& k : fx.keys(id, u)) q.keys.emplace(query_label(id, k), std::make_pair(id, k));
  }
  if (std::find(q.ids.begin(), q.ids.end(), kFt) == q.ids.end()) return;
  const bool casefold = KeyGen::of(fx.def(kFt)).value().casefold;
  for (uint64_t u : fx.all_u())
    if (std::optional<Val> v = fx.model.value(u, 2))
      for (std::string& t : textindex::simple_tokens(*v, casefold)) q.terms.insert(std::move(t));
}

inline std::string ids_text(const std::vector<uint64_t>& ids) {
  std::string s;
  for (uint64_t id : ids) s += (s.empty() ? "" : " ") + std::to_string(id);
  return s;
}

// The brute force's answers for the fixture's model.
inline Answers model_answers(OvFx& fx, const Queries& q) {
  Answers out;
  out["indexes"] = ids_text(q.ids);
  std::map<std::string, Us> hits;
  for (uint64_t id : q.ids) {
    if (id == kFt) continue;
    for (uint64_t u : fx.all_u())
      for (const Val& k : fx.keys(id, u)) hits[query_label(id, k)].emplace_back(u);
  }
  for (const auto& [label, key] : q.keys) out[label] = us_text(hits[label]);
  if (q.terms.empty()) return out;
  const bool casefold = KeyGen::of(fx.def(kFt)).value().casefold;
  std::map<std::string, std::vector<textindex::FtPosting>> lists;
  uint64_t docs = 0, tokens = 0;
  std::string lens;
  for (uint64_t u : fx.all_u()) {
    std::optional<Val> v = fx.model.value(u, 2);
    if (!v) continue;
    const std::vector<std::string> toks = textindex::simple_tokens(*v, casefold);
    ++docs;
    tokens += toks.size();
    lens += " " + std::to_string(u) + ":" + std::to_string(toks.size());
    for (size_t i = 0; i < toks.size(); ++i) {
      auto& list = lists[toks[i]];
      if (list.empty() || list.back().u != Nat(u)) list.push_back({Nat(u), {}});
      list.back().positions.push_back(i);
    }
  }
  for (const std::string& t : q.terms) out["term " + t] = ft_text(lists[t]);
  out["documents"] = std::to_string(docs) + " documents, " + std::to_string(tokens) + " tokens," + lens;
  return out;
}

// What the fixture's handle answers.
inline Answers db_answers(OvFx& fx, const Queries& q) {
  Answers out;
  std::vector<uint64_t> ids;
  for (const auto& [id, def] : fx.db->indexes) ids.push_back(id);
  out["indexes"] = ids_text(ids);
  for (const auto& [label, key] : q.keys) {
    auto r = fx.query(key.first, index::Cond::eq(key.second));
    out[label] = r ? us_text(*r) : "error " + r.error().to_string();
  }
  if (q.terms.empty()) return out;
  for (const std::string& t : q.terms) {
    auto r = fulltext_term_posting(*fx.db, kFt, t, 0);
    out["term " + t] = r ? ft_text(**r) : "error " + r.error().to_string();
  }
  auto lens = fulltext_doc_lengths(*fx.db, kFt, 0, q.us);
  if (!lens) {
    out["documents"] = "error " + lens.error().to_string();
  } else {
    std::string text = std::to_string(lens->documents) + " documents, " + std::to_string(lens->total_tokens) +
                       " tokens,";
    for (const auto& [u, n] : lens->lens) text += " " + u.to_string() + ":" + std::to_string(n);
    out["documents"] = text;
  }
  return out;
}

// The first differences of two answer sets.
inline std::string answer_diff(const Answers& got, const Answers& want, size_t most = 4) {
  std::ostringstream o;
  size_t n = 0;
  for (const auto& [label, text] : want) {
    auto it = got.find(label);
    const std::string have = it == got.end() ? "<none>" : it->second;
    if (have == text) continue;
    if (n++ < most) o << "  " << label << ": got [" << have << "], want [" << text << "]\n";
  }
  if (n > most) o << "  and " << (n - most) << " more\n";
  return o.str();
}

// A state a check may find: the model and the indexes it defines.
struct Expected {
  Model model;
  std::vector<uint64_t> ids;
};

// Which of `allowed` the handle answers as (its position), or none with a
// description of the differences to each. Trees are not verified here.
inline std::optional<size_t> which_state(OvFx& fx, Db::Handle& h, const std::vector<Expected>& allowed,
                                         std::string& why) {
  Queries q;
  for (const auto& [id, def] : h->indexes) q.ids.push_back(id);
  for (const Expected& e : allowed) {
    if (e.ids != q.ids) continue;
    Borrowed b(fx, h, e.model);
    add_queries(fx, q);
  }
  Answers got;
  {
    Borrowed b(fx, h, fx.model);
    got = db_answers(fx, q);
  }
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (allowed[i].ids != q.ids) {
      why += "state " + std::to_string(i) + ": indexes " + ids_text(allowed[i].ids) + ", the database has " +
             ids_text(q.ids) + "\n";
      continue;
    }
    Borrowed b(fx, h, allowed[i].model);
    const Answers want = model_answers(fx, q);
    if (got == want) return i;
    why += "state " + std::to_string(i) + ":\n" + answer_diff(got, want);
  }
  return std::nullopt;
}

}  // namespace orvdb::db::index::ixmaint::ov_test
