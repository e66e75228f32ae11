// Comparison of cells and attachments, and the line diff.
#include "core/docs/compare.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/store/store.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::vergleich {

using model::Lane;
using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

using Key = std::pair<uint64_t, uint8_t>;  // (v, lane number): NL before NR

// The texts are views into the caller's cells, so the cells must outlive the map. Cells below the
// first anchor, such as heads and attachment records, are left out and therefore do not count as
// content.
std::map<Key, std::string_view> content(const std::vector<Cell>& cells) {
  std::map<Key, std::string_view> out;
  for (const Cell& c : cells) {
    if (c.v >= store::kAnchorStride) out[Key{c.v, c.lane.number()}] = c.text;  // the later one wins
  }
  return out;
}

// Counts a last line without a line feed too: "a\nb" and "a\nb\n" both give 2, and an empty text
// gives 0. This differs from split, which yields three pieces for "a\nb\n".
uint64_t line_count(std::string_view text) {
  const uint64_t lfs = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return lfs + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Yields one piece more than there are line feeds, so there is at least one even for an empty
// text. "a\n" gives "a" and an empty piece, which is how the diff shows a line feed added or lost
// at the end. The pieces are views into the text.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

Val opt_num(const std::optional<uint64_t>& n) { return n ? Val(*n) : Val(nullptr); }

}  // namespace

std::string_view status_name(Status s) {
  switch (s) {
    case Status::new_:
      return "new";
    case Status::missing:
      return "missing";
    case Status::changed:
      break;
  }
  return "changed";
}

std::string title(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // Only a line ended by a line feed loses its carriage return; on an unterminated last line it
    // stays.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimming only decides whether the line is blank. The title itself keeps its indentation.
    if (!orvdb::unicode::trim_white_space(line).empty())
      return std::string(line.substr(0, orvdb::utf8::prefix_bytes(line, kTitleChars)));
    if (last) break;
    pos = nl + 1;
  }
  return {};
}

// Cuts off the common start and end, aligns the middle with a table of common subsequence lengths,
// and emits all three parts in text order.
std::vector<Line> line_diff(std::string_view left, std::string_view right) {
  const std::vector<std::string_view> a = split(left), b = split(right);
  std::vector<Line> out;
  uint64_t ln = 0, rn = 0;
  // These three helpers advance the line numbers, counted from 1 on each side, so they must be
  // called strictly in output order.
  auto same = [&](std::string_view t) { out.push_back(Line{' ', ++ln, ++rn, std::string(t)}); };
  auto del = [&](std::string_view t) { out.push_back(Line{'-', ++ln, std::nullopt, std::string(t)}); };
  auto add = [&](std::string_view t) { out.push_back(Line{'+', std::nullopt, ++rn, std::string(t)}); };

  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  // Bounded by what the prefix left over, so that no line is counted in both. For "a" against
  // "a\na" the prefix takes the only left line and the suffix stays 0.
  size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  for (size_t i = 0; i < pre; ++i) same(a[i]);

  const size_t n = a.size() - pre - suf, m = b.size() - pre - suf;
  // Dividing instead of multiplying keeps the test from overflowing. With 1999 lines on each side,
  // 2000 <= 4000000 / 2000 fits; with 2000 lines, 2001 <= 1999 does not.
  const bool fits = (n + 1) <= kMaxTable / (m + 1);
  if (fits) {
    // Lines as numbers, so the table compares integers.
    std::unordered_map<std::string_view, uint32_t> ids;
    std::vector<uint32_t> x(n), y(m);
    // The size is taken before the insertion, so a new line gets the next number and a known one
    // keeps its own. Both sides share the map, which makes equal numbers mean equal lines.
    for (size_t i = 0; i < n; ++i) x[i] = ids.emplace(a[pre + i], static_cast<uint32_t>(ids.size())).first->second;
    for (size_t j = 0; j < m; ++j) y[j] = ids.emplace(b[pre + j], static_cast<uint32_t>(ids.size())).first->second;
    const size_t w = m + 1;
    // Entry (i, j) is the length of the longest common subsequence of the lines from i and from j
    // onward. The extra row and column stay 0 for an exhausted side.
    std::vector<uint32_t> t((n + 1) * w, 0);
    // Filled from the end, because each entry needs its right, lower and diagonal neighbours. The
    // walk below can then run forward.
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        t[i * w + j] = x[i] == y[j] ? t[(i + 1) * w + j + 1] + 1 : std::max(t[(i + 1) * w + j], t[i * w + j + 1]);
      }
    }
    size_t i = 0, j = 0;
    // Takes equal lines together, otherwise steps to the neighbour with the greater length; on a
    // tie the removal comes first. For "x\ny" against "y\nx" both neighbours hold 1, so x is
    // removed, y kept and x added.
    while (i < n || j < m) {
      if (i < n && j < m && x[i] == y[j]) {
        same(a[pre + i]);
        ++i;
        ++j;
      } else if (i < n && (j == m || t[(i + 1) * w + j] >= t[i * w + j + 1])) {
        del(a[pre + i]);
        ++i;
      } else {
        add(b[pre + j]);
        ++j;
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) del(a[pre + i]);
    for (size_t j = 0; j < m; ++j) add(b[pre + j]);
  }
  for (size_t i = a.size() - suf; i < a.size(); ++i) same(a[i]);
  return out;
}

std::map<std::string, store::attach::Attachment> attachments(const std::vector<Cell>& cells) {
  std::map<std::string, store::attach::Attachment> out;
  for (const Cell& c : cells) {
    if (c.lane != Lane::NL || c.v < store::attach::kRecordBase || c.v > store::attach::kRecordLast) continue;
    // The record id is the distance of v from the record base. A cell that does not parse as a
    // record is skipped.
    auto rec = store::attach::Attachment::from_cell(c.v - store::attach::kRecordBase, c.text);
    if (!rec) continue;
    std::string key = orvdb::unicode::lower(rec->name);
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(std::move(key), std::move(*rec));
    } else if (rec->id > it->second.id) {
      // Replaces only on a greater id, so the order of the cells does not matter.
      it->second = std::move(*rec);
    }
  }
  return out;
}

// Walks the union of the keys of both sides. Left is the older side: what only it has is missing,
// what only the right has is new.
Report compare(const std::vector<Cell>& left, const std::vector<Cell>& right) {
  Report rep;
  const auto l = content(left), r = content(right);
  rep.left_cells = l.size();
  rep.right_cells = r.size();
  std::vector<Key> keys;
  for (const auto& [k, _] : l) keys.push_back(k);
  for (const auto& [k, _] : r) keys.push_back(k);
  // Each key must occur once, or a cell present on both sides would be reported twice.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const Key& k : keys) {
    auto li = l.find(k), ri = r.find(k);
    Entry e;
    e.v = k.first;
    e.lane = k.second == Lane(Lane::NL).number() ? Lane::NL : Lane::NR;
    // Splits v into its two parts, with versions counted from 1: 100000001 is anchor 1, version 2.
    e.anchor = k.first / store::kAnchorStride;
    e.version = k.first % store::kAnchorStride + 1;
    if (li != l.end() && ri != r.end()) {
      if (li->second == ri->second) {
        ++rep.same;
        continue;
      }
      e.status = Status::changed;
      // Only cells on both sides go through the diff. Against an empty text it would also report
      // the empty line as removed, so one-sided cells use line_count.
      for (const Line& line : line_diff(li->second, ri->second)) {
        if (line.op == '+') ++e.added;
        if (line.op == '-') ++e.removed;
      }
      e.title = title(ri->second);
    } else if (li != l.end()) {
      e.status = Status::missing;
      e.removed = line_count(li->second);
      e.title = title(li->second);
    } else {
      e.status = Status::new_;
      e.added = line_count(ri->second);
      e.title = title(ri->second);
    }
    rep.entries.push_back(std::move(e));
  }

  const auto la = attachments(left), ra = attachments(right);
  std::vector<std::string> names;
  for (const auto& [k, _] : la) names.push_back(k);
  for (const auto& [k, _] : ra) names.push_back(k);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& k : names) {
    auto li = la.find(k), ri = ra.find(k);
    const bool has_l = li != la.end(), has_r = ri != ra.end();
    // The hash alone decides: another spelling of the name or another record id is no change.
    if (has_l && has_r && li->second.sha256 == ri->second.sha256) continue;
    AttachDiff d;
    // The name came from one of the two maps, so at least one side has it.
    d.status = has_l && has_r ? Status::changed : has_l ? Status::missing : Status::new_;
    d.name = has_r ? ri->second.name : li->second.name;
    if (has_l) d.size_left = li->second.size;
    if (has_r) d.size_right = ri->second.size;
    rep.attachments.push_back(std::move(d));
  }
  return rep;
}

Val lines_val(const std::vector<Line>& lines) {
  List out;
  out.reserve(lines.size());
  for (const Line& l : lines) {
    Dict d;
    // Made a one-character string, so that the sign is written as text.
    d.emplace_back("op", Val(std::string(1, l.op)));
    d.emplace_back("left", opt_num(l.left));
    d.emplace_back("right", opt_num(l.right));
    d.emplace_back("text", Val(l.text));
    out.push_back(Val(std::move(d)));
  }
  return Val(std::move(out));
}

// Fields are appended in output order, which unsorted JSON keeps. A size that one side lacks
// becomes null.
Dict Report::to_fields(const Report& report) {
  List entries;
  for (const Entry& e : report.entries) {
    Dict d;
    d.emplace_back("v", Val(e.v));
    d.emplace_back("lane", Val(e.lane.name()));
    d.emplace_back("k", Val(e.anchor));
    d.emplace_back("n", Val(e.version));
    d.emplace_back("status", Val(status_name(e.status)));
    d.emplace_back("added", Val(e.added));
    d.emplace_back("removed", Val(e.removed));
    d.emplace_back("title", Val(e.title));
    entries.push_back(Val(std::move(d)));
  }
  List attach;
  for (const AttachDiff& a : report.attachments) {
    Dict d;
    d.emplace_back("name", Val(a.name));
    d.emplace_back("status", Val(status_name(a.status)));
    d.emplace_back("size_left", opt_num(a.size_left));
    d.emplace_back("size_right", opt_num(a.size_right));
    attach.push_back(Val(std::move(d)));
  }
  Dict out;
  out.emplace_back("entries", Val(std::move(entries)));
  out.emplace_back("attachments", Val(std::move(attach)));
  out.emplace_back("same", Val(report.same));
  out.emplace_back("left_cells", Val(report.left_cells));
  out.emplace_back("right_cells", Val(report.right_cells));
  return out;
}

}  // namespace orvalin::vergleich
