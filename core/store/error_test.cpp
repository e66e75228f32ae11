/*
 * Checks how an Error turns into a code, a message, one line of text and an ErrorInfo record, and
 * how that record travels as JSON text or as a Val and is read back. The tests state whole
 * expected records with one helper, so a change in a single field shows up. The later ones feed
 * the readers, from_stored for texts and from_val for values, with plain, broken and oddly typed
 * input, for which they must still give a record. The tests share no state and need no order.
 */
#include "core/store/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace orvalin::error {
namespace {

using orvdb::val::Val;

// Spells out the expected message, so that a comparison also checks the text rendered from the key
// and its parameters.
ErrorInfo record(std::string code, std::string key, Params params, std::string message) {
  return ErrorInfo{std::move(code), std::move(key), std::move(params), std::move(message)};
}

// The kind is the part of the key before its first point, and the message is rendered from the key
// and the parameters: realm=7 gives "Realm 7 does not exist".
TEST(CoreError, CodedErrorTakesItsKindFromTheKey) {
  Error e = Error::msg("NOT_FOUND.realm", {{"realm", "7"}});
  EXPECT_EQ(e.code(), "NOT_FOUND");
  EXPECT_EQ(e.message(), "Realm 7 does not exist");
  EXPECT_EQ(e.to_string(), "NOT_FOUND: Realm 7 does not exist");
  ASSERT_TRUE(e.is<Error::Msg>());
  EXPECT_EQ(e.get_if<Error::Msg>()->key, "NOT_FOUND.realm");
  EXPECT_EQ(e.get_if<Error::Msg>()->kind, "NOT_FOUND");

  // A key without a point is its own kind; only the first point counts.
  EXPECT_EQ(Error::msg("INTERNAL").code(), "INTERNAL");
  EXPECT_EQ(Error::msg("INTERNAL").message(), "Internal error");
  EXPECT_EQ(Error::msg("A.b.c").code(), "A");
  // An unknown key shows as its own message.
  EXPECT_EQ(Error::msg("NOT_FOUND.no_such_row").to_string(), "NOT_FOUND: NOT_FOUND.no_such_row");
}

// Errors built without a key have a code fixed by their variant, and their line of text has the
// same form "{code}: {message}" as that of keyed errors.
TEST(CoreError, KeylessVariantsCodesAndMessages) {
  Error db = orvdb::error::Error::corruption("bad block");  // implicit conversion
  Error io = orvdb::error::IoError::from_errno(ENOENT);    // implicit conversion
  struct Case {
    Error e;
    const char* code;
    const char* message;
  } cases[] = {
      {db, "DB_ERROR", "bad block"},
      {io, "IO_ERROR", "No such file or directory"},
      {Error::tls("handshake failed"), "TLS_ERROR", "handshake failed"},
      {Error::invalid("bad"), "INVALID", "bad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.to_string(), std::string(c.code) + ": " + c.message);
    // The record of a keyless error repeats the code as key and has no params.
    EXPECT_EQ(ErrorInfo::from(c.e), record(c.code, c.code, {}, c.message));
  }
  EXPECT_TRUE(db.is<Error::Db>());
  EXPECT_TRUE(io.is<Error::Io>());
  // An engine I/O error stays an engine error.
  Error engine_io = orvdb::error::Error(orvdb::error::IoError::from_errno(EACCES));
  // The outer type decides the code: the same IoError type converted directly, as for `io` above,
  // gives IO_ERROR.
  EXPECT_EQ(engine_io.code(), "DB_ERROR");
}

// ORV_ASSIGN leaves the lambda with the engine's error, and the implicit conversion tested above
// makes it the core Error of the enclosing Result.
TEST(CoreError, EngineErrorsPassThroughOrvTry) {
  auto engine_fails = []() -> orvdb::Result<int> { return orvdb::fail(orvdb::error::Error::value("no")); };
  auto core = [&]() -> Result<int> {
    ORV_ASSIGN(int x, engine_fails());
    return x;
  };
  Result<int> r = core();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "DB_ERROR: no");
}

TEST(CoreError, RecordOfCodedAndRemoteErrors) {
  Error e = Error::msg("CONFLICT.cell_changed", {{"addr", "R1 u2 v3 NL"}, {"extra", "x"}});
  // The message has no place for "extra", yet the record must keep it, since the receiver gets the
  // parameters as they were given.
  ErrorInfo want = record("CONFLICT", "CONFLICT.cell_changed", {{"addr", "R1 u2 v3 NL"}, {"extra", "x"}},
                          "R1 u2 v3 NL: the state has changed since loading; nothing was overwritten");
  EXPECT_EQ(ErrorInfo::from(e), want);
  EXPECT_EQ(ErrorInfo::of("CONFLICT.cell_changed", {{"addr", "R1 u2 v3 NL"}, {"extra", "x"}}), want);
  // Error(e) is a temporary copy, so its contents may be taken over while e stays whole.
  EXPECT_EQ(ErrorInfo::from(Error(e)), want);  // the consuming form

  // A remote error shows and transfers exactly what was received.
  ErrorInfo got = record("NOT_FOUND", "NOT_FOUND.user", {{"name", "otto"}}, "whatever the server said");
  Error remote = Error::remote(got);
  EXPECT_EQ(remote.code(), "NOT_FOUND");
  EXPECT_EQ(remote.to_string(), "NOT_FOUND: whatever the server said");
  EXPECT_EQ(ErrorInfo::from(remote), got);
  // Comes last because remote is moved from here and must not be read afterwards.
  EXPECT_EQ(ErrorInfo::from(std::move(remote)), got);
}

// The two forms order their keys differently. JSON text sorts them at both levels, so "message"
// stands before "params"; a Val keeps the order in which the entries were set.
TEST(CoreError, JsonHasSortedKeysAndParamsObject) {
  EXPECT_EQ(Error::invalid("bad").to_json(), R"({"code":"INVALID","key":"INVALID","message":"bad","params":{}})");
  EXPECT_EQ(Error::msg("CONFLICT.cell_changed", {{"addr", "R1 u2 v3 NL"}}).to_json(),
            R"({"code":"CONFLICT","key":"CONFLICT.cell_changed","message":"R1 u2 v3 NL: the state has changed)"
            R"( since loading; nothing was overwritten","params":{"addr":"R1 u2 v3 NL"}})");

  // to_val keeps the order code, key, params, message and the params' own order.
  ErrorInfo r = record("X", "X.y", {{"b", "2"}, {"a", "1"}}, "m");
  ASSERT_EQ(r.to_json(), R"({"code":"X","key":"X.y","message":"m","params":{"a":"1","b":"2"}})");
  Val v = r.to_val();
  // if_dict gives null for a value of another kind, so the pointer is checked before it is used.
  const orvdb::val::Dict* d = v.if_dict();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->size(), 4u);
  EXPECT_EQ((*d)[0].first, "code");
  EXPECT_EQ((*d)[1].first, "key");
  EXPECT_EQ((*d)[2].first, "params");
  EXPECT_EQ((*d)[3].first, "message");
  ASSERT_NE((*d)[2].second.if_dict(), nullptr);
  EXPECT_EQ((*d)[2].second.if_dict()->at(0).first, "b");

  // Rendering uses the first of two equal names; the record keeps that one.
  Error twice = Error::msg("NOT_FOUND.realm", {{"realm", "1"}, {"realm", "2"}});
  EXPECT_EQ(twice.message(), "Realm 1 does not exist");
  EXPECT_EQ(twice.to_json(), R"({"code":"NOT_FOUND","key":"NOT_FOUND.realm","message":"Realm 1 does not exist",)"
                             R"("params":{"realm":"1"}})");
}

// An empty record is stored as an empty text, not as an object with empty fields, so a stored
// field without text reads back as no error.
TEST(CoreError, EmptyRecordMeansNoError) {
  ErrorInfo empty;
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.to_json(), "");
  EXPECT_EQ(ErrorInfo::from_stored(""), empty);
  // Code or message alone is an error.
  EXPECT_NE(record("X", "", {}, "").to_json(), "");
  EXPECT_NE(record("", "", {}, "m").to_json(), "");
}

// Each record must survive three ways: JSON text through from_stored, parsed JSON through
// from_val, and the Val of to_val without any JSON between.
TEST(CoreError, RoundTripThroughStoredJson) {
  // No case has its parameters out of sorted order, since the JSON would bring them back sorted
  // and the comparison would fail. The last one carries an umlaut, quotes and braces to test the
  // escaping.
  const ErrorInfo cases[] = {
      ErrorInfo::from(Error::invalid("bad")),
      ErrorInfo::of("NOT_FOUND.realm", {{"realm", "7"}}),
      ErrorInfo::from(Error::msg("INTERNAL")),
      record("SESSION_LIMIT", "SESSION_LIMIT.max", {{"max", "2"}, {"user", "ö \"q\" {x}"}},
             "At most 2 concurrent session(s) for 'ö \"q\" {x}'"),
  };
  for (const ErrorInfo& r : cases) {
    EXPECT_EQ(ErrorInfo::from_stored(r.to_json()), r) << r.to_json();
    auto v = Val::from_json(r.to_json());
    ASSERT_TRUE(v);
    EXPECT_EQ(ErrorInfo::from_val(*v), r);
    EXPECT_EQ(ErrorInfo::from_val(r.to_val()), r);
  }
  // Params come back in the sorted order of the JSON keys.
  ErrorInfo unsorted = record("X", "X.y", {{"b", "2"}, {"a", "1"}}, "m");
  EXPECT_EQ(ErrorInfo::from_stored(unsorted.to_json()), record("X", "X.y", {{"a", "1"}, {"b", "2"}}, "m"));
}

// A text that is no object with a text under "code" becomes the message of an INVALID record.
TEST(CoreError, FromStoredToleratesPlainAndBrokenTexts) {
  const std::string texts[] = {
      "The cell could not be written.",
      "{\"code\":\"CONFLICT\"",     // broken JSON
      "{\"message\":\"no code\"}",  // object without a code
      "{\"code\":5}",               // code not a text
      "[1,2]",
      " {\"code\":\"X\"}",  // the brace must be the first byte
  };
  for (const std::string& t : texts) {
    // The whole input is kept as the message: {"code":5} comes back as that very text, not as an
    // error with the code 5.
    EXPECT_EQ(ErrorInfo::from_stored(t), record("INVALID", "INVALID", {}, t)) << t;
  }
}

// Only "code" is required. A "key" that is missing, empty or no text falls back to the code, a
// missing message becomes empty, and "params" that are no object are dropped.
TEST(CoreError, ReadingErrorObjects) {
  struct Case {
    const char* json;
    ErrorInfo want;
  } cases[] = {
      {R"({"code":"CONFLICT"})", record("CONFLICT", "CONFLICT", {}, "")},
      {R"({"code":"CONFLICT","key":""})", record("CONFLICT", "CONFLICT", {}, "")},
      {R"({"code":"CONFLICT","key":7})", record("CONFLICT", "CONFLICT", {}, "")},
      // "message" exists, so "error" is not consulted even though message is no text.
      {R"({"code":"X","message":5,"error":"old"})", record("X", "X", {}, "")},
      {R"({"code":"X","error":"old style"})", record("X", "X", {}, "old style")},
      {R"({"code":"X","error":null})", record("X", "X", {}, "")},
      {R"({"code":"X","message":"m","error":"old"})", record("X", "X", {}, "m")},
      {R"({"code":"X","params":{"n":3,"b":true,"t":"text","f":1.5,"z":null,"l":[1,"a"],"big":123456789012345678901234567890}})",
       record("X", "X",
              {{"n", "3"},
               {"b", "True"},
               {"t", "text"},
               {"f", "1.5"},
               {"z", "None"},
               {"l", "[1, 'a']"},
               {"big", "123456789012345678901234567890"}},
              "")},
      {R"({"code":"X","params":["a","b"]})", record("X", "X", {}, "")},
  };
  // Parameter values that are no text arrive in Python's notation: true as "True", null as "None",
  // [1,"a"] as "[1, 'a']". They keep the order of the JSON text, and the 30-digit integer loses no
  // digit.
  for (const Case& c : cases) {
    auto v = Val::from_json(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(ErrorInfo::from_stored(c.json), c.want) << c.json;
    EXPECT_EQ(ErrorInfo::from_val(*v), c.want) << c.json;
    // error_from_val can also say that there is no error; for an object with a code it must agree
    // with from_val.
    auto got = msg::error_from_val(*v);
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

// A bare text is an INVALID error here even when it is empty, whereas from_stored reads the empty
// text as no error.
TEST(CoreError, FromValOfOtherValues) {
  EXPECT_EQ(ErrorInfo::from_val(Val("plain text")), record("INVALID", "INVALID", {}, "plain text"));
  EXPECT_EQ(ErrorInfo::from_val(Val("")), record("INVALID", "INVALID", {}, ""));
  // The last value has a message but no code and counts as no error. The same kind of object given
  // to from_stored as text becomes an INVALID record instead, so the two readers must not be
  // swapped.
  const Val no_error[] = {Val(), Val(3), Val(true), Val::list(), Val::dict(), *Val::from_json(R"({"message":"m"})")};
  for (const Val& v : no_error) {
    EXPECT_FALSE(msg::error_from_val(v).has_value()) << v.py_str();
    EXPECT_EQ(ErrorInfo::from_val(v), ErrorInfo()) << v.py_str();
  }
}

}  // namespace
}  // namespace orvalin::error
