import { test } from "node:test";
import assert from "node:assert/strict";
import { fakeDocument } from "../core/fakedom.testutil.js";
import {
  dayBars,
  daysChart,
  daysSummary,
  hourColumns,
  hourCounts,
  hoursAxis,
  hoursChart,
  localDay,
  presetRange,
  pressureRing,
  pressureShares,
  ramMarks,
  trafficLight,
} from "./health_charts.js";

const hours = (max, at = 5) => Array.from({ length: 24 }, (_, h) => (h === at ? max : 0));

test("the hours axis: step and top for the largest count", () => {
  const table = [
    // largest, step, top
    [0, 1, 4],
    [1, 1, 4],
    [4, 1, 4],
    [5, 2, 6],
    [7, 2, 8],
    [8, 2, 8],
    [9, 5, 10],
    [20, 5, 20],
    [21, 10, 30],
    [40, 10, 40],
    [41, 20, 60],
    [130, 50, 150],
    [1000, 500, 1000],
    [1001, 500, 1500],
    [123456, 50000, 150000],
  ];
  for (const [max, step, top] of table) {
    const axis = hoursAxis(hours(max));
    assert.deepEqual([axis.max, axis.step, axis.top], [max, step, top], "largest " + max);
    assert.deepEqual(axis.ticks, Array.from({ length: top / step + 1 }, (_, i) => i * step), "ticks for " + max);
  }
  // Counts that are missing or no numbers count as 0.
  assert.deepEqual(hourCounts({ hours: [3, "x", null, -2, 7] }).slice(0, 6), [3, 0, 0, 0, 7, 0]);
  assert.equal(hourCounts({}).length, 24);
  assert.equal(hourCounts({ hours: "nope" }).every((c) => c === 0), true);
});

test("the hour columns: bars against the top, every largest hour a peak, the current hour marked", () => {
  const counts = hours(0);
  counts[2] = 7;
  counts[9] = 3;
  counts[17] = 7;
  const { axis, columns } = hourColumns(counts, 9);
  assert.equal(axis.top, 8);
  assert.deepEqual(columns.filter((c) => c.peak).map((c) => c.hour), [2, 17]);
  assert.deepEqual(columns.filter((c) => c.now).map((c) => c.hour), [9]);
  assert.equal(columns[2].h / columns[9].h, 7 / 3);
  assert.equal(columns[0].h, 0);
  // Nothing counted: no peak at all.
  assert.deepEqual(hourColumns(hours(0), 0).columns.filter((c) => c.peak), []);
});

test("the hours chart as SVG: grid, bars, counts, tooltips and the labels under the columns", () => {
  const doc = fakeDocument();
  const counts = hours(0);
  counts[0] = 130;
  counts[13] = 130;
  counts[14] = 4;
  const now = new Date(2024, 4, 10, 13, 30).getTime();
  const svg = hoursChart(doc, { hours: counts, now_ms: now }, {
    int: String,
    tip: (h, n) => `${h}h:${n}`,
    label: (l) => (l.now ? "now" : `${l.hour}:00`),
  });
  assert.deepEqual(svg.querySelectorAll(".hc-axis").map((e) => e.textContent), ["0", "50", "100", "150"]);
  assert.equal(svg.querySelectorAll(".hc-grid").length, 4);
  const cols = svg.querySelectorAll(".hc-col");
  assert.equal(cols.length, 24);
  assert.deepEqual(cols.filter((c) => c.classList.contains("now")).map((c) => c.getAttribute("data-hour")), ["13"]);
  assert.deepEqual(svg.querySelectorAll("rect.peak").map((r) => r.parentNode.getAttribute("data-hour")), ["0", "13"]);
  assert.deepEqual(svg.querySelectorAll("text.peak").map((e) => e.textContent), ["130", "130"]);
  assert.deepEqual(svg.querySelectorAll("title").map((e) => e.textContent), ["0h:130", "13h:130", "14h:4"]);
  assert.deepEqual(svg.querySelectorAll(".hc-label").map((e) => e.textContent), ["0:00", "6:00", "12:00", "now", "18:00", "23:00"]);
  assert.equal(svg.querySelectorAll(".hc-bar").length, 3);
  assert.deepEqual(doc.markup, []);
});

test("the pressure ring's shares: yellow first, red in what is left, against 1 ms at least", () => {
  const c = 2 * Math.PI * 26;
  const table = [
    [{ elapsed_ms: 1000, yellow_ms: 1000, red_ms: 500 }, 1, 0],
    [{ elapsed_ms: 1000, yellow_ms: 250, red_ms: 500 }, 0.25, 0.5],
    [{ elapsed_ms: 1000, yellow_ms: 600, red_ms: 900 }, 0.6, 0.4],
    [{ elapsed_ms: 0, yellow_ms: 0, red_ms: 1 }, 0, 1],
    [{ elapsed_ms: 0, yellow_ms: 5, red_ms: 5 }, 1, 0],
    [{}, 0, 0],
  ];
  for (const [value, yellow, red] of table) {
    const s = pressureShares(value);
    assert.deepEqual([s.yellow, s.red], [yellow, red], JSON.stringify(value));
    assert.equal(s.redStart, s.yellowLen);
    assert.ok(Math.abs(s.yellowLen + s.redLen - (yellow + red) * c) < 1e-9);
  }
  const doc = fakeDocument();
  const full = pressureRing(doc, { elapsed_ms: 10, yellow_ms: 10, red_ms: 10 }, "42 %");
  assert.equal(full.querySelectorAll(".ring-yellow").length, 1);
  assert.equal(full.querySelectorAll(".ring-red").length, 0);
  assert.equal(full.querySelector(".ring-text").textContent, "42 %");
  const both = pressureRing(doc, { elapsed_ms: 100, yellow_ms: 25, red_ms: 25 }, "");
  const red = both.querySelector(".ring-red");
  assert.equal(red.getAttribute("stroke-dasharray"), `${0.25 * c} ${c}`);
  assert.equal(red.getAttribute("stroke-dashoffset"), String(-0.25 * c));
  assert.deepEqual(pressureRing(doc, {}, "0 %").querySelectorAll("circle").map((e) => e.getAttribute("class")), ["ring-bg"]);
});

test("the memory bar's marks against the RAM, capped at 100 %", () => {
  assert.deepEqual(ramMarks({ ram_bytes: 1000, level_bytes: 123, yellow_bytes: 700, limit_bytes: 900 }), { level: "12.30%", yellow: "70.00%", limit: "90.00%" });
  assert.deepEqual(ramMarks({ ram_bytes: 3, level_bytes: 1, yellow_bytes: 2, limit_bytes: 4 }), { level: "33.33%", yellow: "66.67%", limit: "100.00%" });
  // Without RAM figures (missing counts are 0) against 1 byte.
  assert.deepEqual(ramMarks({ level_bytes: 5 }), { level: "100.00%", yellow: "0.00%", limit: "0.00%" });
  assert.deepEqual(ramMarks(null), { level: "0.00%", yellow: "0.00%", limit: "0.00%" });
});

test("the traffic light lights the day's lamp only", () => {
  const doc = fakeDocument();
  for (const a of ["green", "yellow", "red"]) {
    const svg = trafficLight(doc, a);
    assert.deepEqual(svg.querySelectorAll(".lamp.on").map((l) => l.getAttribute("class")), [`lamp lamp-${a} on`]);
  }
  assert.equal(trafficLight(doc, null).querySelectorAll(".on").length, 0);
});

test("history presets on local dates, across a month end of a year without 29 February", () => {
  const at = (y, m, d, h = 10) => new Date(y, m - 1, d, h, 15).getTime();
  const table = [
    ["30", at(2023, 3, 15), { from: "2023-02-14", to: "2023-03-15" }],
    ["30", at(2024, 3, 15), { from: "2024-02-15", to: "2024-03-15" }],
    ["7", at(2023, 3, 3), { from: "2023-02-25", to: "2023-03-03" }],
    ["7", at(2024, 1, 2, 0), { from: "2023-12-27", to: "2024-01-02" }],
    ["year", at(2023, 3, 15, 23), { from: "2023-01-01", to: "2023-03-15" }],
    ["all", at(2023, 3, 15), { from: "", to: "" }],
  ];
  for (const [p, now, range] of table) assert.deepEqual(presetRange(p, now), range, `${p} ${new Date(now)}`);
  assert.equal(localDay(new Date(987, 0, 5)), "0987-01-05");
});

test("the history's bars: pitch by the number of days, oldest left, heights against the largest", () => {
  const day = (i, waits, ampel = "green") => ({ date: `2024-01-${String(i).padStart(2, "0")}`, waits, ampel });
  const pitch = (n) => dayBars(Array.from({ length: n }, (_, i) => day(i, 1))).pitch;
  assert.deepEqual([1, 2, 30, 31, 180, 200, 1000].map(pitch), [24, 24, 24, 23, 4, 4, 4]);
  const newestFirst = [day(3, 0, "red"), day(2, 5, "yellow"), day(1, 10)];
  const { width, bars } = dayBars(newestFirst);
  assert.equal(width, 72);
  assert.deepEqual(
    bars.map((b) => [b.day.date, b.x, b.w, b.h, b.y]),
    [
      ["2024-01-01", 1, 22, 54, 4],
      ["2024-01-02", 25, 22, 27, 31],
      ["2024-01-03", 49, 22, 2, 56],
    ],
  );
  // A tiny count still stands 2 high.
  assert.equal(dayBars([day(1, 1), day(2, 1000)]).bars[1].h, 2);
  const doc = fakeDocument();
  const svg = daysChart(doc, newestFirst, (d, n) => `${d.date}: ${n}`);
  assert.equal(svg.getAttribute("viewBox"), "0 0 72 60");
  assert.equal(svg.getAttribute("preserveAspectRatio"), "none");
  assert.deepEqual(svg.querySelectorAll("rect").map((r) => r.getAttribute("class")), ["day-bar zone-green", "day-bar zone-yellow", "day-bar zone-red"]);
  assert.deepEqual(svg.querySelectorAll("title").map((r) => r.textContent), ["2024-01-01: 10", "2024-01-02: 5", "2024-01-03: 0"]);
});

test("the history's sums; missing counters count as 0", () => {
  const days = [
    { ampel: "green", waits: 3, hard: 1, wait_ms: 100 },
    { ampel: "red", waits: 7, wait_ms: 50 },
    { ampel: "yellow" },
    { ampel: "purple", waits: "x", hard: -4 },
  ];
  assert.deepEqual(daysSummary(days), { n: 4, g: 1, y: 1, r: 1, w: 10, h: 1, wait: 150 });
});
