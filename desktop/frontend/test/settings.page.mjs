// The settings view on the built bundle against the real back end (the
// command bridge): its cards in each session mode, the controls writing
// their own keys and nothing else, the theme following the top bar, the
// pandoc card probing Debian's pandoc and a file that is no program, the
// server's export folders and the attachment limit in a hosted session,
// the install notes' copy buttons, and the language choice. The tests share
// one main window (its start is the slow part); each ends its session, and
// each sets up through the view what it needs of the settings.
import assert from "node:assert/strict";
import { isDeepStrictEqual } from "node:util";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, assetPath, recordToasts, sleep, until } from "./harness.mjs";
import FR from "../src/texts/fr.js";
import JA from "../src/texts/ja.js";

const dist = process.env.ORV_FRONTEND_DIST;
const tmp = mkdtempSync(join(tmpdir(), "orv-settings-"));
const PANDOC = "/usr/bin/pandoc";
// A file that exists but is no program.
const NOT_PROGRAM = join(tmp, "pandoc.txt");
writeFileSync(NOT_PROGRAM, "plain text\n");

// Commands the test answers or holds itself: cmd → async (args) => value |
// Harness.PASS.
const fakes = new Map();
const handler = (cmd, args) => (fakes.has(cmd) ? fakes.get(cmd)(args) : Harness.PASS);

// Holds `cmd` until the returned function is called, then passes it on.
function hold(cmd) {
  let release;
  const gate = new Promise((r) => (release = r));
  fakes.set(cmd, async () => {
    await gate;
    return Harness.PASS;
  });
  return () => {
    fakes.delete(cmd);
    release();
  };
}

let h;
let page; // the main window
before(async () => {
  h = await Harness.start({ dist, bridge: true, handler });
  await recordToasts(h.context, { objects: true });
  const accepted = { version: (await h.backend.call("eula_text")).version, at: 1700000000000 };
  h.settings = { language: "en", eulaAccepted: accepted };
  page = await h.open("main");
  await page.waitForSelector(".app .start");
  await page.evaluate(async (src) => {
    window.app = await import(src);
  }, assetPath(dist, /^app-\w+\.js$/));
  // The window's start saves the menu's labels: that is no test's key.
  await until(() => h.settings.menuLabels != null, "the menu's labels");
});
after(async () => {
  if (h) await h.close();
  rmSync(tmp, { recursive: true, force: true });
});
afterEach(async () => {
  fakes.clear();
  await page.evaluate(() => app.currentSession() !== null && app.closeSession());
  h.calls.length = 0;
  h.dialogs.length = 0;
  h.dialogsShown.length = 0;
  assert.equal(await h.backend.call("session_info"), null);
  await page.evaluate(() => window.toasts.splice(0));
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const calls = (cmd) => h.calls.filter((c) => c.cmd === cmd);
let folders = 0;
const folder = (name) => join(tmp, `${name}-${++folders}`);

// Enters the session the bridge holds (null: none) and shows the view.
async function showSettings(info = null) {
  if (info !== null) {
    await page.evaluate((s) => app.setSession(s), info);
    await page.waitForSelector(".view-workspace");
  }
  await page.evaluate(() => app.showView("settings"));
  await page.waitForSelector(".view-settings:not([hidden]) .settings");
}

// Polls `read` until it gives `want`; the last reading is what fails.
async function settled(read, want, what) {
  let got;
  for (let i = 0; i < 200; i++) {
    got = await read();
    if (isDeepStrictEqual(got, want)) return;
    await sleep(20);
  }
  assert.deepEqual(got, want, what);
}

async function nextToast() {
  let seen = [];
  await until(async () => (seen = await page.evaluate(() => window.toasts)).length > 0, "a toast");
  await page.evaluate(() => window.toasts.shift());
  return seen[0];
}

// The keys whose stored value differs between two settings files.
function changedKeys(before, after) {
  const keys = new Set([...Object.keys(before), ...Object.keys(after)]);
  return [...keys].filter((k) => !isDeepStrictEqual(before[k], after[k])).sort();
}

// The hosted server's export configuration.
async function serverConfig() {
  const { export_dir, template_dir, pandoc } = await h.backend.call("export_config");
  return { export_dir, template_dir, pandoc };
}

// The information line of a successful probe of `path`, from the back end's
// own description.
async function probeLine(path) {
  const d = await h.backend.call("pandoc_probe", { path });
  const n = d.formats.length;
  const engines = d.engines.length > 0 ? d.engines.map((e) => e.name).join(", ") : "none found (for PDF, install e.g. Typst)";
  return { path: d.path, text: `✓ ${d.version} · ${n} format${n === 1 ? "" : "s"} · PDF engines: ${engines}` };
}

test("each control writes its own key and no other; the theme pill follows the top bar", async () => {
  await showSettings();
  const v = ".view-settings ";
  // Runs `act` and waits until the file holds `patch`; only its keys moved.
  async function writes(act, patch) {
    const before = structuredClone(h.settings);
    await act();
    await until(() => Object.entries(patch).every(([k, val]) => isDeepStrictEqual(h.settings[k], val)), JSON.stringify(patch));
    assert.deepEqual(changedKeys(before, h.settings), Object.keys(patch).sort());
    for (const [k, val] of Object.entries(patch)) assert.deepEqual(h.settings[k], val, k);
  }
  const checkedPill = (name) => page.$eval(`${v}input[name="${name}"]:checked`, (r) => [r.value, r.closest(".pill").classList.contains("on")]);

  // Appearance.
  assert.deepEqual(await checkedPill("theme"), ["light", true]);
  await writes(() => page.click(`${v}input[name="theme"][value="dark"] >> xpath=..`), { theme: "dark" });
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  assert.equal(await page.locator(`${v}.pill.on input[name="theme"]`).count(), 1);
  assert.deepEqual(
    await page.$$eval(`${v}.swatch`, (ss) => ss.map((s) => [s.dataset.accent, s.title, s.classList.contains("on")])),
    [
      ["blau", "Blue", true],
      ["petrol", "Teal", false],
      ["grün", "Green", false],
      ["violett", "Violet", false],
      ["schiefer", "Slate", false],
    ],
  );
  await writes(() => page.click(`${v}.swatch[data-accent="petrol"]`), { accent: "petrol" });
  assert.deepEqual(await page.$$eval(`${v}.swatch.on`, (ss) => ss.map((s) => s.dataset.accent)), ["petrol"]);
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--accent")), "#1f8a8a");

  // Editor: the sliders by keyboard, each step an input event.
  assert.equal(await page.textContent(`${v}.font-size-value`), "14px");
  await writes(async () => {
    await page.focus(`${v}input.font-size`);
    for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowRight");
  }, { fontSize: 18 });
  assert.equal(await page.textContent(`${v}.font-size-value`), "18px");
  await writes(async () => {
    await page.keyboard.press("End");
    await until(async () => (await page.textContent(`${v}.font-size-value`)) === "22px", "the largest size");
    await page.keyboard.press("Home");
  }, { fontSize: 11 });
  assert.equal(await page.textContent(`${v}.line-height-value`), "1.6");
  await writes(async () => {
    await page.focus(`${v}input.line-height`);
    await page.keyboard.press("ArrowRight");
  }, { lineHeight: 1.7 });
  assert.equal(await page.textContent(`${v}.line-height-value`), "1.7");
  await writes(() => page.keyboard.press("End"), { lineHeight: 2 });
  assert.equal(await page.textContent(`${v}.line-height-value`), "2.0");
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--editor-line-height")), "2");

  // Pills and checks.
  const pill = (name, value) => () => page.click(`${v}input[name="${name}"][value="${value}"] >> xpath=..`);
  assert.deepEqual(await page.$$eval(`${v}input[name="defaultNL"]`, (rs) => rs.map((r) => r.parentElement.textContent)), ["Editor", "Preview"]);
  await writes(pill("defaultNL", "preview"), { defaultNL: "preview" });
  await writes(pill("defaultNR", "edit"), { defaultNR: "edit" });
  await writes(pill("outlineLines", "0"), { outlineLines: 0 });
  await writes(pill("limiterMode", "mild"), { limiterMode: "mild" });
  await writes(() => page.check(`${v}.show-addresses`), { showAddresses: true });
  await writes(() => page.check(`${v}.dblink-reuse`), { dbLinkReuse: true });

  // The client base: typed and trimmed, or chosen; the default beside it.
  const dflt = await h.backend.call("client_base_default");
  assert.equal(await page.textContent(`${v}.client-base-default`), `Default: ${dflt}`);
  assert.equal(await page.getAttribute(`${v}.client-base`, "placeholder"), dflt);
  await writes(async () => {
    await page.fill(`${v}.client-base`, "  /x/base  ");
    await page.press(`${v}.client-base`, "Tab");
  }, { clientBase: "/x/base" });
  h.dialogs.push("/chosen/base", null);
  await writes(() => page.click(`${v}.client-base-browse`), { clientBase: "/chosen/base" });
  assert.deepEqual(h.dialogsShown.at(-1).options, { directory: true, multiple: false });
  assert.equal(await page.inputValue(`${v}.client-base`), "/chosen/base");
  const kept = structuredClone(h.settings);
  await page.click(`${v}.client-base-browse`); // cancelled
  await until(() => h.dialogs.length === 0, "the cancelled chooser");
  await sleep(350);
  assert.deepEqual(h.settings, kept);

  // The key texts of the link and saving notes.
  assert.match(await page.textContent(`${v}.dblink-card`), /Ctrl-click the reusable one.*then Ctrl\+Enter or Ctrl\+Shift\+Enter\./);
  assert.match(await page.textContent(`${v}.saving-card`), /\(Ctrl\+S\)/);

  // The top bar's toggle while the view is shown, and while another is.
  await page.click(".topbar .theme-toggle");
  await until(async () => (await checkedPill("theme"))[0] === "light", "the light pill");
  assert.deepEqual(await checkedPill("theme"), ["light", true]);
  await until(() => h.settings.theme === "light", "the toggled theme");
  await page.evaluate(() => app.showView("start"));
  await page.click(".topbar .theme-toggle");
  await page.evaluate(() => app.showView("settings"));
  assert.deepEqual(await checkedPill("theme"), ["dark", true]);
  assert.equal(await page.locator(`${v}.pill.on input[name="theme"]`).count(), 1);
  await until(() => h.settings.theme === "dark", "the toggled theme");

});

test("the cards per session mode: pandoc and attachments only with a session, their fields by mode", async () => {
  const layout = () =>
    page.evaluate(() => {
      const v = document.querySelector(".view-settings");
      const q = (s) => v.querySelector(s);
      const max = q(".attach-max-field");
      return {
        cards: [...v.querySelectorAll(".card")].map((c) => c.classList[1]),
        server: q(".server-dir") ? [q(".server-dir").value, q(".server-tpl").value] : null,
        tpl: q(".tpl-dir")?.placeholder ?? null,
        fetchAll: q(".attach-fetch-all") !== null,
        max: max && !max.hidden ? q(".attach-max").value : null,
        info: q(".pandoc-info")?.textContent ?? null,
      };
    });
  const plain = ["appearance-card", "editor-card", "addresses-card", "dblink-card", "outline-card", "limiter-card", "client-base-card"];
  const tail = ["saving-card", "language-card"];
  const all = [...plain, "pandoc-card", "attach-card", ...tail];
  const notSet = "Not set up yet.";

  // none
  await showSettings();
  await settled(layout, { cards: [...plain, ...tail], server: null, tpl: null, fetchAll: false, max: null, info: null }, "none");

  // single: the template folder beside the store, no attachment controls
  const store = folder("single");
  const single = await h.backend.call("local_open", { dir: store, create: true });
  await showSettings(single);
  const storeDir = single.local_dir ?? single.target;
  await settled(layout, { cards: all, server: null, tpl: storeDir + "/vorlagen", fetchAll: false, max: null, info: notSet }, "single");
  await page.evaluate(() => app.closeSession());

  // server (hosted): the server's export folders, the size field only
  const data = folder("hosted");
  await h.backend.call("server_init", { dir: data, admin: "admin", password: "geheim123", names: [], serverName: "Cards" });
  const hosted = await h.backend.call("server_start", { dir: data, listen: "127.0.0.1:0" });
  const config = await h.backend.call("export_config");
  assert.ok(config.export_dir.endsWith("/export") && config.template_dir.endsWith("/vorlagen"), JSON.stringify(config));
  await showSettings(hosted);
  await settled(
    layout,
    { cards: all, server: [config.export_dir, config.template_dir], tpl: null, fetchAll: false, max: "500", info: notSet },
    "server",
  );
  await page.evaluate(() => app.closeSession());
  assert.equal((await h.backend.call("server_status")).running, false);

  // client and offline against a server of their own
  const server = await Harness.bridge();
  const sdata = folder("server");
  await server.call("server_init", { dir: sdata, admin: "admin", password: "geheim123", names: [], serverName: "Remote" });
  await server.call("server_start", { dir: sdata, listen: "127.0.0.1:0" });
  await server.call("attach_max_set", { mb: 77 });
  const { addr } = await server.call("server_status");
  const base = folder("base");
  const { fingerprint } = await h.backend.call("client_probe", { server: addr, base });
  const connDir = await h.backend.call("client_trust", { server: addr, base, label: "Remote", fingerprint });
  const client = await h.backend.call("client_connect", { server: addr, user: "admin", password: "geheim123", dir: connDir });
  // The server refuses the limit while remote administration is off: the
  // field goes; once it is on, the next session's view shows the limit.
  await showSettings(client);
  await settled(layout, { cards: all, server: null, tpl: client.local_dir + "/vorlagen", fetchAll: true, max: null, info: notSet }, "client");
  assert.equal(await page.locator(".view-settings .attach-max").count(), 0);
  await server.call("server_remote_admin_set", { on: true });
  await showSettings(client);
  await settled(layout, { cards: all, server: null, tpl: client.local_dir + "/vorlagen", fetchAll: true, max: "77", info: notSet }, "client");
  await page.evaluate(() => app.closeSession());
  const offline = await h.backend.call("client_offline", { server: addr, user: "admin", dir: connDir });
  await showSettings(offline);
  await settled(layout, { cards: all, server: null, tpl: offline.local_dir + "/vorlagen", fetchAll: true, max: null, info: notSet }, "offline");
  await page.evaluate(() => app.closeSession());
  await server.close();

  // mirror (a backup opened read only): no store folder of its own
  const target = folder("backups");
  mkdirSync(target);
  await h.backend.call("local_open", { dir: folder("backed"), create: true });
  await h.backend.call("backup_call", { op: "backup_settings_set", args: { dir: target } });
  await h.backend.call("backup_call", { op: "backup_now", args: {} });
  await h.backend.call("session_close");
  const [item] = (await h.backend.call("archive_list", { dir: target })).items;
  const mirror = await h.backend.call("archive_open", { dir: target, folder: item.folder, label: "then" });
  assert.equal(mirror.mode, "mirror");
  await showSettings(mirror);
  await settled(layout, { cards: all, server: null, tpl: "", fetchAll: false, max: null, info: notSet }, "mirror");

  // The attachment calls went only where the mode has a control.
  assert.equal(calls("attach_max_get").length, 3);
});

test("pandoc: the saved path probed without storing, a failure leaves the typed path, find and browse store; the install notes", async () => {
  const ok = await probeLine(PANDOC);
  const found = await probeLine("");
  const info = await h.backend.call("local_open", { dir: folder("pandoc"), create: true });
  await showSettings(info);
  const v = ".view-settings ";
  const line = () => page.$eval(`${v}.pandoc-info`, (p) => [p.className, p.textContent]);
  assert.deepEqual(await line(), ["pandoc-info small dim", "Not set up yet."]);
  assert.equal(calls("pandoc_probe").length, 0);
  // A typed path is saved as typed, and probed.
  await page.fill(`${v}.pandoc-path`, PANDOC);
  await page.press(`${v}.pandoc-path`, "Tab");
  await until(() => h.settings.pandocPath === PANDOC, "the typed path");
  await settled(line, ["pandoc-info small ok", ok.text], "the typed program's line");

  // The card of the next session probes the saved path.
  h.calls.length = 0;
  const release = hold("pandoc_probe");
  await showSettings(info);
  assert.deepEqual(await line(), ["pandoc-info small dim", "Checking…"]);
  release();
  await settled(line, ["pandoc-info small ok", ok.text], "the saved program's line");
  assert.deepEqual(calls("pandoc_probe").map((c) => c.args), [{ path: PANDOC }]);
  assert.equal(await page.inputValue(`${v}.pandoc-path`), ok.path);
  assert.equal(await page.getAttribute(`${v}.pandoc-path`, "placeholder"), "/opt/homebrew/bin/pandoc");

  // A file that is no program: the error in the line; the path as typed.
  await page.fill(`${v}.pandoc-path`, `  ${NOT_PROGRAM} `);
  await page.press(`${v}.pandoc-path`, "Tab");
  await until(async () => (await line())[0] === "pandoc-info small err", "the failure line");
  const failure = (await line())[1];
  assert.ok(failure.includes(NOT_PROGRAM) && !failure.startsWith("✓"), failure);
  assert.deepEqual(calls("pandoc_probe").at(-1).args, { path: NOT_PROGRAM });
  await until(() => h.settings.pandocPath === NOT_PROGRAM, "the typed path");
  assert.equal(await page.inputValue(`${v}.pandoc-path`), `  ${NOT_PROGRAM} `);

  // Find: the search of the usual places, stored.
  await page.click(`${v}.pandoc-find`);
  await settled(line, ["pandoc-info small ok", found.text], "the found program's line");
  assert.deepEqual(calls("pandoc_probe").at(-1).args, { path: "" });
  await until(() => h.settings.pandocPath === found.path, "the found path");
  assert.equal(await page.inputValue(`${v}.pandoc-path`), found.path);

  // Browse: a failed choice stores nothing, a good one is stored.
  h.dialogs.push(NOT_PROGRAM);
  await page.click(`${v}.pandoc-browse`);
  await until(async () => (await line())[0] === "pandoc-info small err", "the chosen file's failure");
  assert.deepEqual(h.dialogsShown.at(-1).options, { multiple: false });
  await sleep(350);
  assert.equal(h.settings.pandocPath, found.path);
  await page.fill(`${v}.pandoc-path`, "");
  await page.press(`${v}.pandoc-path`, "Tab");
  await until(() => h.settings.pandocPath === "", "the emptied path");
  const probes = calls("pandoc_probe").length;
  h.dialogs.push(PANDOC);
  await page.click(`${v}.pandoc-browse`);
  await settled(line, ["pandoc-info small ok", ok.text], "the chosen program's line");
  await until(() => h.settings.pandocPath === ok.path, "the chosen path");
  assert.equal(calls("pandoc_probe").length, probes + 1, "an emptied field probes nothing");

  // The local template folder: trimmed.
  await page.fill(`${v}.tpl-dir`, " /t/vorlagen ");
  await page.press(`${v}.tpl-dir`, "Tab");
  await until(() => h.settings.templateDir === "/t/vorlagen", "the template folder");

  // A slow probe's reply never covers a newer one.
  const late = hold("pandoc_probe");
  await page.fill(`${v}.pandoc-path`, PANDOC);
  await page.press(`${v}.pandoc-path`, "Tab");
  await until(() => calls("pandoc_probe").at(-1).args.path === PANDOC, "the held probe");
  fakes.delete("pandoc_probe");
  await page.fill(`${v}.pandoc-path`, NOT_PROGRAM);
  await page.press(`${v}.pandoc-path`, "Tab");
  await until(async () => (await line())[0] === "pandoc-info small err", "the newer failure");
  late();
  await sleep(300);
  assert.equal((await line())[0], "pandoc-info small err");
  assert.equal(await page.inputValue(`${v}.pandoc-path`), NOT_PROGRAM);

  // The install notes: the commands and their copy buttons.
  await page.click(`${v}.pandoc-install summary`);
  const rows = await page.$$eval(`${v}.install-table tr`, (rs) => rs.map((r) => [...r.querySelectorAll("td")].map((d) => d.textContent).filter((x) => x !== "")));
  assert.deepEqual(rows.map((r) => r[1] ?? r[0]), [
    "brew install pandoc",
    "winget install --id JohnMacFarlane.Pandoc",
    "sudo apt install pandoc",
    "sudo dnf install pandoc",
    "Additionally for PDF (one is enough; Typst is small and fast):",
    "brew install typst",
    "winget install --id Typst.Typst",
    "cargo install --locked typst-cli",
    "brew install tectonic",
    "sudo apt install texlive-xetex",
    "winget install --id MiKTeX.MiKTeX",
  ]);
  assert.equal(rows[8][0], "Tectonic (LaTeX, small) – macOS");
  assert.equal(await page.getAttribute(`${v}.install-copy >> nth=2`, "title"), "Copy");
  await page.click(`${v}.install-copy >> nth=2`);
  assert.deepEqual(await nextToast(), { text: "Copied", kind: "ok", ms: 1500 });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "sudo apt install pandoc");
  assert.equal(await page.textContent(`${v}.pandoc-install > p`), "After installing, click “Find Pandoc installation”.");
});

test("a hosted session: the server's export folders saved, with the probed program; the attachment limit at least 1", async () => {
  const data = folder("srv");
  await h.backend.call("server_init", { dir: data, admin: "admin", password: "geheim123", names: [], serverName: "Export" });
  const info = await h.backend.call("server_start", { dir: data, listen: "127.0.0.1:0" });
  await h.backend.call("export_config_set", { exportDir: "/srv/out", templateDir: "/srv/tpl", pandoc: "" });
  await showSettings(info);
  const v = ".view-settings ";
  await settled(() => Promise.all([page.inputValue(`${v}.server-dir`), page.inputValue(`${v}.server-tpl`)]), ["/srv/out", "/srv/tpl"], "the server's folders");
  await until(async () => (await page.textContent(`${v}.pandoc-info`)) !== "Checking…", "the saved program's probe");
  h.calls.length = 0;
  // A successful probe saves the folders with the program.
  await page.fill(`${v}.pandoc-path`, PANDOC);
  await page.press(`${v}.pandoc-path`, "Tab");
  await until(() => calls("export_config_set").length === 1, "the saved configuration");
  assert.deepEqual(calls("export_config_set")[0].args, { exportDir: "/srv/out", templateDir: "/srv/tpl", pandoc: PANDOC });
  assert.deepEqual(await serverConfig(), { export_dir: "/srv/out", template_dir: "/srv/tpl", pandoc: PANDOC });

  // The next card's probe of the saved program ends before the server's
  // folders arrive: it saves them only once they are filled.
  h.calls.length = 0;
  const release = hold("export_config");
  await showSettings(info);
  await until(async () => (await page.getAttribute(`${v}.pandoc-info`, "class")).includes("ok"), "the probe");
  await sleep(100);
  assert.equal(calls("export_config_set").length, 0);
  release();
  await until(() => calls("export_config_set").length === 1, "the saved configuration");
  assert.deepEqual(calls("export_config_set")[0].args, { exportDir: "/srv/out", templateDir: "/srv/tpl", pandoc: PANDOC });
  assert.equal(await page.locator(`${v}.tpl-dir`).count(), 0);
  assert.match(await page.textContent(`${v}.pandoc-card`), /They can only be changed here on the server/);

  // A changed folder is saved, trimmed.
  await page.fill(`${v}.server-dir`, " /srv/new ");
  await page.press(`${v}.server-dir`, "Tab");
  await until(() => calls("export_config_set").length === 2, "the second save");
  assert.deepEqual(calls("export_config_set")[1].args, { exportDir: "/srv/new", templateDir: "/srv/tpl", pandoc: PANDOC });
  // An emptied program path saves at once, without a probe.
  const probes = calls("pandoc_probe").length;
  await page.fill(`${v}.pandoc-path`, "");
  await page.press(`${v}.pandoc-path`, "Tab");
  await until(() => calls("export_config_set").length === 3, "the third save");
  assert.deepEqual(calls("export_config_set")[2].args, { exportDir: "/srv/new", templateDir: "/srv/tpl", pandoc: "" });
  assert.equal(calls("pandoc_probe").length, probes);
  // A failed probe saves nothing; a refused save is a toast.
  await page.fill(`${v}.pandoc-path`, NOT_PROGRAM);
  await page.press(`${v}.pandoc-path`, "Tab");
  await until(async () => (await page.getAttribute(`${v}.pandoc-info`, "class")).includes("err"), "the failure");
  await sleep(100);
  assert.equal(calls("export_config_set").length, 3);
  fakes.set("export_config_set", () => {
    throw new CommandError({ code: "PERMISSION_DENIED", key: "PERMISSION_DENIED.x", params: {}, message: "refused here" });
  });
  await page.fill(`${v}.server-tpl`, "/srv/t2");
  await page.press(`${v}.server-tpl`, "Tab");
  assert.deepEqual(await nextToast(), { text: "refused here", kind: "error", ms: 8000 });
  fakes.delete("export_config_set");
  assert.deepEqual(await serverConfig(), { export_dir: "/srv/new", template_dir: "/srv/tpl", pandoc: "" });

  // The attachment limit: rounded, at least 1.
  await until(async () => !(await page.isHidden(`${v}.attach-max-field`)), "the size field");
  assert.equal(await page.inputValue(`${v}.attach-max`), "500");
  assert.deepEqual(await page.$eval(`${v}.attach-max`, (i) => [i.type, i.min, i.step]), ["number", "1", "1"]);
  for (const [typed, mb] of [
    ["0", 1],
    ["", 1],
    ["-4", 1],
    ["2.6", 3],
    ["40", 40],
  ]) {
    await page.fill(`${v}.attach-max`, typed);
    await page.press(`${v}.attach-max`, "Tab");
    assert.deepEqual(await nextToast(), { text: `Largest attachment: ${mb} MB`, kind: "ok", ms: 4000 }, typed);
    assert.deepEqual(calls("attach_max_set").at(-1).args, { mb }, typed);
    assert.equal(await h.backend.call("attach_max_get"), mb, typed);
    assert.equal(await page.inputValue(`${v}.attach-max`), String(mb));
  }
  fakes.set("attach_max_set", () => {
    throw new CommandError({ code: "INVALID", key: "INVALID.x", params: {}, message: "too large" });
  });
  await page.fill(`${v}.attach-max`, "9");
  await page.press(`${v}.attach-max`, "Tab");
  assert.deepEqual(await nextToast(), { text: "too large", kind: "error", ms: 8000 });
  assert.equal(await h.backend.call("attach_max_get"), 40);
});

test("the language: a change is saved at once and relabels the window; the current one does nothing", async () => {
  await showSettings();
  const v = ".view-settings ";
  assert.deepEqual(await page.$$eval(`${v}select.language option`, (os) => os.map((o) => [o.value, o.textContent])), [
    ["de", "Deutsch"],
    ["en", "English"],
    ["fr", "Français"],
    ["ja", "日本語"],
    ["es", "Español"],
    ["zh", "简体中文"],
    ["pt", "Português (Brasil)"],
  ]);
  assert.equal(await page.inputValue(`${v}select.language`), "en");
  const saves = () => calls("settings_save").length;
  const langEvents = () => calls("shell:emit").filter((c) => c.args.event === "orvalin:lang");
  const before = saves();
  await page.selectOption(`${v}select.language`, "en");
  await sleep(400);
  assert.equal(saves(), before, "the current language saves nothing");
  assert.equal(langEvents().length, 0);

  await page.selectOption(`${v}select.language`, "fr");
  // Saved before the settings' collecting time would have passed.
  await until(() => h.settings.language === "fr", "the saved language", 12);
  assert.equal(saves(), before + 1);
  await until(() => langEvents().length === 1, "the language event");
  assert.equal(langEvents()[0].args.payload, "fr");
  // The window relabels: the view comes again with the new choice.
  await until(
    async () => (await page.locator(`${v}select.language`).count()) === 1 && (await page.inputValue(`${v}select.language`)) === "fr",
    "the relabelled view",
  );
  assert.equal(await page.getAttribute("html", "lang"), "fr");
  // The French tables were fetched for the change: the view speaks French.
  const speaks = async (table) => (await page.textContent(".view-settings")).includes(table["settings.language.note"]);
  await until(() => speaks(FR), "the French texts");
  // And on to Japanese, whose tables come the same way.
  await page.selectOption(`${v}select.language`, "ja");
  await until(() => speaks(JA), "the Japanese texts");
  assert.equal(await page.getAttribute("html", "lang"), "ja");
});
