/*
 * Checks the backup book from its JSON text up to the file on disk, then the helpers that name,
 * measure and remove item folders. Most tests build a book in memory or parse literal text and
 * compare the result with a table of cases; those that touch the disk work inside a temporary
 * directory. Damage is tested at three levels: a text that is no book is refused, an unreadable
 * entry is dropped, and a chain with a gap is reported only when its path is requested.
 */
#include "core/backup/book.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/backup/backup_testutil.h"
#include "core/backup/folders.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::sicherung {
namespace {

using orvdb::val::Val;
using namespace sicherung_test;

// Leaves the time, size, checksum and generation at their defaults, since the chain logic does not
// look at them.
Item item(Kind k, uint64_t chain, uint64_t no, std::string folder, uint64_t from, uint64_t to) {
  Item it;
  it.kind = k;
  it.chain = chain;
  it.no = no;
  it.folder = std::move(folder);
  it.from = from;
  it.to = to;
  return it;
}

// On bad JSON the test is marked failed and an empty value is returned, so the caller goes on
// without dereferencing a missing result.
Val parse(const std::string& json) {
  auto v = Val::from_json(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : Val();
}

// Compares the exact text, so a renamed key or a changed order fails here. The JSON has its keys
// sorted, whereas the record itself keeps the order in which they were set.
TEST(Book, RendersSortedCompactAndReadsItBack) {
  Book b;
  b.store_id = "S1";
  Item it = item(Kind::Teil, 3, 4, "2025-03-01_140501_Orvalin_k3_teil_4", 16, 20);
  it.ts_ms = 5;
  it.bytes = 77;
  it.sha256 = std::string(64, 'a');
  it.generation = "g";
  b.items.push_back(it);
  EXPECT_EQ(b.render(),
            R"({"f":"orvalin-sicherung-1","items":[{"bytes":77,"chain":3,"folder":"2025-03-01_140501_Orvalin_k3_teil_4",)"
            R"("from":16,"generation":"g","kind":"teil","no":4,"sha256":")" +
                std::string(64, 'a') + R"(","to":20,"ts_ms":5}],"store_id":"S1"})");
  auto back = Book::parse(b.render(), "k");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->store_id, "S1");
  EXPECT_EQ(back->items, b.items);
  // to_val keeps the record's own order.
  const Val v = it.to_val();
  std::vector<std::string> keys;
  for (const auto& [k, _] : *v.if_dict()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "chain", "no", "folder", "from", "to", "ts_ms", "bytes", "sha256",
                                            "generation"}));
}

TEST(Book, DamagedBooksAreRefusedWithTheirPath) {
  // The cases fail at different checks: the empty and the cut-off text do not parse, the list and
  // the bare string are no object, and the rest have a missing, wrong or non-string tag.
  for (const char* text : {"", "[]", "{}", R"({"f":"orvalin-sicherung-2","items":[]})", R"({"f":1})", "{\"f\":",
                           R"("orvalin-sicherung-1")"}) {
    auto b = Book::parse(text, "/r/kette.json");
    ASSERT_FALSE(b) << text;
    EXPECT_EQ(error_test::key_of(b.error()), "INVALID.backup_book") << text;
    EXPECT_EQ(b.error().message(), "Backup list /r/kette.json is damaged");
  }
}

TEST(Book, ItemsThatDoNotReadAreDropped) {
  struct Case {
    const char* items;
    size_t kept;
  };
  // Holds just the required fields, to show further down that the optional ones take defaults.
  const std::string good = R"({"kind":"voll","chain":1,"no":1,"folder":"a","from":0,"to":3,"ts_ms":1})";
  // Each bad entry differs from a readable one in a single field, so the count shows that this
  // field alone decides. In the last case the chain given as true reads as 1 and is kept, while
  // the bare 5 and "x" are dropped, leaving one.
  const Case cases[] = {
      {R"({"x":1})", 0},  // an object, not a list
      {R"([{"kind":"Voll","chain":1,"no":1,"folder":"a","from":0,"to":3,"ts_ms":1}])", 0},
      {R"([{"kind":"voll","chain":1,"no":-1,"folder":"a","from":0,"to":3,"ts_ms":1}])", 0},
      {R"([{"kind":"voll","chain":1,"no":1,"from":0,"to":3,"ts_ms":1}])", 0},
      {R"([{"kind":"voll","chain":1,"no":1,"folder":"a","from":0,"to":"3","ts_ms":1}])", 0},
      // Folder names that would leave the root or name it.
      {R"([{"kind":"voll","chain":1,"no":1,"folder":"","from":0,"to":3,"ts_ms":1}])", 0},
      {R"([{"kind":"voll","chain":1,"no":1,"folder":".","from":0,"to":3,"ts_ms":1}])", 0},
      {R"([{"kind":"voll","chain":1,"no":1,"folder":"..","from":0,"to":3,"ts_ms":1}])", 0},
      {R"([{"kind":"voll","chain":1,"no":1,"folder":"../x","from":0,"to":3,"ts_ms":1}])", 0},
      {R"([{"kind":"voll","chain":1,"no":1,"folder":"/etc","from":0,"to":3,"ts_ms":1}])", 0},
      {R"([{"kind":"voll","chain":1,"no":1,"folder":"a/b","from":0,"to":3,"ts_ms":1}])", 0},
      {R"([{"kind":"voll","chain":true,"no":1,"folder":"a","from":0,"to":3,"ts_ms":1}, 5, "x"])", 1},
  };
  for (const Case& c : cases) {
    // The wrapper around the entries is valid throughout, so parsing must succeed even when no
    // entry survives.
    auto b = Book::parse(std::string(R"({"f":"orvalin-sicherung-1","store_id":"S","items":)") + c.items + "}", "k");
    ASSERT_TRUE(b) << c.items;
    EXPECT_EQ(b->items.size(), c.kept) << c.items;
    EXPECT_EQ(b->store_id, "S") << c.items;
  }
  // A missing list and a store id of the wrong type do not refuse the book; they read as no items
  // and an empty id.
  auto missing = Book::parse(R"({"f":"orvalin-sicherung-1","store_id":7})", "k");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->items.empty());
  EXPECT_EQ(missing->store_id, "");
  // Optional fields default; a truth value reads as a number.
  auto it = Item::from_val(parse(good));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->bytes, 0u);
  EXPECT_EQ(it->sha256, "");
  EXPECT_EQ(it->generation, "");
  // Here false and true become 0 and 1, the size of -4 falls back to 0 and the numeric checksum to
  // empty text, yet the item itself is kept.
  auto t = Item::from_val(parse(R"({"kind":"kompakt","chain":false,"no":true,"folder":"k","from":0,"to":3,"ts_ms":1,)"
                                R"("bytes":-4,"sha256":5,"generation":"g"})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->chain, 0u);
  EXPECT_EQ(t->no, 1u);
  EXPECT_EQ(t->bytes, 0u);
  EXPECT_EQ(t->sha256, "");
  EXPECT_EQ(t->generation, "g");
}

TEST(Book, LoadSaveAndAMissingBook) {
  orvtest::TempDir tmp;
  auto none = Book::load(tmp.path());
  ASSERT_TRUE(none);
  // The call succeeded, but the optional inside is empty: a root without a book is no error.
  EXPECT_FALSE(*none);
  Book b;
  b.store_id = "S";
  b.items.push_back(item(Kind::Voll, 1, 1, "f1", 0, 4));
  // A stale book file of a cut save is overwritten.
  std::ofstream(tmp / "kette.json.part") << "stale";
  ASSERT_TRUE(b.save(tmp.path()));
  auto back = Book::load(tmp.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->items, b.items);
  EXPECT_FALSE(std::filesystem::exists(tmp / "kette.json.part"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "kette.json").c_str(), &st), 0);
  // The mask leaves only the permission bits: the book may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A book that exists with zero bytes must be an error. Taken for a missing one, it would look
  // like a root that was never used.
  std::ofstream(tmp / "kette.json", std::ios::trunc) << "";
  auto empty = Book::load(tmp.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(error_test::key_of(empty.error()), "INVALID.backup_book");
}

// Compaction copies never count, even with the highest number. Among the others chain 2 beats
// chain 1 despite the 5 there, and of the two items numbered (2, 2) the later one wins.
TEST(Book, LastChainItem) {
  Book b;
  EXPECT_FALSE(b.last_chain_item());
  b.items.push_back(item(Kind::Kompakt, 0, 9, "k9", 0, 1));
  EXPECT_FALSE(b.last_chain_item());
  b.items.push_back(item(Kind::Voll, 2, 1, "v21", 0, 1));
  b.items.push_back(item(Kind::Teil, 1, 5, "t15", 0, 1));
  b.items.push_back(item(Kind::Teil, 2, 2, "t22a", 1, 2));
  b.items.push_back(item(Kind::Teil, 2, 2, "t22b", 1, 2));
  b.items.push_back(item(Kind::Kompakt, 0, 10, "k10", 0, 1));
  ASSERT_TRUE(b.last_chain_item());
  EXPECT_EQ(b.last_chain_item()->get().folder, "t22b");
}

TEST(Book, PathToChecksTheChain) {
  Book b;
  // One book holds all the chains, deliberately mixed, so each lookup must pick out its own. The
  // folder name t2 appears twice, in chains 1 and 5, and chain 1 has no number 3.
  b.items = {item(Kind::Voll, 1, 1, "v1", 0, 10), item(Kind::Teil, 1, 2, "t2", 10, 16),
             item(Kind::Teil, 1, 4, "t4", 20, 30), item(Kind::Kompakt, 0, 1, "k1", 0, 5),
             item(Kind::Voll, 2, 1, "w1", 0, 16), item(Kind::Teil, 2, 2, "w2", 17, 20),
             item(Kind::Voll, 5, 1, "t2", 0, 1), item(Kind::Teil, 3, 1, "x1", 0, 1),
             item(Kind::Voll, 4, 1, "y1", 0, 1), item(Kind::Voll, 4, 2, "y2", 1, 2)};
  struct Case {
    const char* folder;
    std::vector<std::string> chain;  // empty: the error below
    const char* key;
  };
  const Case cases[] = {
      {"v1", {"v1"}, ""},
      {"t2", {"v1", "t2"}, ""},  // the first of two items with that name
      {"t4", {}, "INVALID.backup_chain_broken"},   // 1, 2, 4
      {"k1", {"k1"}, ""},                          // a compaction copy stands alone
      {"w2", {}, "INVALID.backup_chain_broken"},   // from 17 after to 16
      {"x1", {}, "INVALID.backup_chain_broken"},   // begins with a partial item
      {"y2", {}, "INVALID.backup_chain_broken"},   // a second full item
      {"nope", {}, "NOT_FOUND.backup_item"},
  };
  for (const Case& c : cases) {
    auto got = b.path_to(c.folder);
    // An empty expected chain marks an error case, since a successful path holds at least the
    // requested item.
    if (c.chain.empty()) {
      ASSERT_FALSE(got) << c.folder;
      EXPECT_EQ(error_test::key_of(got.error()), c.key) << c.folder;
      continue;
    }
    ASSERT_TRUE(got) << c.folder << ": " << got.error();
    std::vector<std::string> folders;
    for (const Item& it : *got) folders.push_back(it.folder);
    EXPECT_EQ(folders, c.chain) << c.folder;
  }
}

// The label cases cover no name, replaced characters, a name of nothing but replaced ones,
// stripped ends, the length limit and letters outside ASCII. The name of 29 letters, a space and a
// y is cut right after the space, so its underscore stays.
TEST(Book, LabelsRootsAndStamps) {
  const std::pair<std::optional<std::string>, std::string> labels[] = {
      {std::nullopt, "Orvalin"},
      {"Büro 3/West", "Büro_3_West"},
      {"***", "Orvalin"},
      {"__a-b__", "a-b"},
      {std::string(40, 'x'), std::string(30, 'x')},
      {std::string(29, 'x') + " y", std::string(29, 'x') + "_"},
      {"Ärger über Öl", "Ärger_über_Öl"},
      {"日本語サーバー", "日本語サーバー"},
  };
  for (const auto& [name, want] : labels) {
    EXPECT_EQ(label_of(name ? std::optional<std::string_view>(*name) : std::nullopt), want) << name.value_or("none");
  }
  EXPECT_EQ(root_of("  /data/b \t"), std::filesystem::path("/data/b/Orvalin-Sicherung"));
  // Only the shape is checked, because the digits depend on the time zone of the machine running
  // the test.
  const std::string st = stamp_of(1'740'830'400'000);
  // YYYY-MM-DD_HHMMSS
  ASSERT_EQ(st.size(), 17u) << st;
  for (size_t i = 0; i < st.size(); ++i) {
    // A wanted '0' stands for any digit; positions 4, 7 and 10 hold the separators.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? '_' : '0';
    if (want == '0') {
      EXPECT_TRUE(st[i] >= '0' && st[i] <= '9') << st;
    } else {
      EXPECT_EQ(st[i], want) << st;
    }
  }
}

// Covers measuring and removing item folders, above all that neither follows a link out of the
// item nor accepts a name that leaves the root.
TEST(Book, FolderSizesAndRemovalStayInsideTheRoot) {
  orvtest::TempDir tmp;
  EXPECT_EQ(dir_bytes(tmp / "missing"), 0u);
  const auto root = tmp / "root";
  std::filesystem::create_directories(root / "item" / "anhaenge" / "ab");
  std::ofstream(root / "item" / "a") << "12345";
  std::ofstream(root / "item" / "anhaenge" / "ab" / "c") << "123";
  // A link inside an item points at a file outside: neither counted nor
  // followed on removal.
  std::filesystem::create_directories(tmp / "outside");
  std::ofstream(tmp / "outside" / "keep") << "precious";
  std::filesystem::create_directory_symlink(tmp / "outside", root / "item" / "link");
  std::filesystem::create_directory_symlink(tmp / "outside", root / "linked_item");
  // The two files give 5 + 3 = 8 bytes. Following the link would add the 8 bytes of the outside
  // file and make 16.
  EXPECT_EQ(dir_bytes(root / "item"), 8u);
  // Each of these names the root itself, something outside it, or more than one path component, so
  // removal must refuse them all.
  for (const char* hostile : {"", ".", "..", "../outside", "/tmp", "a/.."}) {
    EXPECT_FALSE(remove_below(root, hostile)) << hostile;
  }
  ASSERT_TRUE(remove_below(root, "item"));
  // An item that is itself a link loses only the link; the folder it points to stays, as the check
  // of the outside file shows.
  ASSERT_TRUE(remove_below(root, "linked_item"));
  // Removing a name that does not exist counts as success, so a removal can be repeated.
  ASSERT_TRUE(remove_below(root, "never_there"));
  EXPECT_FALSE(std::filesystem::exists(root / "item"));
  // is_symlink looks at the entry itself, whereas exists would follow the link and answer for its
  // target.
  EXPECT_FALSE(std::filesystem::is_symlink(root / "linked_item"));
  EXPECT_EQ(file_bytes(tmp / "outside" / "keep"), "precious");
  EXPECT_TRUE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace orvalin::sicherung
