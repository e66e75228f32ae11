import { test } from "node:test";
import assert from "node:assert/strict";
import { installFakeProgram, settle } from "./shell/fakeprogram.testutil.js";
import {
  closeSession,
  initCommands,
  currentSession,
  currentView,
  displayName,
  modeName,
  mountShell,
  offeredViews,
  refreshStatus,
  registerView,
  relabelShell,
  setServerName,
  setSession,
  setStartView,
  setStatusText,
  showView,
  syncText,
} from "./app.js";
import { loadSettings, settings } from "./core/settings.js";
import { installUiTable, setLanguage, translate } from "./texts/texts.js";
import { START_VIEW, VIEW_TABLE, titledView } from "./views/registry.js";

const program = installFakeProgram();

test("the sidebar offers views by session mode and administrator flag", () => {
  const ids = (mode, admin) => offeredViews(VIEW_TABLE, mode === null ? null : { mode, admin }).map((v) => v.id);
  const common = ["workspace", "ladestation", "realms", "ubahns", "outline", "export"];
  const cases = [
    [null, false, []],
    ["single", false, [...common, "journal", "health", "settings", "server"]],
    ["single", true, [...common, "journal", "health", "backup", "settings", "server"]],
    ["client", false, [...common, "abos", "journal", "users", "health", "settings", "server"]],
    ["client", true, [...common, "abos", "journal", "users", "health", "backup", "settings", "server"]],
    ["offline", true, [...common, "abos", "journal", "health", "settings", "server"]],
    ["server", false, [...common, "journal", "users", "health", "settings", "server"]],
    ["server", true, [...common, "journal", "users", "health", "backup", "settings", "server"]],
    ["mirror", true, [...common, "journal", "settings", "server"]],
  ];
  for (const [mode, admin, want] of cases) assert.deepEqual(ids(mode, admin), want, `${mode} admin=${admin}`);
  // Only a real true makes an administrator.
  assert.ok(!ids("single", "yes").includes("backup"));
});

test("the status bar's sync text from the local counts", () => {
  setLanguage("en");
  const cases = [
    ["offline", [2, 1, 0], { warn: true, text: "offline – local data · 2 saved locally, not synced · 1 conflict" }],
    ["offline", [0, 0, 0], { warn: true, text: "offline – local data" }],
    ["client", [0, 0, 0], { warn: false, text: "Everything synced" }],
    ["client", [0, 3, 1], { warn: true, text: "3 conflicts · 1 realm proposal open" }],
    ["client", [1200, 0, 2], { warn: true, text: "1200 saved locally, not synced · 2 realm proposals open" }],
    ["client", "garbage", { warn: false, text: "Everything synced" }],
    ["single", [5, 5, 5], null],
    ["server", [5, 5, 5], null],
  ];
  for (const [mode, counts, want] of cases) assert.deepEqual(syncText(mode, counts), want, `${mode} ${counts}`);
});

test("the mode's name and the server's display name", () => {
  setLanguage("en");
  assert.equal(modeName(null), "Not connected");
  assert.equal(modeName({ mode: "single" }), "Standalone");
  assert.equal(modeName({ mode: "offline" }), "Server · offline");
  assert.equal(modeName({ mode: "mirror", archive: "3/2/2026, 10:00" }), "Archive · read only · 3/2/2026, 10:00");
  const s = {
    connections: [
      { dir: "/c/one", user: "ann", label: "Office", serverName: "North" },
      { dir: "/c/one", user: "bob", label: "Bob's", serverName: "Bob North" },
    ],
    serverDir: "/srv/data/newsroom/",
  };
  const cases = [
    [{ mode: "client", server_name: "Live", local_dir: "/c/one", user: "ann" }, "Live"],
    [{ mode: "client", server_name: null, local_dir: "/c/one", user: "ann" }, "North"],
    [{ mode: "offline", server_name: null, local_dir: "/c/one", user: "bob" }, "Bob North"],
    [{ mode: "offline", server_name: null, local_dir: "/c/two", user: "ann" }, null],
    [{ mode: "server", server_name: null }, "newsroom"],
    [{ mode: "single", server_name: null }, null],
    [null, null],
  ];
  for (const [session, want] of cases) assert.equal(displayName(session, s), want, JSON.stringify(session));
  assert.equal(displayName({ mode: "server", server_name: null }, { serverDir: "" }), null);
});

// Views that log what the shell does with them.
const log = [];
function loggingView(entry) {
  const v = titledView(entry, translate);
  return {
    ...v,
    mount(box) {
      log.push("mount " + entry.id);
      v.mount(box);
    },
    activate: async () => log.push("activate " + entry.id),
    leave: async () => log.push("leave " + entry.id),
    serverChanged: async (change) => log.push("changed " + entry.id + " " + change.head),
  };
}
for (const entry of VIEW_TABLE) registerView(loggingView(entry));
setStartView(loggingView(START_VIEW));

const root = program.doc.body.appendChild(program.doc.createElement("div"));
const q = (sel) => root.querySelector(sel);
const texts = (sel) => root.querySelectorAll(sel).map((e) => e.textContent);
const toasts = () => program.doc.body.querySelectorAll(".toast").map((t) => [t.className, t.textContent]);

test("the shell without a session: start view, no sidebar, grey pill, plain status", async () => {
  await initCommands();
  program.file = { language: "en", theme: "light" };
  await loadSettings();
  await mountShell(root);
  await settle();
  assert.equal(root.className, "app no-session");
  assert.deepEqual(root.children.map((c) => [c.tagName, c.className]), [
    ["HEADER", "topbar"], ["NAV", "sidebar"], ["MAIN", "content"], ["FOOTER", "statusbar"],
  ]);
  assert.equal(currentView(), "start");
  assert.deepEqual(texts(".view-start h1"), ["Welcome to Orvalin"]);
  assert.equal(q(".sidebar").hidden, true);
  assert.equal(q(".mode-dot").className, "mode-dot");
  assert.equal(q(".mode-name").textContent, "Not connected");
  assert.equal(q(".session-end").hidden, true);
  assert.equal(q(".theme-toggle").getAttribute("title"), "Toggle light/dark");
  assert.equal(q(".status-right").textContent, "Orvalin");
  assert.equal(q(".status-left").textContent, "");
});

test("opening a client session draws mode, names, sidebar and status; markup stays text", async () => {
  program.file = {
    language: "en",
    connections: [{ dir: "/home/a/conn", user: "ann", label: "<i>Office</i>", server: "h:1", serverName: "Old" }],
  };
  await loadSettings();
  const info = {
    mode: "client", user: "<b>ann</b>", store_id: "s", journal_head: 40, target: "h:1",
    local_dir: "/home/a/conn", server_name: "<img src=x onerror=alert(1)>", admin: false, archive: null,
  };
  program.commands.session_info = () => ({ ...info, journal_head: 42 });
  program.commands.local_count = () => [2, 1, 0];
  program.calls.length = 0;
  log.length = 0;
  await setSession({ ...info, user: "ann" });
  await settle();
  assert.equal(currentView(), "workspace");
  assert.deepEqual(log, ["leave start", "mount workspace", "activate workspace"]);
  assert.equal(q(".sidebar").hidden, false);
  assert.deepEqual(
    root.querySelectorAll(".sidebar .nav-item").map((b) => b.dataset.view ?? "toggle"),
    ["workspace", "ladestation", "realms", "ubahns", "outline", "export", "abos", "journal", "users", "health", "settings", "server", "toggle"],
  );
  const on = root.querySelectorAll(".nav-item.on");
  assert.deepEqual(on.map((b) => b.dataset.view), ["workspace"]);
  assert.equal(on[0].getAttribute("title"), "Workspace");
  assert.equal(q(".mode-dot").className, "mode-dot mode-client");
  assert.equal(q(".mode-name").textContent, "Server · connected");
  assert.equal(q(".mode-server").textContent, "<img src=x onerror=alert(1)>");
  assert.equal(q(".mode-server").getAttribute("title"), "Name of the server");
  assert.equal(q(".mode-target").textContent, "h:1");
  assert.equal(q(".mode-conn").textContent, "Connection: <i>Office</i>");
  assert.equal(q(".mode-conn").getAttribute("title"), "/home/a/conn");
  assert.equal(q(".session-end").hidden, false);
  // The saved connection learnt the server's name; the label the user typed stays.
  assert.equal(settings.connections[0].serverName, "<img src=x onerror=alert(1)>");
  assert.equal(settings.connections[0].label, "<i>Office</i>");
  // The menu follows the session.
  assert.ok(program.args("menu_enable").at(-1).ids.includes("save"));

  setStatusText("Saved 10:00");
  await settle();
  assert.equal(q(".status-left").textContent, "Saved 10:00 · 2 saved locally, not synced · 1 conflict");
  assert.equal(q(".status-sync").className, "status-sync warn");
  assert.equal(q(".status-right").textContent, "ann · Journal #42");
  assert.deepEqual(program.doc.markup, []);
});

test("changes from other windows reach every mounted view in registry order; own ones are ignored", async () => {
  await showView("journal");
  await showView("realms");
  await settle();
  log.length = 0;
  program.commands.local_count = () => [0, 0, 0];
  program.event("orvalin:changed", { realm_list: true, realms: [], cells: [], head: 7, origin: "ws-2" });
  await settle();
  assert.deepEqual(log, ["changed workspace 7", "changed realms 7", "changed journal 7"]);
  assert.equal(q(".status-sync").textContent, "Everything synced");
  log.length = 0;
  program.event("orvalin:changed", { realm_list: false, realms: [], cells: [], head: 8, origin: "main" });
  await settle();
  assert.deepEqual(log, []);
});

test("showing a view: leave the old, mount once, activate every time; unknown ids do nothing", async () => {
  log.length = 0;
  await showView("workspace");
  await showView("realms");
  await showView("nothing");
  assert.deepEqual(log, ["leave realms", "activate workspace", "leave workspace", "activate realms"]);
  assert.equal(currentView(), "realms");
  const shown = root.querySelectorAll(".content .view").filter((v) => !v.hidden).map((v) => v.className);
  assert.deepEqual(shown, ["view view-realms"]);
});

test("a status provider function is asked at every redraw; failing counts leave the sync text out", async () => {
  let n = 0;
  setStatusText(() => "call " + ++n);
  await settle();
  program.commands.local_count = () => {
    throw { code: "INTERNAL", key: "INTERNAL.lock", params: {}, message: "lock" };
  };
  program.commands.session_info = () => {
    throw "no";
  };
  await refreshStatus();
  assert.equal(q(".status-left").textContent, "call 2");
  assert.equal(q(".status-right").textContent, "ann · Journal #42");
  setStatusText("");
});

test("a language change relabels the shell in place and keeps the view", async () => {
  installUiTable("fr", { "nav.realms": "Domaines", "mode.client": "Serveur · connecté", "session.close": "Fin" });
  log.length = 0;
  setLanguage("fr");
  await relabelShell();
  assert.equal(currentView(), "realms");
  assert.deepEqual(log, ["leave realms", "mount realms", "activate realms"]);
  assert.equal(q(".nav-item.on").getAttribute("title"), "Domaines");
  assert.equal(q(".mode-name").textContent, "Serveur · connecté");
  assert.equal(q(".session-end").getAttribute("title"), "Fin");
  assert.equal(root.querySelectorAll(".content .view").length, 1);
  setLanguage("en");
  await relabelShell();
  assert.equal(q(".nav-item.on").getAttribute("title"), "Realms");
});

test("a rename reaches the pill and the saved connection", async () => {
  setServerName("Newsroom");
  await settle();
  assert.equal(currentSession().server_name, "Newsroom");
  assert.equal(q(".mode-server").textContent, "Newsroom");
  assert.equal(settings.connections[0].serverName, "Newsroom");
});

test("closing the session closes its windows, forgets it even when the close fails, and shows the start view", async () => {
  program.windows = ["main", "search", "diff", "compare", "attach", "ws-2", "ws-3", "snapshot", "mdhelp", "tastenkuerzel", "eula", "drittlizenzen", "pane-main-NL"];
  program.commands.session_close = () => {
    throw { code: "INTERNAL", key: "INTERNAL.lock", params: {}, message: "<b>state lock</b>" };
  };
  log.length = 0;
  await closeSession();
  await settle();
  assert.deepEqual(log, ["leave realms", "mount start", "activate start"]);
  assert.equal(currentSession(), null);
  // Pane windows go with the session too: their panes belong to it.
  assert.deepEqual(program.windows, ["main", "snapshot", "mdhelp", "tastenkuerzel", "eula", "drittlizenzen"]);
  assert.equal(program.args("server_stop").length, 0);
  const [kind, text] = toasts().at(-1);
  assert.equal(kind, "toast toast-error");
  assert.ok(text.length > 0);
  assert.equal(q(".sidebar").hidden, true);
  assert.equal(q(".session-end").hidden, true);
  assert.deepEqual(root.querySelectorAll(".content .view").map((v) => v.className), ["view view-start"]);
  assert.equal(q(".status-right").textContent, "Orvalin");

  // A hosted server is stopped instead.
  await setSession({ mode: "server", user: "admin", journal_head: 1, target: "0.0.0.0:49494", admin: true, server_name: null });
  program.calls.length = 0;
  await closeSession();
  assert.equal(program.args("server_stop").length, 1);
  assert.equal(program.args("session_close").length, 0);
});
