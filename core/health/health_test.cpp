/*
 * Checks the health history bottom-up: first the pure functions for log lines, dates, day figures,
 * lights and tail reading, then whole histories driven by an injected limiter, clock and process
 * id. History tests set up the fake limiter, and where needed a log file, before calling `start`,
 * because `start` is what binds the database and reads today's part of the log. After that, moving
 * the fake counters or the clock and asking for a sample or a reply drives the live part. All log
 * text comes from two small builders, so expected sums can be worked out from the lines written in
 * each test.
 */
#include "core/health/health.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/health/health_testutil.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::health {
namespace {

using error_test::coded;
using health_test::FakeLimiter;
using health_test::utc;
using orvdb::val::Val;

// The parse tests spell this same date out as text, so the constant and those literals have to
// change together.
const Date kToday = *parse_date("2026-12-15");
const std::string kDb = "/data/notes/orvalin.db";

// The trailing Z makes the hour a UTC hour; the history tests expect it back as the local hour, so
// their zone must have offset 0.
std::string stamp(Date day, int h, int m = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "T%02d:%02d:00Z", h, m);
  return date_text(day) + buf;
}

// Nothing is escaped: `db` and `counters` go in as raw JSON fragments. No line feed is added
// either, so a test can leave the last line of a file unterminated.
std::string line(const std::string& ts, int64_t pid, const std::string& db, const std::string& counters) {
  return R"({"ts":")" + ts + R"(","pid":)" + std::to_string(pid) + R"(,"db":")" + db + R"(","counters":{)" +
         counters + "}}";
}

// A missing key fails the test here; a value that is no integer only yields -1, which then fails
// the caller's comparison.
int64_t num(const Val& v, std::string_view key) {
  const Val* x = v.get(key);
  EXPECT_NE(x, nullptr) << key;
  return x != nullptr ? x->as_i64().value_or(-1) : -1;
}
// Unlike `num`, a missing key raises no failure of its own; the placeholder makes the caller's
// comparison fail.
std::string text(const Val& v, std::string_view key) {
  const Val* x = v.get(key);
  return x != nullptr && x->is_str() ? *x->if_str() : "<none>";
}

// Binary mode keeps line feeds as single bytes, so file offsets equal string offsets, which the
// chunk boundary test depends on. The stream closes on return, so the content is flushed before a
// history opens the file.
void write(const std::filesystem::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

TEST(HealthParse, LogLines) {
  auto l = parse_line("  " + line("2026-12-15T10:00:00Z", 7, "x", R"("signals_wait":3,"red_ms":-5,"zone":"red")") +
                      "\n");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->pid, 7);
  EXPECT_EQ(l->db, "x");
  // Days become seconds, plus 36000 s for 10:00, then milliseconds.
  EXPECT_EQ(l->ts_ms, (kToday * 86400 + 36000) * 1000);
  // A negative counter counts as 0; a text value is no counter.
  ASSERT_EQ(l->counters.size(), 2u);
  // The outer parentheses are needed: the preprocessor would otherwise split the macro argument at
  // the comma inside the template arguments.
  EXPECT_EQ(l->counters[0], (std::pair<std::string, uint64_t>{"signals_wait", 3}));
  EXPECT_EQ(l->counters[1], (std::pair<std::string, uint64_t>{"red_ms", 0}));

  // Only the timestamp is indispensable. A text pid becomes 0, a missing db an empty string and a
  // counter list no counters, yet the line is still accepted.
  auto bare = parse_line(R"({"ts":"2026-12-15T10:00:00.250+02:00","pid":"7","counters":[1]})");
  ASSERT_TRUE(bare);
  // 10:00 at +02:00 is 08:00 UTC, and the fraction .250 adds 250 ms.
  EXPECT_EQ(bare->ts_ms, (kToday * 86400 + 8 * 3600) * 1000 + 250);
  EXPECT_EQ(bare->pid, 0);
  EXPECT_EQ(bare->db, "");
  EXPECT_TRUE(bare->counters.empty());

  // Covers a missing or non-text timestamp, a date without time, a time without zone, a day and an
  // hour that do not exist, and text after the zone.
  for (const char* bad : {"", "not json", "[1]", R"({"pid":1})", R"({"ts":5})", R"({"ts":"2026-12-15"})",
                          R"({"ts":"2026-12-15T10:00:00"})", R"({"ts":"2026-02-30T10:00:00Z"})",
                          R"({"ts":"2026-12-15T25:00:00Z"})", R"({"ts":"2026-12-15T10:00:00Zjunk"})"}) {
    EXPECT_FALSE(parse_line(bad)) << bad;
  }
}

TEST(HealthParse, Dates) {
  EXPECT_EQ(*parse_date(" 1970-01-02\t"), 1);
  EXPECT_EQ(date_text(*parse_date("2024-02-29")), "2024-02-29");
  for (const char* bad : {"2023-02-29", "2026-13-01", "26-12-15", "2026-12-15T00:00:00Z", "", "heute"}) {
    // The error carries the rejected text unchanged, so the expected string can be built from the
    // input.
    EXPECT_EQ(coded(parse_date(bad)), std::string("INVALID.date date=") + bad);
  }
}

TEST(HealthDay, AddFoldsCountersAndHours) {
  Day d;
  d.add("signals_wait", 2, 5);
  d.add("signals_wait", 1, 40);  // hours above 23 count as 23
  // Two counters feed the same field: 2 shrink signals and 3 cache relief requests give the 5
  // shrinks expected below.
  d.add("signals_shrink", 2, 0);
  d.add("cache_relief_requests", 3, 0);
  d.add("wait_ms_max", 9, 0);
  d.add("wait_ms_max", 4, 0);
  d.add("long_waits", 1, 0);
  d.add("wait_timeouts", 1, 0);
  d.add("signals_cancel", 1, 0);
  d.add("unknown_counter", 99, 0);
  EXPECT_EQ(d.waits, 3u);
  EXPECT_EQ(d.hours[5], 2u);
  EXPECT_EQ(d.hours[23], 1u);
  EXPECT_EQ(d.shrinks, 5u);
  EXPECT_EQ(d.wait_max_ms, 9u);
  // One long wait, one timeout and one cancel.
  EXPECT_EQ(d.hard(), 3u);
  d.add("yellow_ms", UINT64_MAX, 0);
  d.add("yellow_ms", 5, 0);  // saturates instead of wrapping
  EXPECT_EQ(d.yellow_ms, UINT64_MAX);
  EXPECT_EQ(day_light(d), "red");
}

TEST(HealthDay, LightsAndMoods) {
  struct Case {
    uint64_t waits, yellow_ms, red_ms, long_waits;
    uint64_t elapsed_ms;
    int zone;
    const char* day;
    const char* today;
    const char* mood;
  };
  const uint64_t h = 3600000;
  // A whole day is measured against 24 hours, today only against the time elapsed. So 4 h of
  // yellow after 10 h is 16 % for the day (yellow) but 40 % for today (red). The rows with 10 and
  // 11 waits sit on either side of the green limit, and the last row divides 1 ms by an elapsed
  // time of 1, giving 100 %.
  const Case cases[] = {
      {0, 0, 0, 0, 10 * h, 0, "green", "green", "calm"},
      {1, 0, 0, 0, 10 * h, 0, "green", "green", "some"},
      {0, 0, 0, 0, 10 * h, 1, "green", "yellow", "yellow"},
      {0, 0, 0, 0, 10 * h, 2, "green", "red", "red"},
      {0, 0, 1, 0, 10 * h, 0, "red", "red", "red"},
      {10, 4 * h, 0, 0, 24 * h, 0, "yellow", "yellow", "yellow"},  // 16 %
      {10, 1 * h, 0, 0, 24 * h, 0, "green", "green", "some"},      // 4 %
      {11, 0, 0, 0, 24 * h, 0, "yellow", "yellow", "yellow"},
      {1000, 0, 0, 0, 10 * h, 0, "yellow", "yellow", "chronic"},
      {0, 0, 0, 3, 10 * h, 0, "red", "red", "chronic"},
      {0, 0, 0, 1, 10 * h, 0, "red", "red", "red"},
      {0, 6 * h, 0, 0, 10 * h, 0, "yellow", "red", "chronic"},    // 60 % so far
      {0, 4 * h, 0, 0, 10 * h, 0, "yellow", "red", "red"},        // 40 %
      {0, 8 * h, 0, 0, 24 * h, 0, "red", "red", "red"},           // 33 %
      {0, 7 * h, 0, 0, 24 * h, 0, "yellow", "yellow", "yellow"},  // 29 %
      {0, 1, 0, 0, 0, 0, "green", "red", "chronic"},              // elapsed 0 counts as 1
  };
  for (const Case& c : cases) {
    Day d;
    d.waits = c.waits;
    d.yellow_ms = c.yellow_ms;
    d.red_ms = c.red_ms;
    d.long_waits = c.long_waits;
    // `mood` takes the zone as a word and `today_light` as a number; deriving the word from the
    // same field keeps both on one zone.
    const char* zw = c.zone == 0 ? "green" : c.zone == 1 ? "yellow" : "red";
    SCOPED_TRACE(testing::Message() << c.waits << " waits, " << c.yellow_ms << " yellow, zone " << zw);
    EXPECT_EQ(day_light(d), c.day);
    EXPECT_EQ(today_light(d, c.elapsed_ms, c.zone), c.today);
    EXPECT_EQ(mood(d, c.elapsed_ms, zw), c.mood);
  }
}

TEST(HealthZone, DayStartAcrossMidnightChanges) {
  // Standard time UTC-3; summer time UTC-2 from the second Sunday of March
  // at 00:00 (midnight falls into the gap) to the first Sunday of November
  // at 01:00 (midnight comes twice).
  {
    // POSIX counts offsets westwards, so the 3 means UTC-3, and BBB without its own offset is one
    // hour ahead of that.
    orvtest::EnvVar tz("TZ", "AAA3BBB,M3.2.0/0,M11.1.0/1");
    // `localtime_r` need not look at TZ again by itself, so the changed variable must be
    // announced.
    tzset();
    const TimeZone zone = TimeZone::system();
    const Date gap = *parse_date("2026-03-08");
    const Date fold = *parse_date("2026-11-01");
    // Midnight at UTC-3 would be 03:00 UTC, the very instant at which clocks jump to 01:00, so the
    // day starts there.
    EXPECT_EQ(day_start(gap, zone), gap * 86400 + 3 * 3600);  // 01:00 summer time
    EXPECT_EQ(zone.offset(gap * 86400 + 3 * 3600), -2 * 3600);
    EXPECT_EQ(day_start(gap + 1, zone), (gap + 1) * 86400 + 2 * 3600);
    // Summer time still holds at the first midnight, hence 02:00 UTC; the second one comes at
    // 03:00 UTC.
    EXPECT_EQ(day_start(fold, zone), fold * 86400 + 2 * 3600);  // the earlier midnight
    EXPECT_EQ(day_start(fold + 1, zone), (fold + 1) * 86400 + 3 * 3600);
    // 03:30 UTC is half an hour after the change back, so it is 00:30 for the second time and
    // still hour 0 of the same date.
    EXPECT_EQ(local_date_hour(fold * 86400 + 3 * 3600 + 1800, zone), (std::pair<Date, unsigned>{fold, 0}));
  }
  // The variable's scope has ended, so the C library has to read TZ again or later tests would
  // keep the artificial zone.
  tzset();
  const TimeZone utc_zone{[](int64_t) -> int64_t { return 0; }};
  EXPECT_EQ(day_start(kToday, utc_zone), kToday * 86400);
  // 2^50 days times 86400 does not fit into 64 bits of seconds, which is the case reported as 0.
  EXPECT_EQ(day_start(int64_t{1} << 50, utc_zone), 0);
}

// Feeds a text to the tail reader in chunks of the given size.
Tail tail_of(const std::string& file, size_t chunk, int64_t keep_ms, int64_t cutoff_ms, uint64_t* lowest = nullptr) {
  return read_tail(
      file.size(),
      [&](uint64_t at, char* buf, size_t n) -> std::optional<size_t> {
        // Records the smallest offset asked for, which shows how far back the reader went. The
        // caller must start it at a large value.
        if (lowest != nullptr) *lowest = std::min(*lowest, at);
        // Relies on `at` not exceeding the file size, since the unsigned subtraction would wrap.
        const size_t take = std::min(n, file.size() - static_cast<size_t>(at));
        file.copy(buf, take, static_cast<size_t>(at));
        return take;
      },
      keep_ms, cutoff_ms, chunk);
}

// Chunks run from one byte, where each line spans many reads, to more than the whole file. The
// seven lines of today carry 0 to 5 and 100, so the sum is 115 whichever way the file is cut;
// yesterday's lines and the garbage must not count.
TEST(HealthTail, EveryChunkSizeReadsTheSameLines) {
  std::string file;
  for (int h = 20; h < 24; ++h) file += line(stamp(kToday - 1, h), 1, "x", R"("signals_wait":1)") + "\n";
  file += "garbage\n\xff\xfe\n";
  for (int h = 0; h < 6; ++h) file += line(stamp(kToday, h), 1, "x", R"("signals_wait":)" + std::to_string(h)) + "\n";
  file += line(stamp(kToday, 7), 1, "x", R"("signals_wait":100)");  // no line feed at the end
  const int64_t start = kToday * 86400000;
  for (size_t chunk = 1; chunk <= file.size() + 1; ++chunk) {
    // Lines are kept from midnight on, but reading goes back to an hour before it, so a slightly
    // older line does not end the search.
    Tail t = tail_of(file, chunk, start, start - 3600000);
    ASSERT_FALSE(t.failed);
    uint64_t sum = 0;
    for (const LogLine& l : t.lines) sum += l.counters.at(0).second;
    ASSERT_EQ(t.lines.size(), 7u) << "chunk " << chunk;
    ASSERT_EQ(sum, 115u) << "chunk " << chunk;
  }
}

TEST(HealthTail, StopsAfterTheChunkBeforeTheCutOff) {
  std::string file;
  for (int h = 0; h < 24; ++h) file += line(stamp(kToday - 1, h), 1, "x", R"("signals_wait":1)") + "\n";
  file += line(stamp(kToday, 1), 1, "x", R"("signals_wait":1)") + "\n";
  const int64_t start = kToday * 86400000;
  uint64_t lowest = UINT64_MAX;
  // The cut-off is 23:00 yesterday. The 23:00 line is not before it, so the 22:00 line is the
  // first that lets the reader stop.
  Tail t = tail_of(file, 200, start, start - 3600000, &lowest);
  EXPECT_EQ(t.lines.size(), 1u);
  EXPECT_GT(lowest, file.size() / 2);  // the morning of yesterday was never read

  // A failing read drops what was collected.
  Tail bad = read_tail(
      file.size(), [](uint64_t at, char*, size_t n) -> std::optional<size_t> { return std::nullopt; }, start,
      start - 3600000, 200);
  EXPECT_TRUE(bad.failed);
  EXPECT_TRUE(bad.lines.empty());
}

class HistoryTest : public ::testing::Test {
 protected:
  // Noon makes the elapsed part of the day exactly 12 hours and puts live waits into hour 12.
  HistoryTest() { lim_.now = utc(kToday, 12); }
  std::filesystem::path log() const { return dir_ / "limiter.log"; }
  orvtest::TempDir dir_;
  FakeLimiter lim_;
};

// Of the six lines only the three from other processes, for this database and today, may count:
// waits 2 + 1, the larger maximum 70, and shrinks 3 + 2. This process is left out because its
// figures for today come from live samples.
TEST_F(HistoryTest, StartReadsTodayOfOtherProcessesFromTheLog) {
  const int64_t me = 4242;
  std::string file;
  file += line(stamp(kToday - 1, 22), 7, kDb, R"("signals_wait":1000)") + "\n";  // yesterday
  file += line(stamp(kToday, 1), 7, kDb, R"("signals_wait":2,"wait_ms_max":40,"peak_level":5)") + "\n";
  file += line(stamp(kToday, 1), 8, kDb, R"("signals_wait":1,"wait_ms_max":70,"red_ms":-5,"yellow_ms":"x")") + "\n";
  file += line(stamp(kToday, 2), me, kDb, R"("signals_wait":50)") + "\n";          // this process
  file += line(stamp(kToday, 3), 7, "/other.db", R"("signals_wait":60)") + "\n";   // other database
  file += line(stamp(kToday, 3), 7, kDb, R"("cache_relief_requests":3,"signals_shrink":2)");  // no line feed
  write(log(), file);
  lim_.log_file = log().string();

  History h(lim_.env(me));
  EXPECT_EQ(h.generation(), 0u);
  EXPECT_EQ(coded(h.today()), "NOT_AVAILABLE.health_db");
  EXPECT_EQ(coded(h.days(std::nullopt, std::nullopt)), "NOT_AVAILABLE.health");
  EXPECT_EQ(coded(h.detail()), "NOT_AVAILABLE.health_db");  // today's error passes on
  h.start(kDb);
  // Building gives generation 1 without sampling; the `detail` call below takes the first sample
  // and moves it to 2.
  EXPECT_EQ(h.generation(), 1u);

  auto d = h.detail();
  ASSERT_TRUE(d) << coded(d);
  const Val& from_log = *d->get("from_log");
  EXPECT_EQ(num(from_log, "waits"), 3);
  EXPECT_EQ(num(from_log, "wait_max_ms"), 70);
  EXPECT_EQ(num(from_log, "shrinks"), 5);
  EXPECT_EQ(num(from_log, "red_ms"), 0);
  EXPECT_EQ(num(from_log, "peak_level"), 5);
  EXPECT_EQ(text(*d, "db"), kDb);
  EXPECT_EQ(text(*d, "started"), date_text(kToday) + " 12:00");
  EXPECT_EQ(num(*d, "pid"), me);
  const Val& today = *d->get("today");
  EXPECT_EQ(num(today, "waits"), 3);
  // Both 01:00 lines land in hour 1, 2 + 1.
  EXPECT_EQ((*today.get("hours")->if_list())[1], Val(3));
  EXPECT_EQ(*today.get("note"), Val(orvdb::val::List{}));
  EXPECT_EQ(num(today, "elapsed_ms"), 12 * 3600000);

  // The same database keeps the history; another one rebuilds it.
  EXPECT_EQ(h.generation(), 2u);  // the first sample
  lim_.add("signals_wait", 1);
  ASSERT_TRUE(h.today());
  EXPECT_EQ(h.generation(), 3u);
  h.start(kDb);
  EXPECT_EQ(h.generation(), 3u);
  h.start("/other.db");
  EXPECT_EQ(h.generation(), 1u);
  // Only the 60 logged waits appear. The live wait added earlier is not carried over, because the
  // rebuilt history measures differences from the limiter's counters as they now stand.
  EXPECT_EQ(num(*h.today(), "waits"), 60);
}

TEST_F(HistoryTest, LineAcrossTheChunkBoundaryIsReadWhole) {
  // One line of today straddles the start of the last 256 KiB.
  const std::string pad = line(stamp(kToday, 0), 7, kDb, R"("zz":0)") + "\n";
  const std::string tail_line = line(stamp(kToday, 4), 7, kDb, R"("signals_wait":19)") + "\n";
  const std::string after = line(stamp(kToday, 5), 7, kDb, R"("signals_wait":1)") + "\n";
  // As many whole lines as fit into one chunk with at least one byte to spare, so the last chunk
  // begins inside `tail_line`.
  const size_t afters = (kTailChunk - 1) / after.size();
  std::string file;
  while (file.size() < 100000) file += pad;
  const size_t at = file.size();
  file += tail_line;
  for (size_t i = 0; i < afters; ++i) file += after;
  const size_t boundary = file.size() - kTailChunk;
  // These two checks prove the setup: the line starts before the boundary and ends after it.
  // Without them a changed line length could leave the test passing without a straddling line.
  ASSERT_LT(at, boundary);
  ASSERT_GT(at + tail_line.size(), boundary);
  write(log(), file);
  lim_.log_file = log().string();
  History h(lim_.env());
  h.start(kDb);
  // Losing the straddling line would lower the sum by 19; the padding carries an unknown counter
  // and adds nothing.
  EXPECT_EQ(num(*h.today(), "waits"), static_cast<int64_t>(19 + afters));
}

TEST_F(HistoryTest, NotesAboutTheLog) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    const char* note;
  };
  // A directory exists under its name but cannot be read as a file, which gives a read error
  // without depending on permissions.
  std::filesystem::create_directory(dir_ / "folder");
  // A null note means that no note is expected: a log that is configured but absent is not
  // reported.
  const Case cases[] = {
      {"no log", std::nullopt, "log_off"},
      {"missing file", (dir_ / "absent.log").string(), nullptr},
      {"unreadable", (dir_ / "folder").string(), "log_unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lim_.log_file = c.file;
    History h(lim_.env());
    h.start(kDb);
    auto t = h.today();
    ASSERT_TRUE(t);
    const auto& notes = *t->get("note")->if_list();
    if (c.note == nullptr) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0], Val(c.note));
    }
    auto days = h.days(std::nullopt, std::nullopt);
    ASSERT_TRUE(days);
    EXPECT_EQ(days->get("days")->if_list()->size(), 1u);  // today only
  }
}

// For past days this process's own lines count as well, since no live figures cover them: 4 + 1
// waits three days ago. The day with lines for another database only is left out rather than
// listed with zeros.
TEST_F(HistoryTest, DaysFromTheLogNewestFirst) {
  const int64_t me = 4242;
  std::string file;
  file += line(stamp(kToday - 3, 9), me, kDb, R"("signals_wait":4,"red_ms":1)") + "\n";  // this process too
  file += line(stamp(kToday - 3, 10), 7, kDb, R"("signals_wait":1)") + "\n";
  file += line(stamp(kToday - 2, 10), 7, "/other.db", R"("signals_wait":1)") + "\n";
  file += line(stamp(kToday - 1, 23), 7, kDb, R"("yellow_ms":5)") + "\n";
  file += line(stamp(kToday, 1), 7, kDb, R"("signals_wait":2)") + "\n";
  file += "\xff\n";  // reading stops here
  file += line(stamp(kToday - 5, 1), 7, kDb, R"("signals_wait":2)") + "\n";
  write(log(), file);
  // Only names of the form limiter_*.zip count as archives, which the first two have. The files
  // are empty, so the count cannot depend on their content.
  for (const char* n : {"limiter_20261201.zip", "limiter_x.zip", "limiter.zip", "other_1.zip", "limiter_1.txt"})
    write(dir_ / n, "");
  lim_.log_file = log().string();
  History h(lim_.env(me));
  h.start(kDb);

  auto all = h.days(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(num(*all, "archives"), 2);
  EXPECT_EQ(text(*all, "log_file"), log().string());
  const auto& days = *all->get("days")->if_list();
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(text(days[0], "date"), date_text(kToday));
  EXPECT_EQ(num(days[0], "waits"), 2);
  EXPECT_EQ(text(days[1], "date"), date_text(kToday - 1));
  EXPECT_EQ(text(days[1], "ampel"), "green");
  EXPECT_EQ(text(days[2], "date"), date_text(kToday - 3));
  EXPECT_EQ(num(days[2], "waits"), 5);
  // A single millisecond of red is enough, while 5 ms of yellow left the day before green.
  EXPECT_EQ(text(days[2], "ampel"), "red");

  struct Range {
    std::optional<Date> from, to;
    std::vector<Date> dates;
  };
  // Both ends are inclusive and an open end is unlimited; a range whose start lies after its end
  // gives an empty list, not an error.
  const Range ranges[] = {
      {kToday - 3, kToday - 1, {kToday - 1, kToday - 3}},
      {kToday - 1, std::nullopt, {kToday, kToday - 1}},
      {std::nullopt, kToday - 2, {kToday - 3}},
      {kToday, kToday - 3, {}},
  };
  for (const Range& r : ranges) {
    auto v = h.days(r.from, r.to);
    ASSERT_TRUE(v);
    std::vector<Date> got;
    for (const Val& d : *v->get("days")->if_list()) got.push_back(*parse_date(text(d, "date")));
    EXPECT_EQ(got, r.dates);
  }
}

TEST_F(HistoryTest, SamplesAddDifferencesAndMoveTheGeneration) {
  History h(lim_.env());
  h.start(kDb);
  int calls = 0, dropped_calls = 0;
  h.on_change([&] {
    ++calls;
    return true;
  });
  // Returning false unregisters this callback after its first run, so its count stays at 1 to the
  // end of the test.
  h.on_change([&] {
    ++dropped_calls;
    return false;
  });

  h.sample();  // the first sample always changes the summary
  EXPECT_EQ(h.generation(), 2u);
  lim_.add("wait_ms_total", 999);  // under a second: the coarse summary stays
  lim_.set("wait_ms_max", 30);
  h.sample();
  EXPECT_EQ(h.generation(), 2u);
  lim_.add("signals_wait", 2);
  h.sample();
  EXPECT_EQ(h.generation(), 3u);
  // Three samples but two calls: the middle one left the coarse summary unchanged.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(dropped_calls, 1);

  lim_.set("signals_wait", 1);  // a counter that went down adds nothing
  lim_.set("wait_ms_max", 20);  // the limiter reset its maximum
  h.sample();
  lim_.level = 600;  // twelve twentieths of the limit
  h.sample();
  // Only the level change counted; the sample with the lowered counters did not move the
  // generation.
  EXPECT_EQ(h.generation(), 4u);
  auto t = h.today();
  ASSERT_TRUE(t);
  EXPECT_EQ(num(*t, "waits"), 2);
  // The 999 ms were added up even though they did not change the summary.
  EXPECT_EQ(num(*t, "wait_ms"), 999);
  EXPECT_EQ(num(*t, "wait_max_ms"), 30);
  EXPECT_EQ(num(*t, "peak_level"), 600);
  EXPECT_EQ(num(*t, "gen"), 4);
  EXPECT_EQ(text(*t, "mood"), "some");
  EXPECT_EQ((*t->get("hours")->if_list())[12], Val(2));

  // Midnight: the first sample of the new day starts from zero.
  lim_.now = utc(kToday + 1, 0, 0, 30);
  lim_.add("signals_wait", 1);
  t = h.today();
  ASSERT_TRUE(t);
  EXPECT_EQ(text(*t, "date"), date_text(kToday + 1));
  // The counter went from 1 to 2 across midnight. The day's figures restart, but the last seen
  // counter values stay as the base for the difference.
  EXPECT_EQ(num(*t, "waits"), 1);
  EXPECT_EQ(num(*t, "elapsed_ms"), 30000);
  EXPECT_EQ(num(*t, "gen"), 5);
  // One call for each step of the generation from 1 to 5.
  EXPECT_EQ(calls, 4);  // today's reply calls the callbacks too
  EXPECT_EQ(dropped_calls, 1);
}

TEST_F(HistoryTest, TodayReplyKeysInOrder) {
  History h(lim_.env());
  h.start(kDb);
  auto t = h.today();
  ASSERT_TRUE(t);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *t->if_dict()) keys.push_back(k);
  // Comparing vectors checks the order too, so a moved or added key fails here. The light follows
  // the live figures instead of coming directly after `peak_level` as in `Day::to_val`.
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "waits", "wait_ms", "wait_max_ms", "hard", "long_waits",
                                            "cancels", "timeouts", "yellow_ms", "red_ms", "shrinks", "peak_level",
                                            "gen", "now_ms", "zone", "mode", "level_bytes", "limit_bytes",
                                            "yellow_bytes", "ram_bytes", "elapsed_ms", "pressure_pct", "ampel",
                                            "mood", "hours", "note"}));
  EXPECT_EQ(text(*t, "mood"), "calm");
  EXPECT_EQ(num(*t, "now_ms"), (kToday * 86400 + 12 * 3600) * 1000);
}

}  // namespace
}  // namespace orvalin::health
