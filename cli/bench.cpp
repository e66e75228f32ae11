/*
 * Times snapshot saving, reading and exporting on a throwaway store and checks every exported file
 * against the imported text. Control runs from `command`, which reads the options, to `run`, which
 * lists the files, makes the work folder and calls `measure`; that fills one `Measured`. Once the
 * work folder is released, `run` turns the raw times into figures, prints the report and, if
 * asked, writes it next to a JSON record. Integrity mismatches are only counted along the way, so
 * a bad run still gives its full report before it fails.
 */
#include "cli/bench.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "cli/output.h"
#include "cli/progress.h"
#include "cli/work_folder.h"
#include "core/docs/views.h"
#include "core/serve/ladestation_apply.h"
#include "core/protocol/request.h"
#include "core/serve/session.h"
#include "core/store/ladestation.h"
#include "core/store/store.h"
#include "engine/platform/fileutil.h"
#include "engine/value/civil.h"
#include "engine/value/utf8.h"

namespace orvalin::bench {

namespace fs = std::filesystem;
using error::Error;

namespace {

// `measure` treats only cells numbered from here up as anchors; lower ones are neither snapshotted
// nor counted.
constexpr uint64_t kFirstAnchor = 100'000'000;
constexpr double kMiB = 1'048'576.0;

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

using Clock = std::chrono::steady_clock;
// The steady clock cannot be set back, so a change of the system time during a run does not
// distort a measurement.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Mixes in all four fields. Lanes other than NL share one value, which can only cause collisions:
// the map still compares whole addresses.
struct AddrHash {
  size_t operator()(const model::Addr& a) const noexcept {
    uint64_t h = a.realm * 0x9E3779B97F4A7C15ULL;
    h ^= a.u + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
    h ^= a.v + 0x94D049BB133111EBULL + (h << 6) + (h >> 2);
    return static_cast<size_t>(h ^ static_cast<uint64_t>(a.lane == model::Lane::NL ? 0 : 1));
  }
};

// Text beyond 63 characters is cut. The decimal mark follows the C locale of the process, and the
// JSON record needs a point.
std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

// Counts the CPUs the calling thread may run on, so a run pinned to 2 of 16 reports 2. If the mask
// cannot be read, the answer is 1.
unsigned cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return 1;
}

Error io(const std::error_code& ec) { return Error::io_errno(ec.value()); }

Result<std::string> read_back(const fs::path& p) {
  auto r = orvdb::fileutil::read_file(p.string(), ladestation::kMaxFileBytes * 2);
  if (!r) return fail(Error(std::move(r).error()));
  return std::move(*r);
}

// `fs::remove` returns false without an error when the file does not exist. That case becomes
// ENOENT, so an export that left no file is noticed here.
Result<void> remove_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::remove(p, ec) || ec) return fail(ec ? io(ec) : Error::io_errno(ENOENT));
  return {};
}

struct Figures {
  double median = 0, p95 = 0, max = 0;
};
// Sorts the caller's list in place, because `percentile` needs ascending order; the order of the
// runs is lost. No runs give three zeros.
Figures figures(std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  return Figures{percentile(times, 0.5), percentile(times, 0.95), percentile(times, 1.0)};
}

// The measurements of one run, in the order the report and the JSON use.
struct Measured {
  // One row per file, in the same order as the `imported` list in `measure`; the freeze phase
  // pairs the two by index.
  std::vector<FileRow> rows;
  uint64_t anchors = 0;
  uint64_t frozen = 0;
  double freeze_ms = 0;
  // Runs in which both the order read back and the exported bytes matched. It must reach the
  // number of runs.
  uint64_t random_ok = 0;
  uint64_t exported = 0;
  // One entry per run in each list, in milliseconds.
  std::vector<double> save, read, exp;
  double total_s = 0;
  uint64_t db_bytes = 0;
};

// Everything that touches the store; the work folder stays for the caller.
Result<void> measure(const std::vector<fs::path>& files, const fs::path& work, uint64_t runs, uint64_t seed,
                     bool durable, const progress::Report& report, Measured& m) {
  const fs::path db = work / "db";
  {
    // The new store is closed before the session opens the same folder.
    ORV_ASSIGN(store::Store s, store::Store::create(db, store::StoreRole::local));
    ORV_TRY(std::move(s).close());
  }
  ORV_ASSIGN(session::Session session, session::Session::open_local(db, "bench"));
  // The session is closed on every path; its close error only counts when
  // nothing failed before.
  auto body = [&]() -> Result<void> {
    ORV_ASSIGN(ladestation::Rules rules, ladestation::Rules::from_levels({}, {"## User", "## Assistant"}));
    ORV_TRY(session.realm_create(1, "Bench"));
    // Starts after the store and realm exist, so the total covers importing, freezing and the
    // random runs, including their checks.
    const auto total0 = Clock::now();

    std::vector<Imported> imported;
    std::vector<model::Addr> all;
    for (size_t i = 0; i < files.size(); ++i) {
      progress::tell(report, "import", i, files.size());
      ORV_ASSIGN(std::string content, ladestation::read_md(files[i]));
      FileRow row;
      const std::string fname = files[i].filename().string();
      // A file name that is not valid UTF-8 is left empty, which keeps invalid bytes out of the
      // store and the report.
      if (orvdb::utf8::valid(fname)) row.name = fname;
      // The first file goes to u 1 without a create request, so `realm_create` must leave that one
      // usable. Later files take the u from the reply.
      uint64_t u = 1;
      if (i > 0) {
        ORV_ASSIGN(orvdb::val::Val reply, session.execute(protocol::req::UbahnCreate{1, "", row.name}));
        ORV_ASSIGN(u, protocol::get_u64(reply, "u"));
      }
      // Reading the file and creating its target are already done, so the import time covers
      // `apply` alone.
      const auto t0 = Clock::now();
      ORV_TRY(ladestation::apply(session, nullptr, content, rules,
                                 ladestation::ImportTarget{row.name, "bench", 1, u, std::nullopt}));
      row.import_ms = ms_since(t0);
      ORV_ASSIGN(auto cells, session.list(1, u, model::Lane::NL));
      Imported rec;
      for (const auto& cell : cells) {
        if (cell.first >= kFirstAnchor) rec.addrs.push_back(model::Addr{1, u, cell.first, model::Lane::NL});
      }
      row.size = content.size();
      row.anchors = rec.addrs.size();
      // Addresses are appended file by file. This order is the starting point of the random runs,
      // so it has to be repeatable for a seed to be.
      all.insert(all.end(), rec.addrs.begin(), rec.addrs.end());
      // Moved only after the import and the size have used it; the freeze phase compares the
      // exports with this copy.
      rec.content = std::move(content);
      m.rows.push_back(std::move(row));
      imported.push_back(std::move(rec));
    }
    m.anchors = all.size();
    progress::tell(report, "import", files.size(), files.size());

    // One path serves every file in turn. Each pass removes it at the end, so a later comparison
    // cannot read an earlier export.
    const fs::path orig = work / "orig.md";
    for (size_t i = 0; i < imported.size(); ++i) {
      progress::tell(report, "freeze", i, imported.size());
      const auto t0 = Clock::now();
      ORV_ASSIGN(orvdb::val::Val reply, snapshot::save(session, nullptr, 1, "orig-" + std::to_string(i + 1),
                                                       std::nullopt, imported[i].addrs));
      // Adds up the saves only; the exports and comparisons that follow are not part of the
      // freezing time.
      m.freeze_ms += ms_since(t0);
      // A reply without a "frozen" list adds nothing to the count.
      if (const orvdb::val::Val* frozen = reply.get("frozen"); frozen != nullptr && frozen->if_list() != nullptr) {
        m.frozen += frozen->if_list()->size();
      }
      ORV_ASSIGN(uint64_t v, protocol::get_u64(reply, "v"));
      ORV_TRY(snapshot::export_snapshot(session, 1, v, orig, false));
      ORV_ASSIGN(std::string back, read_back(orig));
      m.rows[i].identical = back == imported[i].content;
      // A file without anchors has no address to take u from and falls back to 1.
      const uint64_t u = imported[i].addrs.empty() ? 1 : imported[i].addrs.front().u;
      ORV_TRY(outline::export_ubahn(session, 1, u, orig, false));
      ORV_ASSIGN(back, read_back(orig));
      m.rows[i].outline_identical = back == imported[i].content;
      ORV_TRY(remove_file(orig));
    }
    progress::tell(report, "freeze", imported.size(), imported.size());

    // Looked up once before the random runs, so building the expected bytes later needs no store
    // access. An anchor without text counts as empty.
    std::unordered_map<model::Addr, std::string, AddrHash> expected;
    for (const model::Addr& a : all) {
      ORV_ASSIGN(std::optional<std::string> text, session.get_text(a));
      expected[a] = text.value_or("");
    }

    // Zero is a fixed point of xorshift: every draw would be 0. Seeds 0 and 1 therefore both start
    // from 1 and give the same orders.
    uint64_t state = seed > 1 ? seed : 1;
    std::vector<model::Addr> shuffled = all;
    // Empty for the first save; each later save passes on the anchor returned by the one before.
    std::optional<uint64_t> anchor;
    const fs::path zufall = work / "zufall.md";
    for (uint64_t run = 0; run < runs; ++run) {
      progress::tell(report, "runs", run, runs);
      // Shuffles the order left by the previous run, and `state` carries on too, so run 5 can only
      // be reproduced by going through runs 1 to 4.
      shuffle(state, shuffled);
      auto t0 = Clock::now();
      // Hands over a copy, because `shuffled` is still needed for the comparison below and for the
      // next run.
      ORV_ASSIGN(orvdb::val::Val reply, snapshot::save(session, nullptr, 1, "zufall", anchor,
                                                       std::vector<model::Addr>(shuffled)));
      m.save.push_back(ms_since(t0));
      ORV_ASSIGN(anchor, protocol::get_u64(reply, "anchor"));
      ORV_ASSIGN(uint64_t v, protocol::get_u64(reply, "v"));
      t0 = Clock::now();
      ORV_ASSIGN(auto got, snapshot::get(session, 1, v));
      m.read.push_back(ms_since(t0));
      ORV_ASSIGN(snapshot::ExportResult ex, snapshot::export_snapshot(session, 1, v, zufall, durable));
      m.exported += ex.bytes;
      m.exp.push_back(ex.ms);
      // A wrong order leaves the run uncounted but does not stop the loop; the final check in
      // `run` then fails.
      if (got.second == shuffled) {
        std::string want;
        for (const model::Addr& a : shuffled) {
          const std::string& text = expected[a];
          want += text;
          // Expects a line feed after each text that lacks one, the last included: "a", "b\n" and
          // "" must export as "a\nb\n".
          if (snapshot::needs_line_break(text)) want += '\n';
        }
        ORV_ASSIGN(std::string back, read_back(zufall));
        if (ladestation::file_hash(back) == ladestation::file_hash(want)) ++m.random_ok;
      }
      ORV_TRY(remove_file(zufall));
    }
    progress::tell(report, "runs", runs, runs);
    m.total_s = std::chrono::duration<double>(Clock::now() - total0).count();
    std::error_code ec;
    // Measured while the session is still open, so it shows the files as they are before closing.
    m.db_bytes = dir_bytes(db, ec);
    if (ec) return fail(io(ec));
    return {};
  };
  Result<void> done = body();
  Result<void> closed = std::move(session).close();
  if (!done) return done;
  return closed;
}

// Only formats what `run` has worked out; apart from the core count, nothing is measured here.
std::string report_text(const std::string& dir, size_t files, uint64_t runs, uint64_t seed, bool durable,
                        const std::string& date, Measured& m, const Figures& e, const Figures& s, const Figures& r,
                        uint64_t identical, uint64_t outline_identical, uint64_t per_run, double mib_s,
                        double anchors_s) {
  // Sums the bytes read from the imported files, not the space they take on disk.
  uint64_t dir_total = 0;
  for (const FileRow& row : m.rows) dir_total += row.size;
  std::string t = "# Orvalin benchmark snapshot export (" + date + ")\n\n";
  t += "- Directory: `" + dir + "` – " + std::to_string(files) + " files, " + std::to_string(m.anchors) +
       " anchors, " + fixed(static_cast<double>(dir_total) / kMiB, 2) + " MiB\n";
  t += "- Runs: " + std::to_string(runs) + ", seed " + std::to_string(seed) + ", fsync: " + (durable ? "yes" : "no") +
       "\n";
  t += std::string("- System: linux ") + kArch + " · " + std::to_string(cores()) + " cores · Orvalin 1.0.0\n";
  t += "- Total time: " + fixed(m.total_s, 2) + " s · database afterwards: " +
       fixed(static_cast<double>(m.db_bytes) / kMiB, 1) + " MiB\n\n";
  t += "## Integrity\n\n";
  t += "- Original order = original file (byte by byte): **" + std::to_string(identical) + " of " +
       std::to_string(m.rows.size()) + "**\n";
  t += "- Outline export without reordering = original file: **" + std::to_string(outline_identical) + " of " +
       std::to_string(m.rows.size()) + "**\n";
  t += "- Random orders with expected byte sequence (SHA-256): **" + std::to_string(m.random_ok) + " of " +
       std::to_string(runs) + "**\n\n";
  t += "## Export per run (all anchors, random order)\n\n| Value | Median | p95 | Max |\n|---|---|---|---|\n";
  auto row3 = [&t](const char* name, const Figures& f) {
    t += std::string("| ") + name + " | " + fixed(f.median, 2) + " | " + fixed(f.p95, 2) + " | " + fixed(f.max, 2) +
         " |\n";
  };
  row3("Export until file closed (ms)", e);
  row3("Save snapshot (ms)", s);
  row3("Read snapshot (ms)", r);
  t += "\n- Export size per run: " + fixed(static_cast<double>(per_run) / kMiB, 2) + " MiB · throughput (median): **" +
       fixed(mib_s, 0) + " MiB/s**, **" + fixed(anchors_s, 0) + " anchors/s**\n";
  t += "- Freezing on first save (one snapshot per file, creates a new version per anchor): " +
       std::to_string(m.frozen) + " versions in " + fixed(m.freeze_ms, 1) +
       " ms; afterwards all references are older versions.\n\n";
  t += "## Files\n\n| File | Size | Anchors | Import (ms) | identical |\n|---|---|---|---|---|\n";
  // The last column shows only the original-order check. An outline mismatch appears just in the
  // count further up.
  for (const FileRow& row : m.rows) {
    t += "| " + row.name + " | " + fixed(static_cast<double>(row.size) / kMiB, 2) + " MiB | " +
         std::to_string(row.anchors) + " | " + fixed(row.import_ms, 1) + " | " + (row.identical ? "yes" : "**no**") +
         " |\n";
  }
  return t;
}

// Three decimals keep microseconds. The read times are written without a maximum.
std::string figures_json(const Figures& f, bool with_max) {
  std::string j = "{\"median\":" + fixed(f.median, 3) + ",\"p95\":" + fixed(f.p95, 3);
  if (with_max) j += ",\"max\":" + fixed(f.max, 3);
  return j + "}";
}

}  // namespace

std::vector<fs::path> md_files(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      // An entry that cannot be read is skipped.
      ec.clear();
      break;
    }
    // Only the name is tested, and case counts. The order is whatever the system lists, so callers
    // that need a fixed one must sort.
    if (it->path().extension().string() == ".md") out.push_back(it->path());
  }
  return out;
}

// Goes from the last place down and swaps each with a random one at or below it. A list of n
// entries moves the state n-1 times, so the length of the list affects all later draws.
void shuffle(uint64_t& state, std::vector<model::Addr>& list) {
  // Also protects the loop start: size() - 1 would wrap to a huge index for an empty list.
  if (list.size() < 2) return;
  for (size_t i = list.size() - 1; i >= 1; --i) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    // The product is only the number drawn; `state` itself keeps the unmultiplied value for the
    // next step.
    const uint64_t r = state * 0x2545F4914F6CDD1DULL;
    // The range includes i, so an entry may stay where it is. Leaving it out would make some
    // orders impossible.
    const size_t j = static_cast<size_t>(r % (static_cast<uint64_t>(i) + 1));
    std::swap(list[i], list[j]);
  }
}

uint64_t dir_bytes(const fs::path& dir, std::error_code& ec) {
  uint64_t total = 0;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Each entry gets its own error code, so one that vanishes or cannot be read does not end the
    // sum. On failure `file_size` returns the largest possible number, hence the check before
    // adding.
    std::error_code size_ec;
    const uint64_t n = fs::is_directory(it->symlink_status(size_ec)) ? 0 : it->file_size(size_ec);
    if (!size_ec) total += n;
  }
  return total;
}

std::string date_of_ms(uint64_t ms) {
  // Whole days since 1970, rounded down: 86'399'999 ms is still day 0, and 86'400'000 ms is day 1.
  const orvdb::civil::Date d = orvdb::civil::from_days(static_cast<int64_t>(ms / 86'400'000));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month, d.day);
  return buf;
}

// Returns a measured value and never interpolates. With 200 entries, 0.95 gives 199 * 0.95 =
// 189.05, so index 189. The list must be sorted already; the min keeps a `q` above 1 within it.
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double idx = std::round(static_cast<double>(sorted.size() - 1) * q);  // halves away from zero
  return sorted[std::min(static_cast<size_t>(idx), sorted.size() - 1)];
}

Result<void> run(const std::string& dir, uint64_t runs, uint64_t seed, const std::optional<std::string>& out_dir,
                 bool durable, bool keep) {
  std::error_code ec;
  std::vector<fs::path> files = md_files(dir, ec);
  if (ec) return fail(io(ec));
  // Sorting fixes which file is imported first and the order of all addresses, so the same folder
  // and seed give the same shuffles.
  std::sort(files.begin(), files.end());
  if (files.empty()) return fail(Error::msg("INVALID.bench_no_md", {{"path", dir}}));

  // A fresh private folder: a fixed name in a shared folder could be
  // planted or pointed elsewhere by another user. It goes on errors and
  // signals too, unless --keep asks for it; a kept one is named, since its
  // name cannot be guessed.
  Measured m;
  {
    ORV_ASSIGN(std::unique_ptr<cli::WorkFolder> work, cli::WorkFolder::make("orvalin_bench_"));
    // Set before any work is done, so the folder also stays when the measurement fails.
    if (keep) work->keep();
    // The lambda ends the meter's life before anything else is printed. Its result is held back so
    // that the name of a kept folder appears even after a failure.
    Result<void> measured = [&] {
      cli::Meter meter = cli::Meter::on_stderr();
      return measure(files, work->path(), runs, seed, durable, meter.report(), m);
    }();
    if (keep) ORV_TRY(cli::err("Work folder kept: " + work->path().string() + "\n"));
    ORV_TRY(measured);
  }

  // The date and the seconds come from one reading of the clock, so folder and file names agree
  // even around midnight.
  const uint64_t now = model::now_ms();
  const std::string date = date_of_ms(now);
  const uint64_t seconds = now / 1000;
  const Figures e = figures(m.exp), s = figures(m.save), r = figures(m.read);
  uint64_t identical = 0, outline_identical = 0;
  for (const FileRow& row : m.rows) {
    identical += row.identical ? 1 : 0;
    outline_identical += row.outline_identical ? 1 : 0;
  }
  const uint64_t per_run = runs == 0 ? 0 : m.exported / runs;
  double mib_s = 0, anchors_s = 0;
  // Without runs the median is 0 and both rates stay 0 instead of dividing by it. Example: 10 MiB
  // per run at a median of 50 ms is 10 / 0.05 = 200 MiB/s.
  if (e.median > 0) {
    mib_s = (static_cast<double>(per_run) / kMiB) / (e.median / 1000);
    anchors_s = static_cast<double>(m.anchors) / (e.median / 1000);
  }
  const std::string text = report_text(dir, files.size(), runs, seed, durable, date, m, e, s, r, identical,
                                       outline_identical, per_run, mib_s, anchors_s);
  ORV_TRY(cli::out(text));

  if (out_dir) {
    // Runs of the same day share this folder; the seconds in the file names keep their reports
    // apart.
    const fs::path d = fs::path(*out_dir) / (date + "_snapshot_bench");
    fs::create_directories(d, ec);
    if (ec) return fail(io(ec));
    // Holds only numbers, booleans and fixed words. No path or file name goes in, so nothing needs
    // escaping; a text field added here would.
    const std::string json =
        "{\"date\":\"" + date + "\",\"files\":" + std::to_string(files.size()) + ",\"anchors\":" +
        std::to_string(m.anchors) + ",\"runs\":" + std::to_string(runs) + ",\"seed\":" + std::to_string(seed) +
        ",\"durable\":" + (durable ? "true" : "false") + ",\"frozen\":" + std::to_string(m.frozen) +
        ",\"freeze_ms\":" + fixed(m.freeze_ms, 3) + ",\"identical\":" + std::to_string(identical) +
        ",\"random_ok\":" + std::to_string(m.random_ok) + ",\"export_ms\":" + figures_json(e, true) +
        ",\"save_ms\":" + figures_json(s, true) + ",\"get_ms\":" + figures_json(r, false) +
        ",\"bytes_per_run\":" + std::to_string(per_run) + ",\"mib_s\":" + fixed(mib_s, 1) +
        ",\"anchors_s\":" + fixed(anchors_s, 0) + ",\"total_s\":" + fixed(m.total_s, 3) + ",\"os\":\"linux\",\"arch\":\"" +
        kArch + "\"}\n";
    // The report goes first; if it cannot be written, no JSON record is attempted.
    auto w = orvdb::fileutil::write_file_durable((d / ("bericht_" + std::to_string(seconds) + ".md")).string(), text,
                                                 false);
    if (!w) return fail(Error(std::move(w).error()));
    w = orvdb::fileutil::write_file_durable((d / ("messwerte_" + std::to_string(seconds) + ".json")).string(), json,
                                            false);
    if (!w) return fail(Error(std::move(w).error()));
    ORV_TRY(cli::out("\nReport: " + d.string() + "\n"));
  }

  // Zero runs pass the last test, as 0 equals 0; the two file checks still apply.
  if (identical != m.rows.size() || outline_identical != m.rows.size() || m.random_ok != runs) {
    return fail(Error::msg("INVALID.bench_integrity"));
  }
  return {};
}

// The line is checked before any value is read, so a mistyped option is refused instead of
// silently running with the default. The two words allowed are "bench" and "snapshot".
Result<void> command(const cli::Args& args) {
  static constexpr std::string_view kOptions[] = {"--dir", "--runs", "--seed", "--out", "--durable", "--keep"};
  ORV_TRY(cli::check_line(args, cli::LineShape{"bench snapshot", 2, kOptions}));
  std::optional<std::string> dir = cli::opt(args.options, "--dir");
  if (!dir) return fail(Error::msg("INVALID.cli_option_missing", {{"option", "--dir DIR"}}));
  ORV_ASSIGN(uint64_t runs, cli::option_value(args.options, "--runs", 200));
  ORV_ASSIGN(uint64_t seed, cli::option_value(args.options, "--seed", 42));
  return run(*dir, runs, seed, cli::opt(args.options, "--out"), cli::has_flag(args.options, "--durable"),
             cli::has_flag(args.options, "--keep"));
}

}  // namespace orvalin::bench
