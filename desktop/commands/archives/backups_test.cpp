// Backup roots from the desktop: listing a root, opening an item as a
// read-only session and what closing it removes, and the backup operations
// passed through backup_call.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/commands/archives/archives.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

using testutil::key_of;
namespace fs = std::filesystem;

// The mask cuts off the file type bits, so a private directory compares as 0700. A path that can't
// be read gives 0, which fails that comparison.
unsigned backup_mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A missing key and a value that is no string both give "", so a wrong reply shows up as a failed
// comparison instead of a null dereference.
std::string backup_text(const Json& j, std::string_view key) {
  const Json* v = j.find(key);
  return v && v->if_string() ? *v->if_string() : std::string();
}

class BackupsFx : public testutil::DesktopServerFx {
 protected:
  fs::path backup_dir() { return tmp_ / "sicherung"; }
  // Builds the path without making the folder, which lets the tests check that a refused opening
  // did not create it.
  fs::path archiv() { return *port().data_dir() / "archiv"; }

  // A single store with R3 u1 whose first anchor reads `text`.
  void open_with_text(std::string_view text) {
    // A failed ASSERT leaves this helper but not the calling test, which runs on.
    ASSERT_EQ(key_of(open_single()), "ok");
    using namespace protocol::req;
    // The return type is spelled out because "return {}" gives the compiler nothing to deduce it
    // from. Each step builds on the one before: realm 3, u-Bahn 1 in it, then the anchor.
    auto made = with_session(state(), [&](session::Session& s) -> Result<void> {
      ORV_TRY(s.execute(RealmCreate{.realm = 3, .name = "drei", .long_ = ""}));
      ORV_TRY(s.execute(UbahnNames{.realm = 3, .u = 1, .short_ = "eins", .long_ = ""}));
      ORV_TRY(s.execute(AnchorCreate{.realm = 3, .u = 1, .text = std::string(text)}));
      return {};
    });
    ASSERT_TRUE(made) << made.error().message;
  }
  void put_text(std::string_view text) {
    auto put = with_session(state(), [&](session::Session& s) {
      // The address of the anchor that open_with_text made; read_text reads the same one, so the
      // two must change together.
      return s.put_text(model::Addr{3, 1, 100000000, model::Lane::NL}, text);
    });
    ASSERT_TRUE(put) << put.error().message;
  }
  std::optional<std::string> read_text() {
    auto got = with_session(state(), [&](session::Session& s) {
      return s.get_text(model::Addr{3, 1, 100000000, model::Lane::NL});
    });
    EXPECT_TRUE(got) << got.error().message;
    // A failed read and an empty cell both come back as nullopt; the EXPECT above tells them apart
    // in the output.
    return got ? *got : std::nullopt;
  }
  // backup_now through backup_call; the new item's folder.
  std::string backup_now() {
    auto r = backup_call(state(), "backup_now", Json::object());
    // EXPECT, since ASSERT can't be used in a function that returns a value. Callers see "" after
    // any failure.
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return "";
    const Json* item = r->find("item");
    return item ? backup_text(*item, "folder") : std::string();
  }
  // Two items of one chain: the full backup with "eins", the part with "zwei".
  std::pair<std::string, std::string> two_backups() {
    open_with_text("eins");
    // Must come before the first backup_now, which without a folder fails with
    // "NOT_AVAILABLE.backup_dir".
    auto set = backup_call(state(), "backup_settings_set", Json::object({{"dir", Json(backup_dir().string())}}));
    EXPECT_TRUE(set) << set.error().message;
    std::string first = backup_now();
    // The change between the two backups is what later shows which item was opened: "eins" for the
    // first, "zwei" for the second.
    put_text("zwei");
    std::string second = backup_now();
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(second.empty());
    return {first, second};
  }
};

TEST_F(BackupsFx, ListsTheRootNewestFirst) {
  auto [first, second] = two_backups();
  const fs::path root = backup_dir() / "Orvalin-Sicherung";
  // Blanks around the folder are trimmed, and as the parent holds no book the root below it is
  // taken. The result must equal the listing by the root itself.
  auto by_parent = archive_list("  " + backup_dir().string() + " ");
  ASSERT_TRUE(by_parent) << by_parent.error().message;
  auto by_root = archive_list(root.string());
  ASSERT_TRUE(by_root) << by_root.error().message;
  EXPECT_EQ(by_parent->dump(), by_root->dump());
  EXPECT_EQ(backup_text(*by_root, "root"), root.string());
  const Json::Array& items = *by_root->find("items")->if_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(backup_text(items[0], "folder"), second);
  EXPECT_EQ(backup_text(items[0], "kind"), "teil");
  EXPECT_EQ(backup_text(items[1], "folder"), first);
  EXPECT_EQ(backup_text(items[1], "kind"), "voll");
  // Presence is enough here; the values differ from run to run or belong to the backup code's own
  // tests.
  for (const char* key : {"chain", "no", "from", "to", "ts_ms", "bytes", "sha256", "generation"}) {
    EXPECT_NE(items[0].find(key), nullptr) << key;
  }

  EXPECT_EQ(key_of(archive_list("relative/folder")), "INVALID.local_dir");
  EXPECT_EQ(key_of(archive_list("   ")), "INVALID.local_dir");
  // The backup root lies one level deeper, in "sicherung", so nothing is found here. The error
  // names the derived root, not the folder that was passed in.
  auto none = archive_list(tmp_.path().string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().key, "NOT_FOUND.backup_book");
  EXPECT_EQ(none.error().params.at("dir"), (tmp_.path() / "Orvalin-Sicherung").string());
}

TEST_F(BackupsFx, OpensAnItemReadOnlyAndClosingRemovesItsFolder) {
  auto [first, second] = two_backups();
  // Opened while the single session that wrote the backups is still installed, so this also covers
  // replacing an ordinary session.
  auto opened = archive_open(port(), state(), backup_dir().string(), first, "1. Dezember");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->mode, "mirror");
  EXPECT_FALSE(opened->admin);
  EXPECT_EQ(opened->archive, "1. Dezember");
  EXPECT_EQ(opened->target, (backup_dir() / "Orvalin-Sicherung").string());
  auto shown = session_info(state());
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->archive, "1. Dezember");
  EXPECT_EQ(read_text(), "eins");  // the state of the full backup

  // One folder, private, named after the item.
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(archiv())) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  const fs::path one = folders[0];
  // rfind from position 0 is a prefix test; what follows the underscore is the time in
  // milliseconds and can't be compared.
  EXPECT_EQ(one.filename().string().rfind(first + "_", 0), 0u) << one;
  EXPECT_EQ(backup_mode(archiv()), 0700u);
  EXPECT_EQ(backup_mode(one), 0700u);

  // Every write is refused by the store.
  auto write = with_session(state(), [&](session::Session& s) {
    return s.put_text(model::Addr{3, 1, 100000000, model::Lane::NL}, "drei");
  });
  EXPECT_EQ(key_of(write), "READ_ONLY.archive");

  // Content is carried back out as a package, the backup's blobs with it.
  auto carried = package_export(state(), 3, 0, (tmp_ / "zurueck.ovlp").string());
  ASSERT_TRUE(carried) << carried.error().message;
  auto carried_info = package_info(carried->path);
  ASSERT_TRUE(carried_info);
  EXPECT_EQ(carried_info->realm_name, "drei");
  // The same package that was just written can't be tested for import here, because the session's
  // mode is "mirror".
  EXPECT_EQ(key_of(package_test(state(), carried->path, 0, 0)), "NOT_CONNECTED.package");

  // Opening the other item replaces the session and removes the first folder.
  auto again = archive_open(port(), state(), (backup_dir() / "Orvalin-Sicherung").string(), second, "2.");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read_text(), "zwei");
  EXPECT_FALSE(fs::exists(one));
  folders.clear();
  for (const auto& entry : fs::directory_iterator(archiv())) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_NE(folders[0].filename(), one.filename());

  // A link planted inside is removed, what it points at stays.
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  orvtest::write_file(outside / "keep.txt", "keep");
  // The link leads out of the folder, so a removal that followed it would delete keep.txt.
  fs::create_directory_symlink(outside, folders[0] / "link");
  ASSERT_TRUE(close_session(state()));
  EXPECT_FALSE(fs::exists(folders[0]));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::is_empty(archiv()));
  // Closing empties the archive slot as well as removing the folder it recorded.
  EXPECT_FALSE(**state().archive.lock());
  // With no session open an item opens all the same.
  auto alone = archive_open(port(), state(), backup_dir().string(), first, "allein");
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_EQ(read_text(), "eins");
  ASSERT_TRUE(close_session(state()));
  EXPECT_TRUE(fs::is_empty(archiv()));
  // The backup itself was only read.
  auto listed = archive_list(backup_dir().string());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("items")->if_array()->size(), 2u);
}

TEST_F(BackupsFx, RefusesAFolderThatIsNoListedItemBeforeMakingAnything) {
  auto [first, second] = two_backups();
  (void)second;
  // "nicht-da" is an ordinary name the book doesn't list, while "../Orvalin-Sicherung" resolves to
  // a folder that does exist. Both must give the same key, so existing on disk is not enough.
  for (const char* folder : {"..", ".", "a/b", "", "nicht-da", "../Orvalin-Sicherung"}) {
    SCOPED_TRACE(folder);
    auto r = archive_open(port(), state(), backup_dir().string(), folder, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, "NOT_FOUND.backup_item");
    EXPECT_EQ(r.error().params.at("folder"), folder);
    // Not even the parent folder may appear, since the name is checked before
    // backup_archive_parent runs.
    EXPECT_FALSE(fs::exists(archiv()));
    auto shown = session_info(state());
    ASSERT_TRUE(shown && *shown);
    EXPECT_EQ((*shown)->mode, "single");  // the current session stays
  }
  EXPECT_EQ(key_of(archive_open(port(), state(), "rel", first, "x")), "INVALID.local_dir");
  EXPECT_EQ(key_of(archive_open(port(), state(), tmp_.path().string(), first, "x")), "NOT_FOUND.backup_book");
  EXPECT_FALSE(fs::exists(archiv()));

  // A damaged item: the rebuild fails, the session stays, no folder is left.
  const fs::path db = backup_dir() / "Orvalin-Sicherung" / first / "orvalin.orvdb";
  ASSERT_TRUE(fs::exists(db));
  // The owner's write bit is set first so that the overwrite goes through even if the backup left
  // the file read-only.
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  orvtest::write_file(db, "kaputt");
  auto broken = archive_open(port(), state(), backup_dir().string(), first, "x");
  EXPECT_EQ(key_of(broken), "CONFLICT.backup_checksum");
  // Empty rather than absent: the parent is made before the rebuild starts, so it stays while the
  // item's folder is gone.
  EXPECT_TRUE(fs::is_empty(archiv()));
  auto shown = session_info(state());
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->mode, "single");

  // No data folder: the shell's text, nothing opened.
  port().fail_next("data_dir", "no data folder");
  auto no_data = archive_open(port(), state(), backup_dir().string(), second, "x");
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().key, "INTERNAL");
  EXPECT_EQ(no_data.error().message, "no data folder");
}

TEST_F(BackupsFx, BackupCallForwardsOnlyBackupOperations) {
  // The name and the request are accepted, so the error comes from the missing session.
  EXPECT_EQ(key_of(backup_call(state(), "backup_status", Json::object())), "NOT_AVAILABLE.no_session");
  ASSERT_EQ(key_of(open_single()), "ok");
  // The "op" inside args is dropped; null or a non-object is an empty request.
  for (const Json& args : {Json::object({{"op", Json("users")}}), Json(), Json::array({Json(1)}), Json("x")}) {
    SCOPED_TRACE(args.dump());
    auto r = backup_call(state(), "backup_status", args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->find("ok")->dump(), "true");
    EXPECT_NE(r->find("items"), nullptr);
  }
  struct Case {
    const char* op;
    Json args;
    const char* key;
  };
  // "backup" lacks the underscore and "Backup_now" differs in case, so both miss the prefix. The
  // empty name shows that an "op" in args can't stand in for the parameter. Both settings calls
  // are refused, so backup_now after them still finds no folder set.
  const Case cases[] = {
      {"users", Json::object(), "BAD_REQUEST.field_missing"},
      {"backup", Json::object(), "BAD_REQUEST.field_missing"},
      {"Backup_now", Json::object(), "BAD_REQUEST.field_missing"},
      {"", Json::object({{"op", Json("backup_now")}}), "BAD_REQUEST.field_missing"},
      {"backup_settings_set", Json::object({{"days", Json("viele")}}), "BAD_REQUEST.field_not_number"},
      {"backup_settings_set", Json::object({{"dir", Json("relativ")}}), "INVALID.backup_dir_relative"},
      {"backup_now", Json::object(), "NOT_AVAILABLE.backup_dir"},
      {"backup_restore", Json::object(), "BAD_REQUEST.field_not_text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    auto r = backup_call(state(), c.op, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, c.key) << r.error().message;
  }
  auto refused = backup_call(state(), "users", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().params, (std::map<std::string, std::string>{{"field", "op"}}));
  // The prefix is all that backup_call checks. An unknown name that has it passes on and is
  // refused further along, with a different key.
  auto unknown = backup_call(state(), "backup_everything", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().key, "BAD_REQUEST.field_missing");

  // A client session runs the operation on the server, which decides: ulla
  // is no administrator.
  ASSERT_EQ(key_of(connect_client()), "ok");
  EXPECT_EQ(key_of(backup_call(state(), "backup_status", Json::object())), "PERMISSION_DENIED.admin_only");
}

}  // namespace
}  // namespace orvalin::desktop
