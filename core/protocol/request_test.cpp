/*
 * Checks the JSON codec that turns request values into typed Request records and back, along with
 * its field readers, expectation values and journal entries. A table with one row per operation
 * drives the broad tests: each row's minimal and full JSON is parsed, read, written and read
 * again, and each listed field is then broken in turn to see which error it gives. The tests after
 * these pin rules the table cannot express, such as which error wins, which odd values are
 * tolerated and how a missing value differs from an empty one. Output is mostly compared as
 * unsorted JSON text, so the order in which the writer emits keys is part of what is tested. The
 * table must stay in the order of kOpNames, since rows are matched to names by position.
 */
#include "core/protocol/request.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/protocol/frame.h"
#include "core/protocol/json_testutil.h"
#include "core/store/error_testutil.h"

namespace orvalin::protocol {
namespace {

using error_test::coded;
using orvdb::val::Val;
using protocol_test::parse;

// Keeps the keys in the order the writer set them, so a string comparison also catches a changed
// key order. The sorted form, to_json, would hide that: it puts "id" before "op" in the last
// request test.
std::string unsorted(const Val& v) { return *v.to_json_unsorted(); }

// Goes through the same Val step as the codec itself, so the tests can state requests as plain
// JSON. The result is handed back unchecked, which lets a caller look at either the record or the
// error.
Result<Request> read(std::string_view json) { return Request::from_val(parse(json)); }

// One row per operation. `required` names each field whose absence (or a
// value of the wrong type) ends the reading: N a number, T a text, M a
// required list; `o` marks an optional number (absent is fine, a text is
// not). `minimal` holds only what is required, `minimal_written` is what the
// writer makes of it (the defaults and the null/absent forms), `full` gives
// every field a value other than its default, in writing order.
struct Row {
  // Compared with kOpNames at the same position, so a row put in the wrong place fails even when
  // its JSON is right.
  std::string_view op;
  // Holds only fields whose failure gives one of the three generic errors. Fields with an error of
  // their own, such as "expect" or the "realms" list of diff, are left out here and covered by
  // separate tests. The letter follows the error and not the type: the name of template_save is a
  // text but is marked M, because a bad one reports field_missing.
  std::vector<std::pair<std::string_view, char>> fields;
  // Also the base from which the field error test makes its broken variants, so it must be
  // readable as it stands and must hold none of the fields marked `o`.
  std::string_view minimal;
  // Missing values are not written alike for each operation: put writes "expect":null, while
  // append leaves out an absent "sep" and diff leaves out its whole query. A changed default, such
  // as 30000 for the timeout of wait, shows up here.
  std::string_view minimal_written;
  // Compared as text with the writer's output, so spacing and key order must match exactly. For
  // login this is the token form, while minimal holds the user and password form; the two together
  // cover both kinds of credential.
  std::string_view full;
};

// For operations that carry nothing but their name. The stray "x" in the minimal form shows that
// an unknown key is ignored on reading and gone after writing. The name must be a string literal,
// because it is joined to the raw strings beside it by literal concatenation.
#define NOFIELDS(name) \
  {name, {}, R"({"op":")" name R"(","x":1})", R"({"op":")" name R"("})", R"({"op":")" name R"("})"}

// The table is built on the first call and shared by the tests after that. The views inside it
// point at string literals, which live as long as the program, so rows can be kept by reference.
const std::vector<Row>& rows() {
  // Adding an operation means adding its row at the same position as its name in kOpNames. A field
  // that gains a default belongs in minimal_written as well, and full needs a value for it that
  // differs from the default.
  static const std::vector<Row> r = {
      {"login",
       {{"user", 'T'}, {"password", 'T'}},
       R"({"op":"login","user":"anna","password":"pw"})",
       R"({"op":"login","protocols":[],"user":"anna","password":"pw","client":"cli","instance":"","want_token":false})",
       R"({"op":"login","protocols":[2,1],"token":"orv1.5.x","client":"gui","instance":"i-1","want_token":true})"},
      NOFIELDS("logout"),
      NOFIELDS("status"),
      NOFIELDS("catalog"),
      NOFIELDS("realms"),
      {"realm_create",
       {{"name", 'T'}, {"realm", 'o'}},
       R"({"op":"realm_create","name":"A"})",
       R"({"op":"realm_create","realm":0,"name":"A","long":""})",
       R"({"op":"realm_create","realm":7,"name":"A","long":"Alpha"})"},
      {"realm_names",
       {{"realm", 'N'}, {"short", 'T'}},
       R"({"op":"realm_names","realm":3,"short":"S"})",
       R"({"op":"realm_names","realm":3,"short":"S","long":""})",
       R"({"op":"realm_names","realm":3,"short":"S","long":"Long"})"},
      {"ubahn_list", {{"realm", 'N'}}, R"({"op":"ubahn_list","realm":3})", R"({"op":"ubahn_list","realm":3})",
       R"({"op":"ubahn_list","realm":4})"},
      {"ubahn_create",
       {{"realm", 'N'}},
       R"({"op":"ubahn_create","realm":3})",
       R"({"op":"ubahn_create","realm":3,"short":"","long":""})",
       R"({"op":"ubahn_create","realm":3,"short":"s","long":"l"})"},
      {"ubahn_names",
       {{"realm", 'N'}, {"u", 'N'}},
       R"({"op":"ubahn_names","realm":3,"u":2})",
       R"({"op":"ubahn_names","realm":3,"u":2,"short":"","long":""})",
       R"({"op":"ubahn_names","realm":3,"u":2,"short":"s","long":"l"})"},
      {"anchor_create",
       {{"realm", 'N'}, {"u", 'N'}, {"text", 'T'}},
       R"({"op":"anchor_create","realm":3,"u":2,"text":"# T"})",
       R"({"op":"anchor_create","realm":3,"u":2,"text":"# T"})",
       R"({"op":"anchor_create","realm":3,"u":2,"text":""})"},
      NOFIELDS("snapshot_init"),
      {"snapshot_save",
       {{"refs", 'M'}, {"u", 'o'}, {"anchor", 'o'}},
       R"({"op":"snapshot_save","refs":[]})",
       R"({"op":"snapshot_save","refs":[],"u":1,"name":"","anchor":null})",
       R"({"op":"snapshot_save","refs":[{"realm":1,"u":2,"v":3,"lane":"NR"}],"u":4,"name":"snap","anchor":5})"},
      {"snapshot_list", {{"u", 'N'}}, R"({"op":"snapshot_list","u":1})", R"({"op":"snapshot_list","u":1})",
       R"({"op":"snapshot_list","u":9})"},
      {"snapshot_get",
       {{"u", 'N'}, {"v", 'N'}},
       R"({"op":"snapshot_get","u":1,"v":100000000})",
       R"({"op":"snapshot_get","u":1,"v":100000000})",
       R"({"op":"snapshot_get","u":2,"v":3})"},
      {"outline_get",
       {{"realm", 'N'}, {"u", 'N'}, {"lines", 'o'}},
       R"({"op":"outline_get","realm":1,"u":2})",
       R"({"op":"outline_get","realm":1,"u":2,"lines":0})",
       R"({"op":"outline_get","realm":1,"u":2,"lines":2})"},
      {"outline_set",
       {{"realm", 'N'}, {"u", 'N'}},
       R"({"op":"outline_set","realm":1,"u":2})",
       R"({"op":"outline_set","realm":1,"u":2,"entries":[],"expect":null})",
       R"({"op":"outline_set","realm":1,"u":2,"entries":[{"k":5,"level":2},{"k":1,"level":255}],"expect":"absent"})"},
      {"version_create",
       {{"realm", 'N'}, {"u", 'N'}, {"anchor", 'N'}, {"text", 'T'}},
       R"({"op":"version_create","realm":1,"u":2,"anchor":3,"text":"t"})",
       R"({"op":"version_create","realm":1,"u":2,"anchor":3,"text":"t"})",
       R"({"op":"version_create","realm":1,"u":2,"anchor":4,"text":"u"})"},
      {"anchor_delete",
       {{"realm", 'N'}, {"u", 'N'}, {"anchor", 'N'}},
       R"({"op":"anchor_delete","realm":1,"u":2,"anchor":3})",
       R"({"op":"anchor_delete","realm":1,"u":2,"anchor":3,"dry_run":false})",
       R"({"op":"anchor_delete","realm":1,"u":2,"anchor":3,"dry_run":true})"},
      {"ubahn_clear",
       {{"realm", 'N'}, {"u", 'N'}},
       R"({"op":"ubahn_clear","realm":1,"u":2})",
       R"({"op":"ubahn_clear","realm":1,"u":2,"dry_run":false})",
       R"({"op":"ubahn_clear","realm":1,"u":2,"dry_run":true})"},
      {"realm_clear",
       {{"realm", 'N'}},
       R"({"op":"realm_clear","realm":1})",
       R"({"op":"realm_clear","realm":1,"dry_run":false})",
       R"({"op":"realm_clear","realm":1,"dry_run":true})"},
      {"realm_check",
       {{"realm", 'N'}, {"name", 'T'}},
       R"({"op":"realm_check","realm":1,"name":"n"})",
       R"({"op":"realm_check","realm":1,"name":"n"})",
       R"({"op":"realm_check","realm":2,"name":"m"})"},
      {"realm_transfer",
       {{"cells", 'M'}, {"realm", 'N'}, {"name", 'T'}, {"transfer", 'T'}},
       R"({"op":"realm_transfer","cells":[],"realm":9,"name":"n","transfer":"t"})",
       R"({"op":"realm_transfer","realm":9,"name":"n","transfer":"t","create":true,"cells":[]})",
       R"({"op":"realm_transfer","realm":9,"name":"n","transfer":"t","create":false,"cells":[{"u":1,"v":0,"lane":"NR","text":"x"}]})"},
      {"put",
       {{"realm", 'N'}, {"u", 'N'}, {"v", 'N'}, {"lane", 'T'}, {"text", 'T'}},
       R"({"op":"put","realm":1,"u":2,"v":3,"lane":"NL","text":"t"})",
       R"({"op":"put","realm":1,"u":2,"v":3,"lane":"NL","text":"t","expect":null})",
       R"({"op":"put","realm":1,"u":2,"v":3,"lane":"NR","text":"t","expect":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})"},
      {"append",
       {{"realm", 'N'}, {"u", 'N'}, {"v", 'N'}, {"lane", 'T'}, {"text", 'T'}},
       R"({"op":"append","realm":1,"u":2,"v":3,"lane":"NL","text":"t"})",
       R"({"op":"append","realm":1,"u":2,"v":3,"lane":"NL","text":"t"})",
       R"({"op":"append","realm":1,"u":2,"v":3,"lane":"NL","text":"t","sep":"--"})"},
      {"delete",
       {{"realm", 'N'}, {"u", 'N'}, {"v", 'N'}, {"lane", 'T'}},
       R"({"op":"delete","realm":1,"u":2,"v":3,"lane":"NL"})",
       R"({"op":"delete","realm":1,"u":2,"v":3,"lane":"NL","expect":null})",
       R"({"op":"delete","realm":1,"u":2,"v":3,"lane":"NL","expect":"absent"})"},
      {"get",
       {{"realm", 'N'}, {"u", 'N'}, {"v", 'N'}, {"lane", 'T'}},
       R"({"op":"get","realm":1,"u":2,"v":3,"lane":"NL"})",
       R"({"op":"get","realm":1,"u":2,"v":3,"lane":"NL"})",
       R"({"op":"get","realm":4,"u":5,"v":6,"lane":"NR"})"},
      {"diff",
       {{"since", 'o'}, {"from_ms", 'o'}, {"to_ms", 'o'}},
       R"({"op":"diff"})",
       R"({"op":"diff"})",
       R"({"op":"diff","since":3,"from_ms":10,"to_ms":20,"realms":[1,2],"exclude_self":true,"count_only":true})"},
      {"find_anchor",
       {{"text", 'T'}, {"realm", 'o'}, {"u", 'o'}, {"limit", 'o'}},
       R"({"op":"find_anchor","text":"x"})",
       R"({"op":"find_anchor","text":"x"})",
       R"({"op":"find_anchor","text":"x","realm":1,"u":2,"limit":3})"},
      {"cell_info",
       {{"realm", 'N'}, {"u", 'N'}, {"v", 'N'}, {"lane", 'T'}},
       R"({"op":"cell_info","realm":1,"u":2,"v":3,"lane":"NL"})",
       R"({"op":"cell_info","realm":1,"u":2,"v":3,"lane":"NL"})",
       R"({"op":"cell_info","realm":1,"u":2,"v":3,"lane":"NR"})"},
      {"list",
       {{"realm", 'N'}, {"u", 'N'}, {"lane", 'T'}},
       R"({"op":"list","realm":1,"u":2,"lane":"NL"})",
       R"({"op":"list","realm":1,"u":2,"lane":"NL"})",
       R"({"op":"list","realm":1,"u":2,"lane":"NR"})"},
      {"journal",
       {{"since", 'N'}, {"limit", 'N'}},
       R"({"op":"journal","since":0,"limit":10})",
       R"({"op":"journal","since":0,"limit":10,"values":false})",
       R"({"op":"journal","since":5,"limit":10,"values":true,"realms":[3,4]})"},
      {"wait",
       {{"since", 'N'}, {"timeout_ms", 'o'}, {"health", 'o'}},
       R"({"op":"wait","since":5})",
       R"({"op":"wait","since":5,"timeout_ms":30000})",
       R"({"op":"wait","since":5,"timeout_ms":100,"health":4})"},
      NOFIELDS("health"),
      NOFIELDS("health_detail"),
      {"health_days", {}, R"({"op":"health_days"})", R"({"op":"health_days","from":null,"to":null})",
       R"({"op":"health_days","from":"2026-01-01","to":"2026-02-01"})"},
      {"limiter_texts",
       {{"have", 'o'}},
       R"({"op":"limiter_texts"})",
       R"({"op":"limiter_texts","have":null})",
       R"({"op":"limiter_texts","have":3,"lang":"de"})"},
      {"search",
       {{"query", 'T'}, {"limit", 'o'}},
       R"({"op":"search","query":"q"})",
       R"({"op":"search","query":"q","limit":null})",
       R"({"op":"search","query":"q","limit":20})"},
      NOFIELDS("search_rebuild"),
      {"attach_list", {{"realm", 'N'}, {"u", 'N'}}, R"({"op":"attach_list","realm":1,"u":2})",
       R"({"op":"attach_list","realm":1,"u":2})", R"({"op":"attach_list","realm":3,"u":4})"},
      {"attach_status", {{"sha256", 'T'}}, R"({"op":"attach_status","sha256":"ab"})",
       R"({"op":"attach_status","sha256":"ab"})", R"({"op":"attach_status","sha256":"cd"})"},
      {"attach_upload",
       {{"sha256", 'T'}, {"size", 'N'}, {"offset", 'N'}, {"data", 'T'}},
       R"({"op":"attach_upload","sha256":"ab","size":10,"offset":0,"data":"AAA="})",
       R"({"op":"attach_upload","sha256":"ab","size":10,"offset":0,"data":"AAA="})",
       R"({"op":"attach_upload","sha256":"ab","size":10,"offset":5,"data":""})"},
      NOFIELDS("backup_status"),
      {"backup_settings_set",
       {{"days", 'o'}, {"parts", 'o'}, {"chains", 'o'}, {"compact_keep", 'o'}},
       R"({"op":"backup_settings_set"})",
       R"({"op":"backup_settings_set"})",
       R"({"op":"backup_settings_set","dir":"/b","days":7,"parts":6,"chains":3,"compact_keep":2})"},
      NOFIELDS("backup_now"),
      NOFIELDS("backup_verify"),
      NOFIELDS("backup_compact"),
      {"backup_restore", {{"folder", 'T'}}, R"({"op":"backup_restore","folder":"f"})",
       R"({"op":"backup_restore","folder":"f"})", R"({"op":"backup_restore","folder":"g"})"},
      {"package_status", {{"sha256", 'T'}}, R"({"op":"package_status","sha256":"ab"})",
       R"({"op":"package_status","sha256":"ab"})", R"({"op":"package_status","sha256":"cd"})"},
      {"package_upload",
       {{"sha256", 'T'}, {"size", 'N'}, {"offset", 'N'}, {"data", 'T'}},
       R"({"op":"package_upload","sha256":"ab","size":10,"offset":0,"data":"AAA="})",
       R"({"op":"package_upload","sha256":"ab","size":10,"offset":0,"data":"AAA="})",
       R"({"op":"package_upload","sha256":"ab","size":10,"offset":5,"data":""})"},
      {"package_import",
       {{"sha256", 'T'}, {"realm", 'o'}, {"u", 'o'}},
       R"({"op":"package_import","sha256":"ab"})",
       R"({"op":"package_import","sha256":"ab","realm":0,"u":0,"name":"","dry_run":false})",
       R"({"op":"package_import","sha256":"ab","realm":3,"u":4,"name":"n","dry_run":true})"},
      {"attach_add",
       {{"realm", 'N'}, {"u", 'N'}, {"anchor", 'o'}, {"name", 'T'}, {"sha256", 'T'}, {"size", 'N'}},
       R"({"op":"attach_add","realm":1,"u":2,"name":"a.png","sha256":"ab","size":3})",
       R"({"op":"attach_add","realm":1,"u":2,"anchor":null,"name":"a.png","sha256":"ab","size":3})",
       R"({"op":"attach_add","realm":1,"u":2,"anchor":4,"name":"a.png","sha256":"ab","size":3})"},
      {"attach_download",
       {{"realm", 'N'}, {"u", 'N'}, {"id", 'N'}, {"offset", 'N'}, {"len", 'N'}},
       R"({"op":"attach_download","realm":1,"u":2,"id":3,"offset":0,"len":5})",
       R"({"op":"attach_download","realm":1,"u":2,"id":3,"offset":0,"len":5})",
       R"({"op":"attach_download","realm":1,"u":2,"id":3,"offset":4,"len":5})"},
      {"attach_delete",
       {{"realm", 'N'}, {"u", 'N'}, {"id", 'N'}},
       R"({"op":"attach_delete","realm":1,"u":2,"id":3})",
       R"({"op":"attach_delete","realm":1,"u":2,"id":3})",
       R"({"op":"attach_delete","realm":1,"u":2,"id":4})"},
      NOFIELDS("export_init"),
      {"export_items", {{"u", 'N'}}, R"({"op":"export_items","u":1})", R"({"op":"export_items","u":1})",
       R"({"op":"export_items","u":2})"},
      {"export_profile_save",
       {{"anchor", 'o'}, {"name", 'T'}},
       R"({"op":"export_profile_save","name":"p"})",
       R"({"op":"export_profile_save","anchor":null,"name":"p","spec":null})",
       R"({"op":"export_profile_save","anchor":2,"name":"p","spec":{"format":"docx","items":[1,"x"]}})"},
      {"export_template_save",
       {{"anchor", 'o'}, {"name", 'T'}, {"file", 'T'}, {"data", 'T'}},
       R"({"op":"export_template_save","name":"t","file":"t.docx","data":"AA=="})",
       R"({"op":"export_template_save","anchor":null,"name":"t","file":"t.docx","data":"AA=="})",
       R"({"op":"export_template_save","anchor":3,"name":"t","file":"t.docx","data":"AA=="})"},
      {"export_delete",
       {{"u", 'N'}, {"anchor", 'N'}},
       R"({"op":"export_delete","u":1,"anchor":2})",
       R"({"op":"export_delete","u":1,"anchor":2})",
       R"({"op":"export_delete","u":2,"anchor":3})"},
      {"export_plan", {}, R"({"op":"export_plan"})", R"({"op":"export_plan","spec":null})",
       R"({"op":"export_plan","spec":"as text"})"},
      {"export_index",
       {{"offset", 'o'}, {"limit", 'o'}},
       R"({"op":"export_index"})",
       R"({"op":"export_index","spec":null,"offset":0,"limit":null})",
       R"({"op":"export_index","spec":[1,2],"offset":5,"limit":10})"},
      {"export_run", {}, R"({"op":"export_run"})", R"({"op":"export_run","spec":null})",
       R"({"op":"export_run","spec":{"a":1}})"},
      NOFIELDS("export_config"),
      {"export_config_set", {}, R"({"op":"export_config_set"})",
       R"({"op":"export_config_set","export_dir":null,"template_dir":null,"pandoc":null})",
       R"({"op":"export_config_set","export_dir":"/e","template_dir":"/t","pandoc":"/usr/bin/pandoc"})"},
      {"password", {{"old", 'T'}, {"new", 'T'}}, R"({"op":"password","old":"a","new":"b"})",
       R"({"op":"password","old":"a","new":"b"})", R"({"op":"password","old":"c","new":"d"})"},
      NOFIELDS("users"),
      {"user_add",
       {{"name", 'T'}, {"password", 'T'}},
       R"({"op":"user_add","name":"bob","password":"pw"})",
       R"({"op":"user_add","name":"bob","password":"pw","role":"user","kind":"human"})",
       R"({"op":"user_add","name":"bob","password":"pw","role":"admin","kind":"ai"})"},
      {"user_update",
       {{"name", 'T'}, {"max_sessions", 'o'}},
       R"({"op":"user_update","name":"bob"})",
       R"({"op":"user_update","name":"bob","role":null,"kind":null,"headless":null,"max_sessions":null,"disabled":null,"restricted":null})",
       R"({"op":"user_update","name":"bob","role":"admin","kind":"automation","headless":true,"max_sessions":2,"disabled":false,"restricted":true})"},
      NOFIELDS("tokens"),
      {"token_issue",
       {{"user", 'T'}, {"name", 'T'}, {"expires_ms", 'o'}},
       R"({"op":"token_issue","user":"bob","name":"ci"})",
       R"({"op":"token_issue","user":"bob","name":"ci","expires_ms":0})",
       R"({"op":"token_issue","user":"bob","name":"ci","expires_ms":1700000000000})"},
      {"token_revoke", {{"id", 'N'}}, R"({"op":"token_revoke","id":1})", R"({"op":"token_revoke","id":1})",
       R"({"op":"token_revoke","id":2})"},
      {"grants", {}, R"({"op":"grants"})", R"({"op":"grants"})", R"({"op":"grants","user":"bob"})"},
      {"grant_set",
       {{"user", 'T'}, {"realm", 'N'}},
       R"({"op":"grant_set","user":"bob","realm":3})",
       R"({"op":"grant_set","user":"bob","realm":3,"read":false,"write":false})",
       R"({"op":"grant_set","user":"bob","realm":3,"read":true,"write":true})"},
      NOFIELDS("sessions"),
      NOFIELDS("settings_get"),
      {"settings_set",
       {{"session_idle_s", 'o'}, {"session_max_s", 'o'}, {"attach_max_mb", 'o'}, {"ai_realm_limit", 'o'}},
       R"({"op":"settings_set"})",
       R"({"op":"settings_set","headless_enabled":null,"remote_admin":null,"session_idle_s":null,"session_max_s":null,"attach_max_mb":null,"ai_realm_limit":null})",
       R"({"op":"settings_set","headless_enabled":true,"remote_admin":false,"session_idle_s":1,"session_max_s":2,"attach_max_mb":3,"ai_realm_limit":4})"},
      {"server_rename", {{"server_name", 'T'}}, R"({"op":"server_rename","server_name":"S"})",
       R"({"op":"server_rename","server_name":"S"})", R"({"op":"server_rename","server_name":"T"})"},
      NOFIELDS("templates"),
      {"template_save",
       {{"name", 'M'}},
       R"({"op":"template_save","name":"t"})",
       R"({"op":"template_save","name":"t","headings":[],"custom":[]})",
       R"({"op":"template_save","name":"t","headings":[1,3],"custom":["Ladestation"]})"},
      {"template_delete", {{"name", 'T'}}, R"({"op":"template_delete","name":"t"})",
       R"({"op":"template_delete","name":"t"})", R"({"op":"template_delete","name":"u"})"},
  };
  return r;
}

#undef NOFIELDS

// Ties the table, the name list and op_index together, so that the other table tests really reach
// each operation.
TEST(RequestCodec, TableCoversEveryOperationInOrder) {
  // Fatal on purpose: the loop below indexes rows() up to kOpCount and would run past the end of a
  // shorter table.
  ASSERT_EQ(rows().size(), kOpCount);
  for (size_t i = 0; i < kOpCount; ++i) {
    EXPECT_EQ(rows()[i].op, kOpNames[i]);
    // op_index has to be the exact inverse of kOpNames: looking up the name at position i must
    // give i again.
    EXPECT_EQ(op_index(kOpNames[i]), i);
  }
  // A set drops duplicates, so a size equal to kOpCount proves that no two operations share a
  // name.
  std::set<std::string_view> names(kOpNames.begin(), kOpNames.end());
  EXPECT_EQ(names.size(), kOpCount);
  // The bounds are tight: "put" and "get" have 3 characters and "export_template_save" has exactly
  // 20. A longer name needs this limit raised.
  for (auto n : kOpNames) EXPECT_TRUE(n.size() >= 3 && n.size() <= 20) << n;
}

// Runs two cycles per row. The minimal form shows that defaults are filled in and survive a second
// reading, and the full form shows that no field is lost or swapped. The trace names the
// operation, as the loop alone would not tell which row failed.
TEST(RequestCodec, EveryOperationRoundTrips) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(std::string(row.op));
    // Defaults and the writer's forms of missing values.
    auto min = read(row.minimal);
    // Must stop here on an error, since the lines below dereference the result. A fatal failure
    // leaves the whole test, so the rows after the failing one are not run.
    ASSERT_TRUE(min) << min.error();
    EXPECT_EQ(min->op(), row.op);
    // The position of a record type inside Request must equal the position of its name in
    // kOpNames. Reordering one without the other breaks this line, even if reading and writing
    // still agree with each other.
    EXPECT_EQ(kOpNames[min->index()], row.op);
    const Val written = min->to_val();
    EXPECT_EQ(unsorted(written), row.minimal_written);
    auto again = Request::from_val(written);
    ASSERT_TRUE(again) << again.error();
    // The two inputs differ as text but must mean the same. For wait, the first has no timeout_ms
    // and the second has 30000 written out, and both read as 30000.
    EXPECT_EQ(*again, *min);

    // Every field set: written back in writing order, read back equal.
    auto full = read(row.full);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(unsorted(full->to_val()), row.full);
    auto back = Request::from_val(full->to_val());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *full);
    // Where both texts are the same, as in the rows made by NOFIELDS, the two records are equal
    // and the check would fail. In the other rows it shows that comparing requests looks at the
    // fields and not just at the operation.
    if (row.full != row.minimal_written) {
      EXPECT_NE(*full, *min);
    }
  }
}

// Breaks one field at a time while the rest of the request stays valid, so the error can come only
// from that field. Which of several errors wins is left to the later tests.
TEST(RequestCodec, EveryFieldErrorNamesItsField) {
  for (const Row& row : rows()) {
    for (const auto& [key, kind] : row.fields) {
      SCOPED_TRACE(std::string(row.op) + "." + std::string(key));
      // Builds the expected error from the letter; N and `o` share the number error. For the field
      // "realm" of realm_create, marked `o`, it gives "BAD_REQUEST.field_not_number field=realm".
      const std::string want = std::string(kind == 'T'   ? "BAD_REQUEST.field_not_text"
                                           : kind == 'M' ? "BAD_REQUEST.field_missing"
                                                         : "BAD_REQUEST.field_not_number") +
                               " field=" + std::string(key);
      const Val base = parse(row.minimal);
      // A wrong type: a list for texts, a text for numbers, a number for lists.
      Val wrong = base;
      // The wrong value for numbers is a text made of a digit, which also shows that texts are not
      // converted to numbers.
      wrong.set(key, kind == 'T' ? Val::list() : kind == 'M' ? Val(5) : Val("7"));
      EXPECT_EQ(coded(Request::from_val(wrong)), want);
      // For an optional number null counts as absent. Plain absence needs no check here, because
      // the minimal form already lacks the field and was read without error in the round trip
      // test. The checks below would fail for such a field, hence the early continue.
      if (kind == 'o') {
        Val null_ok = base;
        null_ok.set(key, Val());
        EXPECT_TRUE(Request::from_val(null_ok));
        continue;
      }
      // A required field gives the same error whether it is missing, null or of the wrong type, so
      // a client cannot tell these three apart by the code.
      Val missing = base;
      missing.remove(key);
      EXPECT_EQ(coded(Request::from_val(missing)), want);
      Val null_val = base;
      null_val.set(key, Val());
      EXPECT_EQ(coded(Request::from_val(null_val)), want);
    }
  }
}

// Uses the realm of a get request as the probe, because it passes through two checks: first the
// number reader, then the address rule.
TEST(RequestCodec, NumbersAreNonNegativeIntegersBelowTwoToThe63) {
  struct Case {
    std::string_view realm;
    // The text made by coded: the error's code followed by its arguments, or "<ok>" when the
    // reading succeeded.
    std::string want;
  };
  // 9223372036854775807 is 2^63 - 1, the largest number accepted, and one more is refused. 2.0 is
  // refused although it is whole, because it is written as a fraction. 0 is a valid number and
  // fails only afterwards, at the address rule that wants at least 1, which is why its error is of
  // another kind.
  const std::vector<Case> cases = {
      {"true", "<ok>"},
      {"9223372036854775807", "<ok>"},
      {"9223372036854775808", "BAD_REQUEST.field_not_number field=realm"},
      {"-1", "BAD_REQUEST.field_not_number field=realm"},
      {"2.0", "BAD_REQUEST.field_not_number field=realm"},
      {"\"1\"", "BAD_REQUEST.field_not_number field=realm"},
      {"0", "INVALID.addr_min_1"},
  };
  for (const auto& c : cases) {
    // The case is pasted in as raw JSON, so the text case has to bring its own quotes.
    const std::string json = R"({"op":"get","u":1,"v":1,"lane":"NL","realm":)" + std::string(c.realm) + "}";
    EXPECT_EQ(coded(read(json)), c.want) << c.realm;
  }
  // The loop shows only that true is accepted; this shows that it is read as the number 1.
  auto t = read(R"({"op":"get","realm":true,"u":1,"v":1,"lane":"NL"})");
  EXPECT_EQ(t->get_if<req::Get>()->addr.realm, 1u);
}

// A missing operation, one that is no text and a request that is no object at all give the same
// error, since the name is looked up like an ordinary text field.
TEST(RequestCodec, OperationNames) {
  EXPECT_EQ(coded(read(R"({})")), "BAD_REQUEST.field_not_text field=op");
  EXPECT_EQ(coded(read(R"({"op":5})")), "BAD_REQUEST.field_not_text field=op");
  EXPECT_EQ(coded(Request::from_val(Val(5))), "BAD_REQUEST.field_not_text field=op");
  // Exact bytes only: case and blanks make a name unknown.
  EXPECT_EQ(coded(read(R"({"op":"Status"})")).substr(0, 11), "UNKNOWN_OP.");
  EXPECT_EQ(coded(read(R"({"op":"status "})")).substr(0, 11), "UNKNOWN_OP.");
  // An unknown name is answered in one of three ways: with a similar operation, with the place
  // where the word does belong, or with just the name. The name is echoed in full even at 32
  // characters, longer than any real operation.
  EXPECT_EQ(coded(read(R"({"op":"find"})")), "UNKNOWN_OP.suggest op=find suggestion=search");
  EXPECT_EQ(coded(read(R"({"op":"save"})")), "UNKNOWN_OP.elsewhere op=save place=client");
  EXPECT_EQ(coded(read(R"({"op":"xy"})")), "UNKNOWN_OP.op op=xy");
  EXPECT_EQ(coded(read(R"({"op":"a_very_long_name_of_no_operation"})")),
            "UNKNOWN_OP.op op=a_very_long_name_of_no_operation");
}

// The lane is read leniently: blanks around it are dropped and case does not matter, so " nl "
// becomes NL. The error for an unknown lane repeats the text as it was sent.
TEST(RequestCodec, AddressesAndLanes) {
  auto put = read(R"({"op":"put","realm":1,"u":1,"v":1,"lane":" nl ","text":"t"})");
  ASSERT_TRUE(put);
  const auto* p = put->get_if<req::Put>();
  EXPECT_EQ(p->addr, (model::Addr{1, 1, 1, model::Lane::NL}));
  EXPECT_FALSE(p->expect.has_value());
  // The address is read before the text: the lane's error wins.
  EXPECT_EQ(coded(read(R"({"op":"put","realm":1,"u":1,"v":1,"lane":"XX"})")), "INVALID.lane lane=XX");
  EXPECT_EQ(coded(read(R"({"op":"list","realm":1,"u":1,"lane":"nx"})")), "INVALID.lane lane=nx");
  auto list = read(R"({"op":"list","realm":1,"u":1,"lane":"nr"})");
  EXPECT_EQ(list->get_if<req::List>()->lane, model::Lane::NR);
}

// Goes through the values of "expect" one by one. A digest is stored without its prefix and in
// lower case, so "sha256:" followed by 64 times A comes out as 64 times a. The prefix and the word
// "absent" must match in exact case, and 63 characters are too few.
TEST(RequestCodec, Expectations) {
  const std::string lower = "sha256:" + std::string(64, 'a');
  const std::string upper = "sha256:" + std::string(64, 'A');
  struct Case {
    Val v;
    std::string want;  // "none", "absent", a digest, or the error
  };
  const std::vector<Case> cases = {
      {Val(), "none"},
      {Val("absent"), "absent"},
      {Val(upper), std::string(64, 'a')},
      {Val("sha256:" + std::string(64, 'z')), std::string(64, 'z')},  // any 64 bytes
      {Val("SHA256:" + std::string(64, 'a')), "BAD_REQUEST.expect"},
      {Val("sha256:" + std::string(63, 'a')), "BAD_REQUEST.expect"},
      {Val("Absent"), "BAD_REQUEST.expect"},
      {Val(""), "BAD_REQUEST.expect"},
      {Val(1), "BAD_REQUEST.expect"},
      {Val::list(), "BAD_REQUEST.expect"},
  };
  for (const auto& c : cases) {
    Val obj = Val::dict();
    obj.set("expect", c.v);
    auto got = expect_from_val(obj);
    // The result has three layers, unpacked from the outside in: the reading may fail, it may
    // succeed with no expectation, or it may hold one that is either absent or a digest. Only the
    // digest case may look at hex.
    std::string s = !got ? coded(got) : !*got ? "none" : (*got)->kind == store::Expect::Kind::Absent ? "absent" : (*got)->hex;
    EXPECT_EQ(s, c.want) << *c.v.to_json();
  }
  // Writing is the reverse: the prefix is put back before the digest, and no expectation becomes
  // null rather than a missing value.
  EXPECT_EQ(expect_to_val(store::Expect::sha256(std::string(64, 'a'))), Val(lower));
  EXPECT_EQ(expect_to_val(std::nullopt), Val());
  // The plain-text form: empty is none, else as a value of "expect".
  EXPECT_FALSE(*expect_parse(""));
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ(**expect_parse("absent"), store::Expect::absent());
  EXPECT_EQ(coded(expect_parse("x")), "BAD_REQUEST.expect");
  // Inside a request the error ends the reading.
  EXPECT_EQ(coded(read(R"({"op":"delete","realm":1,"u":1,"v":1,"lane":"NL","expect":"sha256:1"})")),
            "BAD_REQUEST.expect");
}

// Covers the parts of login that tolerate odd input and the choice between its two kinds of
// credential.
TEST(RequestCodec, LoginCredentialsAndVersions) {
  auto mixed = read(R"({"op":"login","protocols":[2,"x",1.5,true],"user":"a","password":"b"})");
  ASSERT_TRUE(mixed);
  // Elements that are no integers are skipped instead of failing the login, so "x" and 1.5 vanish.
  // true counts as 1 and the order is kept, which leaves 2 and 1.
  EXPECT_EQ(mixed->get_if<req::Login>()->protocols, (std::vector<int64_t>{2, 1}));
  // "protocols" that is no list gives way to "protocol".
  auto not_list = read(R"({"op":"login","protocols":2,"user":"a","password":"b"})");
  EXPECT_TRUE(not_list->get_if<req::Login>()->protocols.empty());
  auto single = read(R"({"op":"login","protocols":"x","protocol":2,"user":"a","password":"b"})");
  EXPECT_EQ(single->get_if<req::Login>()->protocols, (std::vector<int64_t>{2}));

  // A text in "token" settles the choice at once: the user is not read, so its wrong type causes
  // no error.
  auto token = read(R"({"op":"login","token":"","user":5})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->get_if<req::Login>()->credential, (std::variant<req::PasswordLogin, req::TokenLogin>(req::TokenLogin{""})));
  // A token that is no text does not count: the password login is read.
  EXPECT_EQ(coded(read(R"({"op":"login","token":5})")), "BAD_REQUEST.field_not_text field=user");

  // A client that is no text falls back to cli, while an unknown text is an error, as the "GUI"
  // case below shows. The match there is exact, since "gui" is accepted in the table.
  auto numeric_client = read(R"({"op":"login","user":"a","password":"b","client":3})");
  EXPECT_EQ(numeric_client->get_if<req::Login>()->client, model::ClientKind::cli);
  auto watch = read(R"({"op":"login","user":"a","password":"b","client":"watch","want_token":"yes"})");
  EXPECT_EQ(watch->get_if<req::Login>()->client, model::ClientKind::watch);
  // want_token goes by truth value, so a text that is not empty switches it on.
  EXPECT_TRUE(watch->get_if<req::Login>()->want_token);
  auto bad = read(R"({"op":"login","user":"a","password":"hunter2-secret","client":"GUI"})");
  EXPECT_EQ(coded(bad), "INVALID.client_kind kind=GUI");
  // Errors may end up in logs or on a screen, so the text of a failed login must not contain the
  // password, even when another field caused the failure.
  EXPECT_EQ(bad.error().to_string().find("hunter2-secret"), std::string::npos);
}

// Pins how lists of objects and lists of numbers fail, and in which order. One bad element refuses
// a whole list of objects, whereas the number filters further down just skip it.
TEST(RequestCodec, ListFields) {
  struct Case {
    std::string json;
    std::string want;
  };
  // A required list of the wrong type gives field_missing, an optional one field_not_list. An
  // element that is no object reads as having no keys, so [5] fails at the first field, realm. The
  // cells of realm_transfer are read before the realm, although they are written last: the "NX"
  // case has no realm and still reports the lane.
  const std::vector<Case> cases = {
      {R"({"op":"snapshot_save","refs":{}})", "BAD_REQUEST.field_missing field=refs"},
      {R"({"op":"snapshot_save","refs":[{"realm":1,"u":1,"lane":"NL"}]})", "BAD_REQUEST.field_not_number field=v"},
      {R"({"op":"snapshot_save","refs":[5]})", "BAD_REQUEST.field_not_number field=realm"},
      {R"({"op":"snapshot_save","refs":[{"realm":1,"u":1,"v":1,"lane":"NL"},{"realm":1,"u":0,"v":1,"lane":"NL"}]})",
       "INVALID.addr_min_1"},
      {R"({"op":"outline_set","entries":{},"realm":1,"u":1})", "BAD_REQUEST.field_not_list field=entries"},
      {R"({"op":"outline_set","entries":[{"k":1,"level":300}],"realm":1,"u":1})", "BAD_REQUEST.level_too_large"},
      // A bad entry wins over a missing realm.
      {R"({"op":"outline_set","entries":[{"level":1}]})", "BAD_REQUEST.field_not_number field=k"},
      {R"({"op":"realm_transfer","realm":1,"name":"n","transfer":"t"})", "BAD_REQUEST.field_missing field=cells"},
      {R"({"op":"realm_transfer","cells":[{"u":1,"v":1,"lane":"NX","text":"t"}]})", "INVALID.lane lane=NX"},
      {R"({"op":"realm_transfer","cells":[{"u":1,"v":1,"lane":"NL"}],"realm":1})",
       "BAD_REQUEST.field_not_text field=text"},
      {R"({"op":"journal","since":0,"limit":1,"realms":5})", "BAD_REQUEST.field_not_list field=realms"},
  };
  for (const auto& c : cases) EXPECT_EQ(coded(read(c.json)), c.want) << c.json;

  auto null_entries = read(R"({"op":"outline_set","entries":null,"realm":1,"u":1})");
  EXPECT_TRUE(null_entries->get_if<req::OutlineSet>()->entries.empty());
  // Cells accept 0 for u and v, which the addresses of snapshot refs do not. "create" is true when
  // it is left out, so the 0 here is needed to show that it can be turned off.
  auto transfer = read(R"({"op":"realm_transfer","cells":[{"u":0,"v":0,"lane":"nr","text":""}],"realm":1,)"
                       R"("name":"n","transfer":"t","create":0})");
  ASSERT_TRUE(transfer);
  EXPECT_FALSE(transfer->get_if<req::RealmTransfer>()->create);
  EXPECT_EQ(transfer->get_if<req::RealmTransfer>()->cells[0].lane, model::Lane::NR);

  // Journal realm filters: null is no filter, skipped elements leave an
  // empty filter (which is not "no filter").
  auto no_filter = read(R"({"op":"journal","since":0,"limit":1,"realms":null})");
  EXPECT_FALSE(no_filter->get_if<req::Journal>()->realms.has_value());
  auto skipped = read(R"({"op":"journal","since":0,"limit":1,"realms":["3",-1,2.5]})");
  ASSERT_TRUE(skipped->get_if<req::Journal>()->realms.has_value());
  EXPECT_TRUE(skipped->get_if<req::Journal>()->realms->empty());
  // The empty filter is written as an empty list, so it is still a filter after the next reading.
  // Leaving the key out would turn it into no filter at all.
  EXPECT_EQ(unsorted(skipped->to_val()), R"({"op":"journal","since":0,"limit":1,"values":false,"realms":[]})");
}

// Collects fields that bend a value instead of refusing it. The number of lines in outline_get is
// an example: 7 is accepted and comes out as 3.
TEST(RequestCodec, SingleFieldRules) {
  auto lines = read(R"({"op":"outline_get","realm":1,"u":1,"lines":7})");
  EXPECT_EQ(lines->get_if<req::OutlineGet>()->lines, 3);
  // A separator that is no text is treated as if it had not been sent.
  auto sep = read(R"({"op":"append","realm":1,"u":1,"v":1,"lane":"NL","text":"t","sep":5})");
  EXPECT_FALSE(sep->get_if<req::Append>()->sep.has_value());
  // Flags go by truth value and not by meaning, so the text "no" counts as true.
  auto values = read(R"({"op":"journal","since":0,"limit":1,"values":"no"})");
  EXPECT_TRUE(values->get_if<req::Journal>()->values);
  // Null gives the same default as a missing timeout, not a wait of zero.
  auto wait_null = read(R"({"op":"wait","since":0,"timeout_ms":null})");
  EXPECT_EQ(wait_null->get_if<req::Wait>()->timeout_ms, 30000u);
  // An update has to tell "set to false" from "leave alone": 0 is a value and becomes false, while
  // null, and a role that is no text, leave the field without a value.
  auto disabled = read(R"({"op":"user_update","name":"b","disabled":0,"headless":null,"role":5})");
  EXPECT_EQ(disabled->get_if<req::UserUpdate>()->disabled, false);
  EXPECT_FALSE(disabled->get_if<req::UserUpdate>()->headless.has_value());
  EXPECT_FALSE(disabled->get_if<req::UserUpdate>()->role.has_value());
  auto kind_default = read(R"({"op":"user_add","name":"b","password":"p","kind":[]})");
  EXPECT_EQ(kind_default->get_if<req::UserAdd>()->kind, model::AccountKind::human);

  // The fallback is only for values of another type. A text that names no known role or kind is an
  // error, and case counts, so "Admin" and "AI" are refused where "admin" and "ai" are accepted.
  EXPECT_EQ(coded(read(R"({"op":"user_add","name":"b","password":"p","role":"Admin"})")), "INVALID.role role=Admin");
  EXPECT_EQ(coded(read(R"({"op":"user_add","name":"b","password":"p","kind":"AI"})")),
            "INVALID.account_kind kind=AI");
  EXPECT_EQ(coded(read(R"({"op":"user_update","name":"b","kind":"robot"})")), "INVALID.account_kind kind=robot");
}

// Checks the rules that span two fields. Both self flags are taken by truth value, so 1 and "x"
// together already conflict. A range may start and end at the same millisecond but may not run
// backwards.
TEST(RequestCodec, DifferenceQueries) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"op":"diff","exclude_self":1,"only_self":"x"})", "INVALID.diff_self_both"},
      {R"({"op":"diff","from_ms":5,"to_ms":4})", "INVALID.diff_range"},
      {R"({"op":"diff","from_ms":5,"to_ms":5})", "<ok>"},
      {R"({"op":"diff","realms":"1"})", "BAD_REQUEST.field_not_list field=realms"},
  };
  for (const auto& c : cases) EXPECT_EQ(coded(read(c.json)), c.want) << c.json;
  // Realm filters keep only numbers above 0; an empty one is not written.
  auto d = read(R"({"op":"diff","realms":["a",0,3,true]})");
  EXPECT_EQ(d->get_if<req::Diff>()->query.realms, (std::vector<uint64_t>{3, 1}));
  // Unlike in journal, an empty filter disappears on writing, so reading the result back gives a
  // query without any realm filter.
  auto none = read(R"({"op":"diff","realms":["a"]})");
  EXPECT_EQ(unsorted(none->to_val()), R"({"op":"diff"})");
}

// The lists of a template are strict: a single bad element refuses the request. A heading level of
// the wrong type gives the same range error as one that is too large, and each list has error
// codes of its own in place of the generic ones.
TEST(RequestCodec, Templates) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"op":"template_save","name":5})", "BAD_REQUEST.field_missing field=name"},
      {R"({"op":"template_save","name":"t","headings":3})", "BAD_REQUEST.headings_list"},
      {R"({"op":"template_save","name":"t","headings":[7]})", "BAD_REQUEST.headings_range"},
      {R"({"op":"template_save","name":"t","headings":["1"]})", "BAD_REQUEST.headings_range"},
      {R"({"op":"template_save","name":"t","custom":"x"})", "BAD_REQUEST.custom_list"},
      {R"({"op":"template_save","name":"t","custom":["x",1]})", "BAD_REQUEST.custom_text"},
  };
  for (const auto& c : cases) EXPECT_EQ(coded(read(c.json)), c.want) << c.json;

  // The name is read as it stands and written trimmed; levels come out as a
  // set in ascending order.
  auto t = read(R"({"op":"template_save","name":"  Kapitel ","headings":[3,1,3],"custom":["A"]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get_if<req::TemplateSave>()->tpl.name, "  Kapitel ");
  EXPECT_EQ(unsorted(t->to_val()), R"({"op":"template_save","name":"Kapitel","headings":[1,3],"custom":["A"]})");
}

// Journal entries are written and read by their own pair of functions. The reader returns the
// entry together with an optional value, since the value is not part of the entry itself.
TEST(JournalEntries, WriteAndReadBack) {
  model::JournalEntry e{7, model::Op::delete_, {1, 2, 300000001, model::Lane::NR}, "anna", 1700000000000, ""};
  const Val plain = entry_to_val(e);
  EXPECT_EQ(unsorted(plain),
            R"({"seq":7,"op":"delete","realm":1,"u":2,"v":300000001,"lane":"NR","user":"anna","ts_ms":1700000000000,"name":""})");
  auto back = entry_from_val(plain);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, e);
  EXPECT_FALSE(back->second.has_value());

  // Three cases are kept apart on writing: without a second argument there is no "value" key, with
  // an empty optional the key is there and holds null, and with a text it holds that text.
  EXPECT_EQ(*entry_to_val(e, std::nullopt).get("value"), Val());
  auto with = entry_from_val(entry_to_val(e, std::string("text")));
  EXPECT_EQ(with->second, "text");

  // Hidden rows carry a zero address, which is taken as it is.
  model::JournalEntry hidden{8, model::Op::hidden, {0, 0, 0, model::Lane::NL}, "", 5, ""};
  // The rule that address parts start at 1 holds for requests but must not be applied here, or
  // hidden rows could not be read back.
  EXPECT_EQ(entry_from_val(entry_to_val(hidden))->first, hidden);

  // An unknown operation and a missing timestamp are errors, so a damaged row is refused and not
  // filled with defaults.
  Val bad_op = plain;
  bad_op.set("op", Val("move"));
  EXPECT_EQ(coded(entry_from_val(bad_op)), "INVALID.journal_op op=move");
  Val no_ts = plain;
  no_ts.remove("ts_ms");
  EXPECT_EQ(coded(entry_from_val(no_ts)), "BAD_REQUEST.field_not_number field=ts_ms");
}

// Tests the readers directly, as they differ in strictness. get_ readers fail on anything but the
// right type, opt_u64 accepts null but still fails on a wrong type, and opt_str and opt_bool
// cannot fail at all.
TEST(FieldReaders, AbsentNullAndWrongTypes) {
  const Val obj = parse(R"({"s":"x","n":3,"f":1.5,"z":null,"l":[],"b":false,"e":""})");
  EXPECT_EQ(*get_str(obj, "s"), "x");
  EXPECT_EQ(coded(get_str(obj, "n")), "BAD_REQUEST.field_not_text field=n");
  EXPECT_EQ(opt_str(obj, "n"), std::nullopt);
  // The star opens the result, and what is compared is the empty optional inside: null was read
  // without error and gave no number.
  EXPECT_EQ(*opt_u64(obj, "z"), std::nullopt);
  EXPECT_EQ(coded(opt_u64(obj, "f")), "BAD_REQUEST.field_not_number field=f");
  EXPECT_EQ(opt_bool(obj, "z"), std::nullopt);
  // opt_bool returns nothing only for null or an absent key and otherwise goes by truth value: an
  // empty list is false and 1.5 is true.
  EXPECT_EQ(opt_bool(obj, "l"), false);
  EXPECT_EQ(opt_bool(obj, "e"), false);
  EXPECT_EQ(opt_bool(obj, "f"), true);
  EXPECT_EQ(opt_bool(obj, "b"), false);
  // Every key of a non-object reads as absent.
  EXPECT_EQ(coded(get_u64(Val::list(), "n")), "BAD_REQUEST.field_not_number field=n");
  EXPECT_EQ(opt_bool(Val(5), "n"), std::nullopt);
  // Fixes the order of the address keys, which the operations' written forms share.
  EXPECT_EQ(unsorted(map(addr_fields({1, 2, 3, model::Lane::NR}))), R"({"realm":1,"u":2,"v":3,"lane":"NR"})");
}

// Ids use all 64 bits, so the writer must give the largest one as a positive number and must not
// let it wrap to -1.
TEST(RequestCodec, LargeNumbersAreWrittenAsBigIntegers) {
  req::TokenRevoke r;
  r.id = UINT64_MAX;
  const Val v = Request(r).to_val();
  EXPECT_EQ(*v.to_json(), R"({"id":18446744073709551615,"op":"token_revoke"})");
  // The readers stop at 2^63 - 1, so such a record does not come back.
  EXPECT_EQ(coded(Request::from_val(v)), "BAD_REQUEST.field_not_number field=id");
}

}  // namespace
}  // namespace orvalin::protocol
