/*
 * Describes the operations and error codes and answers questions about them. Static field tables
 * feed the rows of `kRows`, and `catalog_val` turns the rows of the wanted places into the answer
 * a client reads. A second path serves wrong names: `unknown_op` looks for the exact name first,
 * then asks `suggest_op`, which tries `kAliases` and after that the nearest name by
 * `edit_distance`, counted in the characters `scalars` yields. The tables are constant, so the
 * views handed out stay valid for the life of the program.
 */
#include "core/protocol/catalog.h"

#include <algorithm>
#include <array>

#include "core/protocol/frame.h"
#include "core/store/msg.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::ops {

using orvdb::val::Dict;
using orvdb::val::Val;

namespace {

using F = Field;

// ---- Request fields of the rows ----
constexpr F kLogin[] = {
    {"protocols", "supported protocol versions, e.g. [2]"},
    {"user?", "user name (with password)"},
    {"password?", "password"},
    {"token?", "session or access token instead of name/password"},
    {"client?", "gui | cli | headless (self-declared)"},
    {"instance?", "identifier of the client instance"},
    {"want_token?", "issue a session token on password login"},
};
// A trailing '?' marks a field as optional and is split off by `catalog_val`. Limits and defaults
// in the help texts are documentation; nothing in these tables enforces them.
constexpr F kRealmCreate[] = {
    {"realm?", "new realm ID (0/missing = the server assigns it)"},
    {"name", "short name (1–24 characters, unique)"},
    {"long?", "long name (up to 200 characters)"},
};
// Here the realm is required, as there is no number left for the server to assign. The short name
// travels as `short`, while kRealmCreate calls it `name`.
constexpr F kRealmNames[] = {
    {"realm", "realm (≥ 1)"},
    {"short", "short name (1–24 characters, unique)"},
    {"long?", "long name (up to 200 characters)"},
};
// Shared by ubahn_list, subscribe and unsubscribe, so a field added here appears in the
// description of all three.
constexpr F kRealm[] = {{"realm", "realm (≥ 1)"}};
// Has no `u`, because the operation picks the next u-line itself and returns its number.
constexpr F kUbahnCreate[] = {
    {"realm", "realm (≥ 1)"},
    {"short?", "short name of the u-line (up to 24 characters)"},
    {"long?", "long name (up to 200 characters)"},
};
// Adds the required `u` to the fields of kUbahnCreate, since renaming has to say which line is
// meant.
constexpr F kUbahnNames[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
    {"short?", "short name of the u-line (up to 24 characters)"},
    {"long?", "long name (up to 200 characters)"},
};
// Serves both anchor_create on the server and anchor_new on the client. The position is not a
// field, as `v` is part of the result.
constexpr F kAnchorCreate[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
    {"text", "text of version 1 (NL)"},
};
// Takes the anchor's number, not a `v`: the cell at v 300000002 belongs to anchor 3.
constexpr F kAnchorDelete[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
    {"anchor", "anchor number"},
    {"dry_run?", "only count, delete nothing"},
};
// Lacks the anchor field of kAnchorDelete because it acts on the whole u-line; with `dry_run?` a
// caller can learn the extent first.
constexpr F kUbahnClear[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
    {"dry_run?", "only count, delete nothing"},
};
constexpr F kRealmClear[] = {
    {"realm", "realm (≥ 1)"},
    {"dry_run?", "only count, delete nothing"},
};
// Takes an anchor number and writes lane NL, whereas the client's kVersionNew takes a `v` of the
// anchor and a lane. The two are not interchangeable.
constexpr F kVersionCreate[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
    {"anchor", "anchor number"},
    {"text", "text of the new version (NL)"},
};
// Both bounds carry the '?', so a range may be open at either end.
constexpr F kHealthDays[] = {
    {"from?", "first day (YYYY-MM-DD)"},
    {"to?", "last day (YYYY-MM-DD)"},
};
constexpr F kSearch[] = {
    {"query", "search query"},
    {"limit?", "at most this many hits"},
};
// Used by the server's attach_list and the client's anchors; a change made for one alters the
// other's description too.
constexpr F kRealmU[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
};
// Used by attach_status and package_status, which both look a file up by its digest alone.
constexpr F kSha[] = {{"sha256", "SHA-256 of the file (64 hex digits)"}};
// Shared by attach_upload and package_upload. Each chunk repeats the digest and size of the whole
// file, so no separate operation is needed to open an upload.
constexpr F kUpload[] = {
    {"sha256", "SHA-256 of the whole file (64 hex digits)"},
    {"size", "size of the whole file in bytes"},
    {"offset", "position of this chunk"},
    {"data", "the chunk in Base64"},
};
// Nothing is required, because backup_settings_set changes just the fields that are given.
constexpr F kBackupSettings[] = {
    {"dir?", "backup folder"},
    {"days?", "days between full backups"},
    {"parts?", "partial backups per chain"},
    {"chains?", "chains to keep"},
    {"compact_keep?", "compaction backups to keep"},
};
constexpr F kBackupRestore[] = {{"folder", "backup item folder to restore"}};
// Carries only the digest of the package, so its bytes have to go through package_upload first.
// For `realm?` and `u?` a 0 means the same as leaving the field out.
constexpr F kPackageImport[] = {
    {"sha256", "SHA-256 of the uploaded package"},
    {"realm?", "target realm (0/missing = a new realm)"},
    {"u?", "target u-line (0/missing = the package's own)"},
    {"name?", "name of a new realm"},
    {"dry_run?", "only plan, write nothing"},
};
// Holds no file data: attach_upload delivers the bytes beforehand, and `sha256` links the new
// entry to them.
constexpr F kAttachAdd[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
    {"anchor?", "anchor the attachment belongs to"},
    {"name", "file name"},
    {"sha256", "SHA-256 of the uploaded file"},
    {"size", "size in bytes"},
};
// Names the entry by `id`, not by digest. The answer also gives `size`, which tells a caller when
// the last chunk has been read.
constexpr F kAttachDownload[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
    {"id", "attachment id"},
    {"offset", "position of the chunk"},
    {"len", "length of the chunk in bytes"},
};
constexpr F kAttachDelete[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
    {"id", "attachment id"},
};
// Here `u` selects a kind of item, not a u-line of content. kExportDelete uses the same two
// numbers, so both help texts have to change together.
constexpr F kExportItems[] = {{"u", "1 = profiles, 2 = templates"}};
// Leaving out `anchor?` creates a profile and giving it replaces one; the same rule holds for
// templates below.
constexpr F kExportProfileSave[] = {
    {"anchor?", "profile to replace (missing = a new one)"},
    {"name", "profile name"},
    {"spec", "the export job"},
};
// Sends the template whole in one message, without the chunk fields of kUpload.
constexpr F kExportTemplateSave[] = {
    {"anchor?", "template to replace (missing = a new one)"},
    {"name", "template name"},
    {"file", "file name of the template"},
    {"data", "template file in Base64"},
};
constexpr F kExportDelete[] = {
    {"u", "1 = profile, 2 = template"},
    {"anchor", "item number"},
};
// The job of kSpec plus paging. With a limit of 100 a caller asks for offset 0, then 100, then
// 200, until the offset reaches the `total` in the answer.
constexpr F kExportIndex[] = {
    {"spec", "the export job"},
    {"offset?", "first row (default 0)"},
    {"limit?", "at most this many rows"},
};
// Shared by export_plan and export_run, so a job can be planned and then run with the same input,
// although running it needs an admin.
constexpr F kSpec[] = {{"spec", "the export job"}};
constexpr F kExportConfigSet[] = {
    {"export_dir?", "export folder"},
    {"template_dir?", "template folder"},
    {"pandoc?", "pandoc program"},
};
// `have?` goes with `rev` and `unchanged` in the result: a client that sends the revision it holds
// can be told that it is still current.
constexpr F kLimiterTexts[] = {
    {"have?", "revision the client already holds"},
    {"lang?", "language (de, en, fr, ja, es, zh, pt)"},
};
// `refs` carries addresses but no texts, as the cells are saved the way they are at the time of
// the call.
constexpr F kSnapshotSave[] = {
    {"refs", "cells to freeze: [{realm, u, v, lane}]"},
    {"u?", "project (u-line of the snapshot realm, default 1)"},
    {"name?", "snapshot name"},
    {"anchor?", "snapshot to add a revision to (missing = a new one)"},
};
constexpr F kOutlineGet[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
    {"lines?", "excerpt lines per entry (0–3)"},
};
// `expect?` accepts what outline_get returned as `expect`, which ties a save to the outline the
// caller last saw.
constexpr F kOutlineSet[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
    {"entries?", "the outline: [{k, level}]"},
    {"expect?", "null, \"absent\" or \"sha256:<64 hex>\" of the stored outline"},
};
constexpr F kSnapshotList[] = {{"u", "project (u-line of the snapshot realm)"}};
// A revision may consist of several parts, so it is named by the `v` of its first one;
// kSnapshotExport follows the same rule.
constexpr F kSnapshotGet[] = {
    {"u", "project (u-line of the snapshot realm)"},
    {"v", "revision (v of its first part)"},
};
// Number and name are both required because the answer judges them separately, as `realm_free` and
// `name_free`.
constexpr F kRealmCheck[] = {
    {"realm", "wanted realm number"},
    {"name", "wanted short name"},
};
// The realm is given once for the whole transfer, so the entries of `cells` hold only u, v, lane
// and text.
constexpr F kRealmTransfer[] = {
    {"realm", "realm (≥ 1)"},
    {"name", "short name"},
    {"transfer", "identifier of the transfer"},
    {"create?", "create the realm (default true)"},
    {"cells", "[{u, v, lane, text}]"},
};
// The full address of one cell, shared by get, cell_info and the client's discard.
constexpr F kAddr[] = {
    {"realm", "Realm (≥ 1)"},
    {"u", "u (≥ 1)"},
    {"v", "v (≥ 1)"},
    {"lane", "NL or NR"},
};
// Has no `expect?`, unlike kPut and kDelete: an append adds to whatever text is there.
constexpr F kAppend[] = {
    {"realm", "Realm (≥ 1)"},
    {"u", "u (≥ 1)"},
    {"v", "v (≥ 1)"},
    {"lane", "NL or NR"},
    {"text", "text to append"},
    {"sep?", "separator (default: an empty line)"},
};
constexpr F kFindAnchor[] = {
    {"text", "beginning of the first line"},
    {"realm?", "only this realm"},
    {"u?", "only this u-line"},
    {"limit?", "at most this many hits"},
};
// Nothing is required, so an empty request fits the description. `exclude_self?` and `only_self?`
// are opposite filters, which the '?' marks cannot show.
constexpr F kDiff[] = {
    {"since?", "journal cursor"},
    {"from_ms?", "from this point in time (ms since 1970)"},
    {"to_ms?", "up to this point in time (ms since 1970)"},
    {"realms?", "only these realms"},
    {"exclude_self?", "leave out own changes"},
    {"only_self?", "only own changes"},
    {"count_only?", "only the number of rows"},
};
// `expect?` makes the write conditional: "absent" asks that the cell has no text yet, and the
// digest form asks that the text is still the one the writer saw.
constexpr F kPut[] = {
    {"realm", "Realm (≥ 1)"},
    {"u", "u (≥ 1)"},
    {"v", "v (≥ 1)"},
    {"lane", "NL or NR"},
    {"text", "new text of the cell"},
    {"expect?", "null, \"absent\" or \"sha256:<64 hex>\" of the current text"},
};
// Takes the same forms of `expect?` as kPut, so a delete can be tied to the text last seen as
// well.
constexpr F kDelete[] = {
    {"realm", "Realm (≥ 1)"},
    {"u", "u (≥ 1)"},
    {"v", "v (≥ 1)"},
    {"lane", "NL or NR"},
    {"expect?", "null, \"absent\" or \"sha256:<64 hex>\" of the current text"},
};
constexpr F kList[] = {
    {"realm", "Realm (≥ 1)"},
    {"u", "u (≥ 1)"},
    {"lane", "NL or NR"},
};
// The cursor and the limit are required here, while kDiff leaves its cursor optional. Entries
// outside `realms?` still arrive as hidden rows, so filtering leaves no gaps in the numbers a
// reader sees.
constexpr F kJournal[] = {
    {"since", "journal cursor (0 = from the start)"},
    {"limit", "at most this many entries (≤ 1000)"},
    {"values?", "include the current cell text"},
    {"realms?", "only these realms with content, others as hidden (subscriptions); realm_create always comes"},
};
// The cursor goes along with each call, since the wait ends once something newer than it exists.
// The client's kWatch has no such field.
constexpr F kWait[] = {
    {"since", "journal cursor"},
    {"timeout_ms?", "wait at most this long (default 30000, at most 60000)"},
};
constexpr F kPassword[] = {
    {"old", "current password"},
    {"new", "new password (at least 8 characters)"},
};
constexpr F kUserAdd[] = {
    {"name", "user name"},
    {"password", "password (at least 8 characters)"},
    {"role?", "admin | user (default user)"},
    {"kind?", "human | ai | automation (default human)"},
};
// `name` selects the account and the remaining fields are changes to it, so there is no field for
// giving an account another name.
constexpr F kUserUpdate[] = {
    {"name", "user name"},
    {"role?", "admin | user"},
    {"kind?", "human | ai | automation"},
    {"headless?", "may use headless access"},
    {"max_sessions?", "concurrent sessions (0 = unlimited)"},
    {"disabled?", "account disabled"},
    {"restricted?", "sees only granted realms"},
};
// The expiry is a point in time, not a duration. The token itself is part of the result and cannot
// be chosen by the caller.
constexpr F kTokenIssue[] = {
    {"user", "account"},
    {"name", "label"},
    {"expires_ms?", "expiry as point in time (ms since 1970), 0 = never"},
};
constexpr F kTokenRevoke[] = {{"id", "token id"}};
constexpr F kGrants[] = {{"user?", "only this account"}};
// Read and write are separate flags. A grant with both off does not appear in the rows that
// `grant_rows` builds.
constexpr F kGrantSet[] = {
    {"user", "account"},
    {"realm", "realm (≥ 1)"},
    {"read?", "may read"},
    {"write?", "may write"},
};
// The names equal the fields settings_get returns, so a value read there can be sent back under
// the same key. Keep the two in step when a setting is added.
constexpr F kSettingsSet[] = {
    {"headless_enabled?", "allow headless access"},
    {"remote_admin?", "allow administration over the network"},
    {"session_idle_s?", "session idle time in seconds"},
    {"session_max_s?", "longest session in seconds"},
    {"attach_max_mb?", "largest attachment in MB"},
    {"ai_realm_limit?", "realms an AI/automation account may create"},
};
constexpr F kServerRename[] = {{"server_name", "display name of the server (1–60 characters)"}};
// Uses the same three names that templates returns for a saved entry.
constexpr F kTemplateSave[] = {
    {"name", "template name"},
    {"headings?", "heading levels that start an anchor, e.g. [1, 2]"},
    {"custom?", "line beginnings that start an anchor"},
};
constexpr F kTemplateDelete[] = {{"name", "template name"}};

// Client rows.
constexpr F kSave[] = {
    {"realm", "Realm (≥ 1)"},
    {"u", "u (≥ 1)"},
    {"v", "v (≥ 1)"},
    {"lane", "NL or NR"},
    {"text", "new text of the cell"},
};
// `text?` has a meaning only when `keep` is mine; the field list cannot express that, so the help
// text does.
constexpr F kResolve[] = {
    {"realm", "Realm (≥ 1)"},
    {"u", "u (≥ 1)"},
    {"v", "v (≥ 1)"},
    {"lane", "NL or NR"},
    {"keep", "mine | server | version"},
    {"text?", "merged text (with mine)"},
};
constexpr F kVersionNew[] = {
    {"realm", "Realm (≥ 1)"},
    {"u", "u (≥ 1)"},
    {"v", "a version of the anchor to start from"},
    {"lane", "NL or NR"},
    {"text", "text of the new version"},
};
// The `index_` fields count only when `content?` is index. Such a dependency exists only in the
// help texts, as a field knows no state but required or optional.
constexpr F kSnapshotExport[] = {
    {"u?", "project (default 1)"},
    {"v", "revision (v of its first part)"},
    {"path", "target file"},
    {"durable?", "flush the file to disk"},
    {"content?", "text | index (default text)"},
    {"index_format?", "md | csv | json (with index)"},
    {"index_title?", "column title (with index, default true)"},
    {"index_chars?", "column chars (with index)"},
    {"index_hash?", "column hash (with index)"},
};
// `rules?` and `template?` are alternatives, though both simply appear as optional in the catalog.
constexpr F kLadestationTest[] = {
    {"rules?", "split rules {headings, custom}"},
    {"template?", "name of a saved template instead of rules"},
    {"realm", "target realm"},
    {"u", "target u-line (must be empty)"},
    {"path", "the Markdown file"},
    {"texts?", "also return the anchor texts"},
};
// Repeats the input of kLadestationTest and adds the digest that test returned. ladestation_test
// therefore has to run first, and the digest ties the import to the contents that were tested.
constexpr F kLadestationApply[] = {
    {"rules?", "split rules {headings, custom}"},
    {"template?", "name of a saved template instead of rules"},
    {"realm", "target realm"},
    {"u", "target u-line (must be empty)"},
    {"path", "the Markdown file"},
    {"sha256", "the sha256 shown by ladestation_test"},
};
constexpr F kOutlineExport[] = {
    {"realm", "realm (≥ 1)"},
    {"u", "u-line (≥ 1)"},
    {"path", "target file"},
    {"durable?", "flush the file to disk"},
};
constexpr F kWatch[] = {{"timeout_ms?", "wait at most this long (default 30000)"}};
constexpr F kLocalRealmAccept[] = {
    {"realm", "number of the offline realm"},
    {"new_realm?", "new number (default: the suggested one)"},
    {"new_name?", "new name (default: the suggested one)"},
};
// Shared by local_realm_keep and local_realm_retry. Accepting has its own table because it can
// carry a new number and name.
constexpr F kLocalRealm[] = {{"realm", "number of the offline realm"}};

// Server control rows.
constexpr F kServerInit[] = {
    {"admin", "name of the first administrator"},
    {"password", "its password"},
    {"server_name", "display name of the server"},
    {"names?", "host names for the certificate (list or comma-separated text)"},
};
constexpr F kServerStart[] = {{"listen?", "address to listen on"}};

// For operations without fields: `catalog_val` then writes an empty `fields` list instead of
// leaving the key out.
constexpr std::span<const F> none() { return {}; }

using enum Place;
using enum Access;

// The columns are name, fields, returned fields, description, place and access. Row order is
// visible outside: `catalog_val` lists rows in this order, and `suggest_op` lets the earlier of
// two equally near names win. The returned fields are text for readers, with '?' for keys that may
// be missing and [] for lists, and are passed on unparsed. Keep names unique across places, as
// `unknown_op` reports the place of the first match.
constexpr OpInfo kRows[] = {
    // ---- server ----
    {"login", kLogin, "protocol, server_name, user, role, kind, session_id, token?, token_expires_ms?",
     "First message of every connection. Negotiates the protocol version.", server, anyone},
    {"logout", none(), "", "Ends the session; a session token of this session is revoked.", server, user},
    {"status", none(), "store_id, journal_head, generation, user, role, kind, version, protocol, server_name",
     "State of the store and of the own account.", server, user},
    {"catalog", none(), "protocol, protocols, version, ops[], codes[]",
     "This description of all operations and error codes.", server, user},
    {"realms", none(), "realms[{realm, name, long}]", "Lists the realms the account may read.", server, user},
    {"realm_create", kRealmCreate, "seq",
     "Creates a content realm (journaled). Human accounts freely; AI/automation accounts with write access to at "
     "least one realm up to the server setting ai_realm_limit (default 100) and then get read/write on their own "
     "realm. Taken: REALM_TAKEN/NAME_TAKEN with a suggestion.",
     server, user},
    {"realm_names", kRealmNames, "seq", "Renames a realm (short and long name).", server, user},
    {"ubahn_list", kRealm, "ubahns[{u, short, long, anchors}]", "Lists the u-lines of a realm.", server, user},
    {"ubahn_create", kUbahnCreate, "u", "Creates the next u-line of a realm.", server, user},
    {"ubahn_names", kUbahnNames, "seq", "Renames a u-line (short and long name).", server, user},
    {"anchor_create", kAnchorCreate, "v", "Creates the next anchor of a u-line with its first version (NL).",
     server, user},
    {"anchor_delete", kAnchorDelete, "versions, nl, nr, seq", "Deletes an anchor with all its versions.", server,
     user},
    {"ubahn_clear", kUbahnClear, "anchors, cells, seq", "Deletes all anchors of a u-line; its names stay.",
     server, user},
    {"realm_clear", kRealmClear, "ubahns, anchors, cells, seq", "Deletes all u-lines and cells of a realm.",
     server, user},
    {"version_create", kVersionCreate, "v",
     "Creates a new version of an anchor; only the newest version may be written.", server, user},
    {"health", none(), "health", "Today's state of the engine's memory limiter.", server, user},
    {"health_detail", none(), "health", "Detailed state of the engine's memory limiter.", server, admin},
    {"health_days", kHealthDays, "health", "Health history by day.", server, admin},
    {"search", kSearch, "hits[], total", "Full-text search in the realms the account may read.", server, user},
    {"attach_list", kRealmU, "items[]", "Lists the attachments of a u-line.", server, user},
    {"attach_status", kSha, "present, partial", "Whether an attachment file is there or partly uploaded.", server,
     user},
    {"attach_upload", kUpload, "complete", "Uploads one chunk of an attachment file.", server, user},
    {"backup_status", none(), "status fields", "State of the backups.", server, admin},
    {"backup_settings_set", kBackupSettings, "settings fields", "Changes the backup settings that are given.",
     server, admin},
    {"backup_now", none(), "unchanged, item", "Makes a backup now unless nothing changed.", server, admin},
    {"backup_verify", none(), "bad[]", "Verifies the backup chain.", server, admin},
    {"backup_compact", none(), "item, bytes_before, bytes_after", "Compacts the database into a fresh backup.",
     server, admin},
    {"backup_restore", kBackupRestore, "item, renamed[]", "Restores the database from a backup item.", server,
     admin},
    {"package_status", kSha, "present, partial", "Whether a package is in the inbox or partly uploaded.", server,
     user},
    {"package_upload", kUpload, "complete", "Uploads one chunk of a package into the inbox.", server, user},
    {"package_import", kPackageImport, "plan fields", "Imports an uploaded package (or plans it with dry_run).",
     server, user},
    {"attach_add", kAttachAdd, "id, existing, replaces_older, ts_ms", "Adds an uploaded file as an attachment.",
     server, user},
    {"attach_download", kAttachDownload, "data, size", "Downloads one chunk of an attachment (Base64).", server,
     user},
    {"attach_delete", kAttachDelete, "seq", "Removes an attachment entry.", server, user},
    {"export_init", none(), "seq", "Prepares the realm of export profiles and templates.", server, user},
    {"export_items", kExportItems, "items[]", "Lists export profiles or templates.", server, user},
    {"export_profile_save", kExportProfileSave, "anchor", "Saves an export profile.", server, user},
    {"export_template_save", kExportTemplateSave, "anchor", "Saves a pandoc template.", server, user},
    {"export_delete", kExportDelete, "seq", "Deletes an export profile or template.", server, user},
    {"export_index", kExportIndex, "rows[], total, offset, journal_head", "The index rows of an export job.",
     server, user},
    {"export_plan", kSpec, "files[], entries, journal_head", "Plans an export job without writing files.", server,
     user},
    {"export_run", kSpec, "files[], entries, bytes, ms, convert_ms, journal_head, converted[], convert_errors[], "
                          "convert_notes[]",
     "Runs an export job on the server.", server, admin},
    {"export_config", none(), "export_dir, template_dir, pandoc", "The server's export settings.", server, admin},
    {"export_config_set", kExportConfigSet, "", "Changes the export settings (only on the server's own computer).",
     server, admin},
    {"search_rebuild", none(), "docs, ms", "Rebuilds the search index.", server, admin},
    {"limiter_texts", kLimiterTexts, "rev, lang, unchanged, texts[]", "The dialogue texts of the limiter.", server,
     user},
    {"snapshot_init", none(), "realm, seq", "Prepares the snapshot realm.", server, user},
    {"snapshot_save", kSnapshotSave, "u, anchor, v, parts, name, frozen[]",
     "Saves a snapshot: the given cells as they are now.", server, user},
    {"outline_get", kOutlineGet, "entries[{k, v, level, heading, excerpt}], stored, expect",
     "The outline of a u-line.", server, user},
    {"outline_set", kOutlineSet, "seq", "Saves the outline of a u-line.", server, user},
    {"snapshot_list", kSnapshotList, "snapshots[]", "Lists the snapshots of a project.", server, user},
    {"snapshot_get", kSnapshotGet, "name, parts, refs[]", "The cells of a snapshot revision.", server, user},
    {"realm_check", kRealmCheck, "realm_free, name_free, suggest_realm, suggest_name",
     "Whether a realm number and name are free, with suggestions.", server, user},
    {"realm_transfer", kRealmTransfer, "journal_head, written", "Writes the cells of a realm created offline.",
     server, user},
    {"get", kAddr, "text, sha256", "Reads a cell.", server, user},
    {"append", kAppend, "seq", "Appends text to a cell.", server, user},
    {"find_anchor", kFindAnchor, "anchors[{realm, u, v, lane, anchor, title}]",
     "Finds anchors by the beginning of their first line.", server, user},
    {"diff", kDiff, "rows[], from_seq, to_seq, journal_head, truncated, count",
     "What changed, grouped by realm, u-line and cell.", server, user},
    {"put", kPut, "seq", "Writes a cell (optionally only if it is unchanged: expect).", server, user},
    {"delete", kDelete, "seq", "Deletes a cell (optionally only if it is unchanged: expect).", server, user},
    {"cell_info", kAddr, "text, sha256, last", "A cell with its last change.", server, user},
    {"list", kList, "cells[{v, text}]", "The cells of one lane of a u-line.", server, user},
    {"journal", kJournal, "entries[{seq, op, realm, u, v, lane, user, ts_ms, name, value?}], journal_head",
     "Changes after the cursor. Entries of realms without read access come as op = hidden.", server, user},
    {"wait", kWait, "changed, journal_head", "Waits until there are changes after the cursor (long poll, T17-E10).",
     server, user},
    {"password", kPassword, "", "Changes the own password.", server, user},
    {"users", none(), "users[]", "Lists the accounts.", server, admin},
    {"user_add", kUserAdd, "id", "Creates an account.", server, admin},
    {"user_update", kUserUpdate, "", "Changes the given fields of an account.", server, admin},
    {"tokens", none(), "tokens[]", "Lists the tokens (without secrets).", server, admin},
    {"token_issue", kTokenIssue, "id, token", "Issues an access token (T17-E04). The token is shown only here, once.",
     server, admin},
    {"token_revoke", kTokenRevoke, "", "Revokes a token.", server, admin},
    {"grants", kGrants, "grants[{user, realm, read, write}]", "Lists the grants.", server, admin},
    {"grant_set", kGrantSet, "", "Sets an account's read and write grant on a realm.", server, admin},
    {"sessions", none(), "sessions[]", "Lists the live sessions.", server, admin},
    {"settings_get", none(),
     "headless_enabled, remote_admin, session_idle_s, session_max_s, attach_max_mb, ai_realm_limit",
     "The server settings.", server, admin},
    {"settings_set", kSettingsSet, "", "Changes the given server settings.", server, admin},
    {"server_rename", kServerRename, "server_name", "Renames the server.", server, admin},
    {"templates", none(), "templates[{name, headings, custom}]", "The saved Loading Station templates.", server,
     user},
    {"template_save", kTemplateSave, "v", "Saves a Loading Station template.", server, user},
    {"template_delete", kTemplateDelete, "deleted", "Deletes a Loading Station template.", server, user},
    // ---- client ----
    {"profile", none(), "profile, connected", "The active profile and whether a server session is open.", client,
     anyone},
    {"save", kSave, "state (stored|local|unchanged), seq?",
     "Writes a cell: profile single stores directly, profile mirror keeps a local change until sync. Mirror: the "
     "realm must be subscribed (NOT_SUBSCRIBED).",
     client, user},
    {"changes", none(), "changes[{realm, u, v, lane, state, error, updated_ms}]", "The pending local changes.",
     client, user},
    {"discard", kAddr, "discarded", "Drops the pending local change of a cell.", client, user},
    {"anchors", kRealmU, "anchors[{v, nl, nr, local}]", "Overview of a u-line with the first lines of each anchor.",
     client, user},
    {"sync", none(),
     "sent, conflicts[], failed[], realms_sent[], realms_proposed[], realms_failed[], pulled, journal_head",
     "Sends the local changes and pulls the subscribed realms.", client, user},
    {"resolve", kResolve, "discarded | kept | v, pending", "Resolves a conflict of a local change.", client, user},
    {"anchor_new", kAnchorCreate, "v, pending", "Creates a new anchor as a local change.", client, user},
    {"version_new", kVersionNew, "v, pending", "Creates a new version as a local change.", client, user},
    {"snapshot_export", kSnapshotExport, "entries, bytes, ms", "Writes a snapshot revision into a file.", client,
     user},
    {"ladestation_test", kLadestationTest, "passed, sha256, bytes, lines, ms, findings[], anchors[]",
     "Tests how a Markdown file would be split into anchors; writes nothing.", client, user},
    {"ladestation_apply", kLadestationApply, "anchors, kind, first_seq, last_seq",
     "Imports a tested Markdown file into an empty u-line.", client, user},
    {"outline_export", kOutlineExport, "entries, bytes, ms, adjusted, kept",
     "Writes a u-line in outline order into a Markdown file.", client, user},
    {"subscriptions", none(), "realms[]", "The subscribed realms.", client, user},
    {"subscribe", kRealm, "", "Subscribes a realm: its content comes into the mirror.", client, user},
    {"unsubscribe", kRealm, "removed", "Ends the subscription of a realm.", client, user},
    {"watch", kWatch, "changed, relevant?, journal_head, realm_list?, realms?, cells?, pulled?",
     "Waits for changes on the server and pulls them.", client, user},
    {"local_realms", none(), "local_realms[]", "The realms created offline.", client, user},
    {"local_realm_keep", kLocalRealm, "local_realm", "Keeps a realm created offline only locally.", client, user},
    {"local_realm_retry", kLocalRealm, "local_realm", "Offers a realm created offline to the server again.", client,
     user},
    {"local_realm_accept", kLocalRealmAccept, "local_realm",
     "Accepts the number and name the server suggested for a realm created offline.", client, user},
    {"quit", none(), "", "Ends the headless program.", client, anyone},
    // ---- server_local ----
    {"server_init", kServerInit, "fingerprint, ca", "Sets up a server directory with its certificates.",
     server_local, anyone},
    {"server_start", kServerStart, "listen, fingerprint", "Starts the server in this process.", server_local,
     anyone},
    {"server_stop", none(), "", "Stops the server of this process.", server_local, anyone},
    {"server_status", none(), "running, dir, listen?, fingerprint?, server_name?, store_id?, journal_head?, sessions?",
     "State of the server of this process.", server_local, anyone},
};
// Stops the build when a row is added or lost until the number is changed on purpose.
static_assert(std::size(kRows) == 106);

// These are the first parts of the error codes; a full code such as UNKNOWN_OP.suggest adds a
// detail after the dot. A client can thus react to the part listed here without knowing the
// details.
constexpr std::string_view kCodes[] = {
    "AUTH_FAILED",    "TOKEN_INVALID", "ACCOUNT_DISABLED",    "HEADLESS_DISABLED", "SESSION_LIMIT",
    "PERMISSION_DENIED", "REMOTE_ADMIN_DISABLED", "PROTOCOL_UNSUPPORTED", "BAD_REQUEST", "UNKNOWN_OP",
    "NOT_LOGGED_IN",  "INVALID",       "NOT_FOUND",           "NOT_SUBSCRIBED",    "READ_ONLY",
    "CONFLICT",       "NOT_FREE",      "UNTRUSTED",           "CERT_CHANGED",      "OLD_VERSION",
    "RESERVED",       "REALM_TAKEN",   "NAME_TAKEN",          "USER_TAKEN",        "NOT_CONNECTED",
    "BAD_QUERY",      "NOT_AVAILABLE", "MAINTENANCE",         "DB_ERROR",          "IO_ERROR",
    "TLS_ERROR",      "INTERNAL",
};
static_assert(std::size(kCodes) == 32);

// A familiar wrong name and the operation to offer for it. `name` has to be lower case, because
// `suggest_op` compares it with a lowered key; nothing checks that `suggestion` occurs in `kRows`.
struct Alias {
  std::string_view name;
  std::string_view suggestion;
};
// Covers words too far from the right name for the distance search: "read" is 3 edits from "get",
// but a four-letter name is allowed only 2.
constexpr Alias kAliases[] = {
    {"ubahns", "ubahn_list"},    {"ubahn", "ubahn_list"},      {"list_ubahns", "ubahn_list"},
    {"realm_list", "realms"},    {"list_realms", "realms"},    {"anchor_list", "anchors"},
    {"list_anchors", "anchors"}, {"read", "get"},              {"write", "save"},
    {"search_text", "search"},   {"find", "search"},
};

// Reported in the catalog beside the protocol number, which is a constant of its own; raising one
// does not raise the other.
constexpr std::string_view kVersion = "1.0.0";

// Splits a text into characters, so that `edit_distance` counts an umlaut as one edit and not as
// two bytes.
std::vector<uint32_t> scalars(std::string_view s) {
  std::vector<uint32_t> out;
  // The byte count is an upper bound, as a character takes at least one byte.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = orvdb::utf8::decode(s, i, &cp);
    if (n == 0) {
      // A byte outside any well-formed sequence counts as one character of
      // its own, kept apart from every scalar value.
      cp = 0x110000u + static_cast<unsigned char>(s[i]);
      // Moves on by one byte; with n left at 0 the loop would not end.
      n = 1;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

// These words go out in the catalog and in the UNKNOWN_OP.elsewhere error, so changing one changes
// what clients receive. The return after the switch serves a value outside the enum.
std::string_view place_name(Place p) noexcept {
  switch (p) {
    case Place::server: return "server";
    case Place::client: return "client";
    case Place::server_local: return "server_local";
  }
  return "server";
}

// Works like `place_name`; a value outside the enum is reported as "user", not as "anyone".
std::string_view access_name(Access a) noexcept {
  switch (a) {
    case Access::anyone: return "anyone";
    case Access::user: return "user";
    case Access::admin: return "admin";
  }
  return "user";
}

// Returns a view of the static table: nothing is copied, and the caller may keep it.
std::span<const OpInfo> catalog() noexcept { return kRows; }
std::span<const std::string_view> codes() noexcept { return kCodes; }

// Builds the answer from the rows whose place is among `places`. An empty span gives an empty
// `ops` list, while the codes are listed regardless of the places.
Val catalog_val(std::span<const Place> places) {
  orvdb::val::List ops;
  for (const OpInfo& row : kRows) {
    bool wanted = false;
    // The outer loop runs over the rows, so a place given twice does not list a row twice, and the
    // order of `places` has no influence.
    for (Place p : places) wanted = wanted || p == row.place;
    if (!wanted) continue;
    orvdb::val::List fields;
    for (const Field& f : row.fields) {
      // The mark becomes its own key: "user?" turns into name "user" with optional true, while
      // "realm" stays as it is with optional false.
      const bool optional = f.name.ends_with('?');
      const std::string_view name = optional ? f.name.substr(0, f.name.size() - 1) : f.name;
      fields.push_back(protocol::map({{"name", Val(name)}, {"optional", Val(optional)}, {"description", Val(f.help)}}));
    }
    ops.push_back(protocol::map({{"op", Val(row.op)},
                                 {"place", Val(place_name(row.place))},
                                 {"access", Val(access_name(row.access))},
                                 {"fields", Val(std::move(fields))},
                                 {"returns", Val(row.returns)},
                                 {"description", Val(row.description)}}));
  }
  orvdb::val::List code_rows;
  // A code without a message text is still listed, with an empty description.
  for (std::string_view code : kCodes)
    code_rows.push_back(
        protocol::map({{"code", Val(code)}, {"description", Val(msg::lookup(code).value_or(std::string_view()))}}));
  // `protocols` is a list with one entry, the same number as `protocol`; it has the form in which
  // login expects the versions a client supports.
  return protocol::ok({{"protocol", Val(static_cast<int>(protocol::kProtocolVersion))},
                       {"protocols", Val(orvdb::val::List{Val(static_cast<int>(protocol::kProtocolVersion))})},
                       {"version", Val(kVersion)},
                       {"ops", Val(std::move(ops))},
                       {"codes", Val(std::move(code_rows))}});
}

// Counts the fewest insertions, deletions and replacements that turn one text into the other,
// keeping a single row of the usual table. For "ab" and "b" the row starts as 0 1, becomes 1 1
// after 'a' and 2 1 after 'b', so the distance is 1. If one text is empty, the result is the
// length of the other.
uint64_t edit_distance(std::string_view a, std::string_view b) {
  const std::vector<uint32_t> x = scalars(a);
  const std::vector<uint32_t> y = scalars(b);
  std::vector<uint64_t> row(y.size() + 1);
  // Before any character of `a` is read, reaching the first j characters of `b` takes j
  // insertions.
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 0; i < x.size(); ++i) {
    // Saves the upper-left neighbour before the next line overwrites it.
    uint64_t diag = row[0];
    row[0] = i + 1;
    for (size_t j = 0; j < y.size(); ++j) {
      const uint64_t above = row[j + 1];
      // Deletion, insertion, and replacement or match, in this order; a match adds nothing to the
      // diagonal value.
      row[j + 1] = std::min({above + 1, row[j] + 1, diag + (x[i] == y[j] ? 0 : 1)});
      // The old value above this cell is the upper-left neighbour of the next one, and `row` no
      // longer holds it.
      diag = above;
    }
  }
  return row[y.size()];
}

// Finds a name to offer for an unknown one: aliases first, then the nearest operation within a
// limit. It looks through all places, so the offer may belong to a different place than the one
// that was asked. Empty when nothing is near enough.
std::optional<std::string_view> suggest_op(std::string_view name) {
  std::string key(orvdb::unicode::trim_white_space(name));
  // Lowers ASCII letters only, which is enough because the operation names are plain ASCII.
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const Alias& a : kAliases)
    if (a.name == key) return a.suggestion;

  // Allows one edit per three characters, but at least two. "serch" has 5 characters, so the limit
  // is 2, and "search" at distance 1 is found; a name of 12 characters may differ by 4.
  const uint64_t limit = std::max<uint64_t>(scalars(key).size() / 3, 2);
  std::optional<std::string_view> best;
  uint64_t best_d = 0;
  for (const OpInfo& row : kRows) {
    if (row.op == key) continue;
    const uint64_t d = edit_distance(key, row.op);
    if (d > limit) continue;
    // The strict comparison keeps the first of several equally near names, so the answer depends
    // on the order of `kRows`.
    if (!best || d < best_d) {
      best = row.op;
      best_d = d;
    }
  }
  return best;
}

// Chooses between three errors, most exact first. "sync" sent to a server is a known client
// operation and gets its place named; "serch" gets a suggestion; a name near nothing is only
// repeated. The name goes into the error as it was sent, neither trimmed nor lowered.
error::Error unknown_op(std::string_view name) {
  // Has to come before the suggestion: a correct name used at the wrong place should be told where
  // it belongs, not be pointed to a similar one.
  for (const OpInfo& row : kRows)
    if (row.op == name)
      return error::Error::msg("UNKNOWN_OP.elsewhere",
                               {{"op", std::string(name)}, {"place", std::string(place_name(row.place))}});
  if (auto s = suggest_op(name))
    return error::Error::msg("UNKNOWN_OP.suggest", {{"op", std::string(name)}, {"suggestion", std::string(*s)}});
  return error::Error::msg("UNKNOWN_OP.op", {{"op", std::string(name)}});
}

}  // namespace orvalin::ops
