// The archive commands through the dispatcher: the arguments they read and
// the replies the front end gets.
#include <gtest/gtest.h>

#include "desktop/app/dispatch.h"
#include "desktop/app/rows_testutil.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

using testutil::key_of;




// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class ArchivesRowsFx : public testutil::DesktopServerFx {};

// The order of the calls matters: everything before open_single runs without a session, and the
// later calls depend on having one.
TEST_F(ArchivesRowsFx, RowsAnswerWithTheCommandsResults) {
  // Wrong argument types are the shell's text; nothing runs.
  EXPECT_EQ(rows_test::outcome(rows_test::call(port(), "archive_list", Json::object({{"dir", Json(1)}}))), "text");
  // Here args is left out altogether, which is an argument error; further down a null for it is
  // accepted.
  EXPECT_EQ(rows_test::outcome(rows_test::call(port(), "backup_call", Json::object({{"op", Json("backup_status")}}))), "text");
  EXPECT_EQ(rows_test::outcome(rows_test::call(port(), "package_export",
                               Json::object({{"realm", Json("3")}, {"u", Json(0)}, {"path", Json("/x")}}))),
            "text");

  // A relative directory is a valid string, so it passes the argument check and the command itself
  // refuses it with a coded error.
  EXPECT_EQ(rows_test::outcome(rows_test::call(port(), "archive_list", Json::object({{"dir", Json("relativ")}}))),
            "INVALID.local_dir");
  // The parent directory exists on disk, yet as a folder name it is answered as an item that is
  // not there.
  EXPECT_EQ(rows_test::outcome(rows_test::call(port(), "archive_open",
                               Json::object({{"dir", Json(tmp_.path().string())}, {"folder", Json("..")}, {"label", Json("")}}))),
            "NOT_FOUND.backup_item");
  EXPECT_EQ(rows_test::outcome(rows_test::call(port(), "package_info", Json::object({{"path", Json((tmp_ / "x.ovlp").string())}}))),
            "NOT_FOUND.package_file");
  // The arguments are well formed this time, so the call gets as far as finding that no session is
  // open.
  EXPECT_EQ(rows_test::outcome(rows_test::call(port(), "backup_call",
                               Json::object({{"op", Json("backup_status")}, {"args", Json::object()}}))),
            "NOT_AVAILABLE.no_session");

  ASSERT_EQ(key_of(open_single()), "ok");
  // Json() is null, which backup_call takes for an operation without arguments.
  rows_test::Answer status =
      rows_test::call(port(), "backup_call", Json::object({{"op", Json("backup_status")}, {"args", Json()}}));
  ASSERT_EQ(status.form, ReplyForm::value) << status.value.dump();
  EXPECT_EQ(status.value.find("ok")->dump(), "true");
  EXPECT_EQ(status.value.find("dir")->dump(), "\"\"");
  // An operation that backup_call does not accept is reported against the field op, as the params
  // below show.
  rows_test::Answer users = rows_test::call(port(), "backup_call", Json::object({{"op", Json("users")}, {"args", Json()}}));
  EXPECT_EQ(rows_test::outcome(users), "BAD_REQUEST.field_missing");
  EXPECT_EQ(users.value.find("params")->dump(), "{\"field\":\"op\"}");
  // A path of one blank counts as no path at all.
  EXPECT_EQ(rows_test::outcome(rows_test::call(port(), "package_export",
                               Json::object({{"realm", Json(3)}, {"u", Json(0)}, {"path", Json(" ")}}))),
            "INVALID.export_dir_missing");
  // The file was never created, so the missing file is reported although the realm and u given are
  // both 0.
  EXPECT_EQ(rows_test::outcome(rows_test::call(port(), "package_test",
                               Json::object({{"path", Json((tmp_ / "x.ovlp").string())}, {"realm", Json(0)}, {"u", Json(0)}}))),
            "NOT_FOUND.package_file");
}

}  // namespace
}  // namespace orvalin::desktop
