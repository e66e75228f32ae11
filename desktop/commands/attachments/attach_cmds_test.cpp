// The attachment commands over real back ends in every session mode: the
// outcomes of adding, the listing with local flags and waiting uploads,
// opening and revealing through stand-in tools that record their argument
// vector, images as data URLs, and deleting.
#include "desktop/commands/attachments/attach_cmds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "core/attach/attach_ops.h"
#include "core/serve/attach_transfer.h"
#include "core/store/export_report.h"
#include "desktop/core/attachments.h"
#include "desktop/core/desktop_testutil.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;
namespace attach = store::attach;
using testutil::key_of;

// The report in short: counts, then "=name" existing, "?name@path" asked,
// "!name:key" failed.
std::string brief(const AddReport& r) {
  std::string out = "a" + std::to_string(r.added) + " q" + std::to_string(r.queued) + " r" + std::to_string(r.replaced);
  for (const AttachExisting& x : r.existing) out += " =" + x.name;
  for (const AttachAsk& a : r.ask) out += " ?" + a.name + "@" + a.path;
  for (const AttachFailed& f : r.errors) out += " !" + f.name + ":" + f.error.key;
  return out;
}

// A stand-in program that writes its arguments, one a line, to `out` and
// ends with `status` (a negative one: killed by that signal).
void write_stub(const fs::path& at, const fs::path& out, int status) {
  std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + "'\n";
  script += status < 0 ? "kill -" + std::to_string(-status) + " $$\n" : "exit " + std::to_string(status) + "\n";
  orvtest::write_file(at, script);
  fs::permissions(at, fs::perms::owner_all);
}

class AttachCmdsFx : public testutil::DesktopServerFx {
 protected:
  // A file under the test's folder with that content; its path as text.
  std::string file(const std::string& rel, std::string_view content) {
    const fs::path p = tmp_ / "files" / rel;
    fs::create_directories(p.parent_path());
    orvtest::write_file(p, content);
    return p.string();
  }
  // Realm 3 with u-Bahn 1 in the session's own store.
  void local_ubahn() {
    auto made = with_session(state(), [](session::Session& s) -> Result<void> {
      ORV_TRY(s.execute(protocol::req::RealmCreate{.realm = 3, .name = "drei", .long_ = ""}));
      ORV_TRY(s.execute(protocol::req::UbahnCreate{.realm = 3, .short_ = "eins", .long_ = ""}));
      return {};
    });
    ASSERT_TRUE(made) << made.error().message;
  }
  // A new u-Bahn of realm 3 on the server, then the client session with
  // realm 3 pulled.
  void client_with_ubahn(std::string_view short_name = "eins") {
    server_ubahn(3, short_name);
    ASSERT_EQ(key_of(connect_client()), "ok");
    ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  }
  std::vector<attach::Attachment> records() {
    auto listed = attachments(state(), 3, u_);
    EXPECT_TRUE(listed) << listed.error().message;
    return listed ? *listed : std::vector<attach::Attachment>{};
  }
  std::vector<attach::PendingAttach> waiting() { return attach::Pending(conn_dir_ / kPendingFile).list(); }
  CmdResult<AddReport> add(std::vector<std::string> paths, bool ask = false, std::optional<uint64_t> anchor = {}) {
    return attach_add(state(), 3, u_, anchor, paths, ask);
  }
  uint64_t id_of(std::string_view name) {
    for (const attach::Attachment& a : records())
      if (a.name == name) return a.id;
    ADD_FAILURE() << "no record " << name;
    return 0;
  }
  // Records of the server's u-Bahn 3/1.
  size_t server_list_size() {
    auto served = shared().lock();
    EXPECT_TRUE(served);
    if (!served) return 0;
    auto listed = attach::attach_list(**served, 3, 1);
    EXPECT_TRUE(listed);
    return listed ? listed->size() : 0;
  }
  uint64_t u_ = 1;
};

TEST(AttachNames, LastComponentAndImageTypes) {
  const std::pair<const char*, const char*> names[] = {
      {"/a/b/c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"/a/b/", "b"},      {"/a/b/.", "b"},
      {"/", ""},               {"", ""},           {"/a/..", ""},       {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
  };
  for (const auto& [path, want] : names) EXPECT_EQ(file_name_of(path), want) << path;

  const std::pair<const char*, const char*> types[] = {
      {"a.png", "image/png"},    {"A.PNG", "image/png"},      {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},    {"a.webp", "image/webp"},    {"a.svg", "image/svg+xml"},
      {"a.bmp", "image/bmp"},    {"a.avif", "image/avif"},    {"x.tar.AVIF", "image/avif"},
      {"png", "image/png"},      {"a.tiff", nullptr},         {"a.png.txt", nullptr},
      {"a.", nullptr},           {"a", nullptr},
  };
  for (const auto& [name, want] : types) {
    if (want == nullptr) {
      EXPECT_EQ(image_type(name), std::nullopt) << name;
    } else {
      EXPECT_EQ(image_type(name), std::optional<std::string_view>(want)) << name;
    }
  }
}

// The same calls in each writable mode; only where the file goes differs.
TEST_F(AttachCmdsFx, AddOutcomesPerMode) {
  struct Mode {
    const char* name;
    std::function<void()> open;
    bool queues;  // offline: queued instead of added
  };
  // The server's u-Bahns 1, 2, 3 go to the hosted, client and offline runs.
  const Mode modes[] = {
      {"single",
       [this] {
         ASSERT_EQ(key_of(open_single()), "ok");
         ASSERT_NO_FATAL_FAILURE(local_ubahn());
         u_ = 1;
       },
       false},
      {"hosted",
       [this] {
         server_ubahn(3, "h");
         ASSERT_EQ(key_of(open_hosted()), "ok");
         u_ = 1;
       },
       false},
      {"client",
       [this] {
         ASSERT_NO_FATAL_FAILURE(client_with_ubahn("c"));
         u_ = 2;
       },
       false},
      {"offline",
       [this] {
         ASSERT_NO_FATAL_FAILURE(client_with_ubahn("o"));
         ASSERT_EQ(key_of(go_offline()), "ok");
         u_ = 3;
       },
       true},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    ASSERT_NO_FATAL_FAILURE(reopen(nullptr));
    ASSERT_NO_FATAL_FAILURE(m.open());
    const std::string one = m.queues ? "a0 q1" : "a1 q0";
    const std::string a = file("a.txt", "alpha");

    auto r = add({a});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(brief(*r), one + " r0");

    // Again: existing, with the time of the first record or waiting entry.
    r = add({a});
    ASSERT_TRUE(r);
    EXPECT_EQ(brief(*r), "a0 q0 r0 =a.txt");
    const uint64_t first_ts = m.queues ? waiting().at(0).ts_ms : records().at(0).ts_ms;
    EXPECT_NE(first_ts, 0u);
    EXPECT_EQ(r->existing.at(0).ts_ms, std::optional<uint64_t>(first_ts));

    // A folder and a file that opens but cannot be read fail alone.
    fs::create_directories(tmp_ / "files" / "sub");
    r = add({(tmp_ / "files" / "sub").string(), "/proc/self/mem", file("b.txt", "beta")});
    ASSERT_TRUE(r);
    EXPECT_EQ(brief(*r), one + " r0 !sub:IO_ERROR !mem:IO_ERROR");

    // Same name in other letter case, other content: asked, then replaced.
    const std::string a2 = file("v2/A.txt", "alpha two");
    r = add({a2}, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(brief(*r), "a0 q0 r0 ?A.txt@" + a2);
    EXPECT_EQ(m.queues ? waiting().size() : records().size(), 2u) << "nothing stored for an ask";
    r = add({a2});
    ASSERT_TRUE(r);
    EXPECT_EQ(brief(*r), one + " r1");

    // Two files of one name in one call: the second is a new version.
    r = add({file("c1/c.txt", "c one"), file("c2/c.txt", "c two")});
    ASSERT_TRUE(r);
    EXPECT_EQ(brief(*r), (m.queues ? "a0 q2" : "a2 q0") + std::string(" r1"));

    // The anchor is part of the identity; 0 is no anchor.
    const std::string b = (tmp_ / "files" / "b.txt").string();
    r = add({b}, false, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(brief(*r), one + " r0");
    r = add({b}, false, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(brief(*r), "a0 q0 r0 =b.txt");

    r = add({});
    ASSERT_TRUE(r);
    EXPECT_EQ(brief(*r), "a0 q0 r0");
    EXPECT_EQ(r->to_json().dump(),
              "{\"added\":0,\"ask\":[],\"errors\":[],\"existing\":[],\"queued\":0,\"replaced\":0}");

    if (m.queues) {
      const auto q = waiting();
      ASSERT_EQ(q.size(), 6u);
      EXPECT_EQ(q[5].anchor, std::optional<uint64_t>(5));
      EXPECT_EQ(q[0].name, "a.txt");
      EXPECT_EQ(records().size(), 0u) << "nothing reached the mirror";
    } else {
      const auto recs = records();
      ASSERT_EQ(recs.size(), 6u);
      EXPECT_EQ(recs[5].anchor, std::optional<uint64_t>(5));
      EXPECT_EQ(recs[2].name, "A.txt");
    }
  }
}

TEST_F(AttachCmdsFx, AddFailsPerFileInReadOnlyStoresAndWholeWithoutSession) {
  const std::string a = file("a.txt", "alpha");
  const std::string b = file("b.txt", "beta");
  auto r = add({a});
  EXPECT_EQ(key_of(r), "NOT_AVAILABLE.no_session");

  ASSERT_EQ(key_of(open_mirror_folder()), "ok");
  r = add({a, b});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(brief(*r), "a0 q0 r0 !a.txt:READ_ONLY.mirror !b.txt:READ_ONLY.mirror");
  ASSERT_EQ(key_of(open_archive_store()), "ok");
  r = add({a, b});
  ASSERT_TRUE(r);
  EXPECT_EQ(brief(*r), "a0 q0 r0 !a.txt:READ_ONLY.archive !b.txt:READ_ONLY.archive");
  // The error is the whole CmdError object.
  const std::string dumped = r->to_json().dump();
  EXPECT_NE(dumped.find("\"errors\":[{\"error\":{\"code\":\"READ_ONLY\",\"key\":\"READ_ONLY.archive\""),
            std::string::npos)
      << dumped;
}

// A client session sends the blob before the record; a second same-named
// file of one call is marked replaced by the server's answer alone.
TEST_F(AttachCmdsFx, ClientUploadsAndPullsOnlyAfterAnAddition) {
  ASSERT_NO_FATAL_FAILURE(client_with_ubahn());
  auto r = add({file("doc.txt", "document")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(brief(*r), "a1 q0 r0");
  {
    auto served = shared().lock();
    ASSERT_TRUE(served);
    auto listed = attach::attach_list(**served, 3, 1);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].user, "ulla");
    EXPECT_TRUE(attach::store_blobs(**served).has((*listed)[0].sha256)) << "uploaded";
  }
  EXPECT_EQ(records().size(), 1u) << "the mirror was pulled";

  // An empty call answers at once with nothing added. (Whether it pulled
  // cannot be seen in the mirror: the session's watcher pulls the server's
  // changes on its own.)
  r = add({});
  ASSERT_TRUE(r);
  EXPECT_EQ(brief(*r), "a0 q0 r0");
  // A read-only realm's refusal is the file's error.
  r = attach_add(state(), 4, 1, std::nullopt, {file("x.txt", "x")}, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].error.code, "PERMISSION_DENIED") << r->errors[0].error.key;
}

TEST_F(AttachCmdsFx, ListShowsLocalFlagsAndWaitingUploads) {
  server_ubahn(3, "eins");
  const attach::Attachment there = server_attachment(3, 1, "setup.SH", "#!/bin/sh\n");
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  auto r = add({file("mine.txt", "mine")}, false, 7);
  ASSERT_TRUE(r);
  ASSERT_EQ(brief(*r), "a1 q0 r0");

  auto listed = attach_list(state(), 3, 1);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->items.size(), 2u);
  const AttachItem& first = listed->items[0];
  EXPECT_EQ(first.id, there.id);
  EXPECT_FALSE(first.local) << "never downloaded";
  EXPECT_TRUE(first.executable);
  EXPECT_EQ(first.to_json().dump(), "{\"anchor\":null,\"executable\":true,\"id\":" + std::to_string(there.id) +
                                        ",\"local\":false,\"name\":\"setup.SH\",\"sha256\":\"" + there.sha256 +
                                        "\",\"size\":10,\"ts_ms\":" + std::to_string(there.ts_ms) +
                                        ",\"user\":\"" + std::string(server::testutil::kAdmin) + "\"}");
  EXPECT_TRUE(listed->items[1].local) << "added from here";
  EXPECT_EQ(listed->items[1].anchor, std::optional<uint64_t>(7));
  EXPECT_FALSE(listed->items[1].executable);
  EXPECT_TRUE(listed->pending.empty());

  // Offline: the records of the mirror and the uploads waiting for this
  // u-Bahn only.
  server_ubahn(3, "zwei");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  ASSERT_EQ(key_of(go_offline()), "ok");
  ASSERT_EQ(brief(*add({file("w1.txt", "w1")}, false, 9)), "a0 q1 r0");
  ASSERT_EQ(brief(*attach_add(state(), 3, 2, std::nullopt, {file("other.txt", "o")}, false)), "a0 q1 r0");
  listed = attach_list(state(), 3, 1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->items.size(), 2u);
  EXPECT_EQ(listed->to_json().find("pending")->dump(), "[{\"anchor\":9,\"name\":\"w1.txt\",\"size\":2}]");

  ASSERT_NO_FATAL_FAILURE(reopen(nullptr));
  EXPECT_EQ(key_of(attach_list(state(), 3, 1)), "NOT_AVAILABLE.no_session");
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_NO_FATAL_FAILURE(local_ubahn());
  listed = attach_list(state(), 3, 1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->to_json().dump(), "{\"items\":[],\"pending\":[]}");
}

class OpenToolsFx : public AttachCmdsFx {
 protected:
  void SetUp() override {
    AttachCmdsFx::SetUp();
    fs::create_directories(tmp_ / "tools");
    set_open(0);
    set_bus(0);
  }
  void set_open(int status) { write_stub(tools_.open[0], tmp_ / "tools" / "open.argv", status); }
  void set_bus(int status) { write_stub(tools_.show_items[0], tmp_ / "tools" / "bus.argv", status); }
  // The recorded argument lines of a stand-in, once read (then removed).
  std::optional<std::string> argv(const char* which) {
    const fs::path p = tmp_ / "tools" / (std::string(which) + ".argv");
    if (!fs::exists(p)) return std::nullopt;
    std::string text = orvtest::read_file(p);
    fs::remove(p);
    return text;
  }
  // The folder of the attachment's named link in the session's blob store.
  std::string link_folder(uint64_t id) {
    for (const attach::Attachment& a : records()) {
      if (a.id != id) continue;
      auto p = attach_local_path(state(), 3, u_, a);
      EXPECT_TRUE(p);
      return p ? p->parent_path().string() : std::string();
    }
    ADD_FAILURE() << "no record " << id;
    return {};
  }
  OpenTools tools_{.open = {(tmp_ / "tools" / "open").string()}, .show_items = {(tmp_ / "tools" / "bus").string()}};
};

TEST_F(OpenToolsFx, OpenNeedsConfirmationForProgramsAndHandsOverTheReadOnlyLink) {
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_NO_FATAL_FAILURE(local_ubahn());
  ASSERT_TRUE(add({file("install.sh", "echo hi\n"), file("notes.txt", "notes")}));
  const uint64_t sh = id_of("install.sh");
  const uint64_t txt = id_of("notes.txt");

  auto opened = attach_open(state(), tools_, 3, 1, sh, false);
  ASSERT_EQ(key_of(opened), "INVALID.attach_executable_unconfirmed");
  EXPECT_EQ(opened.error().params, (std::map<std::string, std::string>{{"name", "install.sh"}}));
  EXPECT_EQ(argv("open"), std::nullopt) << "nothing started";

  ASSERT_TRUE(attach_open(state(), tools_, 3, 1, sh, true));
  const std::optional<std::string> line = argv("open");
  ASSERT_TRUE(line);
  const fs::path handed = line->substr(0, line->size() - 1);
  EXPECT_EQ(*line, handed.string() + "\n") << "one argument";
  EXPECT_EQ(handed.filename(), "install.sh");
  EXPECT_EQ(orvtest::read_file(handed), "echo hi\n");
  struct stat st{};
  ASSERT_EQ(::lstat(handed.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link of the content, no symbolic link";
  EXPECT_EQ(st.st_mode & 07777, 0400u);

  // A plain name needs no confirmation; a second open uses the same link.
  ASSERT_TRUE(attach_open(state(), tools_, 3, 1, txt, false));
  const std::optional<std::string> again = argv("open");
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::path(again->substr(0, again->size() - 1)).filename(), "notes.txt");

  EXPECT_EQ(key_of(attach_open(state(), tools_, 3, 1, 999, true)), "NOT_FOUND.attachment_gone");
  EXPECT_EQ(key_of(attach_reveal(state(), tools_, 3, 1, 999)), "NOT_FOUND.attachment_gone");
}

TEST_F(OpenToolsFx, OpenReportsTheToolsFailure) {
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_NO_FATAL_FAILURE(local_ubahn());
  ASSERT_TRUE(add({file("notes.txt", "notes")}));
  const uint64_t id = id_of("notes.txt");
  struct Case {
    int status;
    const char* want;
  };
  for (const Case& c : {Case{3, "exit status: 3"}, Case{-9, "signal: 9 (SIGKILL)"}}) {
    set_open(c.status);
    auto opened = attach_open(state(), tools_, 3, 1, id, false);
    ASSERT_EQ(key_of(opened), "IO_ERROR.open_status");
    EXPECT_EQ(opened.error().params, (std::map<std::string, std::string>{{"status", c.want}}));
    EXPECT_TRUE(argv("open")) << "it ran";
  }
  OpenTools missing = tools_;
  missing.open = {(tmp_ / "tools" / "absent").string()};
  auto opened = attach_open(state(), missing, 3, 1, id, false);
  ASSERT_EQ(key_of(opened), "IO_ERROR.open");
  EXPECT_EQ(opened.error().params, (std::map<std::string, std::string>{{"detail", "No such file or directory"}}));
  // Found on PATH when given by name alone.
  orvtest::EnvVar path("PATH", (tmp_ / "tools").string());
  set_open(0);
  ASSERT_TRUE(attach_open(state(), OpenTools{.open = {"open"}}, 3, 1, id, false));
  EXPECT_TRUE(argv("open"));
}

TEST_F(OpenToolsFx, RevealAsksTheFileManagerElseOpensTheFolder) {
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_NO_FATAL_FAILURE(local_ubahn());
  ASSERT_TRUE(add({file("Mein Bild's [1].png", "png")}));
  const uint64_t id = id_of("Mein Bild's [1].png");
  orvtest::TempDir runtime;
  orvtest::EnvVar xdg("XDG_RUNTIME_DIR", runtime.path().string());

  // With a session bus: the file manager's ShowItems call, with the file
  // as an escaped URI.
  {
    orvtest::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nowhere"));
    ASSERT_TRUE(attach_reveal(state(), tools_, 3, 1, id));
    const std::optional<std::string> call = argv("bus");
    ASSERT_TRUE(call);
    const std::string folder = link_folder(id);
    EXPECT_EQ(*call,
              "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n/org/freedesktop/FileManager1\n"
              "--method\norg.freedesktop.FileManager1.ShowItems\n--timeout\n10\n['file://" +
                  folder + "/Mein%20Bild%27s%20%5B1%5D.png']\n\n");
    EXPECT_EQ(argv("open"), std::nullopt);

    // The call fails (no file manager): the folder is opened instead.
    set_bus(1);
    ASSERT_TRUE(attach_reveal(state(), tools_, 3, 1, id));
    EXPECT_TRUE(argv("bus"));
    EXPECT_EQ(argv("open"), folder + "\n");
  }
  // Without a session bus nothing asks for one.
  set_bus(0);
  {
    orvtest::EnvVar no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const std::string folder = link_folder(id);
    ASSERT_TRUE(attach_reveal(state(), tools_, 3, 1, id));
    EXPECT_EQ(argv("bus"), std::nullopt);
    EXPECT_EQ(argv("open"), folder + "\n");
    // The opener's own failure is not looked at; a failure to start it is.
    set_open(4);
    EXPECT_TRUE(attach_reveal(state(), tools_, 3, 1, id));
    OpenTools missing = tools_;
    missing.open = {(tmp_ / "tools" / "absent").string()};
    auto revealed = attach_reveal(state(), missing, 3, 1, id);
    ASSERT_FALSE(revealed);
    EXPECT_EQ(revealed.error().code, "IO_ERROR") << revealed.error().key;
  }
}

// Opening in a client session downloads the blob first; offline without
// the blob nothing can be had.
TEST_F(OpenToolsFx, ClientDownloadsBeforeOpeningOfflineCannot) {
  server_ubahn(3, "eins");
  const attach::Attachment doc = server_attachment(3, 1, "doc.pdf", "%PDF-1.4 body");
  const attach::Attachment later = server_attachment(3, 1, "later.png", "png later");
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  ASSERT_TRUE(attach_open(state(), tools_, 3, 1, doc.id, false));
  const std::optional<std::string> line = argv("open");
  ASSERT_TRUE(line);
  const fs::path handed = line->substr(0, line->size() - 1);
  EXPECT_EQ(handed.parent_path().parent_path().parent_path(), conn_dir_ / "anhaenge");
  EXPECT_EQ(orvtest::read_file(handed), "%PDF-1.4 body");
  auto listed = attach_list(state(), 3, 1);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->items[0].local);
  EXPECT_FALSE(listed->items[1].local);

  ASSERT_EQ(key_of(go_offline()), "ok");
  ASSERT_TRUE(attach_open(state(), tools_, 3, 1, doc.id, false)) << "downloaded before";
  EXPECT_EQ(argv("open"), *line);
  EXPECT_EQ(key_of(attach_open(state(), tools_, 3, 1, later.id, false)), "NOT_AVAILABLE.attachment_connect");
  EXPECT_EQ(key_of(attach_reveal(state(), tools_, 3, 1, later.id)), "NOT_AVAILABLE.attachment_connect");
  EXPECT_EQ(key_of(attach_image(state(), 3, 1, "later.png")), "NOT_AVAILABLE.attachment_connect");
  EXPECT_EQ(argv("open"), std::nullopt);
}

// An opened backup serves its records and blobs from its own store, and
// takes no change.
TEST_F(OpenToolsFx, OpenedBackupServesItsOwnBlobs) {
  ASSERT_EQ(key_of(open_single("kept")), "ok");
  ASSERT_NO_FATAL_FAILURE(local_ubahn());
  ASSERT_EQ(brief(*add({file("dot.svg", "<svg/>")})), "a1 q0 r0");
  const uint64_t id = id_of("dot.svg");
  ASSERT_EQ(key_of(open_archive_at(tmp_ / "kept")), "ok");

  auto listed = attach_list(state(), 3, 1);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->items.size(), 1u);
  EXPECT_TRUE(listed->items[0].local);
  auto image = attach_image(state(), 3, 1, "DOT.svg");
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, std::optional<std::string>("data:image/svg+xml;base64,PHN2Zy8+"));
  ASSERT_TRUE(attach_open(state(), tools_, 3, 1, id, false));
  const std::optional<std::string> line = argv("open");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with((tmp_ / "kept").string())) << *line;

  EXPECT_EQ(brief(*add({file("new.txt", "new")})), "a0 q0 r0 !new.txt:READ_ONLY.archive");
  EXPECT_EQ(key_of(attach_delete(state(), 3, 1, id)), "NOT_CONNECTED.attach_delete");
}

TEST_F(AttachCmdsFx, ImageAsDataUrl) {
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_NO_FATAL_FAILURE(local_ubahn());
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(40, 'p');
  ASSERT_TRUE(add({file("Bild.PNG", png), file("old/x.gif", "old gif")}));
  ASSERT_TRUE(add({file("new/X.GIF", "new gif")}));
  // Several pieces of the encoder, with a rest that needs padding.
  std::string varied(150'001, '\0');
  for (size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  ASSERT_TRUE(add({file("wide.webp", varied)}));
  // Exactly at the limit and one byte over (sparse: no 50 MiB written).
  fs::resize_file(file("max.jpg", ""), kImageMax);
  fs::resize_file(file("over.jpg", ""), kImageMax + 1);
  ASSERT_EQ(brief(*add({file("pic.avif", "avif bytes"), file("notes.txt", "txt"),
                        (tmp_ / "files" / "max.jpg").string(), (tmp_ / "files" / "over.jpg").string()})),
            "a4 q0 r0");

  auto url = [](std::string_view type, std::string_view bytes) {
    return "data:" + std::string(type) + ";base64," +
           export_::b64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  };
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Bild.PNG", url("image/png", png)},
      {"./bild.png", url("image/png", png)},
      {"  ././BILD.png ", url("image/png", png)},
      {"x.gif", url("image/gif", "new gif")},  // the newest of that name
      {"pic.avif", url("image/avif", "avif bytes")},
      {"wide.webp", url("image/webp", varied)},
      {"notes.txt", std::nullopt},
      {"over.jpg", std::nullopt},
      {"missing.png", std::nullopt},
      {".//bild.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = attach_image(state(), 3, 1, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto max = attach_image(state(), 3, 1, "max.jpg");
  ASSERT_TRUE(max && *max);
  EXPECT_EQ((*max)->size(), std::string("data:image/jpeg;base64,").size() + kImageMax / 3 * 4 + 4);
  EXPECT_TRUE((*max)->starts_with("data:image/jpeg;base64,AAAA"));

  ASSERT_NO_FATAL_FAILURE(reopen(nullptr));
  EXPECT_EQ(key_of(attach_image(state(), 3, 1, "Bild.PNG")), "NOT_AVAILABLE.no_session");
}

TEST_F(AttachCmdsFx, DeletePerMode) {
  // Single and hosted delete in their store; a missing id is the store's error.
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_NO_FATAL_FAILURE(local_ubahn());
  ASSERT_TRUE(add({file("a.txt", "alpha")}));
  ASSERT_EQ(key_of(attach_delete(state(), 3, 1, id_of("a.txt"))), "ok");
  EXPECT_TRUE(records().empty());
  auto gone = attach_delete(state(), 3, 1, 1);
  ASSERT_EQ(key_of(gone), "NOT_FOUND.attachment");
  EXPECT_EQ(gone.error().params, (std::map<std::string, std::string>{{"id", "1"}, {"realm", "3"}, {"u", "1"}}));

  server_ubahn(3, "eins");
  const attach::Attachment h = server_attachment(3, 1, "h.txt", "hosted");
  ASSERT_EQ(key_of(open_hosted()), "ok");
  EXPECT_EQ(key_of(attach_delete(state(), 3, 1, h.id)), "ok");
  EXPECT_TRUE(records().empty());

  // Client: deleted on the server, and the mirror follows at once.
  const attach::Attachment c = server_attachment(3, 1, "c.txt", "client");
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  ASSERT_EQ(records().size(), 1u);
  const attach::Attachment ro = [&] {
    server_ubahn(4, "vier");
    return server_attachment(4, 1, "ro.txt", "read only");
  }();
  EXPECT_EQ(attach_delete(state(), 4, 1, ro.id).error().code, "PERMISSION_DENIED");
  EXPECT_EQ(key_of(attach_delete(state(), 3, 1, c.id)), "ok");
  EXPECT_TRUE(records().empty());

  // Without a connection: refused before anything is asked.
  const attach::Attachment kept = server_attachment(3, 1, "kept.txt", "kept");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  const std::pair<const char*, std::function<CmdResult<SessionInfo>()>> unconnected[] = {
      {"offline", [this] { return go_offline(); }},
      {"opened mirror", [this] { return open_conn_mirror(); }},
      {"opened backup", [this] { return open_archive_store(); }},
  };
  for (const auto& [mode, open] : unconnected) {
    SCOPED_TRACE(mode);
    ASSERT_NO_FATAL_FAILURE(reopen(open));
    EXPECT_EQ(key_of(attach_delete(state(), 3, 1, kept.id)), "NOT_CONNECTED.attach_delete");
  }
  ASSERT_NO_FATAL_FAILURE(reopen(nullptr));
  EXPECT_EQ(key_of(attach_delete(state(), 3, 1, kept.id)), "NOT_AVAILABLE.no_session");
  EXPECT_EQ(server_list_size(), 1u);
}

}  // namespace
}  // namespace orvalin::desktop
