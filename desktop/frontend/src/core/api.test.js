import { test } from "node:test";
import assert from "node:assert/strict";
import { makeApi, makeCommands } from "./api.js";

// Every wrapper method: its command, then its argument keys in the order the
// command reads them; a key given as [name, value] is a trailing argument
// with that default.
const METHODS = [
  ["appInfo", "app_info", []],
  ["localOpen", "local_open", ["dir", "create"]],
  ["clientConnect", "client_connect", ["server", "user", "password", "dir"]],
  ["clientOffline", "client_offline", ["server", "user", "dir"]],
  ["clientReconnect", "client_reconnect", []],
  ["clientProbe", "client_probe", ["server", "base"]],
  ["clientTrust", "client_trust", ["server", "base", "label", "fingerprint"]],
  ["clientBaseDefault", "client_base_default", []],
  ["clientHasToken", "client_has_token", ["server", "user"]],
  ["clientLogout", "client_logout", []],
  ["sessionClose", "session_close", []],
  ["linkWindowGet", "link_window_get", []],
  ["linkWindowSet", "link_window_set", ["label"]],
  ["sessionInfo", "session_info", []],
  ["realms", "realms", []],
  ["realmsAll", "realms", []],
  ["health", "health", []],
  ["healthDetail", "health_detail", []],
  ["healthDays", "health_days", ["from", "to"]],
  ["menuSet", "menu_set", ["labels"]],
  ["limiterTexts", "limiter_texts", ["have", "lang"]],
  ["realmCreate", "realm_create", ["realm", "name", ["long", ""]]],
  ["realmNames", "realm_names", ["realm", "short", "long"]],
  ["ubahns", "ubahns", ["realm"]],
  ["ladestationTargets", "ladestation_targets", ["realm"]],
  ["ubahnCreate", "ubahn_create", ["realm", "short", "long"]],
  ["ubahnNames", "ubahn_names", ["realm", "u", "short", "long"]],
  ["anchorNew", "anchor_new", ["realm", "u", "text"]],
  ["versionNew", "version_new", ["addr", "text"]],
  ["snapshotProjectCreate", "snapshot_project_create", ["short", "long"]],
  ["snapshotSave", "snapshot_save", ["u", "name", "anchor", "refs"]],
  ["snapshotList", "snapshot_list", ["u"]],
  ["snapshotGet", "snapshot_get", ["u", "v"]],
  ["snapshotExport", "snapshot_export", ["u", "v", "path", ["index", null]]],
  ["outlineGet", "outline_get", ["realm", "u", "lines"]],
  ["outlineSet", "outline_set", ["realm", "u", "entries", "expect"]],
  ["outlineExport", "outline_export", ["realm", "u", "path"]],
  ["conflictAsVersion", "conflict_as_version", ["addr"]],
  ["localRealmState", "local_realm_state", ["realm", "keep"]],
  ["localRealmAccept", "local_realm_accept", ["realm", "newRealm", "newName"]],
  ["localRealmDrop", "local_realm_drop", ["realm"]],
  ["cellLoad", "cell_load", ["addr"]],
  ["cellSave", "cell_save", ["addr", "text", "base"]],
  ["syncAll", "sync_all", [["fetchAll", false]]],
  ["localDiscard", "local_discard", ["addr"]],
  ["cellConflict", "cell_conflict", ["addr"]],
  ["conflictKeep", "conflict_keep", ["addr", "text"]],
  ["localCount", "local_count", []],
  ["anchors", "anchors", ["realm", "u"]],
  ["search", "search", ["query", "limit"]],
  ["searchRebuild", "search_rebuild", []],
  ["diff", "diff", ["query"]],
  ["attachList", "attach_list", ["realm", "u"]],
  ["attachAdd", "attach_add", ["realm", "u", "anchor", "paths", ["askVersions", false]]],
  ["attachOpen", "attach_open", ["realm", "u", "id", ["confirmed", false]]],
  ["attachReveal", "attach_reveal", ["realm", "u", "id"]],
  ["attachDelete", "attach_delete", ["realm", "u", "id"]],
  ["attachImage", "attach_image", ["realm", "u", "name"]],
  ["attachMaxGet", "attach_max_get", []],
  ["attachMaxSet", "attach_max_set", ["mb"]],
  ["exportItems", "export_items", ["u"]],
  ["exportPlan", "export_plan", ["spec"]],
  ["exportProfileSave", "export_profile_save", ["anchor", "name", "spec"]],
  ["exportTemplateSave", "export_template_save", ["anchor", "name", "path"]],
  ["exportDelete", "export_delete", ["u", "anchor"]],
  ["exportLocal", "export_local", ["spec", "dir", "pandoc", "templateDir"]],
  ["exportServer", "export_server", ["spec"]],
  ["exportConfig", "export_config", []],
  ["exportConfigSet", "export_config_set", ["exportDir", "templateDir", "pandoc"]],
  ["pandocProbe", "pandoc_probe", ["path"]],
  ["exportPrintText", "export_print_text", ["spec"]],
  ["printWindow", "print_window", []],
  ["journal", "journal", ["since", "limit"]],
  ["users", "users", []],
  ["userSetHeadless", "user_set_headless", ["name", "on"]],
  ["userSetMaxSessions", "user_set_max_sessions", ["name", "max"]],
  ["userSetRestricted", "user_set_restricted", ["name", "on"]],
  ["aiRealmLimitGet", "ai_realm_limit_get", []],
  ["aiRealmLimitSet", "ai_realm_limit_set", ["limit"]],
  ["serverHeadless", "server_headless", []],
  ["serverHeadlessSet", "server_headless_set", ["on"]],
  ["serverRemoteAdminSet", "server_remote_admin_set", ["on"]],
  ["abos", "abos", []],
  ["aboSet", "abo_set", ["realm", "on"]],
  ["userAdd", "user_add", ["name", "password", "role", "kind"]],
  ["userGrants", "user_grants", ["name"]],
  ["grantSet", "grant_set", ["name", "realm", "read", "write"]],
  ["serverInit", "server_init", ["dir", "admin", "password", "names", "serverName"]],
  ["serverRename", "server_rename", ["name"]],
  ["serverStart", "server_start", ["dir", "listen"]],
  ["serverStop", "server_stop", []],
  ["serverStatus", "server_status", []],
  ["ladestationTest", "ladestation_test", ["path", "rules", "realm", "u"]],
  ["ladestationApply", "ladestation_apply", ["path", "rules", "realm", "u", "sha256"]],
  ["backupCall", "backup_call", ["op", ["args", {}]]],
  ["archiveList", "archive_list", ["dir"]],
  ["archiveOpen", "archive_open", ["dir", "folder", "label"]],
  ["compareRun", "compare_run", ["left", "right"]],
  ["compareDetail", "compare_detail", ["v", "lane"]],
  ["packageInfo", "package_info", ["path"]],
  ["packageExport", "package_export", ["realm", "u", "path"]],
  ["packageTest", "package_test", ["path", "realm", "u"]],
  ["packageApply", "package_apply", ["path", "sha256", "realm", "u", "name"]],
  ["templates", "templates", []],
  ["templateSave", "template_save", ["name", "rules"]],
  ["templateDelete", "template_delete", ["name"]],
  ["settingsLoad", "settings_load", []],
  ["settingsSave", "settings_save", ["value"]],
];

// The commands invoked without the wrapper, by the name their callers use.
const DIRECT = [
  ["windowTheme", "window_theme", ["theme"]],
  ["menuEnable", "menu_enable", ["ids"]],
  ["eulaText", "eula_text", []],
  ["thirdPartyText", "third_party_text", []],
  ["appQuit", "app_quit", []],
  ["openSite", "open_site", ["page"]],
  ["contentDelete", "content_delete", ["what", "realm", "u", "anchor", "dryRun"]],
  ["tourConfig", "tour_config", []],
  ["tourCapture", "tour_capture", ["label", "file"]],
  ["tourCleanup", "tour_cleanup", []],
  ["tourFreshDb", "tour_fresh_db", []],
  ["tourLog", "tour_log", ["line"]],
  ["tourTempDir", "tour_temp_dir", ["name"]],
];

// These two hand back part of the result instead of the promise itself.
const RESHAPED = new Set(["realms", "exportItems"]);

function recorder(reply = () => null) {
  const calls = [];
  const invoke = (cmd, args) => {
    calls.push({ cmd, args });
    return reply(cmd, args);
  };
  return { calls, invoke };
}

const keyName = (k) => (Array.isArray(k) ? k[0] : k);

// Replies shaped like the two reshaped commands' results.
const SAMPLE = { realms: [], export_items: { items: [] } };

async function checkTable(table, make) {
  for (const [method, cmd, keys] of table) {
    const promise = Promise.resolve(SAMPLE[cmd] ?? "reply of " + cmd);
    const rec = recorder(() => promise);
    const fns = make(rec.invoke);
    assert.equal(typeof fns[method], "function", method);

    // Every argument given: each lands under its own key, keys in order.
    const given = keys.map((k) => ({ arg: keyName(k) }));
    const result = fns[method](...given);
    assert.equal(rec.calls.length, 1, method + " invokes once");
    assert.equal(rec.calls[0].cmd, cmd, method);
    assert.deepEqual(Object.keys(rec.calls[0].args), keys.map(keyName), method + " keys");
    keys.forEach((k, i) => assert.equal(rec.calls[0].args[keyName(k)], given[i], method + " " + keyName(k)));
    if (RESHAPED.has(method)) await result;
    else assert.equal(result, promise, method + " returns the invocation's promise");

    // Trailing arguments left out take their defaults.
    const required = keys.filter((k) => !Array.isArray(k));
    if (required.length < keys.length) {
      await fns[method](...given.slice(0, required.length));
      const args = rec.calls[1].args;
      assert.deepEqual(Object.keys(args), keys.map(keyName), method + " keys with defaults");
      for (const k of keys.filter(Array.isArray)) assert.deepEqual(args[k[0]], k[1], method + " default of " + k[0]);
    }
  }
}

test("each wrapper method sends its command with its keys in order and its defaults", async () => {
  assert.equal(METHODS.length, 108);
  assert.deepEqual(Object.keys(makeApi(() => null)).sort(), METHODS.map((r) => r[0]).sort());
  await checkTable(METHODS, makeApi);
});

test("the directly invoked commands send their keys in order", async () => {
  assert.deepEqual(Object.keys(makeCommands(() => null)).sort(), DIRECT.map((r) => r[0]).sort());
  await checkTable(DIRECT, makeCommands);
});

test("a default is taken only for a missing argument, never for a given null or false", () => {
  const rec = recorder();
  const api = makeApi(rec.invoke);
  api.snapshotExport(1, 2, "/tmp/x.md", { hash: true });
  api.syncAll(true);
  api.realmCreate(7, "Name", null);
  api.backupCall("list", { dir: "/b" });
  assert.deepEqual(
    rec.calls.map((c) => c.args),
    [{ u: 1, v: 2, path: "/tmp/x.md", index: { hash: true } }, { fetchAll: true }, { realm: 7, name: "Name", long: null }, { op: "list", args: { dir: "/b" } }],
  );
});

test("realms keeps the content realms, realmsAll every row", async () => {
  const rows = [
    { realm: 1, name: "A", system: false },
    { realm: 44451, name: "Snapshots", system: true },
    { realm: 2, name: "B", system: false },
  ];
  const api = makeApi(async () => rows);
  assert.deepEqual((await api.realms()).map((r) => r.realm), [1, 2]);
  assert.deepEqual(await api.realmsAll(), rows);
});

test("exportItems resolves with the result's items", async () => {
  const api = makeApi(async () => ({ items: [{ u: 3 }], other: 1 }));
  assert.deepEqual(await api.exportItems(3), [{ u: 3 }]);
});

test("a failing command rejects with its error value untouched", async () => {
  const err = { code: "NOT_FOUND", key: "NOT_FOUND.ubahn", params: { u: "3" }, message: "no u-Bahn 3" };
  const api = makeApi(() => Promise.reject(err));
  for (const call of [() => api.cellLoad({ realm: 1 }), () => api.realms(), () => api.exportItems(3)]) {
    await assert.rejects(call(), (e) => e === err);
  }
});
