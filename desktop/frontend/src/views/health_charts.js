// The health view's figures as pictures, built from numbers only: the
// traffic light, the pressure ring, the WoDs per hour, the history's bars,
// and the sums and dates around them. The geometry is pure and tested on
// its own; the builders only turn it into SVG elements.
//
// A health value counts its WoDs in `waits`; every counter that is missing
// or not a number counts as 0.

const SVG = "http://www.w3.org/2000/svg";

export const count = (v) => {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : 0;
};

export const AMPELS = Object.freeze(["green", "yellow", "red"]);
// An unknown light word shows as no light at all.
export const ampelOf = (word) => (AMPELS.includes(word) ? word : null);

function node(doc, tag, attrs = {}, text) {
  const e = doc.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

// ---- hours ----

// The 24 hour counts of a value, hour 0 first.
export function hourCounts(value) {
  const hours = Array.isArray(value?.hours) ? value.hours : [];
  return Array.from({ length: 24 }, (_, h) => count(hours[h]));
}

// The axis for counts whose largest is `max`: the step is the first of 1,
// 2, 5 and 10 times a power of ten that is at least a quarter of max (4 at
// least); the top is the first multiple of the step at or above max, and
// never below 4 while the step is 1.
export function hoursAxis(counts) {
  const max = counts.reduce((m, c) => Math.max(m, count(c)), 0);
  const t = Math.max(4, max) / 4;
  let m = 10 ** Math.floor(Math.log10(t));
  // log10 of a number just under a power of ten may round up.
  if (m > t) m /= 10;
  const step = [1, 2, 5, 10].map((k) => k * m).find((s) => s >= t);
  const top = Math.max(step === 1 ? 4 : step, Math.ceil(max / step) * step);
  const ticks = [];
  for (let v = 0; v <= top; v += step) ticks.push(v);
  return { max, step, top, ticks };
}

// The local hour of an instant.
export const hourOf = (ms) => new Date(Number(ms)).getHours();

// The label under an hour's column: "now", or one of 0, 6, 12, 18 and 23,
// else none.
export function hourLabel(hour, now) {
  if (hour === now) return { now: true };
  if (hour === 0 || hour === 6 || hour === 12 || hour === 18 || hour === 23) return { hour };
  return null;
}

const HC = { width: 480, height: 148, left: 26, right: 4, top: 16, base: 118 };

// The columns' geometry: per hour its x, the bar's height and top, and
// whether it is the peak or the current hour.
export function hourColumns(counts, nowHour) {
  const axis = hoursAxis(counts);
  const pitch = (HC.width - HC.left - HC.right) / 24;
  const plot = HC.base - HC.top;
  return {
    axis,
    pitch,
    columns: counts.map((c, hour) => {
      const h = axis.top > 0 ? (c / axis.top) * plot : 0;
      return { hour, count: c, x: HC.left + hour * pitch, h, y: HC.base - h, peak: c > 0 && c === axis.max, now: hour === nowHour };
    }),
  };
}

// `words`: {int(n), tip(hour, count), label(hour)} for the texts around
// the numbers.
export function hoursChart(doc, value, words) {
  const counts = hourCounts(value);
  const { axis, pitch, columns } = hourColumns(counts, hourOf(value?.now_ms));
  const svg = node(doc, "svg", { class: "hc-chart", viewBox: `0 0 ${HC.width} ${HC.height}`, role: "img" });
  const plot = HC.base - HC.top;
  for (const v of axis.ticks) {
    const y = HC.base - (v / axis.top) * plot;
    svg.appendChild(node(doc, "line", { class: "hc-grid", x1: HC.left, x2: HC.width - HC.right, y1: y, y2: y }));
    svg.appendChild(node(doc, "text", { class: "hc-axis", x: HC.left - 6, y: y + 3.5, "text-anchor": "end" }, words.int(v)));
  }
  const bar = pitch * 0.62;
  for (const c of columns) {
    const g = node(doc, "g", { class: "hc-col" + (c.now ? " now" : ""), "data-hour": c.hour });
    const mid = c.x + pitch / 2;
    if (c.count > 0) {
      g.appendChild(node(doc, "title", {}, words.tip(c.hour, c.count)));
      const peak = c.peak ? " peak" : "";
      g.appendChild(node(doc, "rect", { class: "hc-bar" + peak, x: mid - bar / 2, y: c.y, width: bar, height: c.h, rx: 2 }));
      g.appendChild(node(doc, "text", { class: "hc-count" + peak, x: mid, y: c.y - 4, "text-anchor": "middle" }, words.int(c.count)));
    }
    g.appendChild(node(doc, "circle", { class: "hc-dot", cx: mid, cy: HC.base + 8, r: 2.5 }));
    const label = hourLabel(c.hour, hourOf(value?.now_ms));
    if (label !== null) {
      g.appendChild(node(doc, "text", { class: "hc-label", x: mid, y: HC.base + 24, "text-anchor": "middle" }, words.label(label)));
    }
    svg.appendChild(g);
  }
  return svg;
}

// ---- pressure ring ----

const RING_R = 26;

// The shares of the day spent yellow and red (against 1 ms when no time
// has passed), red never overfilling what yellow left; lengths on the ring.
export function pressureShares(value) {
  const elapsed = Math.max(count(value?.elapsed_ms), 1);
  const yellow = Math.min(count(value?.yellow_ms) / elapsed, 1);
  const red = Math.min(count(value?.red_ms) / elapsed, 1 - yellow);
  const c = 2 * Math.PI * RING_R;
  return { yellow, red, circumference: c, yellowLen: yellow * c, redStart: yellow * c, redLen: red * c };
}

function arc(doc, className, length, start, c) {
  return node(doc, "circle", {
    class: className,
    cx: 32,
    cy: 32,
    r: RING_R,
    fill: "none",
    "stroke-width": 7,
    "stroke-dasharray": `${length} ${c}`,
    "stroke-dashoffset": -start,
    transform: "rotate(-90 32 32)",
  });
}

export function pressureRing(doc, value, centre) {
  const s = pressureShares(value);
  const svg = node(doc, "svg", { class: "ring", viewBox: "0 0 64 64", width: 64, height: 64, "aria-hidden": "true" });
  svg.appendChild(node(doc, "circle", { class: "ring-bg", cx: 32, cy: 32, r: RING_R, fill: "none", "stroke-width": 7 }));
  if (s.yellow > 0) svg.appendChild(arc(doc, "ring-yellow", s.yellowLen, 0, s.circumference));
  if (s.red > 0) svg.appendChild(arc(doc, "ring-red", s.redLen, s.redStart, s.circumference));
  svg.appendChild(node(doc, "text", { class: "ring-text", x: 32, y: 36, "text-anchor": "middle" }, centre));
  return svg;
}

// ---- traffic light ----

export function trafficLight(doc, ampel) {
  const svg = node(doc, "svg", { class: "tl", viewBox: "0 0 44 112", width: 44, height: 112, "aria-hidden": "true" });
  svg.appendChild(node(doc, "rect", { class: "tl-body", x: 2, y: 2, width: 40, height: 108, rx: 12 }));
  for (const [light, cy] of [
    ["red", 22],
    ["yellow", 56],
    ["green", 90],
  ]) {
    svg.appendChild(node(doc, "circle", { class: `lamp lamp-${light}` + (light === ampel ? " on" : ""), cx: 22, cy, r: 11 }));
  }
  return svg;
}

// ---- memory bar ----

// Where the level, the yellow mark and the limit stand on the RAM bar, as
// CSS percentages with two decimals.
export function ramMarks(value) {
  const ram = Math.max(count(value?.ram_bytes), 1);
  const p = (x) => Math.min(100, (count(x) / ram) * 100).toFixed(2) + "%";
  return { level: p(value?.level_bytes), yellow: p(value?.yellow_bytes), limit: p(value?.limit_bytes) };
}

// ---- history ----

const pad = (n, w) => String(n).padStart(w, "0");

// A local date as "YYYY-MM-DD".
export function localDay(date) {
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1, 2)}-${pad(date.getDate(), 2)}`;
}

// The range of a preset ("7", "30", "year", "all") on the local day of
// `nowMs`: {from, to}, empty for no bound.
export function presetRange(preset, nowMs) {
  const d = new Date(Number(nowMs));
  const today = localDay(d);
  const back = (n) => localDay(new Date(d.getFullYear(), d.getMonth(), d.getDate() - n, 12));
  switch (preset) {
    case "7":
      return { from: back(6), to: today };
    case "30":
      return { from: back(29), to: today };
    case "year":
      return { from: `${pad(d.getFullYear(), 4)}-01-01`, to: today };
    default:
      return { from: "", to: "" };
  }
}

// The days' sums: {n, g, y, r, w, h, wait}.
export function daysSummary(days) {
  const s = { n: days.length, g: 0, y: 0, r: 0, w: 0, h: 0, wait: 0 };
  for (const d of days) {
    const a = ampelOf(d?.ampel);
    if (a === "green") s.g++;
    else if (a === "yellow") s.y++;
    else if (a === "red") s.r++;
    s.w += count(d?.waits);
    s.h += count(d?.hard);
    s.wait += count(d?.wait_ms);
  }
  return s;
}

// The bars of the days (given newest first), oldest left: the pitch, the
// view box width and per day x, y, width and height.
export function dayBars(days) {
  const list = [...days].reverse();
  const pitch = Math.max(4, Math.min(24, Math.floor(720 / Math.max(list.length, 1))));
  const largest = Math.max(1, ...list.map((d) => count(d?.waits)));
  return {
    pitch,
    width: list.length * pitch,
    bars: list.map((d, i) => {
      const wods = count(d?.waits);
      const h = wods > 0 ? Math.max(2, (wods / largest) * 54) : 2;
      return { day: d, wods, x: i * pitch + 1, y: 58 - h, w: Math.max(2, pitch - 2), h };
    }),
  };
}

// `tip(day, wods)`: a bar's tooltip.
export function daysChart(doc, days, tip) {
  const { width, bars } = dayBars(days);
  const svg = node(doc, "svg", { class: "days-chart", viewBox: `0 0 ${width} 60`, width: "100%", height: 70, preserveAspectRatio: "none" });
  for (const b of bars) {
    const a = ampelOf(b.day?.ampel);
    const rect = node(doc, "rect", { class: "day-bar" + (a ? " zone-" + a : ""), x: b.x, y: b.y, width: b.w, height: b.h, rx: 1.5 });
    rect.appendChild(node(doc, "title", {}, tip(b.day, b.wods)));
    svg.appendChild(rect);
  }
  return svg;
}
