// The users view on the built bundle in Chromium with the real back end (the
// command bridge): the accounts table by kind, role and restriction, the
// server's switches and the kind hint, session limits as whole numbers, the
// grants panel's check marks, filter and saving (also when a save breaks
// off), adding accounts, and a client session against a server the test
// starts: refusals without remote administration or as a non-administrator,
// and a demotion that holds from the next request on. Names, realm names and
// error texts with markup show as text.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, assetPath, bridgePath, recordToasts, settle, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const tmp = mkdtempSync(join(tmpdir(), "orv-users-"));
const PW = "geheim123";
const REMOTE_OFF =
  "Remote administration is switched off on the server. Switch it on at the server computer: page “Server” → Remote administration (without GUI: orvalin_headless server remote-admin DIR on).";

// Commands the test answers or holds itself: cmd → async (args) => value |
// Harness.PASS.
const fakes = new Map();
const handler = (cmd, args) => (fakes.has(cmd) ? fakes.get(cmd)(args) : Harness.PASS);

let h;
let page; // the main window
// The server bridges of the running test; afterEach ends them.
let servers = [];
before(async () => {
  h = await Harness.start({ dist, bridge: true, handler });
  await recordToasts(h.context);
  const accepted = { version: (await h.backend.call("eula_text")).version, at: 1700000000000 };
  h.settings = { language: "en", eulaAccepted: accepted };
  page = await h.open("main");
  await page.waitForSelector(".app .start");
  await page.evaluate(async (src) => {
    window.app = await import(src);
  }, assetPath(dist, /^app-\w+\.js$/));
});
after(async () => {
  if (h) await h.close();
  rmSync(tmp, { recursive: true, force: true });
});
afterEach(async () => {
  fakes.clear();
  await page.evaluate(() => app.currentSession() !== null && app.closeSession());
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
  h.calls.length = 0;
  await page.evaluate(() => {
    window.toasts.length = 0;
    for (const t of document.querySelectorAll(".toast")) t.remove();
  });
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const calls = (cmd) => h.calls.filter((c) => c.cmd === cmd);
const call = (cmd, args = {}) => h.backend.call(cmd, args);
let folders = 0;
const folder = (name) => join(tmp, `${name}-${++folders}`);

const addUser = (b, name, role = "user", kind = "human") => b.call("user_add", { name, password: PW, role, kind });

// Enters the session and shows the users view with its accounts read.
async function showUsers(info) {
  await page.evaluate((s) => app.setSession(s), info);
  await page.waitForSelector(".view-workspace:not([hidden])");
  await reshow();
}

// Shows the view again from another one: a fresh activation.
async function reshow() {
  await page.evaluate(() => app.showView("workspace"));
  const n = calls("users").length;
  await page.click('.nav-item[data-view="users"]');
  await page.waitForSelector(".view-users:not([hidden])");
  await until(() => calls("users").length > n, "the accounts read");
  await settle(h);
}

// A hosted server of the page's back end that `build` fills.
async function hosted(build = async () => {}) {
  const dir = folder("hosted");
  await call("server_init", { dir, admin: "admin", password: PW, names: [], serverName: "Accounts" });
  const info = await call("server_start", { dir, listen: "127.0.0.1:0" });
  await build(h.backend);
  await showUsers(info);
}

// A server in a bridge of its own that `build` fills; the page's back end
// connects to it as `user`. Remote administration is off unless `build`
// switches it on.
async function remote(build = async () => {}) {
  const server = await Harness.bridge();
  servers.push(server);
  const dir = folder("server");
  await server.call("server_init", { dir, admin: "admin", password: PW, names: [], serverName: "Remote" });
  await server.call("server_start", { dir, listen: "127.0.0.1:0" });
  const { addr } = await server.call("server_status");
  await build(server);
  const base = folder("client");
  const { fingerprint } = await call("client_probe", { server: addr, base });
  const connDir = await call("client_trust", { server: addr, base, label: "Remote", fingerprint });
  return {
    server,
    addr,
    fingerprint,
    connect: async (user) => {
      if (await call("session_info")) await page.evaluate(() => app.closeSession());
      await showUsers(await call("client_connect", { server: addr, user, password: PW, dir: connDir }));
    },
  };
}

const toasts = () => page.evaluate(() => window.toasts);
const clearToasts = () => page.evaluate(() => (window.toasts.length = 0));
async function waitToast(kind, text, ms) {
  try {
    await until(async () => (await toasts()).some(([k, t]) => k === kind && t === text), `toast ${kind} “${text}”`);
  } catch (e) {
    e.message += "; shown: " + JSON.stringify(await toasts());
    throw e;
  }
  if (ms !== undefined) assert.deepEqual((await toasts()).find(([k, t]) => k === kind && t === text), [kind, text, ms]);
}

const V = ".view-users";
const row = (name) => `${V} .user-row[data-name="${name}"]`;
const panel = `${V} .us-grants-row`;

// The accounts table: [id, name, role cell, headless, sessions, sees all
// (null: no box), grants button (enabled, or its title)].
function userRows() {
  return page.$$eval(`${V} .user-row`, (rows) =>
    rows.map((r) => {
      const all = r.querySelector(".us-all");
      const b = r.querySelector(".user-grants button");
      return [
        r.querySelector("code").textContent,
        r.querySelector(".user-name").textContent,
        r.querySelector(".user-role").textContent,
        r.querySelector(".hl-user").checked,
        r.querySelector(".us-max").value,
        all ? all.checked : null,
        b.classList.contains("us-grants-btn") && !b.disabled ? "enabled" : b.title,
      ];
    }),
  );
}

// The open panel's lines: [realm cell, read, write, shown].
function grantRows() {
  return page.$$eval(`${panel} .us-grants-table tbody tr`, (rows) =>
    rows.map((r) => [r.querySelector(".g-realm").textContent, r.querySelector(".g-read").checked, r.querySelector(".g-write").checked, !r.hidden]),
  );
}
const columnBoxes = () => page.$eval(panel, (p) => [p.querySelector(".g-all-read").checked, p.querySelector(".g-all-write").checked]);

async function openGrants(name) {
  await page.click(`${row(name)} .us-grants-btn`);
  await page.waitForSelector(`${panel} h3`);
  await settle(h);
}

// The row of the line for realm `n` in the open panel.
const line = (n) => `${panel} .us-grants-table tbody tr:has(.g-realm:text-matches("^R${n}[ “]"))`;

// Types into a field and leaves it, which commits the value.
async function typeInto(selector, text) {
  await page.fill(selector, "");
  await page.focus(selector);
  await page.keyboard.type(text);
  await page.keyboard.press("Tab");
}

const grantsOf = async (b, name) =>
  (await b.call("user_grants", { name }))
    .sort((x, y) => x.realm - y.realm)
    .map((g) => `${g.realm}:${g.read ? "r" : "-"}${g.write ? "w" : "-"}`).join(" ");

test("the accounts by kind, role and restriction; the table's heads and the add form", async () => {
  await hosted(async (b) => {
    await addUser(b, "chef", "admin");
    await addUser(b, "ulla");
    await addUser(b, "rita");
    await b.call("user_set_restricted", { name: "rita", on: true });
    await addUser(b, "bot", "user", "ai");
    await addUser(b, "robo", "admin", "ai");
    await addUser(b, "cron", "user", "automation");
    await b.call("user_set_max_sessions", { name: "ulla", max: 4 });
  });
  assert.equal(await page.textContent(`${V} h1`), "Users");
  assert.deepEqual(
    await page.$$eval(`${V} .users-table th`, (ths) => ths.map((th) => [th.textContent, th.title])),
    [
      ["ID", ""],
      ["Name", ""],
      ["Role", ""],
      ["Headless", "May this account sign in as a headless client (scripts, automation)?"],
      ["Sessions", "Maximum simultaneous sessions (0 = unlimited)"],
      ["Grants", ""],
    ],
  );
  const ADMIN = "Administrators may do everything – grants have no effect for them.";
  const HUMAN = "This account sees all realms – it only needs grants once you switch off “sees all realms”.";
  assert.deepEqual(await userRows(), [
    ["1", "admin", "Administrator", false, "0", null, ADMIN],
    ["2", "chef", "Administrator", false, "0", null, ADMIN],
    ["3", "ulla", "User", false, "4", true, HUMAN],
    ["4", "rita", "User", false, "0", false, "enabled"],
    ["5", "bot", "User AI", true, "1", null, "enabled"],
    ["6", "robo", "Administrator AI", true, "1", null, ADMIN],
    ["7", "cron", "User Automation", true, "1", null, "enabled"],
  ]);
  assert.deepEqual(await page.$$eval(`${row("robo")} .user-role .tag`, (ts) => ts.map((t) => t.className)), ["tag role-admin", "tag"]);
  assert.equal(await page.getAttribute(`${row("ulla")} .us-all-label`, "title"), "On: the account sees all realms. Off: only the realms you grant under “Grants” (realms it creates itself are granted automatically).");
  assert.equal(await page.textContent(`${row("ulla")} .us-all-label`), "sees all realms");

  assert.deepEqual(await page.$$eval(`${V} .urole option`, (os) => os.map((o) => [o.value, o.textContent])), [
    ["user", "User"],
    ["admin", "Administrator"],
  ]);
  assert.deepEqual(await page.$$eval(`${V} .ukind option`, (os) => os.map((o) => [o.value, o.textContent])), [
    ["human", "Human"],
    ["ai", "AI"],
    ["automation", "Automation"],
  ]);
  assert.equal(await page.getAttribute(`${V} .upw`, "autocomplete"), "new-password");
  assert.equal(await page.getAttribute(`${V} .uname`, "autocomplete"), "off");
});

test("the server's switches, the kind hint with the switch on, off and unknown, and the accounts' settings", async () => {
  await hosted(async (b) => {
    await addUser(b, "ulla");
  });
  const hint = () =>
    page.$eval(`${V} .users-add`, (c) => [!c.querySelector(".ukind-hint").hidden, c.querySelector(".ukind-warn").hidden ? null : c.querySelector(".ukind-warn").textContent]);
  const warning = (state) => `The global headless switch above is currently ${state} – without it the account cannot sign in.`;

  assert.equal(await page.isChecked(`${V} .hl-global`), false);
  assert.equal(await page.isEnabled(`${V} .hl-global`), true);
  assert.equal(await page.inputValue(`${V} .ai-realms`), String(await call("ai_realm_limit_get")));
  assert.deepEqual(await hint(), [false, null]);
  await page.selectOption(`${V} .ukind`, "ai");
  assert.deepEqual(await hint(), [true, warning("off")]);

  await page.check(`${V} .hl-global`);
  await waitToast("ok", "Server headless access: on", 4000);
  assert.equal(await call("server_headless"), true);
  assert.deepEqual(await hint(), [true, null]);
  await page.selectOption(`${V} .ukind`, "automation");
  assert.deepEqual(await hint(), [true, null]);
  await page.selectOption(`${V} .ukind`, "human");
  assert.deepEqual(await hint(), [false, null]);

  // A refused switch goes back and keeps the state the hint knows.
  fakes.set("server_headless_set", async () => {
    throw new CommandError({ code: "IO_ERROR", message: "<b>disk</b> & full" });
  });
  await page.click(`${V} .hl-global`);
  await waitToast("error", "<b>disk</b> & full", 8000);
  assert.equal(await page.isChecked(`${V} .hl-global`), true);
  assert.equal(await page.locator(".toast b").count(), 0);
  fakes.clear();
  await page.uncheck(`${V} .hl-global`);
  await waitToast("ok", "Server headless access: off", 4000);
  await page.selectOption(`${V} .ukind`, "ai");
  assert.deepEqual(await hint(), [true, warning("off")]);

  // Unreadable: switch and quota disabled until the next activation, the
  // warning says unknown.
  fakes.set("server_headless", async () => {
    throw new CommandError({ code: "IO_ERROR", message: "gone" });
  });
  fakes.set("ai_realm_limit_get", async () => {
    throw new CommandError({ code: "IO_ERROR", message: "gone" });
  });
  await reshow();
  assert.equal(await page.isDisabled(`${V} .hl-global`), true);
  assert.equal(await page.isDisabled(`${V} .ai-realms`), true);
  assert.deepEqual(await hint(), [true, warning("unknown")]);
  fakes.clear();
  await reshow();
  assert.equal(await page.isEnabled(`${V} .hl-global`), true);
  assert.equal(await page.isEnabled(`${V} .ai-realms`), true);
  assert.deepEqual(await hint(), [true, warning("off")]);

  // Numbers: rounded, never below 0, written back before they are sent.
  await typeInto(`${V} .ai-realms`, "2.6");
  await waitToast("ok", "Realm quota for AI/automation: 3", 4000);
  assert.equal(await page.inputValue(`${V} .ai-realms`), "3");
  assert.equal(await call("ai_realm_limit_get"), 3);
  const max = `${row("ulla")} .us-max`;
  const stored = async () => (await call("users")).find((u) => u.name === "ulla").max_sessions;
  await typeInto(max, "2.6");
  await waitToast("ok", "ulla: at most 3 sessions at a time", 4000);
  assert.equal(await page.inputValue(max), "3");
  assert.equal(await stored(), 3);
  await typeInto(max, "-4");
  await waitToast("ok", "ulla: unlimited sessions", 4000);
  assert.equal(await page.inputValue(max), "0");
  assert.equal(await stored(), 0);
  await typeInto(max, "0.4");
  await until(async () => calls("user_set_max_sessions").length === 3, "the third limit");
  assert.deepEqual(calls("user_set_max_sessions").map((c) => c.args.max), [3, 0, 0]);
  assert.deepEqual(calls("ai_realm_limit_set").map((c) => c.args.limit), [3]);

  // A refused limit keeps the corrected number in the field.
  fakes.set("user_set_max_sessions", async () => {
    throw new CommandError({ code: "IO_ERROR", message: "no" });
  });
  await typeInto(max, "7.2");
  await waitToast("error", "no", 8000);
  assert.equal(await page.inputValue(max), "7");
  assert.equal(await stored(), 0);
  fakes.clear();

  // Headless per account; a failure puts the box back.
  await page.check(`${row("ulla")} .hl-user`);
  await waitToast("ok", "Headless for ulla: on", 4000);
  assert.equal((await call("users")).find((u) => u.name === "ulla").headless, true);
  fakes.set("user_set_headless", async () => {
    throw new CommandError({ code: "IO_ERROR", message: "no" });
  });
  await clearToasts();
  await page.click(`${row("ulla")} .hl-user`);
  await waitToast("error", "no", 8000);
  assert.equal(await page.isChecked(`${row("ulla")} .hl-user`), true);
  fakes.clear();

  // Sees all realms: off restricts and gives a usable grants button.
  const n = calls("users").length;
  await page.uncheck(`${row("ulla")} .us-all`);
  await waitToast("ok", "ulla now only sees granted realms – please set them under “Grants”.", 6000);
  assert.deepEqual(calls("user_set_restricted").at(-1).args, { name: "ulla", on: true });
  await until(() => calls("users").length > n, "the view read again");
  await page.waitForSelector(`${row("ulla")} .us-grants-btn:enabled`);
  assert.equal(await page.isChecked(`${row("ulla")} .us-all`), false);
  fakes.set("user_set_restricted", async () => {
    throw new CommandError({ code: "IO_ERROR", message: "no" });
  });
  await page.click(`${row("ulla")} .us-all`);
  await waitToast("error", "no", 8000);
  assert.equal(await page.isChecked(`${row("ulla")} .us-all`), false);
  fakes.clear();
  await page.check(`${row("ulla")} .us-all`);
  await waitToast("ok", "ulla now sees all realms.", 6000);
  await page.waitForSelector(`${row("ulla")} .user-grants button:disabled`);
  assert.equal((await call("users")).find((u) => u.name === "ulla").restricted, false);
});

test("the grants panel: lines, check marks, column boxes, the filter, toggling, and one grant_set per changed realm", async () => {
  await hosted(async (b) => {
    for (const name of ["One", "Two", "<b>Fett</b> & Co", "Four", "Five", "Six", "Seven", "Eight", "Nine"]) {
      await b.call("realm_create", { realm: 0, name, long: "" });
    }
    for (const name of ["rita", "cron"]) {
      await addUser(b, name, "user", name === "cron" ? "automation" : "human");
    }
    await b.call("user_set_restricted", { name: "rita", on: true });
    await b.call("grant_set", { name: "rita", realm: 1, read: true, write: false });
    await b.call("grant_set", { name: "rita", realm: 2, read: true, write: true });
  });
  await openGrants("rita");
  assert.equal(await page.$eval(row("rita"), (r) => r.nextElementSibling.className), "us-grants-row");
  assert.equal(await page.$eval(`${panel} > td`, (td) => td.colSpan), 6);
  assert.equal(await page.textContent(`${panel} h3`), "Grants for rita");
  assert.equal(await page.getAttribute(`${panel} .g-filter`, "placeholder"), "Find realm …");
  assert.deepEqual(await grantRows(), [
    ["R1 “One”", true, false, true],
    ["R2 “Two”", true, true, true],
    ["R3 “<b>Fett</b> & Co”", false, false, true],
    ["R4 “Four”", false, false, true],
    ["R5 “Five”", false, false, true],
    ["R6 “Six”", false, false, true],
    ["R7 “Seven”", false, false, true],
    ["R8 “Eight”", false, false, true],
    ["R9 “Nine”", false, false, true],
  ]);
  assert.equal(await page.locator(`${panel} b`).count(), 0, "a realm name is text");
  assert.deepEqual(await columnBoxes(), [false, false]);

  // write takes read along; losing read loses write.
  await page.check(`${line(3)} .g-write`);
  await page.uncheck(`${line(2)} .g-read`);
  assert.deepEqual((await grantRows()).slice(0, 3), [
    ["R1 “One”", true, false, true],
    ["R2 “Two”", false, false, true],
    ["R3 “<b>Fett</b> & Co”", true, true, true],
  ]);
  await page.click(`${panel} .g-save`);
  await waitToast("ok", "Grants for rita saved (changes: 2)", 5000);
  assert.deepEqual(
    calls("grant_set").map((c) => c.args),
    [
      { name: "rita", realm: 2, read: false, write: false },
      { name: "rita", realm: 3, read: true, write: true },
    ],
  );
  assert.equal(await page.locator(panel).count(), 0);
  assert.equal(await grantsOf(h.backend, "rita"), "1:r- 3:rw");

  // Reopened from the server; nothing changed is nothing sent.
  await openGrants("rita");
  assert.deepEqual((await grantRows()).slice(0, 3).map((r) => [r[1], r[2]]), [[true, false], [false, false], [true, true]]);
  await page.click(`${panel} .g-save`);
  await waitToast("info", "No changes", 4000);
  assert.equal(await page.locator(panel).count(), 1);
  assert.equal(calls("grant_set").length, 2);

  // The column boxes set every line and follow single changes.
  await page.check(`${panel} .g-all-write`);
  assert.ok((await grantRows()).every((r) => r[1] && r[2]));
  assert.deepEqual(await columnBoxes(), [true, true]);
  await page.uncheck(`${line(5)} .g-write`);
  assert.deepEqual(await columnBoxes(), [true, false]);
  await page.uncheck(`${panel} .g-all-read`);
  assert.ok((await grantRows()).every((r) => !r[1] && !r[2]));
  assert.deepEqual(await columnBoxes(), [false, false]);
  await page.check(`${panel} .g-all-read`);
  assert.ok((await grantRows()).every((r) => r[1] && !r[2]));
  assert.deepEqual(await columnBoxes(), [true, false]);

  // The filter hides lines by their realm cell, without case.
  await page.fill(`${panel} .g-filter`, "FETT");
  assert.deepEqual((await grantRows()).filter((r) => r[3]).map((r) => r[0]), ["R3 “<b>Fett</b> & Co”"]);
  await page.fill(`${panel} .g-filter`, "r1 ");
  assert.deepEqual((await grantRows()).filter((r) => r[3]).map((r) => r[0]), ["R1 “One”"]);
  await page.fill(`${panel} .g-filter`, "  ");
  assert.equal((await grantRows()).filter((r) => r[3]).length, 9);

  // Close drops the changes.
  await page.click(`${panel} .g-close`);
  assert.equal(await page.locator(panel).count(), 0);
  assert.equal(calls("grant_set").length, 2);
  assert.equal(await grantsOf(h.backend, "rita"), "1:r- 3:rw");

  // The button toggles its panel; another account's closes the first.
  await openGrants("rita");
  await page.click(`${row("rita")} .us-grants-btn`);
  assert.equal(await page.locator(panel).count(), 0);
  await openGrants("rita");
  await openGrants("cron");
  assert.equal(await page.locator(panel).count(), 1);
  assert.equal(await page.$eval(row("cron"), (r) => r.nextElementSibling.className), "us-grants-row");
  assert.equal(await page.textContent(`${panel} h3`), "Grants for cron");
  assert.deepEqual(await columnBoxes(), [false, false]);

  // Grants that cannot be read: the reason and nothing else.
  fakes.set("user_grants", async () => {
    throw new CommandError({ code: "IO_ERROR", message: "<u>unreadable</u>" });
  });
  await page.click(`${row("rita")} .us-grants-btn`);
  await page.waitForSelector(`${panel} .us-grants p.warn`);
  assert.deepEqual(await page.$$eval(`${panel} .us-grants > *`, (es) => es.map((e) => [e.tagName, e.className, e.textContent])), [
    ["P", "small warn", "<u>unreadable</u>"],
  ]);
  fakes.clear();
  await page.click(`${row("rita")} .us-grants-btn`);
  assert.equal(await page.locator(panel).count(), 0);

  // Eight lines, one of them a grant on a realm the list does not show: no
  // filter, and the unlisted grant can be withdrawn.
  fakes.set("realms", async () => (await call("realms")).filter((r) => r.realm !== 1 && r.realm !== 9));
  await openGrants("rita");
  assert.equal(await page.locator(`${panel} .g-filter`).count(), 0);
  const rows = await grantRows();
  assert.equal(rows.length, 8);
  assert.deepEqual(rows[0], ["R1 (not in the realm list)", true, false, true]);
  await page.uncheck(`${line(1)} .g-read`);
  await page.click(`${panel} .g-save`);
  await waitToast("ok", "Grants for rita saved (changes: 1)", 5000);
  assert.deepEqual(calls("grant_set").at(-1).args, { name: "rita", realm: 1, read: false, write: false });
  assert.equal(await grantsOf(h.backend, "rita"), "3:rw");
});

test("long lists: a screenful first and the rest in order; lines drawn later follow the column boxes and the filter", async () => {
  const names = Array.from({ length: 59 }, (_, i) => "u" + String(i + 1).padStart(2, "0"));
  await hosted(async (b) => {
    for (let i = 1; i <= 120; i++) await b.call("realm_create", { realm: 0, name: "Realm " + i, long: "" });
    for (const name of names) await addUser(b, name);
    await b.call("user_set_restricted", { name: "u59", on: true });
  });
  await until(async () => (await page.locator(`${V} .user-row`).count()) === 60, "every account drawn");
  assert.deepEqual(await page.$$eval(`${V} .user-row .user-name`, (ns) => ns.map((n) => n.textContent)), ["admin", ...names]);

  // In the task that draws the panel's first lines: a column box and the
  // filter, before the other lines exist.
  const early = await page.evaluate(async () => {
    const view = document.querySelector(".view-users");
    view.querySelector('.user-row[data-name="u59"] .us-grants-btn').click();
    await new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        if (!view.querySelector(".us-grants-table tbody tr")) return;
        seen.disconnect();
        resolve();
      });
      seen.observe(view, { childList: true, subtree: true });
    });
    const drawn = view.querySelectorAll(".us-grants-table tbody tr").length;
    const all = view.querySelector(".g-all-write");
    all.checked = true;
    all.dispatchEvent(new Event("change", { bubbles: true }));
    const filter = view.querySelector(".g-filter");
    filter.value = "realm 11";
    filter.dispatchEvent(new Event("input", { bubbles: true }));
    return drawn;
  });
  assert.ok(early < 120, `${early} lines drawn at once`);
  await until(async () => (await page.locator(`${panel} .us-grants-table tbody tr`).count()) === 120, "every line drawn");
  const rows = await grantRows();
  assert.deepEqual(rows.map((r) => r[0]), Array.from({ length: 120 }, (_, i) => `R${i + 1} “Realm ${i + 1}”`));
  assert.ok(rows.every((r) => r[1] && r[2]), "every line read and write");
  assert.deepEqual(rows.filter((r) => r[3]).map((r) => r[0].split(" ")[0]), ["R11", ...Array.from({ length: 10 }, (_, i) => "R" + (110 + i))]);
  assert.deepEqual(await columnBoxes(), [true, true]);
  await page.click(`${panel} .g-save`);
  await waitToast("ok", "Grants for u59 saved (changes: 120)", 5000);
  assert.equal((await call("user_grants", { name: "u59" })).filter((g) => g.read && g.write).length, 120);
});

test("a save that breaks off reports how far it came and reopens from what the server holds; no realms, no save", async () => {
  await hosted(async (b) => {
    await addUser(b, "bot", "user", "ai");
    await addUser(b, "leer", "user", "ai");
  });
  // No content realms yet.
  await openGrants("leer");
  assert.equal(await page.textContent(`${panel} .us-grants p.dim:not(.small)`), "There are no content realms yet.");
  assert.equal(await page.isDisabled(`${panel} .g-save`), true);
  assert.equal(await page.locator(`${panel} .us-grants-table`).count(), 0);

  for (let i = 1; i <= 6; i++) await call("realm_create", { realm: 0, name: "R" + i, long: "" });
  await call("grant_set", { name: "bot", realm: 6, read: true, write: true });
  await openGrants("bot");
  for (const n of [1, 2, 3, 4]) await page.check(`${line(n)} .g-read`);
  await page.uncheck(`${line(6)} .g-read`);
  // The third change is refused.
  let sent = 0;
  fakes.set("grant_set", async () => {
    sent++;
    if (sent === 3) throw new CommandError({ code: "IO_ERROR", message: "<i>lost</i>" });
    return Harness.PASS;
  });
  await page.click(`${panel} .g-save`);
  await waitToast("error", "2 of 5 changes saved, then an error: <i>lost</i>", 10000);
  assert.deepEqual(calls("grant_set").map((c) => c.args.realm), [1, 2, 3]);
  assert.equal(await grantsOf(h.backend, "bot"), "1:r- 2:r- 6:rw");
  await page.waitForSelector(`${panel} h3`);
  await settle(h);
  assert.deepEqual((await grantRows()).map((r) => r[1] + ":" + r[2]), ["true:false", "true:false", "false:false", "false:false", "false:false", "true:true"]);
  assert.equal(await page.locator(".toast i").count(), 0);

  // Refused at once: the error alone.
  sent = 0;
  fakes.set("grant_set", async () => {
    throw new CommandError({ code: "IO_ERROR", message: "none" });
  });
  await clearToasts();
  await page.check(`${line(5)} .g-write`);
  await page.click(`${panel} .g-save`);
  await waitToast("error", "none", 10000);
  await page.waitForSelector(`${panel} h3`);
  await settle(h);
  assert.deepEqual((await grantRows())[4].slice(1, 3), [false, false]);
});

test("adding accounts: trimmed name, the password as typed, the toasts by kind; the server's refusals shown as text", async () => {
  await hosted();
  await page.fill(`${V} .uname`, "  neu ");
  await page.fill(`${V} .upw`, " geheim 123 ");
  await page.click(`${V} .do`);
  await waitToast("ok", "User neu added", 4000);
  assert.deepEqual(calls("user_add").at(-1).args, { name: "neu", password: " geheim 123 ", role: "user", kind: "human" });
  assert.equal(await page.inputValue(`${V} .upw`), "");
  await page.waitForSelector(row("neu"));

  await page.fill(`${V} .uname`, "agent");
  await page.fill(`${V} .upw`, PW);
  await page.selectOption(`${V} .urole`, "user");
  await page.selectOption(`${V} .ukind`, "ai");
  await page.click(`${V} .do`);
  await waitToast("ok", "User agent added – now release realms under “Grants”", 8000);
  await page.waitForSelector(row("agent"));
  assert.deepEqual((await userRows()).at(-1), ["3", "agent", "User AI", true, "1", null, "enabled"]);

  // The server checks names and passwords; its texts show as they are.
  const refusals = [
    ["<b>x</b>", PW, "User name '<b>x</b>' (1–64 characters: a–z, 0–9, . _ -)"],
    ["kurz", "abc", null],
    ["neu", PW, null],
  ];
  for (const [name, password, text] of refusals) {
    await clearToasts();
    await page.fill(`${V} .uname`, name);
    await page.fill(`${V} .upw`, password);
    await page.click(`${V} .do`);
    await until(async () => (await toasts()).length > 0, "the refusal");
    const [kind, shown, ms] = (await toasts())[0];
    assert.equal(kind, "error");
    assert.equal(ms, 8000);
    if (text !== null) assert.equal(shown, text);
    assert.equal(await page.inputValue(`${V} .upw`), password, "a refused password stays for the next try");
  }
  assert.equal(await page.locator(".toast b").count(), 0);
  assert.deepEqual((await call("users")).map((u) => u.name), ["admin", "neu", "agent"]);
});

test("a client session: refused without remote administration or as a non-administrator, and a demotion holds at once", async () => {
  const r = await remote(async (s) => {
    await addUser(s, "ulla");
    await addUser(s, "boss", "admin");
    await s.call("realm_create", { realm: 0, name: "Book", long: "" });
  });
  const refused = async (text) => {
    assert.deepEqual(await page.$$eval(`${V} .users-table tbody tr`, (rs) => rs.map((tr) => [tr.cells.length, tr.cells[0].colSpan, tr.textContent])), [[1, 6, text]]);
    assert.equal(await page.isDisabled(`${V} .hl-global`), true);
    assert.equal(await page.isDisabled(`${V} .ai-realms`), true);
  };

  // Remote administration off: every command is refused.
  await r.connect("admin");
  await refused(REMOTE_OFF);
  await page.selectOption(`${V} .ukind`, "ai");
  assert.equal(await page.textContent(`${V} .ukind-warn`), "The global headless switch above is currently unknown – without it the account cannot sign in.");
  await page.fill(`${V} .uname`, "neu");
  await page.fill(`${V} .upw`, PW);
  await page.click(`${V} .do`);
  await waitToast("error", REMOTE_OFF, 8000);

  // Switched on at the server: the next activation administers.
  await r.server.call("server_remote_admin_set", { on: true });
  await reshow();
  assert.deepEqual((await userRows()).map((u) => u[1]), ["admin", "ulla", "boss"]);
  assert.equal(await page.isEnabled(`${V} .hl-global`), true);
  await page.check(`${V} .hl-global`);
  await waitToast("ok", "Server headless access: on", 4000);
  assert.equal(await r.server.call("server_headless"), true);

  // Off again while the view stands: the next change is refused at once.
  await r.server.call("server_remote_admin_set", { on: false });
  await clearToasts();
  await page.click(`${row("ulla")} .hl-user`);
  await waitToast("error", REMOTE_OFF, 8000);
  assert.equal(await page.isChecked(`${row("ulla")} .hl-user`), false);
  await reshow();
  await refused(REMOTE_OFF);
  await r.server.call("server_remote_admin_set", { on: true });

  // A user who is no administrator.
  await r.connect("ulla");
  await refused("Administrators only");

  // An administrator demoted by another one while signed in: refused from
  // the next request on.
  await r.connect("boss");
  assert.equal((await userRows()).length, 3);
  await demote(r, "boss");
  await clearToasts();
  await page.fill(`${row("ulla")} .us-max`, "2");
  await page.press(`${row("ulla")} .us-max`, "Tab");
  await waitToast("error", "Administrators only", 8000);
  assert.equal((await r.server.call("users")).find((u) => u.name === "ulla").max_sessions, 0);
  await reshow();
  await refused("Administrators only");
});

// The server's admin makes `name` a plain user through the headless client
// of the same build, as another administrator's computer would.
async function demote(r, name) {
  const cli = process.env.ORV_HEADLESS ?? resolve(dirname(bridgePath()), "../../cli/orvalin_headless");
  assert.ok(existsSync(cli), `no headless client at ${cli}: build it, or name it in ORV_HEADLESS`);
  await r.server.call("server_headless_set", { on: true });
  await r.server.call("user_set_headless", { name: "admin", on: true });
  const profile = folder("profile");
  const run = (args, lines = []) => {
    const input = lines.map((l) => JSON.stringify(l) + "\n").join("");
    const p = spawnSync(cli, args, { encoding: "utf8", input, timeout: 30000 });
    assert.equal(p.status, 0, `${args.join(" ")}: ${p.stdout}${p.stderr}`);
    return p.stdout;
  };
  run(["profile", "init", profile, "--mode", "remote", "--server", r.addr, "--user", "admin"]);
  const replies = run(["headless", "client", "--profile", profile], [
    { op: "login", password: PW, trust: r.fingerprint },
    { op: "user_update", name, role: "user" },
  ])
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l));
  assert.deepEqual(replies.map((x) => x.ok), [true, true], JSON.stringify(replies));
}
