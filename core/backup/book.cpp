/*
 * Turns the list of backup items into JSON text and back, and derives the names that item folders
 * are built from. Loading reads the file, refuses the whole text if it is no object with the known
 * format tag, then keeps the entries that read as items. Saving renders everything held in memory
 * and replaces the file in one step, so a change is made by loading, altering the items and saving
 * the whole again. Chains are not checked on load; that happens when a path to one folder is asked
 * for.
 */
#include "core/backup/book.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "core/backup/folders.h"
#include "core/store/store.h"
#include "engine/platform/fileutil.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::sicherung {

namespace {

using error::Error;
using orvdb::val::Val;

// A book larger than this is not a book this program wrote.
constexpr uint64_t kBookMax = 256ull << 20;

Error damaged(const std::filesystem::path& path) { return Error::msg("INVALID.backup_book", {{"path", path.string()}}); }

// A truth value counts as 0 or 1. A missing key, another type or a negative number gives none,
// which makes the caller drop the item.
std::optional<uint64_t> count(const Val& v, std::string_view key) {
  const Val* f = v.get(key);
  if (f == nullptr) return std::nullopt;
  if (!f->is_int() && !f->is_bool()) return std::nullopt;
  std::optional<int64_t> n = f->as_i64();
  if (!n || *n < 0) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

// A missing key and a wrong type both give the empty string, so this suits only fields whose
// absence is harmless. The kind and the folder are checked by hand instead.
std::string text_or_empty(const Val& v, std::string_view key) {
  const Val* f = v.get(key);
  if (f == nullptr || !f->is_str()) return "";
  return *f->if_str();
}

}  // namespace

// These words are stored in the book and matched again in Item::from_val. If one side changes
// alone, items of that kind are dropped on the next load.
std::string_view kind_text(Kind k) {
  switch (k) {
    case Kind::Voll:
      return "voll";
    case Kind::Teil:
      return "teil";
    case Kind::Kompakt:
      return "kompakt";
  }
  return "voll";
}

Val Item::to_val() const {
  Val d = Val::dict();
  d.set("kind", Val(kind_text(kind)));
  d.set("chain", Val(chain));
  d.set("no", Val(no));
  d.set("folder", Val(folder));
  d.set("from", Val(from));
  d.set("to", Val(to));
  d.set("ts_ms", Val(ts_ms));
  d.set("bytes", Val(bytes));
  d.set("sha256", Val(sha256));
  d.set("generation", Val(generation));
  return d;
}

std::optional<Item> Item::from_val(const Val& v) {
  if (!v.is_dict()) return std::nullopt;
  Item it;
  const Val* kind = v.get("kind");
  if (kind == nullptr || !kind->is_str()) return std::nullopt;
  const std::string& k = *kind->if_str();
  if (k == "voll") {
    it.kind = Kind::Voll;
  } else if (k == "teil") {
    it.kind = Kind::Teil;
  } else if (k == "kompakt") {
    it.kind = Kind::Kompakt;
  } else {
    return std::nullopt;
  }
  auto chain = count(v, "chain"), no = count(v, "no"), from = count(v, "from"), to = count(v, "to"),
       ts = count(v, "ts_ms");
  if (!chain || !no || !from || !to || !ts) return std::nullopt;
  const Val* folder = v.get("folder");
  if (folder == nullptr || !folder->is_str()) return std::nullopt;
  // The folder is joined to the root and removed by retention: anything but
  // one plain name would reach outside it.
  if (!plain_name(*folder->if_str())) return std::nullopt;
  it.chain = *chain;
  it.no = *no;
  it.from = *from;
  it.to = *to;
  it.ts_ms = *ts;
  it.folder = *folder->if_str();
  const Val* bytes = v.get("bytes");
  // The size is optional: a missing, negative or non-integer value leaves 0 and the item stays.
  // Unlike in count, a truth value is not taken here.
  if (bytes != nullptr && bytes->is_int()) {
    if (auto b = bytes->as_i64(); b && *b >= 0) it.bytes = static_cast<uint64_t>(*b);
  }
  it.sha256 = text_or_empty(v, "sha256");
  it.generation = text_or_empty(v, "generation");
  return it;
}

Result<Book> Book::parse(std::string_view text, const std::filesystem::path& path) {
  auto parsed = Val::from_json(text);
  if (!parsed || !parsed->is_dict()) return fail(damaged(path));
  const Val* tag = parsed->get("f");
  // Another format tag refuses the whole book, while a bad entry further down costs only that
  // entry.
  if (tag == nullptr || !tag->is_str() || *tag->if_str() != kBookFormat) return fail(damaged(path));
  Book b;
  b.store_id = text_or_empty(*parsed, "store_id");
  if (const Val* items = parsed->get("items"); items != nullptr && items->is_list()) {
    for (const Val& v : *items->if_list()) {
      // Kept entries stay in file order. Once an entry is dropped, a later save of this book no
      // longer contains it.
      if (auto it = Item::from_val(v)) b.items.push_back(std::move(*it));
    }
  }
  return b;
}

Result<std::optional<Book>> Book::load(const std::filesystem::path& root) {
  const std::filesystem::path path = root / kBookFile;
  // Never through a link and only a regular file: a book that is a link to
  // a device or a FIFO would be read without end or wait for ever.
  auto text = orvdb::fileutil::read_regular(path.string(), kBookMax);
  if (!text) {
    const orvdb::error::IoError* io = text.error().io_error();
    // No file yet is a success holding no book, so callers must test both the result and the
    // optional inside it.
    if (io != nullptr && io->code == ENOENT) return std::optional<Book>();
    if (io != nullptr && (io->code == EFBIG || io->code == ELOOP || io->code == EINVAL)) return fail(damaged(path));
    if (io != nullptr) return fail(Error(*io));
    return fail(Error(std::move(text.error())));
  }
  ORV_ASSIGN(Book b, parse(*text, path));
  return std::optional<Book>(std::move(b));
}

std::string Book::render() const {
  Val items = Val::list();
  // The local list hides the member of the same name, hence the explicit this.
  for (const Item& it : this->items) items.push(it.to_val());
  Val top = Val::dict();
  top.set("f", Val(kBookFormat));
  top.set("store_id", Val(store_id));
  top.set("items", std::move(items));
  auto json = top.to_json();
  return json ? *json : std::string();
}

Result<void> Book::save(const std::filesystem::path& root) const {
  const std::string text = render();
  // A rendered book holds at least its format tag, so empty text can only mean that rendering
  // failed. Writing it would replace a good book with one that load refuses.
  if (text.empty()) return fail(Error::invalid("the backup book could not be rendered"));
  // Synced before the rename and the root after: a cut never leaves an
  // empty or partial book in place of the last good one.
  auto written = orvdb::fileutil::write_file_durable((root / kBookFile).string(), text, false);
  if (!written) {
    if (const orvdb::error::IoError* io = written.error().io_error()) return fail(Error(*io));
    return fail(Error(std::move(written.error())));
  }
  return {};
}

// The chain number is compared first, then the number within it, so (2, 1) beats (1, 5). The
// returned reference points into items and is invalid once that vector grows or is replaced.
std::optional<std::reference_wrapper<const Item>> Book::last_chain_item() const {
  const Item* best = nullptr;
  for (const Item& it : items) {
    if (it.kind == Kind::Kompakt) continue;
    if (best == nullptr || std::tie(it.chain, it.no) >= std::tie(best->chain, best->no)) best = &it;
  }
  if (best == nullptr) return std::nullopt;
  return std::cref(*best);
}

// Looks up the first item with this folder name, gathers copies of its chain up to its number,
// sorts them and checks that they join without a gap. A compaction copy is complete by itself and
// is returned alone.
Result<std::vector<Item>> Book::path_to(std::string_view folder) const {
  auto found = std::find_if(items.begin(), items.end(), [&](const Item& it) { return it.folder == folder; });
  if (found == items.end()) return fail(Error::msg("NOT_FOUND.backup_item", {{"folder", std::string(folder)}}));
  if (found->kind == Kind::Kompakt) return std::vector<Item>{*found};
  std::vector<Item> chain;
  for (const Item& it : items) {
    if (it.kind != Kind::Kompakt && it.chain == found->chain && it.no <= found->no) chain.push_back(it);
  }
  std::stable_sort(chain.begin(), chain.end(), [](const Item& a, const Item& b) { return a.no < b.no; });
  bool whole = !chain.empty() && chain.front().kind == Kind::Voll;
  for (size_t i = 0; whole && i < chain.size(); ++i) {
    // Numbers must run 1, 2, 3 without gap or repeat: with 1, 2, 2 the third item is 2 where 3 is
    // expected, and the chain is refused.
    if (chain[i].no != i + 1) whole = false;
    // After the first item only partial ones may follow, each starting where the one before ended:
    // 0 to 10 is continued by 10 to 16, but not by 11 to 16.
    if (i > 0 && (chain[i].kind != Kind::Teil || chain[i].from != chain[i - 1].to)) whole = false;
  }
  if (!whole) return fail(Error::msg("INVALID.backup_chain_broken", {{"folder", std::string(folder)}}));
  return chain;
}

std::filesystem::path root_of(std::string_view dir) {
  return std::filesystem::path(std::string(orvdb::unicode::trim_white_space(dir))) / kRootFolder;
}

// Milliseconds are cut off, so two times within one second give the same stamp. With UTC as the
// local zone, 1740830400000 gives 2025-03-01_120000.
std::string stamp_of(uint64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr && gmtime_r(&secs, &tm) == nullptr) return "1970-01-01_000000";
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
  return std::string(buf, n);
}

// Replaces each character unfit for a folder name by one underscore, strips underscores from both
// ends, then shortens. "Büro 3/West" becomes "Büro_3_West", and a name with nothing left falls
// back to the default.
std::string label_of(std::optional<std::string_view> name) {
  const std::string_view src = name ? *name : std::string_view("Orvalin");
  std::string mapped;
  for (size_t i = 0; i < src.size();) {
    uint32_t cp = 0;
    size_t n = orvdb::utf8::decode(src, i, &cp);
    // A byte that does not decode becomes an underscore, and stepping on by one keeps the loop
    // from standing still.
    if (n == 0) {
      mapped += '_';
      ++i;
      continue;
    }
    const bool keep = cp == '-' || (cp != '_' && orvdb::unicode::is_word_char(cp));
    if (keep) {
      mapped.append(src.substr(i, n));
    } else {
      mapped += '_';
    }
    i += n;
  }
  const size_t first = mapped.find_first_not_of('_');
  if (first == std::string::npos) return "Orvalin";
  const size_t last = mapped.find_last_not_of('_');
  std::string trimmed = mapped.substr(first, last - first + 1);
  // The cut comes after the stripping, so a shortened label may still end in an underscore.
  trimmed.resize(orvdb::utf8::prefix_bytes(trimmed, 30));
  return trimmed.empty() ? std::string("Orvalin") : trimmed;
}

std::string label(store::Store& s) {
  auto name = s.server_name();
  // A name that cannot be read is treated like no name, so the caller gets a usable label rather
  // than an error.
  if (!name || !*name) return label_of(std::nullopt);
  return label_of(**name);
}

}  // namespace orvalin::sicherung
