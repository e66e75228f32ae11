// The health view on the built bundle in Chromium with the real back end
// (the command bridge): a single store's figures, detail and history, the
// live timer only while the view is shown in an administrator's session;
// Mr. Limiter's dialogue from a seeded source and a set clock, the mild and
// off modes, chatty mode and the question box, scenes with markup shown as
// text; a hosted server and the health events with the sidebar dot; a
// client session against a server on 127.0.0.1 port 0; and offline, where
// only the dialogue is left.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, assetPath, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const tmp = mkdtempSync(join(tmpdir(), "orv-health-"));
const V = ".view-health ";

// Commands the test answers itself: cmd → async (args) => value |
// Harness.PASS.
const overrides = new Map();
const handler = (cmd, args) => (overrides.has(cmd) ? overrides.get(cmd)(args) : Harness.PASS);

let h;
let page; // the main window, opened once
let eula;
let servers = [];
before(async () => {
  h = await Harness.start({ dist, bridge: true, handler });
  // The page's repeating timers, so a test sees the live timer and can run
  // its step itself instead of waiting five seconds.
  await h.context.addInitScript(() => {
    window.intervals = new Map();
    const set = window.setInterval;
    const clear = window.clearInterval;
    window.setInterval = function (fn, ms, ...rest) {
      const id = set.call(this, fn, ms, ...rest);
      window.intervals.set(id, { fn, ms });
      return id;
    };
    window.clearInterval = function (id) {
      window.intervals.delete(id);
      return clear.call(this, id);
    };
  });
  eula = await h.backend.call("eula_text");
});
after(async () => {
  if (h) await h.close();
  rmSync(tmp, { recursive: true, force: true });
});
afterEach(async () => {
  overrides.clear();
  if (page) {
    await page.evaluate(() => window.md.setLimiterChance());
    await page.evaluate(() => window.app.currentSession() !== null && window.app.closeSession());
  }
  await h.backend.call("session_close").catch(() => {});
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
  h.calls.length = 0;
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const call = (cmd, args = {}) => h.backend.call(cmd, args);
const calls = (cmd) => h.calls.filter((c) => c.cmd === cmd);
let folders = 0;
const folder = (name) => join(tmp, `${name}-${++folders}`);

// Hands the main window the session (opening the window the first time)
// with these settings laid over a fresh file.
async function openMain(info, prefs = {}) {
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 }, ...prefs };
  if (!page) {
    page = await h.open("main");
    await page.waitForSelector(".app .topbar");
    await page.evaluate(
      async ([app, md]) => {
        window.app = await import(app);
        window.md = await import(md);
      },
      [assetPath(dist, /^app-\w+\.js$/), assetPath(dist, /^markdown-\w+\.js$/)],
    );
  } else {
    await page.evaluate(async (s) => {
      await window.md.loadSettings();
      return s;
    }, null);
  }
  await page.evaluate((s) => window.app.setSession(s), info);
  await page.waitForSelector(".view-workspace:not([hidden])");
}

// The random source and clock of the dialogue: a seed and a fixed time.
const setChance = (seed, now) => page.evaluate(([s, n]) => window.md.setLimiterChance({ random: s, now: n }), [seed, now]);
// A random source that always draws `x`.
const drawAlways = (x, now) => page.evaluate(([v, n]) => window.md.setLimiterChance({ random: () => v, now: n }), [x, now]);

async function showHealth() {
  await page.click('.nav-item[data-view="health"]');
  await page.waitForSelector(`${V}.health-page`);
  await until(async () => (await page.locator(`${V}.hl-talk > *`).count()) > 0 || (await page.locator(`${V}.hl-talk`).count()) === 1, "the view");
}

// The live timer: the page's 5-second repeating timers.
const liveTimers = () => page.evaluate(() => [...window.intervals.values()].filter((t) => t.ms === 5000).length);

const text = (sel) => page.textContent(V + sel);
const texts = (sel) => page.$$eval(V + sel, (es) => es.map((e) => e.textContent));
const hidden = (sel) => page.$eval(V + sel, (e) => e.hidden || e.closest("[hidden]") !== null);

// What the dialogue shows: per part its kind, speaker and bubbles.
const talk = (sel = ".hl-talk") =>
  page.$$eval(`${V}${sel} > *`, (es) =>
    es.map((e) => {
      if (e.classList.contains("stage")) return ["stage", e.textContent];
      if (e.classList.contains("closing")) return ["closing", [...e.querySelectorAll("p")].map((p) => p.innerText)];
      if (e.classList.contains("felt-note")) return ["felt-note", e.textContent];
      if (!e.classList.contains("turn")) return [e.className, e.textContent];
      return [
        e.className,
        e.querySelector(".who").textContent,
        [...e.querySelectorAll(".bubble")].map((b) => (b.classList.contains("quiet") ? "(dots)" : (b.classList.contains("shout") ? "!" : "") + b.textContent)),
      ];
    }),
  );

async function single() {
  return call("local_open", { dir: folder("store"), create: true });
}

test("a single store: the day's figures, the detail, the history presets and the live timer only while shown", async () => {
  const info = await single();
  await openMain(info);
  await setChance(7, new Date(2023, 2, 15, 10, 30).getTime());
  await showHealth();
  await page.waitForSelector(`${V}.hl-ampel`);
  const value = await call("health");

  // The traffic light and the tiles from the back end's value.
  assert.equal(await page.getAttribute(`${V}.hl-ampel`, "class"), `card hl-ampel ampel-${value.ampel}`);
  assert.deepEqual(await page.$$eval(`${V}.lamp.on`, (ls) => ls.map((l) => l.getAttribute("class"))), [`lamp lamp-${value.ampel} on`]);
  assert.equal(await text(".hl-ampel-title"), `Today: ${value.ampel[0].toUpperCase()}${value.ampel.slice(1)}`);
  assert.equal(await text(".t-wods .tile-value"), value.waits.toLocaleString("en-US"));
  assert.equal(await page.$eval(`${V}.t-hard`, (e) => e.classList.contains("alarm")), value.hard > 0);
  assert.deepEqual(await texts(".hl-tile .tile-label"), ["WoDs today", "Waiting time today", "Hard WoDs", "Under pressure", "Interventions"]);
  assert.equal(await page.locator(`${V}.hc-col`).count(), 24);
  const hour = await page.evaluate((ms) => new Date(ms).getHours(), value.now_ms);
  assert.deepEqual(await page.$$eval(`${V}.hc-col.now`, (cs) => cs.map((c) => [c.dataset.hour, c.querySelector(".hc-label").textContent])), [[String(hour), "now"]]);
  assert.match(await text(".hl-stand"), /^As of .+ · this database$/);
  assert.match(await text(".hl-ram-text"), /^RAM .+ of .+ · limit .+$/);
  assert.equal(await hidden(".hl-msg"), true);
  // The sidebar dot follows the day's light.
  assert.equal(await page.getAttribute('.nav-item[data-view="health"] .nav-ampel', "class"), `nav-ampel zone-${value.ampel}`);

  // The administrators' panel with the limiter's detail.
  assert.equal(await hidden(".hl-admin"), false);
  await page.waitForSelector(`${V}.hl-detail .hl-detail-grid`);
  assert.deepEqual(await texts(".hl-detail h3"), ["Limiter", "Signals (since process start)", "Waiting times (since process start)", "Log file and summary", "Jobs now"].concat(
    (await texts(".hl-detail h3")).length > 5 ? ["Notes"] : [],
  ));
  const detail = await call("health_detail");
  const mode = { active: "active", observe: "observe", dry_run: "dry run" }[detail.limiter.mode];
  assert.equal(await page.$eval(`${V}.dl-limiter dd`, (d) => d.textContent), mode);

  // The scene: a fresh settings file has seen no release, so the newest
  // one is announced, with the count of its scenes.
  const catalogue = await call("limiter_texts", { have: null, lang: "en" });
  const newest = Math.max(...catalogue.texts.filter((s) => s.cat === "release").map((s) => s.rel));
  assert.equal(await text(".hl-lim-mood"), "Mr. Limiter announces");
  const announced = catalogue.texts.find((s) => s.cat === "release" && s.rel === newest);
  await until(() => h.settings.limiterSeenRel === newest && h.settings.limiterRead?.includes(announced.id), "the release noted");
  const available = catalogue.texts.filter((s) => !s.flags.includes("komplett"));
  const first = (await talk())[0];
  assert.equal(first[1], "Mr. Limiter");
  assert.ok(
    first[2][0].includes(String(available.filter((s) => s.rel === newest).length)) && !first[2][0].includes("{neu}"),
    "the count of the release's scenes: " + first[2][0],
  );
  assert.deepEqual(calls("limiter_texts").map((c) => c.args), [{ have: null, lang: "en" }]);

  // The live timer: one while shown; its step refreshes and reloads the
  // detail; off with the box, on again with it.
  assert.equal(await liveTimers(), 1);
  h.calls.length = 0;
  await page.evaluate(() => [...window.intervals.values()].find((t) => t.ms === 5000).fn());
  await until(() => calls("health").length >= 1 && calls("health_detail").length >= 1, "the live step");
  assert.deepEqual(calls("limiter_texts"), [], "the texts of the revision held are not fetched again");
  await page.click(`${V}.hl-live`);
  assert.equal(await liveTimers(), 0);
  await page.click(`${V}.hl-live`);
  assert.equal(await liveTimers(), 1);
  await page.click('.nav-item[data-view="settings"]');
  await page.waitForSelector(".view-settings:not([hidden])");
  assert.equal(await liveTimers(), 0);
  await page.click('.nav-item[data-view="health"]');
  await until(async () => (await liveTimers()) === 1, "the live timer again");

  // The history: the tab applies "30" on the clock's day of a year without
  // 29 February; nothing then; "all" finds today, a single day without bars.
  h.calls.length = 0;
  await page.click(`${V}.tab[data-tab="days"]`);
  await page.waitForSelector(`${V}.hl-days-out > *`);
  assert.deepEqual([await page.inputValue(`${V}.d-from`), await page.inputValue(`${V}.d-to`)], ["2023-02-14", "2023-03-15"]);
  assert.deepEqual(calls("health_days").map((c) => c.args), [{ from: "2023-02-14", to: "2023-03-15" }]);
  assert.equal(await text(".hl-days-out"), "There is no limiter data for this period.");
  assert.equal(await hidden(".hl-tab-detail"), true);
  await page.click(`${V}.d-pre[data-p="all"]`);
  await until(async () => (await page.locator(`${V}.hl-sum`).count()) === 1, "today's row");
  assert.deepEqual([await page.inputValue(`${V}.d-from`), await page.inputValue(`${V}.d-to`)], ["", ""]);
  assert.match(await text(".hl-sum"), /^1 day: [01] green · [01] yellow · [01] red · \d+ WoDs · \d+ hard WoDs · waiting time .+$/);
  assert.equal(await page.locator(`${V}.days-chart`).count(), 0);
  assert.equal(await page.locator(`${V}.hl-days-table tbody tr`).count(), 1);
  await page.click(`${V}.d-pre[data-p="7"]`);
  await until(async () => (await page.inputValue(`${V}.d-from`)) === "2023-03-09", "the 7 days");
  assert.equal(await page.inputValue(`${V}.d-to`), "2023-03-15");
  await page.click(`${V}.d-pre[data-p="year"]`);
  await until(async () => (await page.inputValue(`${V}.d-from`)) === "2023-01-01", "this year");
});

// ---- Mr. Limiter ----

// A small catalogue in the reply's shape; scenes may carry markup, which
// must show as text.
const line = (s) => s.split(/\n/).map((l) => [l[0], l.slice(3)]);
const CATALOGUE = [
  { id: "t-calm", cat: "ruhig", rel: 1, flags: [], lines: line("L: <b>Hello</b> {wods} WoDs, {hard} hard, waited {wait}, pressure {pressure}.\nL: STOP RIGHT THERE!\n*: He sighs.\nL: OK!\nN: ...\nZ: Me too.\n~: The fan rests / no byte / pushes") },
  { id: "t-coarse", cat: "ruhig", rel: 1, flags: ["derb"], lines: line("L: Coarse words.") },
  { id: "t-q-derb", cat: "sonder", rel: 1, flags: ["frage", "derb"], lines: line("L: Rude answer.") },
  { id: "t-q", cat: "sonder", rel: 1, flags: ["frage"], lines: line("L: Polite answer {wods}.\n*: He {wods} bows.\nL: ...\n~: Ask / again") },
  { id: "t-rel", cat: "release", rel: 2, flags: [], lines: line("L: New: {neu} scenes of {alle}.") },
  { id: "t-felt", cat: "sonder", rel: 1, flags: ["gefuehlt"], lines: line("L: I AM FURIOUS!!!") },
  { id: "t-jp", cat: "sonder", rel: 1, flags: ["jp"], lines: line("L: Arigato.") },
  { id: "t-done", cat: "sonder", rel: 2, flags: ["komplett"], lines: line("L: All read!") },
];
const serveCatalogue = () => overrides.set("limiter_texts", () => ({ rev: 5, lang: "en", unchanged: false, texts: CATALOGUE }));
// The store's value with the day's figures this test wants.
const serveHealth = (patch) => overrides.set("health", async () => ({ ...(await call("health")), ...patch }));

const badge = () => text(".hl-lim-mood");
const bubbles = () => texts(".hl-talk .bubble");
const T = new Date(2024, 4, 10, 14, 0).getTime();
const T3 = T + 3 * 3600000;
const MIN = 60000;

test("Mr. Limiter: turns, stage lines, shouting, quiet dots, closing verses and placeholders; markup as text; the felt and rare faces", async () => {
  const info = await single();
  serveCatalogue();
  serveHealth({ mood: "calm", elapsed_ms: 5 * 3600000, waits: 1234, hard: 2, wait_ms: 65000, pressure_pct: 7 });
  await openMain(info, { limiterMode: "mild", limiterSeenRel: 2 });
  await drawAlways(0.5, T);
  await showHealth();
  await until(async () => (await page.locator(`${V}.hl-talk .turn`).count()) > 0, "the dialogue");
  assert.deepEqual(await talk(), [
    ["turn turn-left who-L", "Mr. Limiter", ["<b>Hello</b> 1,234 WoDs, 2 hard, waited 1 min 5 s, pressure 7.", "!STOP RIGHT THERE!"]],
    ["stage", "He sighs."],
    ["turn turn-left who-L", "Mr. Limiter", ["OK!"]],
    ["turn turn-right who-N", "Orvalin", ["(dots)"]],
    ["turn turn-left who-Z", "Mr. Limiter Two", ["Me too."]],
    ["closing", ["The fan rests\nno byte\npushes"]],
  ]);
  assert.equal(await page.locator(`${V}.hl-talk b`).count(), 0, "no markup from a scene");
  assert.equal(await page.locator(`${V}.hl-talk .quiet .qdot`).count(), 3);
  assert.equal(await page.getAttribute(`${V}.hl-lim-face svg`, "class"), "face mood-calm");
  assert.equal(await page.getAttribute(`${V}.turn.who-L .avatar svg`, "class"), "face mood-calm");
  assert.equal(await page.getAttribute(`${V}.turn.who-Z .avatar svg`, "class"), "face mood-some");
  assert.equal(await badge(), "Mood: bored");
  assert.equal(await page.getAttribute(`${V}.hl-lim-mood span`, "class"), "badge mood-b-calm");
  assert.equal(await hidden(".hl-ask"), true, "a draw of one half shows no question box");
  assert.equal(await page.$eval(`${V}.t-hard`, (e) => e.classList.contains("alarm")), true);
  await until(() => h.settings.limiterRead?.includes("t-calm"), "the scene read");

  // A felt fury on a calm day: the felt face with steam, the red badge and
  // the note.
  await drawAlways(0.03, T);
  await page.click(`${V}.hl-again`);
  await until(async () => (await badge()) === "Feels like deep red", "the felt scene");
  assert.deepEqual(await talk(), [
    ["turn turn-left who-L", "Mr. Limiter", ["!I AM FURIOUS!!!"]],
    ["felt-note", "Don’t worry: only Mr. Limiter is red right now. The server is doing just fine."],
  ]);
  assert.equal(await page.getAttribute(`${V}.hl-lim-face svg`, "class"), "face mood-felt");
  assert.equal(await page.locator(`${V}.hl-lim-face .steam`).count(), 1);
  // A rare one: the loving face.
  await drawAlways(0.01, T);
  await page.click(`${V}.hl-again`);
  await until(async () => JSON.stringify(await bubbles()) === '["Arigato."]', "the rare scene");
  assert.equal(await page.getAttribute(`${V}.hl-lim-face svg`, "class"), "face mood-love");
  assert.equal(await page.locator(`${V}.hl-lim-face .heart`).count(), 1);
  assert.equal(await badge(), "Mood: bored");
});

test("Mr. Limiter: the mild mode never coarse, chatty mode and its end, all read once, the question box, the mode off", async () => {
  const info = await single();
  serveCatalogue();
  serveHealth({ mood: "calm", elapsed_ms: 5 * 3600000, waits: 3 });
  await openMain(info, { limiterMode: "mild", limiterSeenRel: 2 });
  // Hours after the clicks of other tests: the window keeps its clicks.
  const T = T3;
  await setChance(20240510, T);
  await showHealth();
  await until(async () => (await page.locator(`${V}.hl-talk .turn`).count()) > 0, "the dialogue");

  // Clicks at one moment: the tenth switches chatty mode on; every scene of
  // the mild mode gets read, the last scene comes once.
  const seen = [];
  const badges = [];
  for (let i = 1; i <= 16; i++) {
    await page.click(`${V}.hl-again`);
    badges.push(await badge());
    seen.push(...(await bubbles()));
    if (i === 9) assert.equal(await hidden(".hl-chatty"), true);
    if (i === 10) {
      assert.equal(badges.at(-1), "Chatty mode");
      assert.match(await text(".hl-chatty"), /^🗣 Chatty mode – Mr. Limiter now tells everything · [1-5] of 5 read · ends after 5 minutes without a click$/);
      assert.equal(await hidden(".hl-chatty"), false);
    }
  }
  assert.deepEqual(seen.filter((s) => /Coarse|Rude/.test(s)), [], "the mild mode tells no coarse scene");
  assert.equal(badges.filter((b) => b === "All read").length, 1);
  assert.ok(badges.slice(9).every((b) => b === "Chatty mode" || b === "All read"), badges.join(", "));
  await until(() => h.settings.limiterDone === true, "all read noted");
  assert.deepEqual([...h.settings.limiterRead].sort(), ["t-calm", "t-done", "t-felt", "t-jp", "t-q", "t-rel"]);
  assert.match(await text(".hl-chatty"), / · 5 of 5 read · /);

  // A click six minutes later ends chatty mode.
  await setChance(7, T + 6 * MIN);
  await page.click(`${V}.hl-again`);
  assert.equal(await hidden(".hl-chatty"), true);
  assert.equal(await badge(), "Mood: bored");

  // The question box: shown with a draw below one sixth; the answer
  // without the coarse one in the mild mode, the question not used.
  await drawAlways(0, T + 60 * MIN);
  await page.click(`${V}.hl-again`);
  assert.equal(await hidden(".hl-ask"), false);
  assert.deepEqual((await talk(".hl-ask"))[0], ["turn turn-left who-L", "Mr. Limiter", ["!GO AHEAD, ASK ME ANYTHING TODAY! I DARE YOU, YOU LITTLE TADPOLE!!!"]]);
  assert.equal(await page.getAttribute(`${V}.ask-input`, "maxlength"), "300");
  await page.fill(`${V}.ask-input`, "   ");
  await page.press(`${V}.ask-input`, "Enter");
  assert.equal(await page.locator(`${V}.ask-answer > *`).count(), 0, "a blank question gets no answer");
  await page.fill(`${V}.ask-input`, "<b>why</b>?");
  await page.click(`${V}.ask-send`);
  await page.waitForSelector(`${V}.ask-answer .turn`);
  assert.deepEqual(await talk(".ask-answer"), [
    ["turn turn-left who-L", "Mr. Limiter", ["Polite answer 3."]],
    ["stage", "He {wods} bows."],
    ["turn turn-left who-L", "Mr. Limiter", ["..."]],
    ["closing", ["Ask\nagain"]],
  ]);
  assert.equal(await page.getAttribute(`${V}.ask-answer .avatar svg`, "class"), "face mood-red");
  assert.equal(await page.inputValue(`${V}.ask-input`), "");
  // The original mode answers with the coarse one too (the first drawn).
  await page.evaluate(() => window.md.updateSettings({ limiterMode: "original" }));
  await page.fill(`${V}.ask-input`, "again?");
  await page.click(`${V}.ask-send`);
  await until(async () => JSON.stringify(await texts(".ask-answer .bubble")) === '["Rude answer."]', "the coarse answer");

  // Off: only the switched-off line.
  await page.evaluate(() => window.md.updateSettings({ limiterMode: "off" }));
  await page.click(`${V}.hl-again`);
  assert.deepEqual(await talk(), [["dim", "Mr. Limiter is switched off (Settings). He pretends he couldn’t care less."]]);
});

// ---- hosted server, client, offline ----

// A hosted server in its own bridge, and the page's back end connected to
// it as its administrator.
async function hosted(name) {
  const server = await Harness.bridge();
  servers.push(server);
  const dir = folder("server");
  await server.call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName: name });
  await server.call("server_start", { dir, listen: "127.0.0.1:0" });
  const { addr } = await server.call("server_status");
  const base = folder("client");
  const { fingerprint } = await call("client_probe", { server: addr, base });
  const connDir = await call("client_trust", { server: addr, base, label: name, fingerprint });
  const info = await call("client_connect", { server: addr, user: "admin", password: "geheim123", dir: connDir });
  return { server, addr, connDir, info };
}

const dotClass = () => page.$eval('.nav-item[data-view="health"] .nav-ampel', (d) => (d.hidden ? "hidden" : d.className));

test("a hosted server: its name in the stand, the detail, events while hidden set the sidebar dot, a failed fetch hides it; sparse figures count as 0", async () => {
  const dir = folder("hosted");
  await call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName: "Health <i>Srv</i>" });
  const info = await call("server_start", { dir, listen: "127.0.0.1:0" });
  assert.equal(info.mode, "server");
  await openMain(info);
  await showHealth();
  await page.waitForSelector(`${V}.hl-ampel`);
  assert.match(await text(".hl-stand"), /^As of .+ · Server Health <i>Srv<\/i>$/);
  assert.equal(await page.locator(`${V}.hl-stand i`).count(), 0);
  assert.equal(await hidden(".hl-admin"), false);
  await page.waitForSelector(`${V}.hl-detail .hl-detail-grid`);
  assert.equal(await liveTimers(), 1);

  // Another view shown: an event fetches the value for the dot only.
  await page.click('.nav-item[data-view="settings"]');
  await page.waitForSelector(".view-settings:not([hidden])");
  assert.equal(await liveTimers(), 0);
  overrides.set("health", async () => ({ ...(await call("health")), ampel: "red" }));
  h.calls.length = 0;
  await h.emit("orvalin:health", 99);
  await until(async () => (await dotClass()) === "nav-ampel zone-red", "the red dot");
  assert.equal(calls("health_detail").length, 0);
  const failure = { code: "NOT_AVAILABLE", message: "<b>gone</b>" };
  overrides.set("health", () => {
    throw new CommandError(failure);
  });
  await h.emit("orvalin:health", 100);
  await until(async () => (await dotClass()) === "hidden", "the dot hidden");

  // Shown while the fetch fails: the message with the error text, and the
  // dialogue of a first load without figures.
  await page.click('.nav-item[data-view="health"]');
  const msg = "Health is not available here: " + (await page.evaluate((e) => window.md.errorMessage(e), failure));
  await until(async () => (await text(".hl-msg")) === msg, "the message");
  assert.equal(await page.locator(`${V}.hl-msg b`).count(), 0);
  await until(async () => (await page.locator(`${V}.hl-talk .turn`).count()) > 0, "the dialogue");
  assert.equal(await page.locator(`${V}.hl-ampel`).count(), 1, "the top part keeps its last content");

  // A value without most of its figures: zeros, no alarm, the axis 0–4.
  overrides.set("health", () => ({ ampel: "yellow", zone: "red", mood: "red" }));
  // No draw of a rare or felt scene: the face follows the mood alone.
  await drawAlways(0.99, Date.now());
  await page.click(`${V}.hl-refresh`);
  await until(async () => (await dotClass()) === "nav-ampel zone-yellow", "the yellow dot");
  assert.equal(await hidden(".hl-msg"), true);
  assert.deepEqual(await texts(".tile-value"), ["0", "0 ms", "0", "0%", "0"]);
  assert.equal(await page.$eval(`${V}.t-hard`, (e) => e.classList.contains("alarm")), false);
  assert.deepEqual(await texts(".hc-axis"), ["0", "1", "2", "3", "4"]);
  assert.equal(await page.locator(`${V}.hc-bar`).count(), 0);
  // The new mood brought a new dialogue with the red face.
  await until(async () => (await page.getAttribute(`${V}.hl-lim-face svg`, "class")) === "face mood-red", "the red face");

  // The history's bars: 30 days at a pitch of 24, 200 at 4.
  const days = (n) =>
    Array.from({ length: n }, (_, i) => ({ date: `2023-${String(1 + Math.floor(i / 28)).padStart(2, "0")}-${String(1 + (i % 28)).padStart(2, "0")}`, ampel: ["green", "yellow", "red"][i % 3], waits: i, hard: 1, wait_ms: 1000, wait_max_ms: 500, yellow_ms: 0, red_ms: 0, shrinks: 0 })).reverse();
  overrides.set("health_days", () => ({ days: days(30), archives: 0 }));
  await page.click(`${V}.tab[data-tab="days"]`);
  await page.waitForSelector(`${V}.days-chart`);
  assert.equal(await page.getAttribute(`${V}.days-chart`, "viewBox"), "0 0 720 60");
  assert.deepEqual(await page.$$eval(`${V}.days-chart rect`, (rs) => [rs.length, rs[0].getAttribute("width"), rs[0].getAttribute("x"), rs[29].getAttribute("height")]), [30, "22", "1", "54"]);
  assert.equal(await text(".hl-sum"), "30 days: 10 green · 10 yellow · 10 red · 435 WoDs · 30 hard WoDs · waiting time 30 s");
  overrides.set("health_days", () => ({ days: days(200), archives: 3 }));
  await page.click(`${V}.d-show`);
  await until(async () => (await page.getAttribute(`${V}.days-chart`, "viewBox")) === "0 0 800 60", "200 days");
  assert.equal(await page.getAttribute(`${V}.days-chart rect`, "width"), "2");
  assert.equal(await text(".hl-archives"), "3 archived log files (limiter_*.zip) are not read.");
  assert.equal(await page.locator(`${V}.hl-days-table tbody tr`).count(), 200);
});

test("a client session: the server's figures without the administrators' panel or a live timer; events refresh the shown view", async () => {
  const { info } = await hosted("Remote");
  await openMain(info);
  h.calls.length = 0;
  await showHealth();
  await page.waitForSelector(`${V}.hl-ampel`);
  assert.match(await text(".hl-stand"), /^As of .+ · Server Remote$/);
  assert.equal(await hidden(".hl-admin"), true);
  assert.equal(await liveTimers(), 0);
  assert.equal(calls("health_detail").length, 0);
  await until(async () => (await page.locator(`${V}.hl-talk .turn`).count()) > 0, "the dialogue");

  serveHealth({ waits: 4321, ampel: "yellow" });
  await h.emit("orvalin:health", 42);
  await until(async () => (await text(".t-wods .tile-value")) === "4,321", "the refreshed figures");
  assert.equal(await dotClass(), "nav-ampel zone-yellow");
});

test("offline: only the dialogue, from the mirror's texts, its figures unknown", async () => {
  const { addr, connDir } = await hosted("Away");
  await call("session_close");
  const info = await call("client_offline", { server: addr, user: "admin", dir: connDir });
  assert.equal(info.mode, "offline");
  await openMain(info);
  h.calls.length = 0;
  await showHealth();
  await until(async () => (await page.locator(`${V}.hl-talk .turn`).count()) > 0, "the dialogue");
  assert.equal(await text(".hl-msg"), "Offline: the Health values come from the server. As soon as you’re connected again, they’ll show up here. Mr. Limiter talks anyway.");
  assert.equal(await page.locator(`${V}.hl-top > *`).count(), 0);
  assert.equal(await hidden(".hl-admin"), true);
  assert.equal(await liveTimers(), 0);
  assert.deepEqual(calls("health"), []);
  assert.deepEqual(calls("limiter_texts").map((c) => c.args), [{ have: null, lang: "en" }]);
  await h.emit("orvalin:health", 1);
  await sleep(50);
  assert.deepEqual(calls("health"), [], "offline, events ask nothing");

  // The day's figures are unknown: WoDs read 0, the others "…".
  overrides.set("limiter_texts", () => ({ rev: 0, builtin: true, unchanged: false, texts: [{ id: "o-1", cat: "ruhig", rel: 1, flags: [], lines: [["L", "{wods}|{hard}|{wait}|{pressure}|{neu}|{alle}"]] }] }));
  await page.evaluate((s) => window.app.setSession(s), info);
  await page.waitForSelector(".view-workspace:not([hidden])");
  await showHealth();
  await until(async () => JSON.stringify(await bubbles()) === '["0|…|…|…|1|1"]', "the figures unknown");
});
