/*
 * Checks the line layer of the headless mode: splitting a byte stream into lines, reading a line
 * as a request, giving a request its wire form, and composing reply, fallback and progress lines.
 * Most tests walk a table and reduce an outcome to one string, a value or a coded error, so a
 * single comparison covers success and failure. Reader cases run through a real pipe by way of
 * lines_of; the rest call the functions directly, without an engine or a server. Expected JSON is
 * compared as text, so key order and spacing are pinned too.
 */
#include "core/headless/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/protocol/frame.h"
#include "core/store/error_testutil.h"

namespace orvalin::headless {
namespace {

using error_test::coded;
using orvdb::val::Dict;
using orvdb::val::Val;

// The lines a reader gives for `input` fed through a pipe, then "<end>" or
// "<error: text>".
std::vector<std::string> lines_of(const std::string& input) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // A writer of its own: more than a pipe holds may be fed.
  std::thread writer([&] {
    // A write may take just part of the data, so the loop goes on from `done`; a failing write
    // ends the feeding early.
    for (size_t done = 0; done < input.size();) {
      const ssize_t w = ::write(p[1], input.data() + done, input.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::close(p[1]);
  });
  // Reading runs beside the writer. The writer closes p[1] when it is done, and that is what lets
  // the reader see the end of the input.
  LineReader in(p[0]);
  std::vector<std::string> out;
  // Bounds the test: a reader that gives no end yields 100 lines without an end mark and fails the
  // comparison instead of hanging.
  for (int guard = 0; guard < 100; ++guard) {
    auto line = in.read_line();
    if (!line) {
      out.push_back("<error: " + line.error().message() + ">");
      break;
    }
    // An inner empty optional is the end of the input. An empty line is a present, empty string,
    // so "\n\n" gives two "" entries before "<end>".
    if (!*line) {
      out.push_back("<end>");
      break;
    }
    out.push_back(**line);
  }
  ::close(p[0]);
  // The thread uses `input` and `p` by reference, so it has to finish before this function
  // returns.
  writer.join();
  return out;
}

TEST(LineReader, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeOne) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // One CR at most goes with its LF: "\r\r\n" keeps the first CR as the line's text. A two-byte
  // character cut off by the end of the input, as in "cut \xC3", is an error and not a last line.
  const std::vector<Case> cases = {
      {"", {"<end>"}},
      {"a\nb\n", {"a", "b", "<end>"}},
      {"a\r\nb\r\n", {"a", "b", "<end>"}},
      {"last without lf", {"last without lf", "<end>"}},
      {"\n\n", {"", "", "<end>"}},
      // A CR that does not stand before a LF is part of the line.
      {"a\rb\nc\r", {"a\rb", "c\r", "<end>"}},
      {"\r\r\n", {"\r", "<end>"}},
      {"gr\xC3\xBC\xC3\x9F\n", {"gr\xC3\xBC\xC3\x9F", "<end>"}},
      // Earlier lines are handed out before the bad one ends the reading.
      {"ok\n\xFF\xFE\nnever\n", {"ok", "<error: stream did not contain valid UTF-8>"}},
      {"cut \xC3", {"<error: stream did not contain valid UTF-8>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.input), c.lines) << c.input;
}

// The input is 400,001 bytes, and the second long line ends with the input instead of a LF, so
// both ways to end a line are met.
TEST(LineReader, ReadsLinesLongerThanOneBufferFill) {
  const std::string big(200'000, 'x');
  EXPECT_EQ(lines_of(big + "\n" + big), (std::vector<std::string>{big, big, "<end>"}));
}

TEST(ParseRequest, BlankLinesGiveNothingAndOnlyObjectsAreRequests) {
  struct Case {
    std::string line;
    std::string outcome;  // "none", "object" or the coded error
  };
  // "{}" counts as a request: a missing "op" is not judged at this step.
  const std::vector<Case> cases = {
      {"", "none"},
      {"  \t ", "none"},
      {"\xE3\x80\x80", "none"},  // ideographic space is white space too
      {" {\"op\":\"quit\",\"id\":7} ", "object"},
      {"{}", "object"},
      {"[1]", "BAD_REQUEST.request_not_object"},
      {"\"op\"", "BAD_REQUEST.request_not_object"},
      {"null", "BAD_REQUEST.request_not_object"},
  };
  for (const Case& c : cases) {
    auto r = parse_request(c.line);
    // `*r` asks whether a request is there, not what it holds, which keeps a blank line apart from
    // an empty object.
    const std::string got = !r ? coded(r) : (*r ? "object" : "none");
    EXPECT_EQ(got, c.outcome) << c.line;
  }
  // A cut object and trailing garbage name the reader's complaint.
  for (std::string_view bad : {"{\"op\":", "{} {}", "{'op':1}"}) {
    auto r = parse_request(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(error_test::key_of(r.error()), "BAD_REQUEST.json") << bad;
    EXPECT_NE(error_test::param(r.error(), "detail"), "<none>") << bad;
    EXPECT_FALSE(error_test::param(r.error(), "detail").empty()) << bad;
  }
}

TEST(ParseRequest, AKeyRepeatedInAnyObjectIsRefused) {
  struct Case {
    std::string line;
    std::string outcome;  // "object" or the coded error
  };
  const std::string dup = "BAD_REQUEST.json detail=duplicate key ";
  const std::vector<Case> cases = {
      {R"({"op":"token_revoke","id":1,"id":2})", dup + "\"id\""},
      {R"({"a":{"b":1,"c":[],"b":2}})", dup + "\"b\""},
      {R"({"x":"}","x":1})", dup + "\"x\""},
      {R"({"k\u0061":1,"ka":2})", dup + "\"ka\""},
      {R"({"a":[{"b":1},{"b":2}],"c":{"a":1}})", "object"},
      {R"({"s":"\"a\":1,\"a\":2","a":1})", "object"},
      {R"({"s":"end\\","t":"{[","u":{"s":"x"}})", "object"},
  };
  for (const Case& c : cases) {
    auto r = parse_request(c.line);
    EXPECT_EQ(!r ? coded(r) : "object", c.outcome) << c.line;
  }
}

TEST(WireRequest, TheObjectNumberComesFromItsOwnField) {
  struct Case {
    std::string line;
    std::string outcome;  // the wire request as JSON, or the coded error
  };
  // In the first case the client's "corr" gives way to the 4 from token_id, and token_id itself is
  // gone. The line's own id is no substitute: with "id":4 alone the request is refused.
  const std::vector<Case> cases = {
      {R"({"op":"token_revoke","id":"corr","token_id":4})", R"({"id":4,"op":"token_revoke"})"},
      {R"({"op":"attach_delete","realm":2,"u":3,"attachment_id":9,"id":1})",
       R"({"id":9,"op":"attach_delete","realm":2,"u":3})"},
      {R"({"op":"attach_download","attachment_id":8})", R"({"id":8,"op":"attach_download"})"},
      {R"({"op":"token_revoke","id":4})", "BAD_REQUEST.field_missing field=token_id"},
      {R"({"op":"attach_download","id":8})", "BAD_REQUEST.field_missing field=attachment_id"},
      {R"({"op":"attach_delete","attachment_id":-1})", "BAD_REQUEST.field_not_number field=attachment_id"},
      // Other operations keep their lines as they are.
      {R"({"op":"user_add","id":7,"token_id":1})", R"({"id":7,"op":"user_add","token_id":1})"},
  };
  for (const Case& c : cases) {
    const Val line = *Val::from_json(c.line);
    auto r = wire_request(op_of(line), line);
    EXPECT_EQ(!r ? coded(r) : r->to_json().value_or("?"), c.outcome) << c.line;
  }
}

TEST(ReplyLine, WritesSortedCompactEnvelopesAndEchoesTheId) {
  struct Case {
    const char* name;
    // nullopt stands for a request without an id and leaves the key out; a null Val is an id the
    // client sent and is echoed as null.
    std::optional<Val> id;
    Result<Val> result;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({"quit with id 7", Val(7), protocol::ok(), R"({"id":7,"ok":true})"});
  cases.push_back({"no id", std::nullopt, protocol::ok({{"b", Val(1)}, {"a", Val(2)}}), R"({"a":2,"b":1,"ok":true})"});
  cases.push_back({"null id", Val(), protocol::ok(), R"({"id":null,"ok":true})"});
  cases.push_back({"object id", Val(Dict{{"n", Val(1)}}), protocol::ok(), R"({"id":{"n":1},"ok":true})"});
  // The code is the part of the key before the dot: BAD_REQUEST.request_not_object gives
  // BAD_REQUEST.
  cases.push_back({"error", std::nullopt, fail(error::Error::msg("BAD_REQUEST.request_not_object")),
                   R"({"code":"BAD_REQUEST","error":"Request is not a JSON object",)"
                   R"("key":"BAD_REQUEST.request_not_object","ok":false,"params":{}})"});
  cases.push_back({"error with id", Val("x"), fail(error::Error::msg("BAD_REQUEST.field_not_text", {{"field", "op"}})),
                   R"({"code":"BAD_REQUEST","error":"Field 'op' missing or not a text","id":"x",)"
                   R"("key":"BAD_REQUEST.field_not_text","ok":false,"params":{"field":"op"}})"});
  // A reply's own id never collides with the echo.
  cases.push_back({"own id and echo", Val(3), protocol::ok({{"id", Val(41)}}), R"({"id":3,"ok":true,"result_id":41})"});
  // The reply's own id becomes result_id even when there is nothing to echo, so the field's place
  // does not depend on the request.
  cases.push_back({"own id, no echo", std::nullopt, protocol::ok({{"id", Val(41)}}), R"({"ok":true,"result_id":41})"});
  // 18446744073709551615 is the largest unsigned 64-bit number; it must come out in full digits,
  // neither negative nor rounded.
  cases.push_back({"big number", std::nullopt, protocol::ok({{"seq", Val(18446744073709551615ULL)}}),
                   R"({"ok":true,"seq":18446744073709551615})"});
  for (Case& c : cases) {
    auto [line, quit] = reply_line(c.id, std::move(c.result), true);
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_TRUE(quit) << c.name;
  }
}

TEST(ReplyLine, AReplyTheWriterRefusesBecomesTheFallbackLine) {
  // A byte string inside the reply is what the JSON writer refuses here.
  Val reply = protocol::ok({{"data", Val(orvdb::val::List{Val(orvdb::val::Bytes{1, 2})})}});
  auto [line, quit] = reply_line(Val(9), reply, false);
  EXPECT_FALSE(quit);
  const std::string writer = reply.to_json().error().to_string();
  ASSERT_FALSE(writer.empty());
  EXPECT_EQ(line, fallback_line(writer));
  // The fallback starts with "ok" and is not sorted like other replies. The request's id 9 is lost
  // on this path, as the next check shows.
  EXPECT_EQ(line.rfind(R"({"ok":false,"code":"INTERNAL","key":"INTERNAL","params":{},"error":")", 0), 0u) << line;
  EXPECT_EQ(line.find("\"id\""), std::string::npos) << line;
  // The fallback is itself one JSON object, whatever the writer said.
  for (std::string_view text : {std::string_view("plain"), std::string_view("a \"q\" \\ b\nc\rd\te")}) {
    // Reading the line back proves the escaping: quotes, backslash, line feed, carriage return and
    // tab must return unchanged. A raw line feed would split one reply into two.
    auto back = Val::from_json(fallback_line(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back->get("error"), Val(text));
    EXPECT_EQ(fallback_line(text).find('\n'), std::string::npos);
  }
}

TEST(SharedReplies, SaveReplyFindingAndSyncedCells) {
  EXPECT_EQ(*save_reply(SaveState::stored, 12).to_json(), R"({"ok":true,"seq":12,"state":"stored"})");
  // The sequence number belongs to a stored save; the 12 passed here is dropped.
  EXPECT_EQ(*save_reply(SaveState::local, 12).to_json(), R"({"ok":true,"state":"local"})");
  EXPECT_EQ(*save_reply(SaveState::unchanged, 0).to_json(), R"({"ok":true,"state":"unchanged"})");

  const Val f = error_finding("TARGET", error::Error::msg("INVALID.cli_missing", {{"what", "x"}}));
  const auto* d = f.if_dict();
  ASSERT_NE(d, nullptr);
  // The keys are collected in the order the object holds them, which is not the sorted one.
  std::vector<std::string> keys;
  for (const auto& kv : *d) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "code", "line", "info"}));
  EXPECT_EQ(*f.get("code"), Val("TARGET"));
  EXPECT_TRUE(f.get("line")->is_none());
  EXPECT_EQ(*f.get("info")->get("key"), Val("INVALID.cli_missing"));
  EXPECT_EQ(*f.get("info")->get("message"), Val("x missing (see orvalin_headless --help)"));

  // The input is out of order on purpose: 3 stays before 1, so the result follows the input.
  auto marked = mark_synced({{3, "c"}, {1, "a"}});
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0], std::make_tuple(uint64_t{3}, std::string("c"), std::string("synced")));
  EXPECT_EQ(marked[1], std::make_tuple(uint64_t{1}, std::string("a"), std::string("synced")));
}

TEST(ProgressLines, FirstAndLastOfEachPhaseAndAtMostOneASecondBetween) {
  std::vector<std::string> written;
  // The clock is this variable, read by reference, so adding to it moves the time the reporter
  // sees.
  uint64_t now = 5000;
  progress::Report report =
      progress_lines(Val("s1"), [&](std::string_view l) { written.emplace_back(l); }, [&] { return now; });
  report("edits", 0, 3);
  now += 400;
  report("edits", 1, 3);  // within the second: left out
  now += kProgressEveryMs;
  report("edits", 2, 3);
  // One millisecond after the last written line the interval is far from over; 3 of 3 is written
  // because it ends the phase.
  now += 1;
  report("edits", 3, 3);  // the phase's last
  report("pull", 0, 40);  // a new phase
  const std::vector<std::string> want = {
      R"({"id":"s1","progress":{"done":0,"phase":"edits","total":3}})",
      R"({"id":"s1","progress":{"done":2,"phase":"edits","total":3}})",
      R"({"id":"s1","progress":{"done":3,"phase":"edits","total":3}})",
      R"({"id":"s1","progress":{"done":0,"phase":"pull","total":40}})",
  };
  EXPECT_EQ(written, want);

  // Without an id the line has none; an id the writer refuses drops the line.
  written.clear();
  // A fresh reporter has no phase yet, so 1 of 2 counts as the first report and is written at
  // once.
  progress_lines(std::nullopt, [&](std::string_view l) { written.emplace_back(l); }, [&] { return now; })("pull", 1, 2);
  progress_lines(Val(orvdb::val::Bytes{1, 2}), [&](std::string_view l) { written.emplace_back(l); },
                 [&] { return now; })("pull", 1, 2);
  EXPECT_EQ(written, std::vector<std::string>{R"({"progress":{"done":1,"phase":"pull","total":2}})"});
}

}  // namespace
}  // namespace orvalin::headless
