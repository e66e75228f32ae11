/*
 * Tests the way from a call's JSON arguments to its reply, in three steps. ArgReader is first used
 * alone on small objects, to fix what each kind accepts and how a refusal is worded. The records
 * it fills are then converted, which is where wrong lanes, zeros and heading levels are refused.
 * Last, whole calls go through dispatch or deliver on a headless port, and the reply's form,
 * content and thread are recorded. Replies may come from the pool, so the recording is guarded by
 * a mutex, and tests that start pool work wait for the port to be idle before the final checks.
 */
#include "desktop/app/dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/app_state.h"
#include "desktop/app/args.h"
#include "desktop/core/headless_port.h"

namespace orvalin::desktop {
namespace {

// Text that does not parse marks the test as failed and yields null, so the table loops can carry
// on with their next case.
Json dsp_parse(const char* text) {
  auto j = Json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// The number kind: plain whole numbers 0..2^64-1 only.
TEST(DispatchArgs, NumberKindTakesPlainWholeNumbersOnly) {
  struct Case {
    const char* json;
    // Empty means that the reader must refuse the value.
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.0", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1E0", std::nullopt},
      {"\"1\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  // The written form decides, not the value: 1.0 and 1E0 both equal 1 and are refused, as is -0.
  // At the upper end 18446744073709551615 is 2^64-1 and fits, while the next number is refused
  // instead of wrapping to 0.
  for (const Case& c : cases) {
    Json args = Json::object({{"n", dsp_parse(c.json)}});
    ArgReader r(args, "journal");
    // A value that no case expects, so an accepted number must really have been written.
    uint64_t got = 12345;
    EXPECT_EQ(r.number("n", got), c.want.has_value()) << c.json;
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.json;
    } else {
      EXPECT_NE(r.error().find("invalid argument `n` of command `journal`"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find("whole number"), std::string::npos) << r.error();
    }
    // As an optional argument: null and a missing key are absent.
    std::optional<uint64_t> opt = 1;
    ArgReader o(args, "limiter_texts");
    bool ok = o.opt_number("n", opt);
    if (std::string(c.json) == "null") {
      EXPECT_TRUE(ok);
      EXPECT_FALSE(opt);
    } else {
      // Apart from null, an optional number is as strict as a required one: a wrong kind is an
      // error and is not treated as absent.
      EXPECT_EQ(ok, c.want.has_value()) << c.json;
    }
  }
}

// The other kinds, each with what it takes and what it refuses; the text of
// a refusal names the type found, never the value.
TEST(DispatchArgs, KindsAcceptTheirJsonAndNameWhatTheyFound) {
  struct Case {
    const char* kind;
    const char* json;
    const char* found;  // nullptr: accepted
  };
  const Case cases[] = {
      {"text", "\"\"", nullptr},
      {"text", "\"s3cr3t-word\"", nullptr},
      {"text", "17", "found a number"},
      {"text", "null", "found null"},
      {"text", "[\"s3cr3t-word\"]", "found an array"},
      {"boolean", "true", nullptr},
      {"boolean", "\"true\"", "found a string"},
      {"boolean", "0", "found a number"},
      {"texts", "[]", nullptr},
      {"texts", "[\"a\",\"b\"]", nullptr},
      {"texts", "\"a\"", "found a string"},
      {"texts", "[\"a\",1]", "element 1: expected a string, found a number"},
      {"map", "{}", nullptr},
      {"map", "{\"a\":\"b\"}", nullptr},
      {"map", "{\"a\":{\"s3cr3t-word\":1}}", "member `a`: expected a string, found an object"},
      {"map", "[]", "found an array"},
      {"json", "null", nullptr},
      {"json", "[1,{\"a\":null}]", nullptr},
  };
  for (const Case& c : cases) {
    Json args = Json::object({{"k", dsp_parse(c.json)}});
    // The reader takes the command name as given and uses it in its error text, so a name outside
    // the command table will do.
    ArgReader r(args, "cmd_x");
    const std::string kind = c.kind;
    std::string t;
    bool b = false;
    std::vector<std::string> v;
    std::map<std::string, std::string> m;
    Json j;
    // Picks the reader method by the kind's name. Any other word falls through to json, so a
    // misspelt kind in the table would be tested as JSON.
    bool ok = kind == "text"      ? r.text("k", t)
              : kind == "boolean" ? r.boolean("k", b)
              : kind == "texts"   ? r.texts("k", v)
              : kind == "map"     ? r.text_map("k", m)
                                  : r.json("k", j);
    EXPECT_EQ(ok, c.found == nullptr) << c.kind << " " << c.json;
    if (c.found) {
      // Searched as a part of the text, so a case gives just the piece it is about. For a list or
      // a map that includes the element number or member name where reading failed.
      EXPECT_NE(r.error().find(c.found), std::string::npos) << r.error();
      // The refused values with this word hide it as a list element or as an inner key, so neither
      // may be quoted. Only the outer member name, here `a`, may appear.
      EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos) << r.error();
    }
  }
  // After the first failure nothing more is read, and the first one stays.
  Json args = dsp_parse("{\"a\":1,\"b\":2}");
  ArgReader r(args, "cmd_x");
  std::string a, b;
  // Both keys hold numbers where text is wanted. The reader keeps one error for its whole life, so
  // a command can read all its keys in a row and report the first failure.
  EXPECT_FALSE(r.text("a", a));
  EXPECT_FALSE(r.text("b", b));
  EXPECT_NE(r.error().find("`a`"), std::string::npos);
  EXPECT_EQ(r.error().find("`b`"), std::string::npos);
}

// Texts are taken from the call's own arguments without a copy; arguments
// the reader may only look at stay as they are.
TEST(DispatchArgs, TextsAreMovedOnlyOutOfArgumentsTheReaderOwns) {
  const std::string big(200 * 1024, 'x');
  Json owned = Json::object({{"text", Json(big)}, {"base", Json(big)}});
  // The object is not const, so the reader may move strings out of it. Such a text can be read
  // only once, as a second read would find the emptied string.
  ArgReader r(owned, "cell_save");
  std::string text;
  std::optional<std::string> base;
  ASSERT_TRUE(r.text("text", text) && r.opt_text("base", base));
  EXPECT_EQ(text, big);
  EXPECT_EQ(base, big);
  // The string left behind is empty, which shows that its 204800 bytes were moved and not copied.
  EXPECT_TRUE(owned.find("text")->if_string()->empty());

  const Json shared = Json::object({{"text", Json(big)}});
  // The same call on a const object has to copy, and the object keeps its text, as the last check
  // shows.
  ArgReader look(shared, "cell_save");
  ASSERT_TRUE(look.text("text", text));
  EXPECT_EQ(text, big);
  EXPECT_EQ(*shared.find("text")->if_string(), big);
}

TEST(DispatchArgs, RecordArgumentsNeedTheirFields) {
  struct Case {
    const char* record;
    const char* json;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"addr", "{\"realm\":1,\"u\":2,\"v\":3,\"lane\":\"nr\",\"extra\":true}", nullptr},
      {"addr", "{\"realm\":0,\"u\":0,\"v\":0,\"lane\":\"?\"}", nullptr},  // checked by the command
      {"addr", "{\"realm\":1,\"u\":2,\"v\":3}", "field `lane` missing"},
      {"addr", "{\"realm\":1,\"u\":\"2\",\"v\":3,\"lane\":\"NL\"}", "field `u`: expected a whole number"},
      {"addr", "{\"realm\":1.0,\"u\":2,\"v\":3,\"lane\":\"NL\"}", "field `realm`"},
      {"addr", "[1,2,3,\"NL\"]", "expected an object, found an array"},
      {"addrs", "[]", nullptr},
      {"addrs", "[{\"realm\":1,\"u\":2,\"v\":3,\"lane\":\"NL\"},{\"realm\":1}]", "element 1: field `u` missing"},
      {"side", "{\"kind\":\"ubahn\"}", nullptr},
      {"side", "{\"kind\":\"package\",\"path\":null,\"realm\":null}", nullptr},
      {"side", "{\"realm\":1}", "field `kind` missing"},
      {"side", "{\"kind\":\"ubahn\",\"u\":-1}", "field `u`"},
      {"rules", "{\"headings\":[1,6,255],\"custom\":[\"--\"]}", nullptr},
      {"rules", "{\"headings\":[256],\"custom\":[]}",
       "field `headings`: element 0: expected a whole number from 0 to 255"},
      {"rules", "{\"headings\":[1]}", "field `custom` missing"},
      {"rules", "{\"custom\":[]}", "field `headings` missing"},
      {"entries", "[{\"k\":5,\"level\":2}]", nullptr},
      {"entries", "[{\"k\":5,\"level\":256}]", "element 0: field `level`"},
      {"entries", "[{\"level\":1}]", "element 0: field `k` missing"},
      {"index", "{\"format\":\"md\",\"title\":true,\"chars\":false,\"hash\":true}", nullptr},
      {"index", "null", nullptr},
      {"index", "{\"format\":\"md\",\"title\":true,\"chars\":false}", "field `hash` missing"},
  };
  for (const Case& c : cases) {
    Json args = Json::object({{"r", dsp_parse(c.json)}});
    ArgReader r(args, "cmd_r");
    const std::string kind = c.record;
    AddrArg a;
    std::vector<AddrArg> as;
    CompareSide s;
    RulesArg rules;
    std::vector<OutlineEntryArg> es;
    std::optional<IndexOpts> io;
    // The last branch reads the optional index options, for which null counts as absent and is
    // accepted.
    bool ok = kind == "addr"      ? r.addr("r", a)
              : kind == "addrs"   ? r.addrs("r", as)
              : kind == "side"    ? r.side("r", s)
              : kind == "rules"   ? r.rules("r", rules)
              : kind == "entries" ? r.entries("r", es)
                                  : r.opt_index("r", io);
    EXPECT_EQ(ok, c.error == nullptr) << c.record << " " << c.json << ": " << r.error();
    if (c.error) {
      // Errors inside a record are built from the outside in. A heading of 256 gives the field,
      // then the element, then the range. The value 255 passes at this stage, because the reader
      // checks only that a level fits into one byte.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }

  // What the records hold once read.
  Json args = dsp_parse(
      "{\"s\":{\"kind\":\"package\",\"path\":\"/p\"},\"a\":{\"realm\":5,\"u\":2,\"v\":300000000,\"lane\":\" nr \"},"
      "\"rules\":{\"headings\":[2,1],\"custom\":[\"***\"]},\"e\":[{\"k\":9,\"level\":3}]}");
  ArgReader r(args, "cmd_r");
  CompareSide s;
  AddrArg a;
  RulesArg rules;
  std::vector<OutlineEntryArg> es;
  // The reads are joined with &&, so the first failure ends them and the checks below see only
  // filled records.
  ASSERT_TRUE(r.side("s", s) && r.addr("a", a) && r.rules("rules", rules) && r.entries("e", es));
  EXPECT_EQ(s.kind, "package");
  // The side was sent without realm and u, and absent numbers read as 0. Code that uses a side
  // therefore cannot tell an absent number from a 0 that was sent.
  EXPECT_EQ(s.realm, 0u);
  EXPECT_EQ(s.u, 0u);
  EXPECT_EQ(s.path, "/p");
  // The record keeps the lane as sent, here " nr " with its blanks. The conversion trims it and
  // ignores case, which gives Lane::NR.
  auto addr = a.addr();
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, (model::Addr{5, 2, 300000000, model::Lane::NR}));
  // Converting sorts the levels: the headings came as 2, 1 and are listed as 1, 2.
  auto split = rules.rules();
  ASSERT_TRUE(split);
  EXPECT_EQ(split->heading_levels(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(split->custom, std::vector<std::string>{"***"});
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].k, 9u);
  EXPECT_EQ(es[0].level, 3);
}

// An address passes the unpacking as it came; the command's conversion
// refuses a wrong lane or a 0.
TEST(DispatchArgs, AddressConversionRefusesLaneAndZero) {
  struct Case {
    AddrArg arg;
    const char* key;  // nullptr: accepted
  };
  const Case cases[] = {
      {{1, 1, 1, "NL"}, nullptr},
      {{1, 1, 1, "\tnl\n"}, nullptr},
      {{1, 1, 1, "NX"}, "INVALID.lane"},
      {{1, 1, 1, ""}, "INVALID.lane"},
      {{0, 1, 1, "NL"}, "INVALID.addr_min_1"},
      {{1, 0, 1, "NL"}, "INVALID.addr_min_1"},
      {{1, 1, 0, "NR"}, "INVALID.addr_min_1"},
  };
  for (const Case& c : cases) {
    // Each refused case has one fault only, either the lane or a single 0, so the key that comes
    // back can belong to nothing else.
    auto a = c.arg.addr();
    EXPECT_EQ(a.has_value(), c.key == nullptr) << c.arg.lane;
    if (!a && c.key) {
      EXPECT_EQ(a.error().key, c.key);
      if (std::string(c.key) == "INVALID.lane") {
        // The error carries the lane as it was received, so the message can show the user's own
        // input.
        EXPECT_EQ(a.error().params.at("lane"), c.arg.lane);
      }
    }
  }
  // A level of 7 fits the reader's range of 0 to 255 and is refused only by this conversion.
  const RulesArg seven{{7}, {}};
  EXPECT_EQ(seven.rules().error().key, "INVALID.heading_level");
}

// Filled by the reply of dsp_call. The thread id tells an answer given inside dispatch from one
// that came from the pool.
struct DspReply {
  int calls = 0;
  ReplyForm form = ReplyForm::value;
  Json value;
  std::thread::id thread;
};

// Builds a call without sending it, so a test can still change it. The reply keeps references to
// out and mu, so both must outlive the call, including any part of it that runs on the pool.
Call dsp_call(HeadlessPort& port, std::string name, Json args, DspReply& out, std::mutex& mu) {
  Call c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.window = Window{"main"};
  c.port = &port;
  c.reply = [&out, &mu](ReplyForm form, Json v) {
    // A reply may run on a pool thread while the test reads the same record, so each write is made
    // under the lock.
    std::lock_guard<std::mutex> lk(mu);
    ++out.calls;
    out.form = form;
    out.value = std::move(v);
    out.thread = std::this_thread::get_id();
  };
  return c;
}

// export_local returns at once; a later command is answered while it runs;
// its own reply, and its argument error, come from the pool.
TEST(DispatchExports, ExportsAnswerFromThePoolAfterLaterCommands) {
  AppState state;
  HeadlessPort port;
  port.manage(state);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  // Handed to dispatch as its second argument, these functions run in place of the real exports,
  // which lets the test decide when an export ends.
  ExportFns stand_in;
  stand_in.local = [&](AppState& st, Json spec, std::string dir, std::string pandoc,
                       std::string tdir) -> CmdResult<Json> {
    EXPECT_EQ(&st, &state);
    std::unique_lock<std::mutex> lk(mu);
    started = true;
    cv.notify_all();
    // Waiting gives up the lock, so the reply of the later command can take it meanwhile. The lock
    // is released when this function returns, before the reply for this export needs it.
    cv.wait(lk, [&] { return release; });
    return Json::object({{"dir", Json(dir)}, {"pandoc", Json(pandoc)}, {"spec", spec}, {"tdir", Json(tdir)}});
  };
  stand_in.server = [](AppState&, Json spec) -> CmdResult<Json> {
    // A plain failure of an export. It must reach the caller as an error object with the key
    // INTERNAL and this message.
    return orvdb::unexpected(lib("server export failed"));
  };

  DspReply exp, later, bad, server;
  Json args = dsp_parse("{\"spec\":{\"u\":1},\"dir\":\"/out\",\"pandoc\":\"pandoc\",\"templateDir\":\"/t\"}");
  ASSERT_TRUE(dispatch(dsp_call(port, "export_local", args, exp, mu), stand_in));
  {
    std::unique_lock<std::mutex> lk(mu);
    // Waits until the export has really begun, so the check for no reply below is made while it is
    // running and not before it started.
    cv.wait(lk, [&] { return started; });
    EXPECT_EQ(exp.calls, 0);
  }
  ASSERT_TRUE(dispatch(dsp_call(port, "app_info", Json::object(), later, mu), stand_in));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(later.calls, 1);  // answered before dispatch returned
    EXPECT_EQ(later.thread, std::this_thread::get_id());
    EXPECT_EQ(exp.calls, 0);
    // Set under the lock, so the waiting export cannot miss the change between testing the flag
    // and going to sleep.
    release = true;
    cv.notify_all();
  }
  // The null spec is accepted as JSON and dir is valid, so the first key to fail is pandoc.
  ASSERT_TRUE(
      dispatch(dsp_call(port, "export_local", dsp_parse("{\"spec\":null,\"dir\":\"/out\"}"), bad, mu), stand_in));
  ASSERT_TRUE(dispatch(dsp_call(port, "export_server", dsp_parse("{\"spec\":[]}"), server, mu), stand_in));
  // The lock must not be held here, because the pool's replies need it to finish.
  port.wait_idle();

  std::unique_lock<std::mutex> lk(mu);
  ASSERT_EQ(exp.calls, 1);
  EXPECT_EQ(exp.form, ReplyForm::value);
  EXPECT_EQ(exp.value.dump(), "{\"dir\":\"/out\",\"pandoc\":\"pandoc\",\"spec\":{\"u\":1},\"tdir\":\"/t\"}");
  EXPECT_NE(exp.thread, std::this_thread::get_id());
  ASSERT_EQ(bad.calls, 1);
  // The two failures differ in form: arguments that cannot be read are answered as text, while an
  // export that ran and failed gives an error object.
  EXPECT_EQ(bad.form, ReplyForm::text);
  EXPECT_NE(bad.value.if_string()->find("`pandoc` of command `export_local`: missing"), std::string::npos)
      << bad.value.dump();
  EXPECT_NE(bad.thread, std::this_thread::get_id());
  ASSERT_EQ(server.calls, 1);
  EXPECT_EQ(server.form, ReplyForm::error);
  EXPECT_EQ(server.value.dump(),
            "{\"code\":\"INTERNAL\",\"key\":\"INTERNAL\",\"message\":\"server export failed\",\"params\":{}}");

  // The next reply also takes this mutex on a pool thread. With the lock still held, the wait for
  // the port below would never end.
  lk.unlock();
  // The real export functions answer from the pool too: no session here.
  DspReply plain;
  ASSERT_TRUE(dispatch(dsp_call(port, "export_server", dsp_parse("{\"spec\":{}}"), plain, mu)));
  port.wait_idle();
  // The state is registered but has no session, so the key shows that the real function ran and
  // that its error took the same way through the pool.
  EXPECT_EQ(plain.value.find("key")->dump(), "\"NOT_AVAILABLE.no_session\"");
  EXPECT_NE(plain.thread, std::this_thread::get_id());
}

// The shell's side: an unknown name is not answered by the dispatcher, and
// `deliver` answers it with the not-found text naming it.
TEST(DispatchReplies, UnknownNamesAreTheShellsToAnswer) {
  HeadlessPort port;
  std::mutex mu;
  DspReply r;
  Call c = dsp_call(port, "Abos", Json::object(), r, mu);
  // A false return goes with an untouched reply. The same record is therefore used again below and
  // must count exactly one call.
  EXPECT_FALSE(dispatch(std::move(c)));
  EXPECT_EQ(r.calls, 0);
  deliver(dsp_call(port, "abo-set", Json::object(), r, mu));
  ASSERT_EQ(r.calls, 1);
  EXPECT_EQ(r.form, ReplyForm::text);
  EXPECT_EQ(*r.value.if_string(), "command abo-set not found");
  // A call without an application handle is answered, not run.
  DspReply none;
  Call orphan = dsp_call(port, "app_info", Json::object(), none, mu);
  // Without a port there is nothing to run the command on, but the name is known. The call is
  // therefore handled and answered as text, before dispatch returns.
  orphan.port = nullptr;
  EXPECT_TRUE(dispatch(std::move(orphan)));
  EXPECT_EQ(none.form, ReplyForm::text);
}

// A password of the wrong kind never shows in the rejection, whatever its
// shape.
TEST(DispatchReplies, PasswordsNeverShowInArgumentErrors) {
  AppState state;
  HeadlessPort port;
  port.manage(state);
  std::mutex mu;
  // Pairs of command name and arguments. The password is a list or an object, once with the word
  // as a key, and the other required keys are valid, so `password` is the key the error has to
  // name.
  const char* calls[][2] = {
      {"client_connect", "{\"server\":\"h:1\",\"user\":\"u\",\"dir\":\"/d\",\"password\":[\"hunter2-pw\"]}"},
      {"client_connect", "{\"server\":\"h:1\",\"user\":\"u\",\"dir\":\"/d\",\"password\":{\"hunter2-pw\":1}}"},
      {"server_init",
       "{\"dir\":\"/d\",\"admin\":\"a\",\"password\":[\"hunter2-pw\"],\"names\":[],\"serverName\":\"s\"}"},
      {"user_add", "{\"name\":\"n\",\"password\":{\"p\":\"hunter2-pw\"},\"role\":\"user\"}"},
  };
  for (auto& c : calls) {
    DspReply r;
    ASSERT_TRUE(dispatch(dsp_call(port, c[0], dsp_parse(c[1]), r, mu)));
    // Read straight after dispatch, without lock or wait, so these commands must refuse their
    // arguments on the calling thread.
    ASSERT_EQ(r.form, ReplyForm::text) << c[0];
    const std::string t = *r.value.if_string();
    EXPECT_NE(t.find("`password`"), std::string::npos) << t;
    // Searches for the beginning of the password only, so a shortened quotation would be found as
    // well.
    EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace orvalin::desktop
