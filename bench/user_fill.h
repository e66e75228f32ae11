// Stores filled the way their users write them, for the cold-read, put and
// space benchmarks (benchmarks only).
//
// The user shape goes through the store as the program and the server do:
// one cell per put (head upkeep, the cell write, its journal entry), so every
// put leaves a segment of its own. Commits are batched every
// user_puts_per_commit() puts only to keep the fill time sane (1000, or
// $ORV_BENCH_PUTS_PER_COMMIT; 1 commits every put as the program does); a
// commit does not merge the segments of the puts before it. The batch shape writes the same
// cells with the engine's put_points, kBatchCells per call and per commit,
// with no journal and no heads. Either way the store is closed at the end,
// opened again and a sample of the cells read back and compared.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/store.h"
#include "engine/schema/db.h"
#include "engine/schema/sparse.h"

namespace orvbench {

enum class FillShape { batch, user };

inline const char* shape_name(FillShape s) { return s == FillShape::batch ? "batch" : "user"; }

inline uint64_t user_puts_per_commit() {
  const char* e = std::getenv("ORV_BENCH_PUTS_PER_COMMIT");
  const long long n = e ? std::atoll(e) : 0;
  return n > 0 ? static_cast<uint64_t>(n) : 1000;
}
inline constexpr uint64_t kBatchCells = 1000;
// The v of anchor a's first version: where a user's text a of a u-Bahn
// lies (smaller v's hold the store's own cells, such as the u's head).
inline uint64_t anchor_v(uint64_t a) { return a * orvalin::store::kAnchorStride; }

// How many of the written cells finish() reads back.
inline constexpr uint64_t kFillSamples = 64;

// One store at `dir` (created, limiter log off) with content realm `realm`,
// filled by put/del in one shape. Failures are kept in `error`; after one
// every call returns false.
class StoreFill {
 public:
  StoreFill(const std::filesystem::path& dir, uint64_t realm, FillShape shape) : dir_(dir), realm_(realm), shape_(shape) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream(dir / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
    auto s = orvalin::store::Store::create(dir, orvalin::store::StoreRole::local);
    if (!s) {
      error = s.error().to_string();
      return;
    }
    store_.emplace(std::move(*s));
    auto made = store_->create_realm_owned(realm, "bench", "", "bench", std::nullopt);
    if (!made) error = made.error().to_string();
  }
  StoreFill(const StoreFill&) = delete;
  StoreFill& operator=(const StoreFill&) = delete;

  bool ok() const { return error.empty(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Writes `text` at (u, v) on lane NL, v a text's place (anchor_v); a
  // later put of the same cell replaces it, as for the store.
  bool put(uint64_t u, uint64_t v, const std::string& text) { return write(u, v, text); }
  bool del(uint64_t u, uint64_t v) { return write(u, v, std::nullopt); }

  // Commits what is pending (in the batch shape: writes it first).
  bool commit() {
    if (!ok()) return false;
    if (shape_ == FillShape::batch) {
      if (pending_.empty()) return true;
      auto r = store_->db().put_points(orvdb::nat::Nat(realm_), std::move(pending_), 0, false, 10000);
      pending_.clear();
      if (!r) return fail(r.error().to_string());
      auto c = store_->commit_or_rollback({});
      return c ? true : fail(c.error().to_string());
    }
    if (puts_since_commit_ == 0) return true;
    puts_since_commit_ = 0;
    auto r = store_->finish(counter_, {});
    return r ? true : fail(r.error().to_string());
  }

  // Commits, closes, opens the store again and reads the sampled cells back:
  // each must hold what was written last (or nothing after a delete).
  bool finish() {
    if (!commit()) return false;
    auto closed = std::move(*store_).close();
    store_.reset();
    if (!closed) return fail(closed.error().to_string());
    auto s = orvalin::store::Store::open(dir_);
    if (!s) return fail(s.error().to_string());
    for (const Written& w : samples_) {
      auto got = s->get_text(orvalin::model::Addr{realm_, w.u, w.v, orvalin::model::Lane::NL});
      if (!got) return fail(got.error().to_string());
      if (*got != w.text) {
        return fail("u " + std::to_string(w.u) + " v " + std::to_string(w.v) + " reads back " +
                    (*got ? "'" + **got + "'" : std::string("nothing")) + ", written " +
                    (w.text ? "'" + *w.text + "'" : std::string("a delete")));
      }
    }
    if (shape_ == FillShape::user && s->journal_head() < writes_) return fail("the journal is shorter than the puts");
    auto c = std::move(*s).close();
    return c ? true : fail(c.error().to_string());
  }

  std::string error;

 private:
  struct Written {
    uint64_t u, v;
    std::optional<std::string> text;
  };

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  bool write(uint64_t u, uint64_t v, const std::optional<std::string>& text) {
    if (!ok()) return false;
    // Every 2^k-th write and then evenly spread ones: the first cells and a
    // spread over the rest. A later write of a sampled cell updates it.
    ++writes_;
    for (Written& w : samples_) {
      if (w.u == u && w.v == v) w.text = text;
    }
    if (samples_.size() < kFillSamples && (writes_ & (writes_ - 1)) == 0) samples_.push_back({u, v, text});
    if (writes_ % 9973 == 0) {
      samples_[(writes_ / 9973) % samples_.size()] = {u, v, text};
    }
    if (shape_ == FillShape::batch) {
      orvdb::db::sparse::CellInput c;
      c.u = orvdb::nat::Nat(u);
      c.v = orvdb::nat::Nat(v);
      if (text) {
        c.value = orvdb::val::Val(*text);
        c.type_code = orvdb::codec::TypeCode::Utf8;
      } else {
        c.tombstone = true;
      }
      pending_.push_back(std::move(c));
      return pending_.size() < kBatchCells || commit();
    }
    if (puts_since_commit_ == 0) counter_ = store_->journal_head();
    const orvalin::model::Addr addr{realm_, u, v, orvalin::model::Lane::NL};
    // What a put does: the heads raised, then the journalled cell write (a
    // delete writes no heads).
    orvalin::Result<void> r;
    if (text) r = store_->register_(counter_, realm_, u, v / orvalin::store::kAnchorStride, "bench");
    if (r) r = store_->put_j(counter_, addr, text, "bench");
    if (!r) {
      auto back = store_->finish(counter_, std::move(r));
      return fail(back ? "write failed" : back.error().to_string());
    }
    return ++puts_since_commit_ < per_commit_ || commit();
  }

  std::filesystem::path dir_;
  uint64_t realm_;
  FillShape shape_;
  std::optional<orvalin::store::Store> store_;
  std::vector<orvdb::db::sparse::CellInput> pending_;
  std::vector<Written> samples_;
  uint64_t counter_ = 0;
  uint64_t puts_since_commit_ = 0;
  uint64_t per_commit_ = user_puts_per_commit();
  uint64_t writes_ = 0;
};

}  // namespace orvbench
