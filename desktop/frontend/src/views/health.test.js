import { before, test } from "node:test";
import assert from "node:assert/strict";
import { installFakeProgram, settle } from "../shell/fakeprogram.testutil.js";
import { loadSettings, updateSettings, settings } from "../core/settings.js";
import { setLanguage } from "../texts/texts.js";
import { createHealthView } from "./health.js";

const program = installFakeProgram();
const doc = program.doc;

// The shell as the view sees it.
const shell = { session: { mode: "single" }, shown: "health" };
const timers = {
  next: 1,
  running: new Map(),
  setInterval(fn, ms) {
    const id = this.next++;
    this.running.set(id, { fn, ms });
    return id;
  },
  clearInterval(id) {
    this.running.delete(id);
  },
};
let clock = Date.UTC(2024, 4, 10, 12);
const chance = { random: () => 0.5, now: () => clock };

const VALUE = {
  ampel: "green",
  zone: "green",
  mood: "calm",
  mode: "active",
  note: [],
  texts_rev: 9,
  waits: 3,
  hard: 0,
  wait_ms: 1200,
  wait_max_ms: 800,
  yellow_ms: 0,
  red_ms: 0,
  elapsed_ms: 5 * 3600000,
  pressure_pct: 0,
  hours: Array(24).fill(0),
  now_ms: clock,
  level_bytes: 100,
  yellow_bytes: 700,
  limit_bytes: 900,
  ram_bytes: 1000,
};
const SCENE = { id: "r-1", cat: "ruhig", rel: 1, flags: [], lines: [["L", "Calm: {wods} WoDs."]] };

function answers(over = {}) {
  program.commands = {
    health: () => VALUE,
    health_detail: () => ({ limiter: { mode: "active", zone: "green", counters: {} }, started_ms: clock }),
    health_days: () => ({ days: [], archives: 0 }),
    limiter_texts: () => ({ rev: 9, lang: "en", unchanged: false, texts: [SCENE] }),
    ...over,
  };
}

// A fresh page of the view in its container, as the shell mounts it.
async function shown(mode, over = {}) {
  answers(over);
  shell.session = { mode, server_name: "Srv" };
  shell.shown = "health";
  doc.body.replaceChildren();
  const item = doc.body.appendChild(doc.createElement("button"));
  item.className = "nav-item";
  item.setAttribute("data-view", "health");
  const box = doc.body.appendChild(doc.createElement("div"));
  const view = createHealthView({ session: () => shell.session, shownView: () => shell.shown, serverName: (s) => s?.server_name ?? null, timers, chance });
  view.mount(box);
  program.calls.length = 0;
  await view.activate();
  await settle();
  return { view, box, q: (sel) => box.querySelector(sel), qa: (sel) => box.querySelectorAll(sel) };
}

const dot = () => doc.querySelector(".nav-ampel");
const called = (cmd) => program.args(cmd).length;

before(async () => {
  program.file = { language: "en" };
  await loadSettings();
  setLanguage("en");
});

test("markup in scenes, speaker codes, notes, hints, job paths and error texts shows as text", async () => {
  const markup = "<img src=x onerror=alert(1)>";
  const scene = {
    id: "x-1",
    cat: "ruhig",
    rel: 1,
    flags: [],
    lines: [
      ["L", markup + " {wods}"],
      ["<b>", "<i>hi</i>"],
      ["*", "<u>stage</u>"],
      ["~", "<s>one</s> / two"],
    ],
  };
  const { q, qa } = await shown("single", {
    health: () => ({ ...VALUE, mode: "observe", note: ["<script>x</script>", "log_off"] }),
    limiter_texts: () => ({ rev: 9, texts: [scene] }),
    health_detail: () => ({
      log_file: "<f>.txt",
      limiter: {
        mode: "<m>",
        hints: ["<b>hint</b>"],
        error: "<i>broken</i>",
        jobs: [{ id: "<1>", path: "<p>", kind: "<k>", state: "wait", running_s: 2, waiting_s: null, waiting_long: true }],
        log: { last_error: "<e>" },
      },
    }),
  });
  assert.deepEqual(doc.markup, []);
  const turns = qa(".hl-talk .turn");
  assert.equal(turns[0].querySelector(".bubble").textContent, markup + " 3");
  assert.deepEqual([turns[1].className, turns[1].querySelector(".who").textContent, turns[1].querySelector(".bubble").textContent], ["turn turn-right who-x", "<b>", "<i>hi</i>"]);
  assert.equal(q(".hl-talk .stage").textContent, "<u>stage</u>");
  assert.equal(q(".hl-talk .closing p").textContent, "<s>one</s>two");
  assert.deepEqual(qa(".hl-warn").map((w) => w.textContent), [
    "The limiter is only observing (switched off): it counts but doesn’t step in.",
    "<script>x</script>",
    "The limiter log file is switched off: “today” starts with the server start.",
  ]);
  assert.equal(q(".hl-logfile").textContent, "<f>.txt");
  assert.equal(q(".dl-limiter dd").textContent, "<m>");
  assert.deepEqual(qa(".hl-jobs tbody td").map((c) => c.textContent), ["<1>", "<p>", "<k>", "asked to wait", "2 s", "–"]);
  assert.equal(q(".hl-jobs tbody tr").className, "warn");
  assert.equal(q(".hl-hint").textContent, "<b>hint</b>");
  assert.equal(q(".hl-error").textContent, "<i>broken</i>");

  // An error text from the back end in the message line and the panels.
  const failed = await shown("single", {
    health: () => Promise.reject({ code: "NOT_AVAILABLE", message: "<b>no</b> health" }),
    health_detail: () => Promise.reject({ code: "INTERNAL", message: "<i>detail</i>" }),
  });
  assert.equal(failed.q(".hl-msg").textContent, "Health is not available here: <b>no</b> health");
  assert.equal(failed.q(".hl-msg").hidden, false);
  assert.equal(failed.q(".hl-detail").textContent, "<i>detail</i>");
  // The dialogue of a first load comes without figures.
  assert.equal(failed.q(".hl-talk .bubble").textContent, "Calm: 0 WoDs.");
  assert.equal(failed.q(".hl-top").children.length, 0);
  assert.deepEqual(doc.markup, []);
});

test("missing health counters count as 0", async () => {
  const { q, qa } = await shown("single", {
    health: () => ({ ampel: "yellow", mood: "some", hours: [1, "x"] }),
    health_detail: () => ({}),
  });
  assert.deepEqual(qa(".tile-value").map((v) => v.textContent), ["0", "0 ms", "0", "0%", "0"]);
  assert.equal(q(".t-press .ring-text").textContent, "0%");
  assert.deepEqual(qa(".hc-axis").map((a) => a.textContent), ["0", "1", "2", "3", "4"]);
  assert.equal(qa(".hc-bar").length, 1);
  assert.equal(q(".hl-ram-fill").style.getPropertyValue("width"), "0.00%");
  assert.equal(q(".hl-ram-text").textContent, "RAM 0 B of 0 B · limit 0 B");
  assert.equal(q(".hl-now").textContent, "Now: –");
  assert.equal(q(".t-hard").classList.contains("alarm"), false);
  assert.deepEqual(
    qa(".dl-signals dd").map((d) => d.textContent),
    ["0", "0", "0", "0", "0 · 0 B", "0 · grew 0", "0", "0 B"],
  );
  assert.equal(q(".hl-jobs-none").textContent, "No running jobs.");
  assert.equal(dot().className, "nav-ampel zone-yellow");
});

test("the alarm tile, the stand and the sidebar dot by mode", async () => {
  const table = [
    ["single", "this database"],
    ["server", "Server Srv"],
    ["client", "Server Srv"],
  ];
  for (const [mode, src] of table) {
    const { q } = await shown(mode, { health: () => ({ ...VALUE, hard: 2, ampel: "red" }) });
    assert.equal(q(".t-hard").classList.contains("alarm"), true);
    assert.match(q(".hl-stand").textContent, new RegExp(`^As of .+ · ${src}$`), mode);
    assert.equal(dot().className, "nav-ampel zone-red");
    assert.equal(dot().hidden, false);
  }
  shell.session = { mode: "server", server_name: "" };
  const { q } = await shown("server");
  shell.session = { mode: "server", server_name: null };
  await q(".hl-refresh").dispatchEvent({ type: "click" });
  await settle();
  assert.match(q(".hl-stand").textContent, / · server$/);
});

test("the live timer runs only while the view is shown in an administrator's session", async () => {
  for (const [mode, runs] of [
    ["single", 1],
    ["server", 1],
    ["client", 0],
    ["offline", 0],
  ]) {
    timers.running.clear();
    const { q } = await shown(mode);
    assert.equal(timers.running.size, runs, mode);
    if (runs) assert.equal([...timers.running.values()][0].ms, 5000);
    assert.equal(q(".hl-admin").hidden, runs === 0, mode);
  }

  timers.running.clear();
  const { view, box, q } = await shown("single");
  const step = () => [...timers.running.values()][0].fn();
  program.calls.length = 0;
  await step();
  assert.deepEqual([called("health"), called("health_detail")], [1, 1]);
  // The history tab shown: the step refreshes, the detail waits.
  q('.tab[data-tab="days"]').click();
  await settle();
  program.calls.length = 0;
  await step();
  assert.deepEqual([called("health"), called("health_detail")], [1, 0]);
  // Another view shown: the step does nothing.
  shell.shown = "settings";
  program.calls.length = 0;
  await step();
  assert.equal(called("health"), 0);
  view.leave();
  assert.equal(timers.running.size, 0);
  shell.shown = "health";
  await view.activate();
  assert.equal(timers.running.size, 1);
  // The box switched off and on.
  const live = q(".hl-live");
  live.checked = false;
  live.dispatchEvent({ type: "change" });
  assert.equal(timers.running.size, 0);
  live.checked = true;
  live.dispatchEvent({ type: "change" });
  assert.equal(timers.running.size, 1);
  // A session change drops the page without leaving it: the next step ends
  // the timer.
  box.remove();
  await step();
  assert.equal(timers.running.size, 0);
});

test("health events: the shown view refreshes, a hidden one sets the dot, a failed fetch hides it", async () => {
  const { view, q } = await shown("client");
  program.calls.length = 0;
  program.commands.health = () => ({ ...VALUE, ampel: "yellow", waits: 12 });
  await view.onHealth();
  await settle();
  assert.equal(q(".t-wods .tile-value").textContent, "12");
  assert.equal(dot().className, "nav-ampel zone-yellow");

  shell.shown = "workspace";
  program.commands.health = () => ({ ...VALUE, ampel: "red" });
  await view.onHealth();
  assert.equal(dot().className, "nav-ampel zone-red");
  assert.equal(q(".t-wods .tile-value").textContent, "12", "a hidden view keeps its figures");
  program.commands.health = () => Promise.reject({ code: "NOT_AVAILABLE", message: "gone" });
  await view.onHealth();
  assert.equal(dot().hidden, true);

  // A fetch for the dot that fails after a newer value was drawn changes
  // nothing.
  let fail;
  program.commands.health = () => new Promise((_, reject) => (fail = reject));
  const late = view.onHealth();
  await settle();
  shell.shown = "health";
  program.commands.health = () => ({ ...VALUE, ampel: "green" });
  await view.onHealth();
  assert.equal(dot().className, "nav-ampel zone-green");
  fail({ code: "NOT_AVAILABLE", message: "late" });
  await late;
  assert.equal(dot().hidden, false);

  for (const mode of ["offline", "mirror"]) {
    shell.session = { mode };
    program.calls.length = 0;
    await view.onHealth();
    assert.equal(called("health"), 0, mode);
  }
  shell.session = null;
  await view.onHealth();
  assert.equal(called("health"), 0);
});

test("offline: the message and a dialogue without figures, no health asked", async () => {
  const { q, qa } = await shown("offline", {
    limiter_texts: () => ({ rev: 0, builtin: true, texts: [{ ...SCENE, lines: [["L", "{wods}|{hard}|{wait}|{pressure}"]] }] }),
  });
  assert.equal(called("health"), 0);
  assert.deepEqual(program.args("limiter_texts"), [{ have: null, lang: "en" }]);
  assert.equal(q(".hl-msg").textContent, "Offline: the Health values come from the server. As soon as you’re connected again, they’ll show up here. Mr. Limiter talks anyway.");
  assert.equal(q(".hl-top").children.length, 0);
  assert.equal(q(".hl-admin").hidden, true);
  assert.equal(q(".hl-talk .bubble").textContent, "0|…|…|…");
});

test("texts: fetched with the revision held, kept while unchanged, kept when the fetch fails", async () => {
  let reply = { rev: 9, unchanged: false, texts: [SCENE] };
  const { view, q } = await shown("single", { limiter_texts: () => reply });
  assert.deepEqual(program.args("limiter_texts"), [{ have: null, lang: "en" }]);
  // The value's revision is the one held: nothing fetched.
  program.calls.length = 0;
  await view.activate();
  assert.equal(called("limiter_texts"), 0);
  // A new revision: asked with the one held; "unchanged" keeps the scenes.
  program.commands.health = () => ({ ...VALUE, texts_rev: 10 });
  reply = { rev: 10, unchanged: true, texts: [] };
  await view.activate();
  assert.deepEqual(program.args("limiter_texts"), [{ have: 9, lang: "en" }]);
  assert.equal(q(".hl-talk .bubble").textContent, "Calm: 3 WoDs.");
  program.commands.health = () => ({ ...VALUE, texts_rev: 11 });
  program.commands.limiter_texts = () => Promise.reject({ code: "INTERNAL", message: "x" });
  await view.activate();
  assert.equal(q(".hl-talk .bubble").textContent, "Calm: 3 WoDs.");
});

test("a refresh shows a new dialogue only when the mood changed", async () => {
  const calm = { id: "r-1", cat: "ruhig", rel: 1, flags: [], lines: [["L", "calm"]] };
  const red = { id: "x-1", cat: "rot", rel: 1, flags: [], lines: [["L", "red"]] };
  const { q } = await shown("single", { limiter_texts: () => ({ rev: 9, texts: [calm, red] }) });
  assert.equal(q(".hl-talk .bubble").textContent, "calm");
  q(".hl-talk").replaceChildren();
  await q(".hl-refresh").dispatchEvent({ type: "click" });
  await settle();
  assert.equal(q(".hl-talk").childNodes.length, 0, "the same mood keeps the dialogue");
  program.commands.health = () => ({ ...VALUE, mood: "red" });
  q(".hl-refresh").dispatchEvent({ type: "click" });
  await settle();
  assert.equal(q(".hl-talk .bubble").textContent, "red");
  assert.equal(q(".hl-lim-mood").textContent, "Mood: explosive");
  assert.equal(q(".hl-lim-face svg").getAttribute("class"), "face mood-red");
});

test("the mode off: only the switched-off line, nothing read", async () => {
  updateSettings({ limiterMode: "off", limiterRead: [] });
  try {
    const { q, qa } = await shown("single");
    assert.deepEqual(q(".hl-talk").children.map((e) => e.textContent), ["Mr. Limiter is switched off (Settings). He pretends he couldn’t care less."]);
    q(".hl-again").click();
    assert.equal(q(".hl-talk").children.length, 1);
    assert.deepEqual(settings.limiterRead, []);
    assert.equal(q(".hl-ask").hidden, true);
  } finally {
    updateSettings({ limiterMode: "original" });
  }
});

test("a first load overtaken by a later refresh still brings its dialogue", async () => {
  let release;
  const held = new Promise((r) => (release = r));
  const first = { ...VALUE, waits: 1 };
  let n = 0;
  answers({ health: () => (++n === 1 ? held.then(() => first) : { ...VALUE, waits: 2 }) });
  shell.session = { mode: "client" };
  shell.shown = "health";
  doc.body.replaceChildren();
  const box = doc.body.appendChild(doc.createElement("div"));
  const view = createHealthView({ session: () => shell.session, shownView: () => shell.shown, serverName: () => null, timers, chance });
  view.mount(box);
  const activated = view.activate();
  await settle();
  await view.onHealth();
  release();
  await activated;
  await settle();
  assert.equal(box.querySelector(".t-wods .tile-value").textContent, "2", "the older reply draws nothing");
  assert.equal(box.querySelectorAll(".hl-talk .turn").length, 1);
});
