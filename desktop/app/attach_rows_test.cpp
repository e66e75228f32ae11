// The attachment rows through the dispatcher on a hosted server's session:
// their arguments reach the commands (optional ones with their defaults),
// their answers reach the front end as JSON, and opening starts the shell's
// open tool found on PATH.
#include <gtest/gtest.h>

#include "desktop/app/dispatch.h"
#include "desktop/core/desktop_testutil.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;

struct AttachRowAnswer {
  int calls = 0;
  ReplyForm form = ReplyForm::text;
  Json value;
  // The error key of a rejected call, "ok" for a value.
  std::string outcome() const {
    if (form == ReplyForm::value) return "ok";
    const Json* key = value.find("key");
    return key && key->if_string() ? *key->if_string() : value.dump();
  }
};

class AttachRowsFx : public testutil::DesktopServerFx {
 protected:
  AttachRowAnswer call(std::string name, Json args) {
    AttachRowAnswer out;
    Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.port = &port();
    c.reply = [&out](ReplyForm form, Json v) {
      ++out.calls;
      out.form = form;
      out.value = std::move(v);
    };
    EXPECT_TRUE(dispatch(std::move(c)));
    port().wait_idle();
    EXPECT_EQ(out.calls, 1);
    return out;
  }
  Json where(Json extra = Json::object()) {
    Json args = Json::object({{"realm", Json(3)}, {"u", Json(1)}});
    if (const Json::Object* o = extra.if_object())
      for (const Json::Member& m : *o) args.set(m.key, m.value);
    return args;
  }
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

  AttachRowAnswer added = call("attach_add", where(Json::object({{"paths", Json::array({Json(a), Json(run)})}})));
  ASSERT_EQ(added.outcome(), "ok") << added.value.dump();
  EXPECT_EQ(added.value.dump(), R"({"added":2,"ask":[],"errors":[],"existing":[],"queued":0,"replaced":0})");
  // askVersions and anchor reach the command.
  const std::string a2 = file("v2/a.txt", "alpha 2");
  AttachRowAnswer asked = call(
      "attach_add",
      where(Json::object({{"paths", Json::array({Json(a2)})}, {"askVersions", Json(true)}, {"anchor", Json(0)}})));
  ASSERT_EQ(asked.outcome(), "ok");
  EXPECT_EQ(asked.value.find("ask")->dump(), R"([{"name":"a.txt","path":")" + a2 + R"("}])");

  AttachRowAnswer listed = call("attach_list", where());
  ASSERT_EQ(listed.outcome(), "ok");
  const Json::Array* items = listed.value.find("items")->if_array();
  ASSERT_TRUE(items && items->size() == 2) << listed.value.dump();
  EXPECT_EQ(*(*items)[1].find("executable"), Json(true));
  EXPECT_EQ(listed.value.find("pending")->dump(), "[]");
  const Json id_a = *(*items)[0].find("id");
  const Json id_run = *(*items)[1].find("id");

  AttachRowAnswer image = call("attach_image", where(Json::object({{"name", Json("a.txt")}})));
  ASSERT_EQ(image.outcome(), "ok");
  EXPECT_TRUE(image.value.is_null()) << image.value.dump();

  // The shell's open tool, found on PATH; confirmed defaults to false.
  fs::create_directories(tmp_ / "bin");
  orvtest::write_file(tmp_ / "bin" / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (tmp_ / "argv").string() + "'\n");
  fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  orvtest::EnvVar path("PATH", (tmp_ / "bin").string() + ":" + (old ? old : "/usr/bin:/bin"));
  EXPECT_EQ(call("attach_open", where(Json::object({{"id", id_run}}))).outcome(),
            "INVALID.attach_executable_unconfirmed");
  EXPECT_FALSE(fs::exists(tmp_ / "argv"));
  AttachRowAnswer opened = call("attach_open", where(Json::object({{"id", id_run}, {"confirmed", Json(true)}})));
  ASSERT_EQ(opened.outcome(), "ok") << opened.value.dump();
  EXPECT_TRUE(opened.value.is_null());
  const std::string handed = orvtest::read_file(tmp_ / "argv");
  EXPECT_TRUE(handed.ends_with("/run.sh\n")) << handed;

  AttachRowAnswer deleted = call("attach_delete", where(Json::object({{"id", id_a}})));
  ASSERT_EQ(deleted.outcome(), "ok");
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_EQ(call("attach_delete", where(Json::object({{"id", id_a}}))).outcome(), "NOT_FOUND.attachment");
}

}  // namespace
}  // namespace orvalin::desktop
