// Numbers, sizes, durations, dates and lists in the locale of the current
// language. Formatters are built once per locale and options.

import { currentLocale, translate } from "../texts/texts.js";

const cache = new Map();

function formatter(Kind, options) {
  const locale = currentLocale();
  const id = `${Kind.name}|${locale}|${JSON.stringify(options)}`;
  let f = cache.get(id);
  if (!f) {
    f = new Kind(locale, options);
    cache.set(id, f);
  }
  return f;
}

function number(n, options) {
  return formatter(Intl.NumberFormat, options).format(n);
}

export function formatInt(n) {
  return number(n, { maximumFractionDigits: 0 });
}

export function formatNumber(n, decimals = 1) {
  return number(n, { maximumFractionDigits: decimals });
}

export function formatFixed(n, decimals) {
  return number(n, { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
}

// 42 shows as 42 %.
export function formatPercent(value, decimals = 0) {
  return number(value / 100, { style: "percent", maximumFractionDigits: decimals });
}

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

export function formatBytes(bytes) {
  let v = Number(bytes);
  let u = 0;
  while (Math.abs(v) >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const text = u > 0 && Math.abs(v) < 10 ? formatNumber(v, 1) : formatInt(v);
  return `${text} ${UNITS[u]}`;
}

export function formatDuration(ms) {
  if (ms < 1000) return translate("fmt.ms", { n: formatInt(Math.round(ms)) });
  if (ms < 60000) return translate("fmt.s", { n: formatNumber(ms / 1000, 1) });
  if (ms < 3600000) {
    // Seconds are rounded before the split, so 119.6 s reads 2 min 0 s.
    const total = Math.round(ms / 1000);
    return translate("fmt.min.s", { m: formatInt(Math.floor(total / 60)), s: formatInt(total % 60) });
  }
  const minutes = Math.floor(ms / 60000);
  return translate("fmt.h.min", { h: formatInt(Math.floor(minutes / 60)), m: formatInt(minutes % 60) });
}

export function formatMs(ms) {
  return translate("fmt.ms", { n: formatNumber(ms, Math.abs(ms) < 10 ? 1 : 0) });
}

export function formatMinutes(ms) {
  if (!(ms > 0)) return translate("fmt.min", { n: formatInt(0) });
  if (ms < 60000) return translate("fmt.min.lt1");
  return translate("fmt.min", { n: formatInt(Math.round(ms / 60000)) });
}

// Times that are no valid date show as given rather than throwing.
function date(t, options) {
  const d = t instanceof Date ? t : new Date(t);
  if (Number.isNaN(d.getTime())) return String(t);
  return formatter(Intl.DateTimeFormat, options).format(d);
}

function hour12() {
  const c = formatter(Intl.DateTimeFormat, { hour: "numeric" }).resolvedOptions().hourCycle;
  return c === "h11" || c === "h12";
}

export function formatDateTime(t) {
  return date(t, { dateStyle: "short", timeStyle: "medium" });
}

export function formatDate(t) {
  return date(t, { dateStyle: "medium" });
}

export function formatTime(t) {
  return date(t, { hour: hour12() ? "numeric" : "2-digit", minute: "2-digit", second: "2-digit" });
}

export function formatHour(hour) {
  const d = new Date(2000, 0, 1, hour, 0, 0);
  return date(d, { hour: hour12() ? "numeric" : "2-digit", minute: "2-digit" });
}

// A day as "YYYY-MM-DD" (read at noon local time, so no zone moves it to
// another day) or as a date.
export function formatDay(day) {
  let d = day;
  if (typeof day === "string") {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
    if (!m) return day;
    d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12);
  }
  return date(d, { weekday: "short", day: "2-digit", month: "2-digit", year: "numeric" });
}

export function formatList(texts) {
  return formatter(Intl.ListFormat, { style: "long", type: "conjunction" }).format(texts.map(String));
}
