import { test } from "node:test";
import assert from "node:assert/strict";

import { setLanguage } from "../texts/texts.js";
import {
  formatBytes,
  formatDate,
  formatDateTime,
  formatDay,
  formatDuration,
  formatFixed,
  formatHour,
  formatInt,
  formatList,
  formatMinutes,
  formatMs,
  formatNumber,
  formatPercent,
  formatTime,
} from "./format.js";

// ICU versions differ in which blank they put before AM/PM or a percent
// sign (narrow or plain no-break space); the tests read them all as blanks.
const plain = (s) => s.replace(/[\u202f\u00a0]/g, " ");

// Dates from local parts, so the machine's time zone does not matter.
const at = (y, mo, d, h, mi, s) => new Date(y, mo - 1, d, h, mi, s).getTime();
const T = at(2026, 3, 9, 15, 4, 5);

// [call, en-US, de-DE, ja-JP]
const CASES = [
  [() => formatInt(1234567.6), "1,234,568", "1.234.568", "1,234,568"],
  [() => formatInt(-42), "-42", "-42", "-42"],
  [() => formatNumber(3.14159), "3.1", "3,1", "3.1"],
  [() => formatNumber(2), "2", "2", "2"],
  [() => formatNumber(1234.5678, 2), "1,234.57", "1.234,57", "1,234.57"],
  [() => formatFixed(2, 2), "2.00", "2,00", "2.00"],
  [() => formatFixed(0.5, 0), "1", "1", "1"],
  [() => formatPercent(42), "42%", "42 %", "42%"],
  [() => formatPercent(12.345, 1), "12.3%", "12,3 %", "12.3%"],
  [() => formatPercent(0.4), "0%", "0 %", "0%"],

  [() => formatBytes(0), "0 B", "0 B", "0 B"],
  [() => formatBytes(1.5), "2 B", "2 B", "2 B"],
  [() => formatBytes(1023), "1,023 B", "1.023 B", "1,023 B"],
  [() => formatBytes(1024), "1 KiB", "1 KiB", "1 KiB"],
  [() => formatBytes(1536), "1.5 KiB", "1,5 KiB", "1.5 KiB"],
  [() => formatBytes(10240), "10 KiB", "10 KiB", "10 KiB"],
  [() => formatBytes(10485760), "10 MiB", "10 MiB", "10 MiB"],
  [() => formatBytes(5.5 * 1024 ** 3), "5.5 GiB", "5,5 GiB", "5.5 GiB"],
  // TiB is the largest unit: beyond it the number grows.
  [() => formatBytes(2048 * 1024 ** 4), "2,048 TiB", "2.048 TiB", "2,048 TiB"],

  [() => formatDuration(0), "0 ms", "0 ms", "0 ms"],
  [() => formatDuration(999), "999 ms", "999 ms", "999 ms"],
  [() => formatDuration(1500), "1.5 s", "1,5 s", "1.5 s"],
  [() => formatDuration(59000), "59 s", "59 s", "59 s"],
  [() => formatDuration(61500), "1 min 2 s", "1 min 2 s", "1 min 2 s"],
  [() => formatDuration(119600), "2 min 0 s", "2 min 0 s", "2 min 0 s"],
  [() => formatDuration(3600000), "1 h 0 min", "1 h 0 min", "1 h 0 min"],
  [() => formatDuration(5399999), "1 h 29 min", "1 h 29 min", "1 h 29 min"],
  [() => formatDuration(3600000 * 1500), "1,500 h 0 min", "1.500 h 0 min", "1,500 h 0 min"],

  [() => formatMs(3.14), "3.1 ms", "3,1 ms", "3.1 ms"],
  [() => formatMs(12.6), "13 ms", "13 ms", "13 ms"],
  [() => formatMs(1234), "1,234 ms", "1.234 ms", "1,234 ms"],

  [() => formatMinutes(0), "0 min", "0 min", "0 min"],
  [() => formatMinutes(-5), "0 min", "0 min", "0 min"],
  [() => formatMinutes(30000), "< 1 min", "< 1 min", "< 1 min"],
  [() => formatMinutes(60000), "1 min", "1 min", "1 min"],
  [() => formatMinutes(150000), "3 min", "3 min", "3 min"],

  [() => formatDateTime(T), "3/9/26, 3:04:05 PM", "09.03.26, 15:04:05", "2026/03/09 15:04:05"],
  [() => formatDate(T), "Mar 9, 2026", "09.03.2026", "2026/03/09"],
  [() => formatTime(T), "3:04:05 PM", "15:04:05", "15:04:05"],
  [() => formatTime(at(2026, 3, 9, 9, 4, 5)), "9:04:05 AM", "09:04:05", "09:04:05"],
  [() => formatHour(0), "12:00 AM", "00:00", "00:00"],
  [() => formatHour(15), "3:00 PM", "15:00", "15:00"],
  [() => formatDay("2026-03-09"), "Mon, 03/09/2026", "Mo., 09.03.2026", "2026/03/09(月)"],
  [() => formatDay(new Date(T)), "Mon, 03/09/2026", "Mo., 09.03.2026", "2026/03/09(月)"],
  // New Year's Day stays on its day whatever the zone.
  [() => formatDay("2027-01-01"), "Fri, 01/01/2027", "Fr., 01.01.2027", "2027/01/01(金)"],
  // What is no date shows as it came.
  [() => formatDay("yesterday"), "yesterday", "yesterday", "yesterday"],
  [() => formatDateTime(NaN), "NaN", "NaN", "NaN"],

  [() => formatList(["a", "b", "c"]), "a, b, and c", "a, b und c", "a、b、c"],
  [() => formatList(["R1 “A”", "R2 “B”"]), "R1 “A” and R2 “B”", "R1 “A” und R2 “B”", "R1 “A”、R2 “B”"],
  [() => formatList([]), "", "", ""],
];

test("the format functions in en-US, de-DE and ja-JP", () => {
  try {
    for (const [i, lang] of ["en", "de", "ja"].entries()) {
      setLanguage(lang);
      for (const c of CASES) assert.equal(plain(c[0]()), c[i + 1], `${lang}: ${c[0].toString().slice(6)}`);
    }
  } finally {
    setLanguage("de");
  }
});

test("a language change takes effect on the next call", () => {
  try {
    setLanguage("en");
    assert.equal(formatInt(1000), "1,000");
    setLanguage("de");
    assert.equal(formatInt(1000), "1.000");
    setLanguage("en");
    assert.equal(formatInt(1000), "1,000");
  } finally {
    setLanguage("de");
  }
});
