/*
 * Keeps the limiter's activity for one database and turns it into daily figures, light colours and
 * a mood word. start() builds the state: today's log lines from other processes go into from_log,
 * sample() later adds the growth of this process's counters to live, and today's figures are the
 * total of both. Earlier days are read from the log again on each days() call. mu_ guards the
 * state and notify_mu_ the callbacks, which run after mu_ is released. Before start(), today(),
 * days() and detail() return an error and generation() returns 0.
 */
#include "core/health/health.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include "engine/value/civil.h"
#include "engine/value/utf8.h"

namespace orvalin::health {

using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;
using U128 = unsigned __int128;

namespace {

constexpr int64_t kDayS = 86400;

// An unsigned sum that wraps is smaller than either operand, which reveals the overflow; the
// result then stays at UINT64_MAX.
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// C++ division rounds toward zero, so a negative quotient with a remainder is moved down by one:
// -1 / 86400 gives 0 and becomes -1, which puts the second before the epoch in day -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end and January and February belong
  // to the year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view s, size_t at, size_t n, int64_t& out) {
  // The range is checked before a character is read, so callers may pass positions past the end.
  // out has a meaning only when the result is true.
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD" at the start of s; the day number.
std::optional<Date> iso_date(std::string_view s) {
  int64_t y, m, d;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4, y) || !digits(s, 5, 2, m) ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  Date days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  // The check above lets day 31 through for every month, so the number is turned back into a date:
  // 31 April comes back as 1 May, and 1 is not 31.
  const auto back = orvdb::civil::from_days(days);
  if (back.day != static_cast<unsigned>(d)) return std::nullopt;  // 31 April and the like
  return days;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

// Negative numbers and values that are not integers count as 0, and a big integer beyond 64 bits
// counts as UINT64_MAX.
uint64_t u64_of(const Val& v) {
  if (const int64_t* i = v.if_int()) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
  if (const auto* b = v.if_bigint()) return b->sign() < 0 ? 0 : b->fits_u64() ? b->to_u64() : UINT64_MAX;
  return 0;
}

// Percentage of the elapsed time spent in yellow or red, rounded down: 90000 ms of yellow after
// 3600000 ms gives 2. The 128-bit product cannot overflow, and an elapsed time of 0 is treated as
// 1 to avoid dividing by zero.
uint64_t pressure_pct(const Day& d, uint64_t elapsed_ms) {
  const U128 p = (static_cast<U128>(d.yellow_ms) + d.red_ms) * 100 / (elapsed_ms < 2 ? 1 : elapsed_ms);
  return p > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(p);
}

const char* zone_word(int zone) { return zone == 0 ? "green" : zone == 1 ? "yellow" : "red"; }

int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Splits a chunk into lines (a last piece without line feed is a line too).
template <class F>
void each_line(std::string_view buf, F&& f) {
  size_t at = 0;
  while (at < buf.size()) {
    size_t nl = buf.find('\n', at);
    if (nl == std::string_view::npos) {
      f(buf.substr(at));
      return;
    }
    f(buf.substr(at, nl - at));
    at = nl + 1;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---- Day ------------------------------------------------------------------------

void Day::add(std::string_view name, uint64_t value, unsigned hour) {
  if (name == "signals_wait") {
    waits = sat_add(waits, value);
    // An hour above 23 is counted in the last slot, which keeps the index inside the array.
    hours[hour > 23 ? 23 : hour] = sat_add(hours[hour > 23 ? 23 : hour], value);
  } else if (name == "wait_ms_total") {
    wait_ms = sat_add(wait_ms, value);
  } else if (name == "wait_ms_max") {
    // Maxima are not added up: values of 40 and 70 give 70, not 110. peak_level below follows the
    // same rule, and total() keeps to it for both.
    wait_max_ms = std::max(wait_max_ms, value);
  } else if (name == "long_waits") {
    long_waits = sat_add(long_waits, value);
  } else if (name == "signals_cancel") {
    cancels = sat_add(cancels, value);
  } else if (name == "wait_timeouts") {
    timeouts = sat_add(timeouts, value);
  } else if (name == "yellow_ms") {
    yellow_ms = sat_add(yellow_ms, value);
  } else if (name == "red_ms") {
    red_ms = sat_add(red_ms, value);
  } else if (name == "signals_shrink" || name == "cache_relief_requests") {
    shrinks = sat_add(shrinks, value);
  } else if (name == "peak_level") {
    peak_level = std::max(peak_level, value);
  }
}

uint64_t Day::hard() const { return sat_add(sat_add(long_waits, cancels), timeouts); }

Val Day::to_val(Date date) const {
  Dict d;
  d.reserve(13);
  d.emplace_back("date", Val(date_text(date)));
  d.emplace_back("waits", Val(waits));
  d.emplace_back("wait_ms", Val(wait_ms));
  d.emplace_back("wait_max_ms", Val(wait_max_ms));
  d.emplace_back("hard", Val(hard()));
  d.emplace_back("long_waits", Val(long_waits));
  d.emplace_back("cancels", Val(cancels));
  d.emplace_back("timeouts", Val(timeouts));
  d.emplace_back("yellow_ms", Val(yellow_ms));
  d.emplace_back("red_ms", Val(red_ms));
  d.emplace_back("shrinks", Val(shrinks));
  d.emplace_back("peak_level", Val(peak_level));
  d.emplace_back("ampel", Val(day_light(*this)));
  return Val(std::move(d));
}

Day total(const Day& a, const Day& b) {
  Day t;
  for (size_t h = 0; h < 24; ++h) t.hours[h] = sat_add(a.hours[h], b.hours[h]);
  t.waits = sat_add(a.waits, b.waits);
  t.wait_ms = sat_add(a.wait_ms, b.wait_ms);
  t.wait_max_ms = std::max(a.wait_max_ms, b.wait_max_ms);
  t.long_waits = sat_add(a.long_waits, b.long_waits);
  t.cancels = sat_add(a.cancels, b.cancels);
  t.timeouts = sat_add(a.timeouts, b.timeouts);
  t.yellow_ms = sat_add(a.yellow_ms, b.yellow_ms);
  t.red_ms = sat_add(a.red_ms, b.red_ms);
  t.shrinks = sat_add(a.shrinks, b.shrinks);
  t.peak_level = std::max(a.peak_level, b.peak_level);
  return t;
}

std::string_view day_light(const Day& d) {
  // p is compared with multiples of a full day (86400000 ms) instead of being divided: 2678400000
  // is 31 times that and 432000000 is 5 times. So red starts at 31 percent and green ends below 5,
  // the same limits as p > 30 and p > 4 in today_light().
  const U128 p = (static_cast<U128>(d.yellow_ms) + d.red_ms) * 100;
  if (d.red_ms > 0 || d.hard() > 0 || p >= 2678400000u) return "red";
  if (d.waits < 11 && p < 432000000u) return "green";
  return "yellow";
}

std::string_view today_light(const Day& d, uint64_t elapsed_ms, int zone) {
  const uint64_t p = pressure_pct(d, elapsed_ms);
  // zone is the limiter's state at this moment, so a day without a single wait still shows yellow
  // or red while the limiter is in that zone.
  if (d.red_ms > 0 || d.hard() > 0 || p > 30 || zone >= 2) return "red";
  if (d.waits > 10 || p > 4 || zone == 1) return "yellow";
  return "green";
}

std::string_view mood(const Day& d, uint64_t elapsed_ms, std::string_view zone) {
  const uint64_t p = pressure_pct(d, elapsed_ms);
  // Pressure of 50 percent or more returns chronic at once. Otherwise level is provisional: 1000
  // waits or more than 2 hard events still make the day chronic, whatever level was chosen.
  enum { green, yellow, red } level;
  if (d.red_ms > 0 || p > 30 || d.hard() > 0) {
    if (p >= 50) return "chronic";
    level = red;
  } else if (zone == "red") {
    level = red;
  } else if (d.waits > 10 || p > 4 || zone == "yellow") {
    level = yellow;
  } else {
    level = green;
  }
  if (d.waits >= 1000 || d.hard() > 2) return "chronic";
  if (level == red) return "red";
  if (level == yellow) return "yellow";
  return d.yellow_ms == 0 && d.waits == 0 && zone == "green" ? "calm" : "some";
}

// ---- dates and zones ------------------------------------------------------------

TimeZone TimeZone::system() {
  return TimeZone{[](int64_t s) -> int64_t {
    time_t t = static_cast<time_t>(s);
    struct tm tm {};
    // If the system cannot convert the time, the offset is 0, which means UTC.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
  }};
}

std::pair<Date, unsigned> local_date_hour(int64_t unix_s, const TimeZone& tz) {
  // floor_div keeps the hour within 0 to 23 before the epoch too: second 0 at offset -3600 is
  // local -3600, which is day -1, hour 23.
  const int64_t local = unix_s + tz.offset(unix_s);
  const Date day = floor_div(local, kDayS);
  return {day, static_cast<unsigned>((local - day * kDayS) / 3600)};
}

int64_t day_start(Date date, const TimeZone& tz) {
  // Midnight in local seconds; far dates are outside what the zone facility
  // can answer.
  if (date < -100000000 || date > 100000000) return 0;
  const int64_t local = date * kDayS;
  // Offsets a day around midnight: midnight is valid under offset o when the
  // zone has offset o at local - o.
  const int64_t before = tz.offset(local - kDayS);
  const int64_t after = tz.offset(local + kDayS);
  std::optional<int64_t> best;
  // If both offsets fit, midnight happens twice and the earlier instant wins: when the clock goes
  // back from offset 7200 to 3600, local - 7200 comes an hour before local - 3600.
  for (int64_t o : {before, after}) {
    const int64_t t = local - o;
    if (tz.offset(t) == o && (!best || t < *best)) best = t;
  }
  if (best) return *best;
  // A gap: the first instant whose offset is no longer the one before it.
  int64_t lo = local - after, hi = local - before;
  if (lo > hi) std::swap(lo, hi);
  if (tz.offset(lo) != before) return lo;
  // The old offset holds at lo and no longer at hi, and the loop narrows this until they are
  // neighbours. If the clock jumps from 0:00 to 1:00, with offsets 3600 and 7200, the range starts
  // as local - 7200 to local - 3600 and closes on local - 3600, the instant of the jump.
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (tz.offset(mid) == before ? lo : hi) = mid;
  }
  return hi;
}

std::string date_text(Date date) {
  const auto c = orvdb::civil::from_days(date);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

Result<Date> parse_date(std::string_view text) {
  const std::string_view t = trim(text);
  // iso_date() looks at the first ten characters and ignores what follows, so the length check is
  // what refuses trailing text. The error below carries the text as it was given, untrimmed.
  if (t.size() == 10) {
    if (auto d = iso_date(t)) return *d;
  }
  return fail(error::Error::msg("INVALID.date", {{"date", std::string(text)}}));
}

std::optional<int64_t> parse_timestamp(std::string_view s) {
  auto date = iso_date(s);
  // Date and time take 19 characters, and at least one more must name the zone; a time without a
  // zone is refused.
  if (!date || s.size() < 20 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  int64_t hh, mm, ss;
  if (!digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss))
    return std::nullopt;
  // Second 60 is accepted for leap seconds and lands on the first second of the next minute.
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  size_t at = 19;
  int64_t ms = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t n = 0;
    int64_t scale = 100;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // The first three digits count 100, 10 and 1 ms. After that scale is 0, so further digits
      // are read but add nothing; ".25" gives 250.
      ms += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  int64_t off = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int64_t oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    off = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // Local time minus its offset is UTC: 1970-01-01T01:00:00.25+01:00 is 3600 - 3600 seconds plus
  // 250 ms, so 250.
  return ((*date * kDayS + hh * 3600 + mm * 60 + ss) - off) * 1000 + ms;
}

// ---- log lines ------------------------------------------------------------------

std::optional<LogLine> parse_line(std::string_view text) {
  auto v = Val::from_json(trim(text));
  if (!v || !v->is_dict()) return std::nullopt;
  const Val* ts = v->get("ts");
  if (ts == nullptr || !ts->is_str()) return std::nullopt;
  auto ms = parse_timestamp(*ts->if_str());
  if (!ms) return std::nullopt;
  // From here on the line counts. pid, db and counters are optional, and one of the wrong type
  // just leaves the field as it was.
  LogLine line;
  line.ts_ms = *ms;
  if (const Val* pid = v->get("pid"); pid != nullptr && pid->is_int()) line.pid = *pid->if_int();
  if (const Val* db = v->get("db"); db != nullptr && db->is_str()) line.db = *db->if_str();
  if (const Val* c = v->get("counters"); c != nullptr && c->is_dict()) {
    for (const auto& [name, value] : *c->if_dict()) {
      if (value.is_int() || value.is_bigint()) line.counters.emplace_back(name, u64_of(value));
    }
  }
  return line;
}

// Reads backwards from the end in chunks, so that a long log need not be read whole. Lines keep
// their file order within a chunk, but later chunks come first, so callers must not rely on the
// order. start() can use them as they come because it only sums and takes maxima.
Tail read_tail(uint64_t size, const ReadAt& read, int64_t keep_from_ms, int64_t cutoff_ms, size_t chunk) {
  Tail out;
  if (chunk == 0) chunk = kTailChunk;
  std::string held;  // the start of a later chunk up to its first line feed
  std::string buf;
  uint64_t end = size;
  while (end > 0) {
    const uint64_t begin = end > chunk ? end - chunk : 0;
    buf.resize(static_cast<size_t>(end - begin));
    size_t got = 0;
    while (got < buf.size()) {
      auto n = read(begin + got, buf.data() + got, buf.size() - got);
      // Zero bytes mean that the file is now shorter than size. The lines gathered so far are
      // dropped, so a part is not taken for the whole.
      if (!n || *n == 0) {
        out.lines.clear();
        out.failed = true;
        return out;
      }
      got += *n;
    }
    buf += held;
    held.clear();
    std::string_view body = buf;
    if (begin > 0) {
      const size_t nl = body.find('\n');
      // A chunk without any line feed belongs wholly to a line that began earlier.
      const size_t cut = nl == std::string_view::npos ? body.size() : nl + 1;
      // The piece up to the first line feed may have begun in the chunk before, so it waits and is
      // joined to that one. With lines aa and bbb (7 bytes) and a chunk of 4, the first pass reads
      // bbb and holds it all back; the second reads aa, appends bbb and sees both lines.
      held.assign(body.substr(0, cut));
      body.remove_prefix(cut);
    }
    bool reached = false;
    each_line(body, [&](std::string_view l) {
      if (!orvdb::utf8::valid(l)) return;
      auto line = parse_line(l);
      if (!line) return;
      // An old line ends the reading after this chunk, but the chunk's other lines are still
      // looked at.
      if (line->ts_ms < cutoff_ms) reached = true;
      if (line->ts_ms >= keep_from_ms) out.lines.push_back(std::move(*line));
    });
    if (reached || begin == 0) break;
    end = begin;
  }
  return out;
}

// ---- limiter and environment ----------------------------------------------------

Source Source::from_limiter(orvdb::limiter::Limiter& lim) {
  Source s;
  // The lambdas keep a reference, so the limiter must outlive this Source.
  s.counters = [&lim] { return lim.counters().values(); };
  s.status = [&lim] { return lim.status(); };
  s.zone = [&lim] { return static_cast<int>(lim.zone()); };
  s.level = [&lim] { return lim.level(); };
  s.bounds = [&lim] { return lim.bounds(); };
  return s;
}

Env Env::system() {
  Env e;
  e.limiter = Source::from_limiter(orvdb::limiter::global());
  e.now = [] { return std::chrono::system_clock::now(); };
  e.zone = [] { return TimeZone::system(); };
  e.pid = static_cast<int64_t>(::getpid());
  return e;
}

// ---- the history ----------------------------------------------------------------

struct History::State {
  std::string db;
  std::vector<std::pair<const char*, uint64_t>> previous;
  std::optional<std::array<uint64_t, 10>> last;
  std::vector<std::string> notes;
  std::optional<std::string> log_file;
  TimeZone tz;
  int64_t started_ms = 0;
  Day from_log;
  Day live;
  uint64_t generation = 0;
  Date date = 0;
};

History::History(Env env) : env_(std::move(env)) {}
History::~History() = default;

uint64_t History::now_ms() const {
  const int64_t ms = unix_ms(env_.now());
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void History::start(const std::string& db_path) {
  const std::string db = orvdb::error::path_text(db_path);
  {
    std::lock_guard lk(mu_);
    // Starting again with the same path keeps the figures; another path builds a new state that
    // replaces the old one.
    if (!state_ || state_->db != db) {
      auto st = std::make_unique<State>();
      st->db = db;
      st->tz = env_.zone();
      const int64_t now = unix_ms(env_.now());
      st->date = local_date_hour(floor_div(now, 1000), st->tz).first;
      const Val status = env_.limiter.status();
      const Val* log = status.get("log");
      const Val* file = log != nullptr ? log->get("file") : nullptr;
      if (file != nullptr && file->is_str()) {
        st->log_file = *file->if_str();
      } else {
        st->notes.emplace_back("log_off");
      }
      const int64_t today_ms = day_start(st->date, st->tz) * 1000;
      if (st->log_file) {
        Fd f{::open(st->log_file->c_str(), O_RDONLY | O_CLOEXEC)};
        if (f.fd < 0) {
          // errno is read at once, before another call can change it. A log that does not exist
          // yet is no cause for a note.
          if (errno != ENOENT) st->notes.emplace_back("log_unreadable");
        } else {
          const off_t size = ::lseek(f.fd, 0, SEEK_END);
          Tail tail;
          if (size < 0) {
            tail.failed = true;
          } else {
            // Lines from midnight on are kept, but reading goes on until a line from more than an
            // hour before midnight turns up, so lines slightly out of order around midnight are
            // still found.
            tail = read_tail(
                static_cast<uint64_t>(size),
                [&f](uint64_t at, char* buf, size_t n) -> std::optional<size_t> {
                  ssize_t r;
                  do r = ::pread(f.fd, buf, n, static_cast<off_t>(at));
                  while (r < 0 && errno == EINTR);
                  if (r < 0) return std::nullopt;
                  return static_cast<size_t>(r);
                },
                today_ms, today_ms - 3600 * 1000);
          }
          if (tail.failed) st->notes.emplace_back("log_unreadable");
          for (const LogLine& l : tail.lines) {
            // This process's own activity comes from the live samples.
            if (l.db != st->db || l.pid == env_.pid) continue;
            auto [date, hour] = local_date_hour(floor_div(l.ts_ms, 1000), st->tz);
            if (date != st->date) continue;
            for (const auto& [name, value] : l.counters) st->from_log.add(name, value, hour);
          }
        }
      }
      // This is the baseline for the first sample: only growth after this point goes into live.
      st->previous = env_.limiter.counters();
      st->started_ms = now;
      st->generation = 1;
      state_ = std::move(st);
    }
  }
  // exchange() lets one caller through even if two arrive together. The thread is detached and
  // loops forever on this object, so a History that has started it must not be destroyed while the
  // thread runs.
  if (env_.thread && !thread_.exchange(true)) {
    pthread_attr_t attr;
    pthread_t t;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      started = pthread_create(&t, &attr, &History::thread_main, this) == 0;
      pthread_attr_destroy(&attr);
    }
    if (!started) thread_.store(false);  // a later start tries again
  }
}

void* History::thread_main(void* self) {
  // Linux allows 15 characters in a thread name; this one has 14.
  pthread_setname_np(pthread_self(), "orvalin-health");
  auto* h = static_cast<History*>(self);
  for (;;) {
    std::this_thread::sleep_for(h->env_.interval);
    h->sample();
  }
  return nullptr;
}

uint64_t History::generation() {
  std::lock_guard lk(mu_);
  return state_ ? state_->generation : 0;
}

void History::on_change(std::function<bool()> callback) {
  std::lock_guard lk(notify_mu_);
  callbacks_.push_back(std::move(callback));
}

void History::notify() {
  std::lock_guard lk(notify_mu_);
  std::vector<std::function<bool()>> keep;
  keep.reserve(callbacks_.size());
  for (auto& cb : callbacks_) {
    // A callback stays registered as long as it returns true; after the first false it is dropped.
    // They run with notify_mu_ held.
    if (cb()) keep.push_back(std::move(cb));
  }
  callbacks_ = std::move(keep);
}

void History::sample() {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (state_) changed = sample_into(*state_);
  }
  // mu_ is already released here, so a callback can call generation(), which takes that lock
  // itself.
  if (changed) notify();
}

bool History::sample_into(State& st) {
  const int64_t now = unix_ms(env_.now());
  auto [date, hour] = local_date_hour(floor_div(now, 1000), st.tz);
  // Both parts start from zero on a new date. previous stays, so growth since the last sample
  // before midnight is counted in the new day.
  if (date != st.date) {
    st.from_log = Day{};
    st.live = Day{};
    st.date = date;
  }
  auto current = env_.limiter.counters();
  for (size_t i = 0; i < current.size(); ++i) {
    // Counters are matched by position, so the limiter must list them in the same order each time.
    // One without an earlier value starts from 0.
    const uint64_t prev = i < st.previous.size() ? st.previous[i].second : 0;
    const uint64_t cur = current[i].second;
    if (cur <= prev) continue;  // a counter that went down adds nothing
    const std::string_view name = current[i].first;
    // These two are peaks, so a rise from 40 to 70 must reach add() as 70, not as the difference
    // of 30.
    const bool maximum = name == "wait_ms_max" || name == "peak_level";
    st.live.add(name, maximum ? cur : cur - prev, hour);
  }
  // The lower value is stored too when a counter went down: after 10, 3 and 5 the second sample
  // adds nothing and the third adds 2.
  st.previous = std::move(current);

  const Val status = env_.limiter.status();
  uint64_t level = env_.limiter.level();
  if (const Val* l = status.get("level_bytes"); l != nullptr && (l->is_int() || l->is_bigint())) level = u64_of(*l);
  st.live.peak_level = std::max(st.live.peak_level, level);

  const Day t = total(st.from_log, st.live);
  const int64_t since = now - day_start(st.date, st.tz) * 1000;
  const uint64_t elapsed = since < 1 ? 1 : static_cast<uint64_t>(since);
  const int zone = env_.limiter.zone();
  const uint64_t limit = env_.limiter.bounds().limit;
  const std::string_view light = today_light(t, elapsed, zone);
  const auto month_day = orvdb::civil::from_days(st.date).day;
  // Coarse steps keep small changes from raising the generation: seconds for wait time, minutes
  // for yellow and red, twentieths of the limit for the level, where 6 of 10 gives 12. The day of
  // the month makes a new date count as a change even when nothing else moved.
  const std::array<uint64_t, 10> summary{
      t.waits,
      t.hard(),
      t.wait_ms / 1000,
      t.shrinks,
      t.yellow_ms / 60000,
      t.red_ms / 60000,
      light == "green" ? 0u : light == "yellow" ? 1u : 2u,
      static_cast<uint64_t>(static_cast<U128>(level) * 20 / (limit < 2 ? 1 : limit)),
      static_cast<uint64_t>(zone),
      month_day,
  };
  // last is empty before the first sample, so that one counts as a change and takes the generation
  // from 1 to 2.
  if (st.last && *st.last == summary) return false;
  st.last = summary;
  ++st.generation;
  return true;
}

Result<Val> History::today_value(bool& changed) {
  std::lock_guard lk(mu_);
  if (!state_) return fail(error::Error::msg("NOT_AVAILABLE.health_db"));
  State& st = *state_;
  // Samples first, so the reply is current. changed goes back to the caller because notify() has
  // to wait until mu_ is free.
  changed = sample_into(st);
  const Day t = total(st.from_log, st.live);
  const int64_t now = unix_ms(env_.now());
  const int64_t since = now - day_start(st.date, st.tz) * 1000;
  const uint64_t elapsed = since < 1 ? 1 : static_cast<uint64_t>(since);
  const int zone = env_.limiter.zone();
  const auto bounds = env_.limiter.bounds();
  const Val status = env_.limiter.status();
  uint64_t level = env_.limiter.level();
  if (const Val* l = status.get("level_bytes"); l != nullptr && (l->is_int() || l->is_bigint())) level = u64_of(*l);
  const uint64_t pressure = pressure_pct(t, elapsed);

  Val v = t.to_val(st.date);
  // to_val() judged the light by a full day's length; it is set again below from the time elapsed
  // so far.
  v.remove("ampel");
  v.set("gen", Val(st.generation));
  v.set("now_ms", Val(now < 0 ? 0 : now));
  v.set("zone", Val(zone_word(zone)));
  const Val* mode = status.get("mode");
  v.set("mode", mode != nullptr && mode->is_str() ? *mode : Val("active"));
  v.set("level_bytes", Val(level));
  v.set("limit_bytes", Val(bounds.limit));
  v.set("yellow_bytes", Val(bounds.yellow));
  v.set("ram_bytes", Val(bounds.ram));
  v.set("elapsed_ms", Val(elapsed));
  // Capped for the reply alone; the light and the mood work from the uncapped figure.
  v.set("pressure_pct", Val(pressure > 100 ? 100 : pressure));
  v.set("ampel", Val(today_light(t, elapsed, zone)));
  v.set("mood", Val(mood(t, elapsed, zone_word(zone))));
  List hours;
  for (uint64_t h : t.hours) hours.emplace_back(h);
  v.set("hours", Val(std::move(hours)));
  List notes;
  for (const auto& n : st.notes) notes.emplace_back(n);
  v.set("note", Val(std::move(notes)));
  return v;
}

Result<Val> History::today() {
  bool changed = false;
  auto v = today_value(changed);
  if (changed) notify();
  return v;
}

Result<Val> History::days(std::optional<Date> from, std::optional<Date> to) {
  std::string db;
  std::optional<std::string> log_file;
  TimeZone tz;
  Date today = 0;
  Day today_total;
  {
    // Copies what the scan needs, so that mu_ is not held while the whole log is read and sampling
    // can go on.
    std::lock_guard lk(mu_);
    if (!state_) return fail(error::Error::msg("NOT_AVAILABLE.health"));
    db = state_->db;
    log_file = state_->log_file;
    tz = state_->tz;
    today = state_->date;
    today_total = total(state_->from_log, state_->live);
  }
  auto within = [&](Date d) { return (!from || d >= *from) && (!to || d <= *to); };
  std::map<Date, Day> by_date;
  uint64_t archives = 0;
  if (log_file) {
    Fd f{::open(log_file->c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd >= 0) {
      std::string pending;
      char buf[8192];
      bool stop = false;
      auto take = [&](std::string_view l) {
        if (!orvdb::utf8::valid(l)) {
          stop = true;
          return;
        }
        auto line = parse_line(l);
        if (!line || line->db != db) return;
        auto [date, hour] = local_date_hour(floor_div(line->ts_ms, 1000), tz);
        // Today is skipped because its row comes from today_total, which includes the live
        // samples; adding the log lines would count them twice.
        if (date == today || !within(date)) return;
        Day& d = by_date[date];
        for (const auto& [name, value] : line->counters) d.add(name, value, hour);
      };
      while (!stop) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t at = 0;
        for (size_t nl; !stop && (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
          take(std::string_view(pending).substr(at, nl - at));
        }
        // Keeps the start of a line whose end arrives with the next read.
        pending.erase(0, at);
      }
      // The last line may have no line feed and would otherwise be lost.
      if (!stop && !pending.empty()) take(pending);
    }
    const std::string folder = std::filesystem::path(*log_file).parent_path().string();
    if (DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str())) {
      while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        // 12 is the length of the prefix (8) plus the ending (4).
        if (name.size() >= 12 && name.starts_with("limiter_") && name.ends_with(".zip")) ++archives;
      }
      ::closedir(dir);
    }
  }
  if (within(today)) by_date[today] = today_total;
  List out;
  for (auto it = by_date.rbegin(); it != by_date.rend(); ++it) out.push_back(it->second.to_val(it->first));
  Dict r;
  r.emplace_back("days", Val(std::move(out)));
  r.emplace_back("archives", Val(archives));
  r.emplace_back("log_file", log_file ? Val(*log_file) : Val());
  return Val(std::move(r));
}

Result<Val> History::detail() {
  // today() takes mu_ itself, so it has to finish before the lock below is taken.
  ORV_ASSIGN(Val today_v, today());
  Val limiter = env_.limiter.status();
  std::lock_guard lk(mu_);
  if (!state_) return fail(error::Error::msg("NOT_AVAILABLE.health"));
  const State& st = *state_;
  const int64_t started_s = floor_div(st.started_ms, 1000);
  auto [date, hour] = local_date_hour(started_s, st.tz);
  const int64_t local = started_s + st.tz.offset(started_s);
  char hm[16];
  // At 52260 seconds into the local day this gives 14:31: the hour is 14, and the remaining 1860
  // seconds are 31 minutes.
  std::snprintf(hm, sizeof hm, " %02u:%02lld", hour, static_cast<long long>((local - date * kDayS) % 3600 / 60));
  Dict r;
  r.emplace_back("today", std::move(today_v));
  r.emplace_back("limiter", std::move(limiter));
  r.emplace_back("db", Val(st.db));
  r.emplace_back("log_file", st.log_file ? Val(*st.log_file) : Val());
  r.emplace_back("started", Val(date_text(date) + hm));
  r.emplace_back("started_ms", Val(st.started_ms < 0 ? 0 : st.started_ms));
  r.emplace_back("from_log", st.from_log.to_val(st.date));
  r.emplace_back("live", st.live.to_val(st.date));
  r.emplace_back("pid", Val(env_.pid));
  return Val(std::move(r));
}

// ---- the process history --------------------------------------------------------

History& process() {
  // Never deleted, because the detached sampling thread may still use it while the program ends.
  // The static is initialised once, even if several threads call this at the same time.
  static History* h = new History(Env::system());
  return *h;
}

void start(const std::string& db_path) { process().start(db_path); }
uint64_t generation() { return process().generation(); }
void on_change(std::function<bool()> callback) { process().on_change(std::move(callback)); }
Result<Val> today() { return process().today(); }
Result<Val> days(std::optional<Date> from, std::optional<Date> to) { return process().days(from, to); }
Result<Val> detail() { return process().detail(); }

}  // namespace orvalin::health
