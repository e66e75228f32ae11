// The Markdown import beside its yardsticks, in the same run:
// - analyse of a 256 MiB file against cmark_parse_document (which builds the
//   whole tree), also with a heading on every line; peak memory of each;
// - apply of 50 MiB in 10 000 pieces into a local store against SQLite (WAL,
//   synchronous=FULL) inserting the same rows in one transaction;
// - line_diff against `diff --minimal` on 2 000 by 2 000 differing lines
//   and on one changed line in 100 000 (diff's time includes starting it).
// ORV_LS_BENCH_MB sets the analysed file's size (default 256).
#include <benchmark/benchmark.h>
#include <cmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peak.h"
#include "core/docs/compare.h"
#include "core/serve/ladestation_apply.h"
#include "core/serve/session.h"
#include "core/store/ladestation.h"

// Times project operations and their yardsticks on the same generated input, so each pair of
// figures can be compared. The two Markdown texts and the import file are built on first use, kept
// in function statics and handed out by reference; the diff texts are rebuilt per benchmark but
// come out the same for equal arguments. Stores, databases and sessions are set up afresh in each
// iteration with the timer paused. A failed setup step reports through SkipWithError and returns.
extern char** environ;

namespace {

using namespace orvalin;

// Runs argv with its output thrown away; the exit status or -1.
int run_quiet(const std::vector<std::string>& argv) {
  // The array borrows pointers into `argv`, which outlives the spawn; posix_spawnp needs the
  // closing null to find its end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is redirected, so what the child writes to standard error still appears.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error number directly, and without a child there is nothing to wait
  // for.
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; trying again keeps `status` from being read before the child
  // has ended.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
constexpr const char* kProgram = "orv_ladestation_bench";

// Unset and empty both mean 256; otherwise the leading digits are read in base 10.
uint64_t file_mb() {
  const char* e = std::getenv("ORV_LS_BENCH_MB");
  return e && *e ? std::strtoull(e, nullptr, 10) : 256;
}

// Paragraphs and a fenced block per chapter, a level-1 or -2 heading every
// ~40 lines; or a heading on every line.
const std::string& document(bool every_line) {
  // One cache per variant: a later call with the same flag returns the finished text, so both
  // parsers read identical bytes.
  static std::string plain, dense;
  std::string& doc = every_line ? dense : plain;
  if (!doc.empty()) return doc;
  const uint64_t want = file_mb() << 20;
  // Size is checked only before a chapter is added, so the last one may pass `want`. A chapter is
  // under 1 KiB, so the extra 4096 bytes avoid a reallocation.
  doc.reserve(want + 4096);
  uint64_t n = 0;
  while (doc.size() < want) {
    ++n;
    if (every_line) {
      doc += (n % 2 ? "# Kapitel " : "## Abschnitt ") + std::to_string(n) + "\n";
      continue;
    }
    // Every third chapter is level 1: n = 1 and 2 give "## Abschnitt", n = 3 gives "# Kapitel 3".
    // With its blank lines a chapter has 16 lines.
    doc += (n % 3 ? "## Abschnitt " : "# Kapitel ") + std::to_string(n) + "\n\n";
    for (int p = 0; p < 6; ++p) {
      doc += "Ein Absatz mit *Betonung*, `Code` und einem [Verweis](http://x/" + std::to_string(p) +
             ") ueber mehrere Woerter hinweg, damit die Zeile lang genug ist.\n";
      // Blank lines after p = 1, 3 and 5 turn the six lines into three paragraphs of two.
      if (p % 2) doc += "\n";
    }
    // Inside a fence the "#" line is code, not a heading, so a correct analysis must not start a
    // piece there.
    doc += "```\n# kein Anker\ncode\n```\n\n";
  }
  return doc;
}

void BM_Analyse(benchmark::State& state) {
  const std::string& doc = document(state.range(0) == 1);
  // Levels 1 and 2 are the ones document() writes, so each of its real headings matches a rule.
  auto rules = *ladestation::Rules::from_levels({1, 2}, {});
  double peak = 0;
  size_t pieces = 0;
  for (auto _ : state) {
    // Made before the call and read while `rep` is still alive, so memory held by the report is
    // included; the largest iteration wins.
    orvbench::PeakGrowth growth;
    auto rep = ladestation::analyse(doc, rules);
    pieces = rep.pieces.size();
    benchmark::DoNotOptimize(rep);
    peak = std::max(peak, growth.mib());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_Analyse)->Arg(0)->Arg(1)->ArgName("heading_every_line")->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CmarkParse(benchmark::State& state) {
  const std::string& doc = document(state.range(0) == 1);
  double peak = 0;
  for (auto _ : state) {
    orvbench::PeakGrowth growth;
    cmark_node* root = cmark_parse_document(doc.data(), doc.size(), CMARK_OPT_DEFAULT);
    peak = std::max(peak, growth.mib());
    // Freeing the tree stays outside the time, and the peak has already been read by then.
    state.PauseTiming();
    cmark_node_free(root);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_CmarkParse)->Arg(0)->Arg(1)->ArgName("heading_every_line")->Unit(benchmark::kMillisecond)->Iterations(2);

// 10 000 pieces of about 5 KiB each: 50 MiB.
const std::string& import_file() {
  static std::string doc;
  if (!doc.empty()) return doc;
  const std::string line(99, 'x');
  for (int k = 0; k < 10000; ++k) {
    doc += "# Teil " + std::to_string(k) + "\n";
    // 52 lines of 100 bytes plus a heading make about 5,210 bytes a piece, so 10,000 pieces come
    // to 49.7 MiB.
    for (int l = 0; l < 52; ++l) doc += line + "\n";
  }
  return doc;
}

void BM_Apply(benchmark::State& state) {
  const std::string& doc = import_file();
  auto rules = *ladestation::Rules::from_levels({1}, {});
  for (auto _ : state) {
    state.PauseTiming();
    // A new folder per iteration means each import starts from an empty store. The realm 5 created
    // below is the one passed in the ImportTarget.
    orvbench::Folder folder(kProgram);
    auto created = store::Store::create(folder / "store", store::StoreRole::local);
    if (!created || !std::move(*created).close()) {
      state.SkipWithError("store");
      return;
    }
    auto s = session::Session::open_local(folder / "store", "bench");
    if (!s || !s->realm_create(5, "Bench")) {
      state.SkipWithError("session");
      return;
    }
    state.ResumeTiming();
    auto r = ladestation::apply(*s, nullptr, doc, rules, ladestation::ImportTarget{"b.md", "bench", 5, 1, std::nullopt});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    state.PauseTiming();
    (void)std::move(*s).close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
// Wall-clock time is reported because waiting for the disk uses no CPU time.
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ApplySqlite(benchmark::State& state) {
  const std::string& doc = import_file();
  auto rules = *ladestation::Rules::from_levels({1}, {});
  // The pieces are cut once, before any timing, so SQLite's figure covers only binding, inserting
  // and committing.
  const auto rep = ladestation::analyse(doc, rules);
  for (auto _ : state) {
    state.PauseTiming();
    orvbench::LiteConn c(kProgram);
    sqlite3_stmt* ins = nullptr;
    // Order matters: SQLite does not switch to WAL or change the synchronous level inside a
    // transaction, and the INSERT compiles only once its table exists. The chain stops at the
    // first failure.
    if (!c.opened() || !c.exec("PRAGMA journal_mode=WAL") || !c.exec("PRAGMA synchronous=FULL") ||
        !c.exec("CREATE TABLE cells(realm INTEGER, u INTEGER, v INTEGER, lane INTEGER, text TEXT, "
                "PRIMARY KEY(realm, u, v, lane))") ||
        !c.prepare("INSERT INTO cells VALUES(5, 1, ?, 0, ?)", &ins)) {
      state.SkipWithError(c.error.c_str());
      return;
    }
    state.ResumeTiming();
    c.exec("BEGIN");
    for (size_t k = 0; k < rep.pieces.size(); ++k) {
      const auto& p = rep.pieces[k];
      // Piece 0 gets v = 100000000, piece 1 gets 200000000: ascending and distinct, as the primary
      // key requires with realm, u and lane fixed.
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>((k + 1) * 100'000'000ULL));
      // SQLITE_STATIC makes SQLite use the bytes in place; that holds because `doc` is a static
      // string that outlives the statement.
      sqlite3_bind_text(ins, 2, doc.data() + p.start_byte, static_cast<int>(p.end_byte - p.start_byte),
                        SQLITE_STATIC);
      c.write(ins);
    }
    // With WAL and synchronous=FULL the log is synced at the commit, so this cost belongs in the
    // timed part.
    c.exec("COMMIT");
    state.PauseTiming();
    // The statement must be finalized before its connection `c` goes at the end of the iteration.
    sqlite3_finalize(ins);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ApplySqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::pair<std::string, std::string> diff_texts(bool one_change) {
  std::string a, b;
  if (one_change) {
    for (int i = 0; i < 100000; ++i) a += "line " + std::to_string(i) + "\n";
    b = a;
    // The +1 steps over the newline matched in front; both the old and the new text have 10
    // characters, so no other byte moves.
    b.replace(b.find("\nline 50000\n") + 1, 10, "line fifty");
  } else {
    // Numbers cycle through 0 to 699 on the left and go in steps of 7 modulo 900 on the right (i =
    // 128 gives 896, i = 129 gives 3). Many lines thus occur on both sides, but in another order.
    for (int i = 0; i < 2000; ++i) {
      a += "left " + std::to_string(i % 700) + "\n";
      b += "left " + std::to_string((i * 7) % 900) + "\n";
    }
  }
  return {a, b};
}

void BM_LineDiff(benchmark::State& state) {
  const auto [a, b] = diff_texts(state.range(0) == 1);
  for (auto _ : state) benchmark::DoNotOptimize(vergleich::line_diff(a, b));
}
BENCHMARK(BM_LineDiff)->Arg(0)->Arg(1)->ArgName("one_change_in_100000")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnuDiffMinimal(benchmark::State& state) {
  const auto [a, b] = diff_texts(state.range(0) == 1);
  orvbench::Folder folder(kProgram);
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // diff reads them.
  std::ofstream(folder / "a") << a;
  std::ofstream(folder / "b") << b;
  for (auto _ : state) {
    const int rc = run_quiet({"diff", "--minimal", folder / "a", folder / "b"});
    // diff exits with 1 when the files differ, as these do; 0, 2 or the -1 of run_quiet means the
    // comparison did not happen as planned.
    if (rc != 1) {
      state.SkipWithError("diff did not run");
      return;
    }
  }
}
// Real time is needed here: the work happens in a child process, whose CPU time is not counted as
// this one's.
BENCHMARK(BM_GnuDiffMinimal)->Arg(0)->Arg(1)->ArgName("one_change_in_100000")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
