// The health view: how hard the memory limiter had to work today (traffic
// light, zone, memory bar, WoDs per hour, waiting times, hard cases, time
// under pressure, interventions), for administrators the limiter's live
// state and the day-by-day history, and below it Mr. Limiter, who comments
// on the day in short dialogues chosen from the store's scenes.
//
// The figures come from the session's store or server; offline only the
// dialogue is shown. Scenes travel in the store and may be anyone's edits:
// every text goes in as text, never as markup, and the charts and faces are
// drawn from numbers only. The dialogue's random choices and clock come
// from limiter_chance.js.

import { currentSession, currentView, displayName } from "../app.js";
import { api } from "../core/api.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import {
  formatBytes,
  formatDateTime,
  formatDay,
  formatDuration,
  formatHour,
  formatInt,
  formatMinutes,
  formatMs,
  formatPercent,
  formatTime,
} from "../core/format.js";
import { settings, updateSettings } from "../core/settings.js";
import { listen } from "../core/shell.js";
import { icon, logo } from "../editor/icons.js";
import { currentLanguage, hasText, plural, translate as t } from "../texts/texts.js";
import { drawFace } from "./face.js";
import {
  ampelOf,
  count,
  daysChart,
  daysSummary,
  hoursChart,
  presetRange,
  pressureRing,
  ramMarks,
  trafficLight,
} from "./health_charts.js";
import {
  answer,
  askTexts,
  availableTexts,
  chooseText,
  dialogue,
  faceMood,
  fillLine,
  limiterState,
  moodBadge,
  noteShown,
  readCount,
  recordClick,
  recordVisit,
  releaseSize,
  scenes,
  uniform,
} from "./limiter.js";
import { chance as pageChance } from "./limiter_chance.js";

const LIVE_MS = 5000;
const ASK_MAX = 300;
const FMT = { int: formatInt, duration: formatDuration };
const SVG = "http://www.w3.org/2000/svg";

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const obj = (v) => (isObject(v) ? v : {});
const blank = (s) => typeof s !== "string" || s.trim() === "";

// Only the speaker codes of the catalogue make class names of their own.
const speakerClass = (speaker) => (/^[A-Za-z]$/.test(speaker) ? speaker : "x");
const speakerName = (speaker) => (hasText("hl.who." + speaker) ? t("hl.who." + speaker) : speaker);

function svgNode(doc, tag, attrs) {
  const e = doc.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
}

// The engine as a small cylinder.
function cylinder(doc) {
  const svg = svgNode(doc, "svg", { class: "icon", width: 20, height: 20, viewBox: "0 0 24 24", "aria-hidden": "true" });
  svg.appendChild(
    svgNode(doc, "path", {
      d: "M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3zM4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3",
      fill: "none",
      stroke: "currentColor",
      "stroke-width": 1.8,
      "stroke-linejoin": "round",
    }),
  );
  return svg;
}

// A golden halo over a head.
function halo(doc) {
  const svg = svgNode(doc, "svg", { class: "halo", width: 26, height: 26, viewBox: "0 0 24 24", "aria-hidden": "true" });
  svg.appendChild(svgNode(doc, "ellipse", { cx: 12, cy: 4, rx: 6, ry: 2, fill: "none", stroke: "#d4a514", "stroke-width": 1.8 }));
  svg.appendChild(svgNode(doc, "circle", { cx: 12, cy: 13, r: 4.5, fill: "none", stroke: "currentColor", "stroke-width": 1.8 }));
  svg.appendChild(svgNode(doc, "path", { d: "M5 23a7 7 0 0 1 14 0", fill: "none", stroke: "currentColor", "stroke-width": 1.8 }));
  return svg;
}

// `deps` stand in for the shell in tests: the session, the shown view, the
// server's display name, the timers and the random source and clock.
export function createHealthView(deps = {}) {
  const session = deps.session ?? currentSession;
  const shownView = deps.shownView ?? currentView;
  const serverName = deps.serverName ?? displayName;
  const timers = deps.timers ?? globalThis;
  const chance = deps.chance ?? pageChance;

  // As long as the window lives.
  const lim = limiterState();
  let last = null; // the last health value
  let timer = null;
  // Reset at every mount.
  let texts = null;
  let rev = null;
  let lastMood;
  let ui = null;
  let runs = 0;
  let firstPending = false;
  let detailRuns = 0;
  let dayRuns = 0;

  const mode = () => session()?.mode ?? null;
  const isAdmin = () => mode() === "single" || mode() === "server";

  function attached(node) {
    const root = node.ownerDocument.documentElement;
    for (let n = node; n; n = n.parentNode) if (n === root) return true;
    return false;
  }

  function visible() {
    return ui !== null && attached(ui.page) && !ui.box.hidden && shownView() === "health";
  }

  function stopLive() {
    if (timer !== null) timers.clearInterval(timer);
    timer = null;
  }

  function setLive() {
    stopLive();
    if (ui && ui.live.checked && isAdmin()) timer = timers.setInterval(tick, LIVE_MS);
  }

  async function tick() {
    // A session change drops the page without leaving it first.
    if (ui === null || !attached(ui.page)) {
      stopLive();
      return;
    }
    if (!visible()) return;
    await refresh(false);
    if (!ui.tabDetail.hidden) await loadDetail();
  }

  // ---- sidebar dot ----

  // Each fetch for the dot takes a ticket when it asks; a reply that comes
  // after a newer one was shown changes nothing.
  let dotAsked = 0;
  let dotShown = 0;
  const dotTicket = () => ++dotAsked;

  function setDot(word, ticket) {
    if (ticket < dotShown) return;
    dotShown = ticket;
    const doc = globalThis.document;
    const item = doc?.querySelector('.nav-item[data-view="health"]');
    if (!item) return;
    let dot = item.querySelector(".nav-ampel");
    if (!dot) {
      dot = item.appendChild(textElement(doc, "i", "nav-ampel"));
      dot.setAttribute("aria-hidden", "true");
    }
    const a = ampelOf(word);
    dot.className = "nav-ampel" + (a ? " zone-" + a : "");
    dot.hidden = a === null;
  }

  // ---- texts ----

  async function fetchTexts(hint) {
    if (rev !== null && hint === rev && texts !== null) return;
    const view = ui;
    let reply;
    try {
      reply = await api.limiterTexts(rev, currentLanguage());
    } catch {
      return; // the scenes held so far stay
    }
    if (ui !== view || !isObject(reply)) return;
    if (!(reply.unchanged === true && texts !== null)) texts = scenes(reply.texts);
    rev = reply.builtin === true || !Number.isSafeInteger(reply.rev) ? null : reply.rev;
  }

  // ---- refresh ----

  function message(text) {
    ui.msg.textContent = text ?? "";
    ui.msg.hidden = text === null;
  }

  // Only the newest refresh draws; a first load it overtook hands its
  // dialogue on to it.
  async function refresh(first) {
    if (ui === null) return;
    const view = ui;
    const run = ++runs;
    if (first) firstPending = true;
    const current = () => ui === view && run === runs;
    const takeFirst = () => {
      const f = firstPending;
      firstPending = false;
      return f;
    };
    if (mode() === "offline") {
      message(t("hl.offline"));
      view.top.replaceChildren();
      last = null;
      await fetchTexts(null);
      if (current() && takeFirst()) showDialogue(null);
      return;
    }
    let value;
    const ticket = dotTicket();
    try {
      value = await api.health();
    } catch (e) {
      if (!current()) return;
      message(t("hl.unavailable", { msg: errorMessage(e) }));
      if (takeFirst()) {
        await fetchTexts(null);
        if (ui === view) showDialogue(null);
      }
      return;
    }
    if (!current()) return;
    value = obj(value);
    last = value;
    await fetchTexts(Number.isSafeInteger(value.texts_rev) ? value.texts_rev : null);
    if (!current()) return;
    message(null);
    renderTop(value, ticket);
    const isFirst = takeFirst();
    if (isFirst || value.mood !== lastMood) showDialogue(value);
  }

  // ---- the top part ----

  // A text whose {v} is a bold part.
  function withBold(doc, className, key, bold) {
    const e = textElement(doc, "div", className);
    const [before, ...after] = t(key).split("{v}");
    e.append(before, textElement(doc, "b", "", bold), after.join("{v}"));
    return e;
  }

  const lightName = (word) => (ampelOf(word) ? t("hl.ampel." + word) : t("common.none"));

  function tile(doc, className, labelKey, value, sub) {
    const e = textElement(doc, "div", "hl-tile " + className);
    e.append(textElement(doc, "div", "tile-label", t(labelKey)));
    const v = e.appendChild(textElement(doc, "div", "tile-value"));
    if (typeof value === "string") v.textContent = value;
    else v.appendChild(value);
    e.appendChild(textElement(doc, "div", "tile-sub small dim", sub));
    return e;
  }

  function renderTop(v, ticket) {
    const doc = ui.page.ownerDocument;
    const el = (tag, className, text) => textElement(doc, tag, className, text);
    const ampel = ampelOf(v.ampel);
    const zone = ampelOf(v.zone);

    const card = el("section", "card hl-ampel" + (ampel ? " ampel-" + ampel : ""));
    card.appendChild(trafficLight(doc, ampel));
    const text = card.appendChild(el("div", "hl-ampel-text"));
    text.appendChild(withBold(doc, "hl-ampel-title", "hl.today.value", lightName(ampel)));
    if (ampel) text.appendChild(el("div", "dim", t("hl.ampel." + ampel + ".text")));
    const now = text.appendChild(el("div", "hl-now"));
    now.append(el("span", "dot-zone" + (zone ? " zone-" + zone : "")), el("span", "", t("hl.now.value", { v: lightName(zone) })));

    const marks = ramMarks(v);
    const ramText = t("hl.ram", { level: formatBytes(count(v.level_bytes)), ram: formatBytes(count(v.ram_bytes)), limit: formatBytes(count(v.limit_bytes)) });
    const bar = text.appendChild(el("div", "hl-ram-bar"));
    bar.title = ramText;
    const fill = bar.appendChild(el("div", "hl-ram-fill" + (zone ? " zone-" + zone : "")));
    fill.style.setProperty("width", marks.level);
    const yellow = bar.appendChild(el("div", "hl-ram-mark mark-yellow"));
    yellow.style.setProperty("left", marks.yellow);
    yellow.title = t("hl.ram.mark.yellow", { v: formatBytes(count(v.yellow_bytes)) });
    const limit = bar.appendChild(el("div", "hl-ram-mark mark-limit"));
    limit.style.setProperty("left", marks.limit);
    limit.title = t("hl.ram.mark.limit", { v: formatBytes(count(v.limit_bytes)) });
    text.appendChild(el("div", "hl-ram-text small dim", ramText));

    const warnings = [];
    if (typeof v.mode === "string" && v.mode !== "active" && hasText("hl.mode." + v.mode)) warnings.push(t("hl.mode." + v.mode));
    for (const note of Array.isArray(v.note) ? v.note : []) {
      if (typeof note !== "string") continue;
      warnings.push(hasText("hl.note." + note) ? t("hl.note." + note) : note);
    }
    for (const w of warnings) text.appendChild(el("div", "hl-warn small warn", w));

    const tiles = el("div", "hl-tiles");
    const wods = tile(doc, "t-wods", "hl.wods", formatInt(count(v.waits)), t("hl.wods.sub"));
    const hours = wods.appendChild(el("div", "hl-hours"));
    hours.append(
      el("div", "hc-title small dim", t("hl.hours")),
      hoursChart(doc, v, {
        int: formatInt,
        tip: (h, n) => t("hl.hours.tip", { h: formatHour(h), wods: plural("hl.wods.n", n) }),
        label: (l) => (l.now ? t("hl.hours.now") : t("hl.hours.h", { h: l.hour })),
      }),
    );
    const hard = tile(doc, "t-hard", "hl.hard", formatInt(count(v.hard)), t("hl.hard.sub", { l: formatInt(count(v.long_waits)), c: formatInt(count(v.cancels)), t: formatInt(count(v.timeouts)) }));
    if (count(v.hard) > 0) hard.classList.add("alarm");
    tiles.append(
      wods,
      tile(doc, "t-wait", "hl.wait", formatDuration(count(v.wait_ms)), t("hl.wait.max", { v: formatDuration(count(v.wait_max_ms)) })),
      hard,
      tile(doc, "t-press", "hl.pressure", pressureRing(doc, v, formatPercent(count(v.pressure_pct))), t("hl.pressure.sub", { y: formatMinutes(count(v.yellow_ms)), r: formatMinutes(count(v.red_ms)) })),
      tile(doc, "t-shr", "hl.shrinks", formatInt(count(v.shrinks)), t("hl.shrinks.sub")),
    );
    ui.top.replaceChildren(card, tiles);

    const s = session();
    const name = s?.mode === "single" ? null : serverName(s);
    const src = s?.mode === "single" ? t("hl.src.single") : blank(name) ? t("hl.src.server") : t("hl.src.server.named", { name });
    const at = Number(v.now_ms);
    ui.stand.textContent = t("hl.stand", { time: formatTime(Number.isFinite(at) && at > 0 ? at : chance.now()), src });
    setDot(v.ampel, ticket);
  }

  // ---- the dialogue ----

  function avatar(doc, speaker, mood) {
    const box = textElement(doc, "div", "avatar");
    if (speaker === "L") {
      box.appendChild(drawFace(doc, mood, 44));
      return box;
    }
    const badge = box.appendChild(textElement(doc, "div", "av-badge av-" + speakerClass(speaker)));
    switch (speaker) {
      case "Z":
        badge.appendChild(drawFace(doc, "some", 34));
        break;
      case "N":
        badge.appendChild(logo(doc));
        break;
      case "D":
        badge.appendChild(cylinder(doc));
        break;
      case "C":
        badge.appendChild(textElement(doc, "span", "av-code mono", "</>"));
        break;
      case "G":
        badge.appendChild(textElement(doc, "span", "av-ai", t("hl.who.G.short")));
        break;
      case "H":
        badge.appendChild(halo(doc));
        break;
      default:
        badge.appendChild(icon("user", 20, doc));
    }
    return box;
  }

  function bubble(doc, b) {
    const e = textElement(doc, "div", "bubble" + (b.shout ? " shout" : "") + (b.quiet ? " quiet" : ""));
    if (b.quiet) {
      e.setAttribute("aria-label", "…");
      for (let i = 0; i < 3; i++) e.appendChild(textElement(doc, "span", "qdot"));
    } else {
      e.textContent = b.text;
    }
    return e;
  }

  function turn(doc, part, mood) {
    const e = textElement(doc, "div", `turn turn-${part.side} who-${speakerClass(part.speaker)}`);
    const body = textElement(doc, "div", "turn-body");
    body.appendChild(textElement(doc, "div", "who", speakerName(part.speaker)));
    for (const b of part.bubbles) body.appendChild(bubble(doc, b));
    e.append(avatar(doc, part.speaker, mood), body);
    return e;
  }

  function partsOf(doc, parts, closing, mood) {
    const out = parts.map((p) => (p.stage !== undefined ? textElement(doc, "p", "stage", p.stage) : turn(doc, p, mood)));
    if (closing.length > 0) {
      const c = textElement(doc, "div", "closing");
      c.appendChild(textElement(doc, "hr"));
      for (const lines of closing) {
        const p = c.appendChild(textElement(doc, "p"));
        lines.forEach((line, i) => {
          if (i > 0) p.appendChild(textElement(doc, "br"));
          p.appendChild(doc.createTextNode(line));
        });
      }
      out.push(c);
    }
    return out;
  }

  function showDialogue(value) {
    const doc = ui.page.ownerDocument;
    const limiterMode = settings.limiterMode;
    if (limiterMode === "off") {
      ui.talk.replaceChildren(textElement(doc, "p", "dim", t("hl.limiter.off")));
      return;
    }
    const all = texts ?? [];
    const choice = chooseText({
      texts: all,
      prefs: { mode: limiterMode, read: settings.limiterRead, seenRel: settings.limiterSeenRel, done: settings.limiterDone },
      value,
      state: lim,
      random: chance.random,
      now: chance.now(),
    });
    lastMood = value ? value.mood : undefined;
    if (choice === null || choice.text === null) {
      ui.talk.replaceChildren();
      return;
    }
    const { text, kind } = choice;
    noteShown(lim, text.id);
    const read = Array.isArray(settings.limiterRead) ? settings.limiterRead : [];
    const patch = { ...choice.patch };
    if (!read.includes(text.id)) patch.limiterRead = [...read, text.id];
    if (Object.keys(patch).length > 0) updateSettings(patch);

    const available = availableTexts(all, limiterMode);
    const mood = faceMood(kind, text, value);
    ui.face.replaceChildren(drawFace(doc, mood, 56));
    const badge = moodBadge(kind, value);
    ui.mood.replaceChildren(textElement(doc, "span", badge.className, t(badge.key)));

    const fill = (line) => fillLine(line, { value, neu: releaseSize(available, text), alle: available.length }, FMT);
    const { parts, closing } = dialogue(text, fill);
    const shown = partsOf(doc, parts, closing, mood);
    if (kind === "felt") shown.push(textElement(doc, "p", "felt-note", t("hl.felt.note")));
    ui.talk.replaceChildren(...shown);

    ui.chatty.hidden = kind !== "chatty";
    ui.chatty.textContent =
      kind === "chatty" ? t("hl.chatty", { name: t("hl.limiter"), n: formatInt(readCount(available, settings.limiterRead)), total: formatInt(available.length) }) : "";

    ui.ask.hidden = !(all.some((x) => x.flags.includes("frage")) && chance.random() < 1 / 6);
    ui.answer.replaceChildren();
  }

  function ask(e) {
    e.preventDefault();
    if (blank(ui.askInput.value)) return;
    const text = uniform(askTexts(texts ?? [], settings.limiterMode), chance.random);
    ui.askInput.value = "";
    if (text === null) return;
    const doc = ui.page.ownerDocument;
    const fill = (line) => fillLine(line, { value: last, neu: 0, alle: 0 }, FMT);
    const { parts, closing } = answer(text, fill);
    ui.answer.replaceChildren(...partsOf(doc, parts, closing, "red"));
  }

  // ---- detail ----

  function dl(doc, className, headKey, rows) {
    const box = textElement(doc, "section", "hl-dl " + className);
    box.appendChild(textElement(doc, "h3", "", t(headKey)));
    const list = box.appendChild(textElement(doc, "dl"));
    for (const [key, value] of rows) {
      list.appendChild(textElement(doc, "dt", "", t(key)));
      const dd = list.appendChild(textElement(doc, "dd"));
      if (typeof value === "string") dd.textContent = value;
      else dd.append(...value);
    }
    return box;
  }

  function renderDetail(doc, reply) {
    const el = (tag, className, text) => textElement(doc, tag, className, text);
    const d = obj(reply);
    const st = obj(d.limiter);
    const c = obj(st.counters);
    const log = obj(st.log);
    const hasLog = isObject(st.log);
    const zone = ampelOf(st.zone);
    const modeText = typeof st.mode === "string" && hasText("hl.d.mode." + st.mode) ? t("hl.d.mode." + st.mode) : String(st.mode ?? "");
    const cap = count(st.ram_cap_bytes);
    const none = t("common.none");

    const grid = el("div", "hl-detail-grid");
    grid.append(
      dl(doc, "dl-limiter", "hl.d.limiter", [
        ["hl.d.mode", modeText],
        ["hl.d.zone", [el("span", "dot-zone" + (zone ? " zone-" + zone : "")), lightName(zone)]],
        ["hl.d.level", formatBytes(count(st.level_bytes))],
        ["hl.d.yellow", formatBytes(count(st.yellow_bytes))],
        ["hl.d.limit", formatBytes(count(st.limit_bytes))],
        ["hl.d.ram", cap > 0 ? t("hl.d.ram.cgroup", { ram: formatBytes(count(st.ram_bytes)), cap: formatBytes(cap) }) : formatBytes(count(st.ram_bytes))],
        ["hl.d.reserve", t("hl.d.reserve.value", { r: formatPercent(count(st.reserve_percent), 1), w: formatPercent(count(st.warn_percent), 1) })],
        ["hl.d.tick", formatMs(count(st.tick_ms))],
        ["hl.d.thread", t(st.thread_running === true ? "hl.d.thread.running" : "hl.d.thread.idle")],
      ]),
      dl(doc, "dl-signals", "hl.d.signals", [
        ["hl.d.sig.wait", formatInt(count(c.signals_wait))],
        ["hl.d.sig.shrink", formatInt(count(c.signals_shrink))],
        ["hl.d.sig.resume", formatInt(count(c.signals_resume))],
        ["hl.d.sig.cancel", formatInt(count(c.signals_cancel))],
        ["hl.d.cacheRelief", formatInt(count(c.cache_relief_requests)) + " · " + formatBytes(count(c.cache_relief_bytes))],
        ["hl.d.probes", t("hl.d.probes.value", { n: formatInt(count(c.probes)), grew: formatInt(count(c.probes_grew)) })],
        ["hl.d.zoneChanges", formatInt(count(c.zone_changes))],
        ["hl.d.peakLevel", formatBytes(count(c.peak_level))],
      ]),
      dl(doc, "dl-waits", "hl.d.waits", [
        ["hl.d.waitTotal", formatDuration(count(c.wait_ms_total))],
        ["hl.d.waitMax", formatDuration(count(c.wait_ms_max))],
        ["hl.d.longWaits", formatInt(count(c.long_waits))],
        ["hl.d.waitTimeouts", formatInt(count(c.wait_timeouts))],
        ["hl.d.waitsDeferred", formatInt(count(c.waits_deferred))],
        ["hl.d.jobsRegFin", formatInt(count(c.jobs_registered)) + " / " + formatInt(count(c.jobs_finished))],
        ["hl.d.timeYellowRed", formatMinutes(count(c.yellow_ms)) + " / " + formatMinutes(count(c.red_ms))],
      ]),
    );
    const started = Number(d.started_ms);
    const file = blank(d.log_file) ? none : [el("code", "hl-logfile", d.log_file)];
    const logList = dl(doc, "dl-log", "hl.d.log", [
      ["hl.d.logfile", file],
      ["hl.d.interval", hasLog && Number.isFinite(Number(log.interval_min)) ? t("fmt.min", { n: formatInt(count(log.interval_min)) }) : none],
      ["hl.d.lines", formatInt(count(log.lines_written)) + " / " + formatInt(count(log.rotations))],
      ["hl.d.lasterr", blank(log.last_error) ? none : log.last_error],
      ["hl.d.started", Number.isFinite(started) && started > 0 ? formatDateTime(started) : String(d.started ?? none)],
      ["hl.d.fromlog", plural("hl.wods.n", count(obj(d.from_log).waits))],
      ["hl.d.live", plural("hl.wods.n", count(obj(d.live).waits))],
    ]);
    logList.classList.add("span-all");
    grid.appendChild(logList);

    const out = [grid, el("h3", "", t("hl.d.jobs"))];
    const jobs = (Array.isArray(st.jobs) ? st.jobs : []).filter(isObject);
    if (jobs.length === 0) {
      out.push(el("p", "small dim hl-jobs-none", t("hl.d.jobs.none")));
    } else {
      const table = el("table", "hl-jobs small");
      const head = table.appendChild(el("thead")).appendChild(el("tr"));
      for (const k of ["common.id", "hl.jobs.path", "hl.jobs.kind", "hl.jobs.state", "hl.jobs.running", "hl.jobs.waiting"]) head.appendChild(el("th", "", t(k)));
      const body = table.appendChild(el("tbody"));
      const word = (prefix, w) => (typeof w === "string" && hasText(prefix + w) ? t(prefix + w) : String(w ?? ""));
      for (const j of jobs) {
        const row = body.appendChild(el("tr", j.waiting_long === true ? "warn" : ""));
        const waiting = j.waiting_s === null || j.waiting_s === undefined ? none : formatDuration(count(j.waiting_s) * 1000);
        for (const cell of [String(j.id ?? ""), String(j.path ?? ""), word("hl.job.kind.", j.kind), word("hl.job.state.", j.state), formatDuration(count(j.running_s) * 1000), waiting]) {
          row.appendChild(el("td", "", cell));
        }
      }
      out.push(table);
    }
    const hints = (Array.isArray(st.hints) ? st.hints : []).filter((h) => typeof h === "string");
    const error = blank(st.error) ? null : st.error;
    if (hints.length > 0 || error !== null) {
      out.push(el("h3", "", t("hl.d.hints")));
      for (const h of hints) out.push(el("p", "small warn hl-hint", h));
      if (error !== null) out.push(el("p", "small err hl-error", error));
    }
    return out;
  }

  async function loadDetail() {
    if (ui === null) return;
    const view = ui;
    const run = ++detailRuns;
    let reply;
    try {
      reply = await api.healthDetail();
    } catch (e) {
      if (ui === view && run === detailRuns) view.detail.replaceChildren(textElement(view.page.ownerDocument, "p", "dim", errorMessage(e)));
      return;
    }
    if (ui !== view || run !== detailRuns) return;
    view.detail.replaceChildren(...renderDetail(view.page.ownerDocument, reply));
  }

  // ---- history ----

  function renderDays(doc, reply) {
    const el = (tag, className, text) => textElement(doc, tag, className, text);
    const r = obj(reply);
    const days = (Array.isArray(r.days) ? r.days : []).filter(isObject);
    if (days.length === 0) return [el("p", "dim hl-days-none", t("hl.days.none"))];
    const s = daysSummary(days);
    const out = [
      el(
        "p",
        "hl-sum",
        plural("hl.days.summary", s.n, { g: formatInt(s.g), y: formatInt(s.y), r: formatInt(s.r), w: formatInt(s.w), h: formatInt(s.h), wait: formatDuration(s.wait) }),
      ),
    ];
    if (days.length > 1) {
      out.push(daysChart(doc, days, (day, wods) => t("hl.days.barTip", { date: formatDay(day.date), wods: plural("hl.wods.n", wods) })));
    }
    const archives = count(r.archives);
    if (archives > 0) out.push(el("p", "small dim hl-archives", plural("hl.days.archives", archives)));
    const wrap = el("div", "hl-days-table");
    const table = wrap.appendChild(el("table", "small"));
    const head = table.appendChild(el("thead")).appendChild(el("tr"));
    const keys = ["hl.days.date", null, "hl.days.wods", "hl.days.hard", "hl.days.wait", "hl.days.max", "hl.days.yellow", "hl.days.red", "hl.days.shrinks"];
    keys.forEach((k, i) => head.appendChild(el("th", i >= 2 ? "num" : "", k === null ? "" : t(k))));
    const body = table.appendChild(el("tbody"));
    for (const d of days) {
      const row = body.appendChild(el("tr"));
      const a = ampelOf(d.ampel);
      row.appendChild(el("td", "", formatDay(d.date)));
      row.appendChild(el("td")).appendChild(el("span", "dot-zone" + (a ? " zone-" + a : "")));
      for (const cell of [
        formatInt(count(d.waits)),
        formatInt(count(d.hard)),
        formatDuration(count(d.wait_ms)),
        formatDuration(count(d.wait_max_ms)),
        formatMinutes(count(d.yellow_ms)),
        formatMinutes(count(d.red_ms)),
        formatInt(count(d.shrinks)),
      ]) {
        row.appendChild(el("td", "num", cell));
      }
    }
    out.push(wrap);
    return out;
  }

  async function loadDays() {
    if (ui === null) return;
    const view = ui;
    const run = ++dayRuns;
    let reply;
    try {
      reply = await api.healthDays(view.from.value, view.to.value);
    } catch (e) {
      if (ui === view && run === dayRuns) view.daysOut.replaceChildren(textElement(view.page.ownerDocument, "p", "dim", errorMessage(e)));
      return;
    }
    if (ui !== view || run !== dayRuns) return;
    view.daysOut.replaceChildren(...renderDays(view.page.ownerDocument, reply));
  }

  function applyPreset(p) {
    const range = presetRange(p, chance.now());
    ui.from.value = range.from;
    ui.to.value = range.to;
    return loadDays();
  }

  // ---- the page ----

  function mount(box) {
    stopLive();
    texts = null;
    rev = null;
    lastMood = undefined;
    const doc = box.ownerDocument;
    const el = (tag, className, text) => textElement(doc, tag, className, text);
    const button = (className, key, iconName = null) => {
      const b = el("button", "btn " + className);
      b.type = "button";
      if (iconName) b.appendChild(icon(iconName, 15, doc));
      b.appendChild(doc.createTextNode(t(key)));
      return b;
    };

    const page = el("div", "page health-page");

    const head = page.appendChild(el("div", "hl-head"));
    const titles = head.appendChild(el("div", "hl-titles"));
    titles.append(el("h1", "", t("hl.title")), el("p", "hl-tagline dim", t("hl.tagline")));
    head.appendChild(el("div", "spacer"));
    const stand = head.appendChild(el("span", "hl-stand small dim"));
    const refreshButton = head.appendChild(button("small hl-refresh", "hl.refresh", "refresh"));
    refreshButton.title = t("hl.refresh");

    const msg = page.appendChild(el("p", "hl-msg dim"));
    msg.hidden = true;
    const top = page.appendChild(el("section", "hl-top"));

    const admin = page.appendChild(el("section", "card hl-admin"));
    admin.hidden = true;
    const adminHead = admin.appendChild(el("div", "row hl-admin-head"));
    adminHead.appendChild(el("h2", "", t("hl.admin")));
    const tabs = [
      ["detail", "hl.tab.detail"],
      ["days", "hl.tab.days"],
    ].map(([id, key]) => {
      const b = adminHead.appendChild(el("button", "tab" + (id === "detail" ? " on" : ""), t(key)));
      b.type = "button";
      b.setAttribute("data-tab", id);
      return b;
    });
    adminHead.appendChild(el("div", "spacer"));
    const liveLabel = adminHead.appendChild(el("label", "check small"));
    const live = liveLabel.appendChild(el("input", "hl-live"));
    live.type = "checkbox";
    live.checked = true;
    liveLabel.appendChild(el("span", "", t("hl.live")));
    const tabDetail = admin.appendChild(el("div", "hl-tab-detail"));
    const detail = tabDetail.appendChild(el("div", "hl-detail"));
    const tabDays = admin.appendChild(el("div", "hl-tab-days"));
    tabDays.hidden = true;
    const daysBar = tabDays.appendChild(el("div", "row hl-days-bar"));
    const dateField = (className, key) => {
      const l = daysBar.appendChild(el("label", "hl-date"));
      l.appendChild(el("span", "small dim", t(key)));
      const i = l.appendChild(el("input", className));
      i.type = "date";
      return i;
    };
    const from = dateField("d-from", "hl.days.from");
    const to = dateField("d-to", "hl.days.to");
    const show = daysBar.appendChild(button("accent d-show", "hl.days.show"));
    const presets = [
      ["7", "hl.days.p7"],
      ["30", "hl.days.p30"],
      ["year", "hl.days.year"],
      ["all", "hl.days.all"],
    ].map(([p, key]) => {
      const b = daysBar.appendChild(el("button", "link-btn d-pre", t(key)));
      b.type = "button";
      b.setAttribute("data-p", p);
      return b;
    });
    const daysOut = tabDays.appendChild(el("div", "hl-days-out"));

    const limiter = page.appendChild(el("section", "card hl-limiter"));
    const limHead = limiter.appendChild(el("div", "hl-lim-head"));
    const face = limHead.appendChild(el("div", "hl-lim-face"));
    face.appendChild(drawFace(doc, "calm", 56));
    const who = limHead.appendChild(el("div", "hl-lim-who"));
    who.appendChild(el("div", "hl-lim-name", t("hl.limiter")));
    const mood = who.appendChild(el("div", "hl-lim-mood"));
    limHead.appendChild(el("div", "spacer"));
    const again = limHead.appendChild(button("small hl-again", "hl.limiter.again"));
    const chatty = limiter.appendChild(el("p", "hl-chatty small"));
    chatty.hidden = true;
    const talk = limiter.appendChild(el("div", "hl-talk"));
    const askBox = limiter.appendChild(el("div", "hl-ask"));
    askBox.hidden = true;
    askBox.appendChild(turn(doc, { speaker: "L", side: "left", bubbles: [{ text: t("hl.ask.invite"), quiet: false, shout: true }] }, "some"));
    const form = askBox.appendChild(el("form", "ask-form"));
    const askInput = form.appendChild(el("input", "ask-input"));
    askInput.type = "text";
    askInput.maxLength = ASK_MAX;
    askInput.placeholder = t("hl.ask.placeholder");
    askInput.setAttribute("autocomplete", "off");
    const send = form.appendChild(el("button", "btn accent ask-send", t("hl.ask.send")));
    send.type = "submit";
    const answerBox = askBox.appendChild(el("div", "ask-answer"));
    limiter.appendChild(el("p", "hl-disclaimer small dim", t("hl.disclaimer")));

    box.appendChild(page);
    ui = { box, page, stand, msg, top, admin, live, tabDetail, detail, tabDays, from, to, daysOut, face, mood, chatty, talk, ask: askBox, askInput, answer: answerBox };

    refreshButton.addEventListener("click", async () => {
      await refresh(false);
      if (isAdmin()) await loadDetail();
    });
    again.addEventListener("click", () => {
      recordClick(lim, chance.now());
      showDialogue(last);
    });
    form.addEventListener("submit", ask);
    for (const b of tabs) {
      b.addEventListener("click", () => {
        for (const other of tabs) other.classList.toggle("on", other === b);
        const days = b.getAttribute("data-tab") === "days";
        tabDays.hidden = !days;
        tabDetail.hidden = days;
        if (!days) loadDetail();
        else if (daysOut.childNodes.length === 0) applyPreset("30");
      });
    }
    show.addEventListener("click", () => loadDays());
    for (const b of presets) b.addEventListener("click", () => applyPreset(b.getAttribute("data-p")));
    live.addEventListener("change", () => setLive());
  }

  async function activate() {
    if (ui === null) return;
    recordVisit(lim, chance.now());
    const admin = isAdmin();
    ui.admin.hidden = !admin;
    // Set before the first load, so a leave during it stops the timer.
    if (admin) setLive();
    else stopLive();
    await refresh(true);
    if (admin) await loadDetail();
  }

  function leave() {
    stopLive();
  }

  // "orvalin:health": the server's figures changed.
  async function onHealth() {
    const m = mode();
    if (m === null || m === "mirror" || m === "offline") return;
    if (visible()) {
      await refresh(false);
      return;
    }
    const ticket = dotTicket();
    try {
      last = obj(await api.health());
      setDot(last.ampel, ticket);
    } catch {
      setDot(null, ticket);
    }
  }

  return {
    id: "health",
    label: "nav.health",
    icon: "health",
    modes: ["single", "client", "offline", "server"],
    mount,
    activate,
    leave,
    onHealth,
  };
}

export const healthView = createHealthView();

let listening = false;

// The main window follows the health events from its start.
export function listenForHealth(view = healthView) {
  if (listening) return;
  listening = true;
  listen("orvalin:health", () => {
    view.onHealth().catch(() => {});
  });
}
