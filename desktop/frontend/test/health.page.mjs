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
  await until(() => calls("health").length === 1 && calls("health_detail").length === 1, "the live step");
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
