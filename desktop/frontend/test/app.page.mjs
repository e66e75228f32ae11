// The application shell and its windows on the built bundle in Chromium: the
// agreement gate, the sidebar by mode, the top and status bars, events
// between windows, the language event, toasts, routing and titles,
// tooltips, the menu's labels and enablement, and the shortcut window.
import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
// The `app` module's own file, for tests that open a session as the start
// view will: it shares its state with the entry's.
const APP = () => assetPath(dist, /^app-\w+\.js$/);

const AGREEMENT = { version: "1.0", text: "§1 <img src=x onerror=alert(1)>\n§2 Terms" };
let state;
function fresh(file = {}) {
  state = { file: { language: "en", ...file }, eula: AGREEMENT, session: null, counts: [0, 0, 0], saved: [] };
}

function handler(cmd, args) {
  switch (cmd) {
    case "settings_load":
      return structuredClone(state.file);
    case "settings_save":
      state.file = structuredClone(args.value);
      state.saved.push(state.file);
      return null;
    case "eula_text":
      return state.eula;
    case "third_party_text":
      return "Notices of <b>components</b>";
    case "tour_config":
      return null;
    case "session_info":
      return state.session;
    case "local_count":
      return state.counts;
    case "menu_set":
    case "menu_enable":
    case "window_theme":
    case "app_quit":
    case "session_close":
    case "server_stop":
      return null;
    default:
      return Harness.PASS;
  }
}

let h;
before(async () => {
  h = await Harness.start({ dist, handler });
});
after(() => h && h.close());
afterEach(async () => {
  for (const label of [...h.windows.keys()]) await h.page(label).close();
  h.calls.length = 0;
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const calls = (cmd, label = null) => h.calls.filter((c) => c.cmd === cmd && (label === null || c.label === label));

async function openMain(file) {
  fresh(file);
  const page = await h.open("main");
  await page.waitForSelector(".eula-gate, .app");
  return page;
}

async function withApp(page) {
  await page.evaluate(async (src) => {
    window.app = await import(src);
  }, APP());
  return page;
}

const ACCEPTED = { eulaAccepted: { version: "1.0", at: 1700000000000 } };

test("the agreement gate: first start, accept stores version and time, the next start goes past it, a new version asks again", async () => {
  let main = await openMain();
  assert.equal(await main.textContent(".eula-gate h1"), "License agreement (EULA)");
  assert.equal(await main.textContent(".eula-text"), AGREEMENT.text);
  assert.equal(await main.locator(".eula-text img").count(), 0, "the text is shown, not run");
  assert.equal(await main.isDisabled(".eula-accept"), true);
  await main.check(".eula-check input");
  assert.equal(await main.isDisabled(".eula-accept"), false);
  const before = Date.now();
  await main.click(".eula-accept");
  await main.waitForSelector(".app .topbar");
  assert.equal(await main.locator(".eula-gate").count(), 0);
  await until(() => state.file.eulaAccepted, "the acceptance to be saved");
  assert.equal(state.file.eulaAccepted.version, "1.0");
  assert.ok(state.file.eulaAccepted.at >= before && state.file.eulaAccepted.at <= Date.now());

  const file = state.file;
  await main.close();
  fresh(file);
  main = await h.open("main");
  await main.waitForSelector(".app .topbar");
  assert.equal(await main.locator(".eula-gate").count(), 0);

  await main.close();
  fresh(file);
  state.eula = { version: "2.0", text: "New terms" };
  main = await h.open("main");
  await main.waitForSelector(".eula-gate");
  assert.match(await main.textContent(".eula-intro"), /version 2\.0/);
});

test("declining the agreement quits the program", async () => {
  const main = await openMain();
  await main.click(".eula-decline");
  await until(() => calls("app_quit").length === 1, "app_quit");
  assert.equal(await main.locator(".app").count(), 0);
});

test("the sidebar per session mode and administrator flag, the mode pill and the end button", async () => {
  const main = await withApp(await openMain(ACCEPTED));
  assert.equal(await main.isHidden(".sidebar"), true);
  assert.equal(await main.textContent(".mode-name"), "Not connected");
  assert.equal(await main.isHidden(".session-end"), true);
  const common = ["workspace", "ladestation", "realms", "ubahns", "outline", "export"];
  const table = [
    ["single", false, [...common, "journal", "health", "settings", "server"], "Standalone"],
    ["single", true, [...common, "journal", "health", "backup", "settings", "server"], "Standalone"],
    ["client", false, [...common, "abos", "journal", "users", "health", "settings", "server"], "Server · connected"],
    ["client", true, [...common, "abos", "journal", "users", "health", "backup", "settings", "server"], "Server · connected"],
    ["offline", true, [...common, "abos", "journal", "health", "settings", "server"], "Server · offline"],
    ["server", true, [...common, "journal", "users", "health", "backup", "settings", "server"], "Server"],
    ["mirror", true, [...common, "journal", "settings", "server"], "Mirror"],
  ];
  for (const [mode, admin, ids, name] of table) {
    await main.evaluate(([m, a]) => app.setSession({ mode: m, admin: a, user: "ann", journal_head: 1, target: "/data", local_dir: null, server_name: null, archive: null }), [mode, admin]);
    const shown = await main.$$eval(".sidebar .nav-item[data-view]", (bs) => bs.map((b) => b.dataset.view));
    assert.deepEqual(shown, ids, `${mode} admin=${admin}`);
    assert.equal(await main.getAttribute(".mode-dot", "class"), "mode-dot mode-" + mode);
    assert.equal(await main.textContent(".mode-name"), name);
    assert.equal(await main.isVisible(".session-end"), true);
    assert.equal(await main.textContent(".nav-item.on .nav-label"), "Workspace");
  }
  // An opened backup names itself in the pill.
  await main.evaluate(() => app.setSession({ mode: "mirror", admin: false, user: "ann", journal_head: 1, target: "/b", archive: "3/2/2026, 10:00" }));
  assert.equal(await main.textContent(".mode-name"), "Archive · read only · 3/2/2026, 10:00");
  // A click shows the view; its button is marked.
  await main.click('.nav-item[data-view="journal"]');
  await main.waitForSelector(".view-journal:not([hidden])");
  assert.equal(await main.textContent(".view-journal h1"), "Journal");
  assert.equal(await main.isHidden(".view-workspace"), true);
});

test("the status bar reads the local counts; names with markup stay text", async () => {
  const main = await withApp(await openMain({
    ...ACCEPTED,
    connections: [{ dir: "/c/one", user: "<i>ann</i>", label: "<b>Office</b>", server: "h:1", serverName: "North" }],
  }));
  state.counts = [2, 1, 0];
  state.session = { mode: "offline", user: "<i>ann</i>", journal_head: 42, target: "h:1", local_dir: "/c/one", server_name: null, admin: false, archive: null };
  await main.evaluate((s) => app.setSession(s), state.session);
  await until(async () => (await main.textContent(".status-left")).includes("conflict"), "the sync text");
  assert.equal(await main.textContent(".status-left"), "offline – local data · 2 saved locally, not synced · 1 conflict");
  assert.equal(await main.textContent(".status-right"), "<i>ann</i> · Journal #42");
  assert.equal(await main.textContent(".mode-server"), "North");
  assert.equal(await main.textContent(".mode-conn"), "Connection: <b>Office</b>");
  assert.equal(await main.locator(".topbar b, .statusbar i").count(), 0);

  state.counts = [0, 0, 0];
  state.session = { ...state.session, mode: "client", journal_head: 50 };
  await main.evaluate((s) => app.setSession(s), state.session);
  await until(async () => (await main.textContent(".status-left")) === "Everything synced", "the synced text");
  assert.equal(await main.textContent(".status-right"), "<i>ann</i> · Journal #50");
});

test("a change from another window refreshes the main window; its own change does not", async () => {
  const main = await withApp(await openMain(ACCEPTED));
  state.session = { mode: "client", user: "ann", journal_head: 5, target: "h:1", local_dir: null, server_name: null, admin: false, archive: null };
  await main.evaluate((s) => app.setSession(s), state.session);
  const ws = await h.open("ws-2", "#ws/2");
  await ws.waitForSelector(".ws-window");
  await sleep(200);
  const counted = () => calls("local_count", "main").length;
  const before = counted();
  // The main window's own event is ignored.
  await main.evaluate(() => window.orvalinTestInvoke(JSON.stringify({ cmd: "shell:emit", args: { event: "orvalin:changed", payload: { realm_list: false, realms: [], cells: [], head: 0, origin: "main" } } })));
  await sleep(300);
  assert.equal(counted(), before);
  // The same event from the workspace window reaches the main window.
  state.session = { ...state.session, journal_head: 9 };
  await ws.evaluate(() => window.orvalinTestInvoke(JSON.stringify({ cmd: "shell:emit", args: { event: "orvalin:changed", payload: { realm_list: true, realms: [], cells: [], head: 0, origin: "ws-2" } } })));
  await until(() => counted() > before, "the main window to refresh");
  await until(async () => (await main.textContent(".status-right")) === "ann · Journal #9", "the new journal head");
});

test("the language event: the main window relabels and sends menu labels; other windows reload unless a pane holds unsaved text", async () => {
  const main = await withApp(await openMain(ACCEPTED));
  await until(() => calls("menu_set", "main").length === 1, "the first labels");
  const search = await h.open("search", "#search");
  await search.waitForSelector(".window-search");
  const pane = await withApp(await h.open("pane-main-NL", "#pane/NL/3/1/2"));
  await pane.waitForSelector(".pane-window");
  await pane.evaluate(() => app.addUnsavedCheck(() => true));
  await search.evaluate(() => (window.before = true));
  await pane.evaluate(() => (window.before = true));
  h.calls.length = 0;

  await h.emit("orvalin:lang", "de");
  await until(() => calls("menu_set", "main").length === 1, "the labels again");
  const mark = (page) => page.evaluate(() => window.before).catch(() => "reloading");
  await until(async () => (await mark(search)) === undefined, "the search window to reload");
  await search.waitForSelector(".window-search");
  assert.equal(await pane.evaluate(() => window.before), true, "the pane with unsaved text stays");
  await until(() => calls("shell:window_set_title", "pane-main-NL").length === 1, "the pane's new title");
  assert.equal(await main.getAttribute("html", "lang"), "de");
  assert.equal(await main.locator(".app .topbar").count(), 1);
});

test("toasts show markup as text and go on a click; errors nobody caught become error toasts", async () => {
  const main = await openMain(ACCEPTED);
  await main.waitForSelector(".app");
  await main.evaluate(() => {
    setTimeout(() => {
      throw new Error("<b>broken</b> script");
    });
  });
  const first = main.locator(".toast-error").first();
  await first.waitFor();
  assert.match(await first.textContent(), /<b>broken<\/b> script/);
  assert.equal(await main.locator(".toast b").count(), 0);
  await main.evaluate(() => {
    Promise.reject({ code: "NOT_FOUND", key: "NOT_FOUND.realm", params: { realm: "<i>7</i>" }, message: "Realm 7 not found" });
  });
  await until(async () => (await main.locator(".toast-error").count()) === 2, "the rejection's toast");
  assert.match(await main.locator(".toast-error").nth(1).textContent(), /<i>7<\/i>/);
  await first.click();
  await until(async () => (await main.locator(".toast-error").count()) === 1, "the clicked toast to go");
  h.errors.length = 0;
});

test("windows route by their fragment and take their titles from it", async () => {
  fresh(ACCEPTED);
  const table = [
    ["pane-ws-2-NR", "#pane/NR/3/1/2/ws-2", ".pane-window", "Orvalin – NR · Notes"],
    ["ws-3", "#ws/3/5/1/2", ".ws-window", "Orvalin – Window 3"],
    ["search", "#search", ".window-search", "Orvalin – Search"],
    ["snapshot", "#snapshot", ".snapshot-window .snap-panel", "Orvalin – Snapshot"],
    ["diff", "#diff", ".diff-window", "Orvalin – Changes"],
    ["compare", "#vergleich/4/9", ".cmp-window .cmp-sides", "Orvalin – Compare"],
    ["attach", "#anhaenge", ".attach-window", "Orvalin – Attachments"],
    ["mdhelp", "#md-hilfe", ".mdhelp-window", "Orvalin – Markdown cheat sheet"],
    ["tastenkuerzel", "#tastenkuerzel", ".keys-window", "Orvalin – Keyboard Shortcuts"],
    ["eula", "#eula", ".eula-window", "Orvalin – License agreement (EULA)"],
    ["drittlizenzen", "#drittlizenzen", ".third-party-window", "Orvalin – Third-party licenses"],
  ];
  for (const [label, fragment, selector, title] of table) {
    const page = await h.open(label, fragment);
    await page.waitForSelector(selector);
    await until(() => h.windows.get(label).title === title, label + "'s title " + title);
    assert.equal(await page.locator(".eula-gate, .topbar, .sidebar").count(), 0, label);
    await page.close();
  }
  // A lane other than NL or NR is the main window: no title, the gate.
  fresh();
  const odd = await h.open("pane-x", "#pane/XX/3/1/2");
  await odd.waitForSelector(".eula-gate");
  assert.equal(h.windows.get("pane-x").title, "Orvalin");
  // The agreement window shows when it was accepted; markup is text.
  fresh(ACCEPTED);
  const eula = await h.open("eula", "#eula");
  await eula.waitForSelector(".eula-accepted");
  assert.match(await eula.textContent(".eula-accepted"), /^Version 1\.0 accepted on /);
  const notices = await h.open("drittlizenzen", "#drittlizenzen");
  await notices.waitForSelector(".third-party-window");
  assert.equal(await notices.textContent(".third-party-window .doc-text"), "Notices of <b>components</b>");
});

test("tooltips replace titles: shown after the delay, below the element, back on leaving", async () => {
  const main = await openMain(ACCEPTED);
  await main.waitForSelector(".theme-toggle");
  await main.hover(".theme-toggle");
  assert.equal(await main.getAttribute(".theme-toggle", "title"), null);
  await main.waitForSelector(".ov-tip:not([hidden])");
  assert.equal(await main.textContent(".ov-tip"), "Toggle light/dark");
  const [tip, button] = await Promise.all([main.locator(".ov-tip").boundingBox(), main.locator(".theme-toggle").boundingBox()]);
  assert.ok(Math.abs(tip.y - (button.y + button.height + 6)) <= 1, "6 px below");
  assert.ok(tip.x + tip.width <= 1280 - 6 + 1, "inside the window");
  await main.mouse.move(5, 500);
  await main.waitForSelector(".ov-tip", { state: "hidden" });
  assert.equal(await main.getAttribute(".theme-toggle", "title"), "Toggle light/dark");
});

test("menu labels carry the keys of Alt items; enablement per window kind and session", async () => {
  const main = await withApp(await openMain(ACCEPTED));
  await until(() => calls("menu_set").length === 1, "the labels");
  const labels = calls("menu_set")[0].args.labels;
  assert.equal(labels["cmd.copyAddr"].split("\t").length, 2, "an Alt key shows after a tab");
  assert.equal(labels["cmd.shortcuts"].includes("\t"), false);
  assert.equal(labels.file, "File");
  assert.deepEqual(state.file.menuLabels ?? (await until(() => state.file.menuLabels, "menuLabels"), state.file.menuLabels), labels);

  const enabled = async (page, label) => {
    h.calls.length = 0;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => calls("menu_enable", label).length > 0, "menu_enable from " + label);
    return calls("menu_enable", label).at(-1).args.ids;
  };
  const always = ["shortcuts", "mdhelp", "handbook", "eula", "thirdParty"];
  assert.deepEqual(await enabled(main, "main"), ["theme", ...always]);
  await main.evaluate(() => app.setSession({ mode: "mirror", admin: true, user: "a", journal_head: 1, target: "/m" }));
  const mirror = await enabled(main, "main");
  for (const id of ["save", "newAnchor", "newVersion", "ladestation", "dblink", "deleteAnchor"]) assert.ok(!mirror.includes(id), id);
  for (const id of ["search", "copyAddr", "snapshots", "sidebar", "theme"]) assert.ok(mirror.includes(id), id);
  await main.evaluate(() => app.setSession({ mode: "single", admin: true, user: "a", journal_head: 1, target: "/s" }));
  assert.ok((await enabled(main, "main")).includes("save"));

  const pane = await h.open("pane-main-NL", "#pane/NL/1/1/2");
  await pane.waitForSelector(".pane-window");
  assert.deepEqual(await enabled(pane, "pane-main-NL"), [
    "save", "copyAddr", "dblink", "anchorPrev", "anchorNext", "versionPrev", "versionNext", "newAnchor", "newVersion", "writing", ...always,
  ]);
  const search = await h.open("search", "#search");
  await search.waitForSelector(".window-search");
  assert.deepEqual(await enabled(search, "search"), always);
});

test("F1 opens the shortcut window from any window; a key and its menu echo run once, a menu choice alone once", async () => {
  const main = await openMain(ACCEPTED);
  await main.waitForSelector(".app");
  const created = () => h.calls.filter((c) => c.cmd === "shell:window_create" && c.args.label === "tastenkuerzel").length;
  // The menu echoes the accelerator right after the key.
  await main.keyboard.press("F1");
  await h.emit("orvalin:menu", "shortcuts", "main");
  await until(() => created() === 1 && h.windows.has("tastenkuerzel"), "the shortcut window");
  await h.page("tastenkuerzel").waitForSelector(".keys-window");
  await sleep(300);
  assert.equal(created(), 1);
  // Later, a menu choice alone runs the key's code once.
  await sleep(600);
  await h.emit("orvalin:menu", "shortcuts", "main");
  await until(() => created() === 2, "the menu's press");
  await sleep(300);
  assert.equal(created(), 2);

  const search = await h.open("search", "#search");
  await search.waitForSelector(".window-search");
  await search.keyboard.press("F1");
  await until(() => created() === 3, "F1 from the search window");
});

test("the shortcut window filters its rows as one types", async () => {
  fresh(ACCEPTED);
  const keys = await h.open("tastenkuerzel", "#tastenkuerzel");
  await keys.waitForSelector(".keys-filter");
  const visibleRows = () => keys.$$eval(".keys-row", (rows) => rows.filter((r) => r.offsetParent !== null).length);
  const all = await visibleRows();
  assert.ok(all > 10);
  await keys.fill(".keys-filter", "F1");
  const some = await visibleRows();
  assert.ok(some >= 1 && some < all, `${some} of ${all}`);
  assert.equal(await keys.isHidden(".keys-none"), true);
  await keys.fill(".keys-filter", "zzzz-nothing");
  assert.equal(await visibleRows(), 0);
  assert.equal(await keys.isVisible(".keys-none"), true);
  await keys.press(".keys-filter", "Escape");
  assert.equal(await visibleRows(), all);
});
