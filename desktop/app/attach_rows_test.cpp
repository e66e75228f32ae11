// The attachment rows through the dispatcher on a hosted server's session:
// their arguments reach the commands (optional ones with their defaults),
// their answers reach the front end as JSON, and opening starts the shell's
// open tool found on PATH.
#include <gtest/gtest.h>

#include "desktop/app/dispatch.h"
#include "desktop/app/rows_testutil.h"
#include "desktop/core/desktop_testutil.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;

// The error key of a rejected call, "ok" for a value.
std::string attach_outcome(const rows_test::Answer& a) {
  // Gives back the whole JSON dump for a reply with no string under "key", such as an argument
  // error's plain text, so a failed comparison shows what really came.
  if (a.form == ReplyForm::value) return "ok";
  const Json* key = a.value.find("key");
  return key && key->if_string() ? *key->if_string() : a.value.dump();
}

// Each call goes by name through the dispatcher and is waited for, so the steps of a test run
// strictly in order and can build on one another.
class AttachRowsFx : public testutil::DesktopServerFx {
 protected:
  rows_test::Answer call(std::string name, Json args) {
    return rows_test::call_and_wait(port(), std::move(name), std::move(args));
  }

  Json where(Json extra = Json::object()) {
    Json args = Json::object({{"realm", Json(3)}, {"u", Json(1)}});
    // Puts the test's own arguments beside realm 3 and u 1, which the attachment calls here share.
    if (const Json::Object* o = extra.if_object())
      for (const Json::Member& m : *o) args.set(m.key, m.value);
    return args;
  }
  // The name may hold a folder, as "v2/a.txt" does; that lets two files with the same last name
  // but different content exist side by side.
  std::string file(const std::string& name, std::string_view content) {
    const fs::path p = tmp_ / "files" / name;
    fs::create_directories(p.parent_path());
    orvtest::write_file(p, content);
    return p.string();
  }
};

TEST_F(AttachRowsFx, RowsReachTheCommands) {
  server_ubahn(3, "eins");
  ASSERT_TRUE(open_hosted());
  const std::string a = file("a.txt", "alpha");
  const std::string run = file("run.sh", "#!/bin/sh\n");

  rows_test::Answer added = call("attach_add", where(Json::object({{"paths", Json::array({Json(a), Json(run)})}})));
  ASSERT_EQ(attach_outcome(added), "ok") << added.value.dump();
  EXPECT_EQ(added.value.dump(), R"({"added":2,"ask":[],"errors":[],"existing":[],"queued":0,"replaced":0})");
  // askVersions and anchor reach the command.
  const std::string a2 = file("v2/a.txt", "alpha 2");
  // The path differs but the file name is again a.txt. With askVersions set the command reports
  // the clash under "ask" instead of storing the file, which is why the list below still has two
  // items.
  rows_test::Answer asked = call(
      "attach_add",
      where(Json::object({{"paths", Json::array({Json(a2)})}, {"askVersions", Json(true)}, {"anchor", Json(0)}})));
  ASSERT_EQ(attach_outcome(asked), "ok");
  EXPECT_EQ(asked.value.find("ask")->dump(), R"([{"name":"a.txt","path":")" + a2 + R"("}])");

  rows_test::Answer listed = call("attach_list", where());
  ASSERT_EQ(attach_outcome(listed), "ok");
  const Json::Array* items = listed.value.find("items")->if_array();
  ASSERT_TRUE(items && items->size() == 2) << listed.value.dump();
  EXPECT_EQ(*(*items)[1].find("executable"), Json(true));
  EXPECT_EQ(listed.value.find("pending")->dump(), "[]");
  const Json id_a = *(*items)[0].find("id");
  const Json id_run = *(*items)[1].find("id");

  // A text file is no image, and the command says so with a null value, not with an error.
  rows_test::Answer image = call("attach_image", where(Json::object({{"name", Json("a.txt")}})));
  ASSERT_EQ(attach_outcome(image), "ok");
  EXPECT_TRUE(image.value.is_null()) << image.value.dump();

  // The shell's open tool, found on PATH; confirmed defaults to false.
  fs::create_directories(tmp_ / "bin");
  orvtest::write_file(tmp_ / "bin" / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (tmp_ / "argv").string() + "'\n");
  fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  orvtest::EnvVar path("PATH", (tmp_ / "bin").string() + ":" + (old ? old : "/usr/bin:/bin"));
  EXPECT_EQ(attach_outcome(call("attach_open", where(Json::object({{"id", id_run}})))),
            "INVALID.attach_executable_unconfirmed");
  // The refusal has to come before the tool is started; a missing argv file proves that.
  EXPECT_FALSE(fs::exists(tmp_ / "argv"));
  rows_test::Answer opened = call("attach_open", where(Json::object({{"id", id_run}, {"confirmed", Json(true)}})));
  ASSERT_EQ(attach_outcome(opened), "ok") << opened.value.dump();
  EXPECT_TRUE(opened.value.is_null());
  // Read right after the reply, so the command must answer only once the tool has finished
  // writing.
  const std::string handed = orvtest::read_file(tmp_ / "argv");
  EXPECT_TRUE(handed.ends_with("/run.sh\n")) << handed;

  rows_test::Answer deleted = call("attach_delete", where(Json::object({{"id", id_a}})));
  ASSERT_EQ(attach_outcome(deleted), "ok");
  EXPECT_TRUE(deleted.value.is_null());
  // The same id a second time: the first delete really removed the row.
  EXPECT_EQ(attach_outcome(call("attach_delete", where(Json::object({{"id", id_a}})))), "NOT_FOUND.attachment");
}

}  // namespace
}  // namespace orvalin::desktop
