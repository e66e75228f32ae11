// FULLTEXT payload readers over arbitrary bytes: posting lists (whole and
// filtered, with and without the count check, record by record and checked
// whole with skip entries), document lengths (segment
// and whole), the summary and segment keys. Damage must end in an error of
// the format's kinds, never a crash or an allocation sized by a stored
// count. What decodes must agree between the readers and survive a round
// trip through the writers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/ftformat.h"

namespace {

using namespace orvdb;
using namespace orvdb::textindex;
using nat::Nat;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void expect_format_error(const Result<T>& r) {
  if (r) return;
  auto k = r.error().kind();
  check(k == error::Kind::IndexConfig || k == error::Kind::Corruption || k == error::Kind::Memory);
}

// The payload under the given magic: the input as it is when it already
// carries a magic, else the magic in front of it.
std::vector<uint8_t> with_magic(std::span<const uint8_t> data, const char* magic) {
  std::vector<uint8_t> out(magic, magic + 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

bool strictly_ascending(const std::vector<Nat>& us) {
  for (size_t i = 1; i < us.size(); ++i)
    if (!(us[i - 1] < us[i])) return false;
  return true;
}

// The checked form of a payload that decodes: its reader gives the same
// records, and a seek from a skip entry lands on the first record at or
// past the document sought.
void checked_reads(const std::vector<uint8_t>& p, const std::vector<FtPosting>& full) {
  auto checked = check_fulltext_posting(p, full.size());
  check(checked.has_value() && checked->count == full.size());
  auto r = checked->reader();
  check(r.has_value());
  std::vector<uint64_t> positions;
  for (size_t i = 0; i < full.size(); ++i) {
    check(r->more() && r->next().has_value() && r->u() == full[i].u);
    if (i % 2) {
      check(r->positions(positions).has_value() && positions == full[i].positions);
    } else {
      check(r->skip_positions().has_value());
    }
  }
  check(!r->more() && r->finish().has_value());
  std::vector<Nat> us;
  for (const FtPosting& x : full) us.push_back(x.u);
  if (!strictly_ascending(us)) return;
  for (size_t i = 0; i < full.size(); i += 7) {
    auto seek = checked->reader();
    check(seek.has_value());
    if (const FtSkip* s = checked->skip_before(full[i].u)) seek->jump(*s);
    do {
      check(seek->more() && seek->next().has_value());
      if (seek->u() < full[i].u) check(seek->skip_positions().has_value());
    } while (seek->u() < full[i].u);
    check(seek->u() == full[i].u && seek->read() == i + 1);
  }
}

void postings(std::span<const uint8_t> p) {
  auto full = decode_fulltext_posting(p, false, 0);
  auto none = decode_fulltext_posting_within(p, false, 0, {});
  expect_format_error(full);
  expect_format_error(none);
  check(full.has_value() == none.has_value());
  const std::vector<uint8_t> owned(p.begin(), p.end());
  if (!full) {
    check(!decode_fulltext_posting(p, true, 0));
    auto refused = check_fulltext_posting(owned, 0);
    expect_format_error(refused);
    check(!refused);
    return;
  }
  checked_reads(owned, *full);
  check(none->empty());
  uint64_t n = full->size();
  check(decode_fulltext_posting(p, true, n).has_value());
  auto off = decode_fulltext_posting(p, true, n + 1);
  check(!off && off.error().message() == "FULLTEXT posting count mismatch");

  std::vector<Nat> us;
  for (const FtPosting& x : *full) us.push_back(x.u);
  std::vector<Nat> wanted = us;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  auto all = decode_fulltext_posting_within(p, true, n, wanted);
  check(all.has_value());
  if (strictly_ascending(us)) check(*all == *full);
  // Every other wanted document.
  std::vector<Nat> some;
  for (size_t i = 0; i < wanted.size(); i += 2) some.push_back(wanted[i]);
  auto part = decode_fulltext_posting_within(p, true, n, some);
  check(part.has_value() && part->size() <= full->size());

  // Ascending documents from 1 on with ascending positions write back.
  auto again = encode_fulltext_posting(*full);
  if (!again) return;
  auto back = decode_fulltext_posting(*again, true, n);
  check(back && *back == *full);
  check(again->size() <= p.size());
}

void lengths(std::span<const uint8_t> p) {
  auto seg = decode_doclen_segment(p, false, 0);
  auto all = decode_fulltext_doc_lengths(p, false, 0);
  expect_format_error(seg);
  expect_format_error(all);
  if (seg) {
    // A segment is also a valid whole list with the same content.
    check(all.has_value());
    check(seg->us.size() == seg->lens.size() && all->documents == seg->us.size());
    check(all->total_tokens == seg->total_tokens && all->lens.size() == seg->us.size());
    for (size_t i = 0; i < seg->us.size(); ++i) check(seg->get(seg->us[i]) == seg->lens[i]);
    check(decode_doclen_segment(p, true, seg->us.size()).has_value());
    check(!decode_doclen_segment(p, true, seg->us.size() + 1));
    std::vector<DocLength> pairs;
    for (size_t i = 0; i < seg->us.size(); ++i) pairs.emplace_back(seg->us[i], seg->lens[i]);
    auto again = encode_fulltext_doc_lengths(pairs);
    if (again) {
      auto back = decode_doclen_segment(*again, true, pairs.size());
      check(back && back->us == seg->us && back->lens == seg->lens);
    }
  }
  if (all) check(decode_fulltext_doc_lengths(p, true, all->documents).has_value());
}

void summary(std::span<const uint8_t> p) {
  auto s = decode_doclen_summary(p, false, 0);
  expect_format_error(s);
  if (!s) return;
  check(decode_doclen_summary(p, true, s->documents).has_value());
  auto again = encode_doclen_summary(s->documents, s->total_tokens, s->segments);
  check(again.size() <= p.size());
  check(decode_doclen_summary(again, true, s->documents).value() == *s);
}

void segment_key(std::string_view key) {
  auto last = doclen_segment_last(key);
  if (!last) return;
  std::string canonical = doclen_segment_key(*last);
  check(doclen_segment_last(canonical) == *last);
  check(canonical.size() == key.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::span<const uint8_t> data(bytes, size);
  postings(data);
  postings(with_magic(data, "FTP1"));
  lengths(data);
  lengths(with_magic(data, "FTD1"));
  summary(data);
  summary(with_magic(data, "FTS1"));

  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  segment_key(text);
  std::string key(kDoclenBaseKey);
  key.push_back('\x01');
  key.append(text);
  segment_key(key);
  return 0;
}
