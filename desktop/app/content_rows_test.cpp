// The content commands through the dispatcher: the address argument's
// errors, which come before any session is asked, and a few calls whose
// replies the front end reads.
#include <gtest/gtest.h>

#include "desktop/app/dispatch.h"
#include "desktop/app/rows_testutil.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

using testutil::key_of;



// Takes the numbers and the lane unchecked, so a case can send an address the program has to
// refuse, such as a realm of 0.
Json rows_addr(uint64_t realm, uint64_t u, uint64_t v, const char* lane) {
  return Json::object({{"realm", Json(realm)}, {"u", Json(u)}, {"v", Json(v)}, {"lane", Json(lane)}});
}

// The error key (and its lane parameter) of a rejected call; "ok" when resolved.
std::string rows_outcome(const rows_test::Answer& a) {
  // Only the form counts here: a null or false payload is "ok" too.
  if (a.form == ReplyForm::value) return "ok";
  // The prefix keeps a shell text from being mistaken for an error key in a comparison.
  if (a.form == ReplyForm::text) return "text: " + (a.value.if_string() ? *a.value.if_string() : a.value.dump());
  // A reject without a key shows as "?". The params object is read without a test, so an error
  // reply has to carry one.
  std::string out = a.value.find("key") ? *a.value.find("key")->if_string() : "?";
  if (const Json* lane = a.value.find("params")->find("lane")) out += " lane=" + *lane->if_string();
  return out;
}

class ContentRowsFx : public testutil::DesktopServerFx {};

TEST_F(ContentRowsFx, AddressErrorsComeBeforeTheSession) {
  // Each case holds two outcomes because a sound address gets past the address check and then
  // depends on the session, while a bad one answers the same either way.
  struct Case {
    const char* name;
    Json addr;
    const char* no_session;  // outcome without a session
    const char* single;      // outcome of cell_load in a single store
  };
  // Surrounding blanks and lower case are accepted in a lane, yet a refused lane is echoed
  // untouched: " xl" comes back with its blank. The last case breaks two rules at once and shows
  // that the lane is judged before the realm.
  const Case cases[] = {
      {"lower case lane between blanks", rows_addr(3, 1, 100000000, " nl "), "NOT_AVAILABLE.no_session", "ok"},
      {"unknown lane", rows_addr(3, 1, 100000000, "XL"), "INVALID.lane lane=XL", "INVALID.lane lane=XL"},
      {"lane kept as sent", rows_addr(3, 1, 100000000, " xl"), "INVALID.lane lane= xl", "INVALID.lane lane= xl"},
      {"v of 0", rows_addr(3, 1, 0, "NR"), "INVALID.addr_min_1", "INVALID.addr_min_1"},
      {"realm of 0", rows_addr(0, 1, 1, "NL"), "INVALID.addr_min_1", "INVALID.addr_min_1"},
      {"wrong lane and realm 0", rows_addr(0, 1, 1, "N"), "INVALID.lane lane=N", "INVALID.lane lane=N"},
  };
  // The pass without a session has to run first, since the session opened in the second pass stays
  // open.
  for (bool open : {false, true}) {
    if (open) {
      ASSERT_EQ(key_of(open_single()), "ok");
      ASSERT_EQ(rows_outcome(rows_test::call(port(), "realm_create",
                                       Json::object({{"realm", Json(3)}, {"name", Json("drei")}, {"long", Json()}}))),
                "ok");
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (open ? " (single)" : " (no session)"));
      const std::string want = open ? c.single : c.no_session;
      EXPECT_EQ(rows_outcome(rows_test::call(port(), "cell_load", Json::object({{"addr", c.addr}}))), want);
      // Skipped only where the address is accepted with a store open, since the save would then
      // write. Without a session the sound address is sent as well and must give the same error as
      // the load.
      if (want != "ok") {
        EXPECT_EQ(rows_outcome(rows_test::call(port(), "cell_save",
                                         Json::object({{"addr", c.addr}, {"text", Json("t")}, {"base", Json()}}))),
                  want);
      }
      // An address error passes through unchanged. The sound address gives client_only in both
      // passes, so even without a session the key is not no_session.
      EXPECT_EQ(rows_outcome(rows_test::call(port(), "cell_conflict", Json::object({{"addr", c.addr}}))),
                want.rfind("INVALID.", 0) == 0 ? want : "NOT_AVAILABLE.client_only");
    }
  }
  // A record that is no address is the shell's own argument error.
  EXPECT_EQ(rows_outcome(rows_test::call(port(), "cell_load", Json::object({{"addr", Json("R3")}}))).rfind("text: ", 0),
            0u);
}

TEST_F(ContentRowsFx, RepliesAsTheFrontEndReadsThem) {
  ASSERT_EQ(key_of(connect_client()), "ok");
  // Has to come before anchor_new, as the zeros stand for a client with nothing local yet.
  rows_test::Answer count = rows_test::call(port(), "local_count", Json::object());
  EXPECT_EQ(count.value.dump(), "[0,0,0]");
  // The compared text fixes the key names and their alphabetical order, and the next call must
  // list this same v as pending.
  rows_test::Answer created = rows_test::call(port(), "anchor_new", Json::object({{"realm", Json(3)}, {"u", Json(1)}, {"text", Json("neu")}}));
  EXPECT_EQ(created.value.dump(), "{\"pending\":true,\"v\":100000000}");
  rows_test::Answer listed = rows_test::call(port(), "anchors", Json::object({{"realm", Json(3)}, {"u", Json(1)}}));
  EXPECT_EQ(listed.value.dump(), "[{\"local\":true,\"nl\":\"neu\",\"nr\":null,\"pending\":true,\"v\":100000000}]");
  rows_test::Answer realms = rows_test::call(port(), "realms", Json::object());
  ASSERT_EQ(realms.form, ReplyForm::value) << realms.value.dump();
  ASSERT_TRUE(realms.value.if_array());
  EXPECT_EQ(realms.value.if_array()->size(), 3u);
  // The capital in "Anchor" is what gets refused. The expected text borrows the message from the
  // reply itself, so its wording may change but its place and the named field may not.
  rows_test::Answer wrong = rows_test::call(port(), "content_delete",
                               Json::object({{"what", Json("Anchor")}, {"realm", Json(3)}, {"u", Json(1)},
                                             {"anchor", Json(1)}, {"dryRun", Json(true)}}));
  EXPECT_EQ(wrong.value.dump(),
            "{\"code\":\"BAD_REQUEST\",\"key\":\"BAD_REQUEST.field_missing\",\"message\":" +
                Json(wrong.value.find("message")->if_string() ? *wrong.value.find("message")->if_string() : "").dump() +
                ",\"params\":{\"field\":\"what\"}}");
  // The reply is a bare number, and the rename below uses that 2 as its u.
  rows_test::Answer u = rows_test::call(port(), "ubahn_create", Json::object({{"realm", Json(3)}, {"short", Json("zwei")}, {"long", Json("")}}));
  EXPECT_EQ(u.value.dump(), "2");
  rows_test::Answer named = rows_test::call(port(), "ubahn_names",
                               Json::object({{"realm", Json(3)}, {"u", Json(2)}, {"short", Json("z")}, {"long", Json("")}}));
  // Success with nothing to return is a value reply holding null, not a missing answer.
  EXPECT_EQ(named.form, ReplyForm::value);
  EXPECT_TRUE(named.value.is_null());
  // Dropping a realm that this test never made is answered with false, not with an error.
  rows_test::Answer dropped = rows_test::call(port(), "local_realm_drop", Json::object({{"realm", Json(9)}}));
  EXPECT_EQ(dropped.value.dump(), "false");
}

}  // namespace
}  // namespace orvalin::desktop
