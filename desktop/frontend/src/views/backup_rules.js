// The backup view's rules: what the status says in words (next run, kinds,
// chain and journal cells), which buttons a status allows, when a new
// target is asked about, how the settings fields are read, and the texts
// of the actions' results. No DOM here.

import { formatBytes, formatDateTime, formatInt } from "../core/format.js";
import { translate as t } from "../texts/texts.js";

const blank = (s) => typeof s !== "string" || s.trim() === "";
const list = (v) => (Array.isArray(v) ? v : []);

// The target as the store holds it, trimmed; "" when none.
export const targetOf = (status) => (blank(status?.dir) ? "" : status.dir.trim());

export function kindText(kind) {
  if (kind === "voll") return t("bk.kind.full");
  if (kind === "teil") return t("bk.kind.part");
  return t("bk.kind.compact");
}

// Manual only wins over a missing target: with days 0 nothing is ever due.
export function nextRunText(status) {
  if (Number(status?.days) === 0) return t("bk.next.manual");
  if (targetOf(status) === "") return t("bk.next.noDir");
  const next = status.next_ms;
  if (next === 0 || next === null || next === undefined) return t("bk.next.now");
  return formatDateTime(Number(next));
}

export function nextLine(status) {
  return t("bk.next", { when: nextRunText(status) }) + " · " + t(status?.changed === true ? "bk.changed" : "bk.unchanged");
}

export function lastErrorLine(status) {
  const when = formatDateTime(Number(status?.last_error_ms) || 0);
  return t("bk.lastError", { when, msg: String(status?.last_error ?? "") });
}

// Which of "Back up now", "Verify" and "Compact now…" may be pressed.
export function buttonStates(status) {
  const target = targetOf(status) !== "";
  return { now: target, verify: target && list(status?.items).length > 0, compact: target };
}

// The store lists its book in the order the backups were made; the view
// shows the newest first. Equal times keep the later entry on top.
export function newestFirst(items) {
  return list(items)
    .map((item, i) => ({ item, i }))
    .sort((a, b) => (Number(b.item.ts_ms) || 0) - (Number(a.item.ts_ms) || 0) || b.i - a.i)
    .map((x) => x.item);
}

export function chainText(item) {
  if (item.kind === "kompakt") return "–";
  return "K" + item.chain + " · " + item.no;
}

export function journalText(item) {
  if (item.kind === "teil") return formatInt(Number(item.from) || 0) + "–" + formatInt(Number(item.to) || 0);
  return formatInt(Number(item.to) || 0);
}

// Saving asks only when a loaded target is replaced by another non-empty
// one; clearing or keeping it does not.
export function asksForTarget(loaded, typed) {
  const dir = String(typed ?? "").trim();
  return loaded !== null && loaded !== undefined && dir !== "" && dir !== targetOf(loaded);
}

// A number field's entry as a whole number ≥ 0, or null when it is empty,
// unreadable, fractional or negative. Sent as it is such an entry would
// travel as null, which the store takes for "leave unchanged".
export function readCount(text, badInput = false) {
  if (badInput) return null;
  const s = String(text ?? "").trim();
  if (!/^\d+$/.test(s)) return null;
  const n = Number(s);
  return Number.isSafeInteger(n) ? n : null;
}

// The arguments of "backup_settings_set" from the typed target and the four
// fields ({text, badInput} each), or null when a field does not read.
export function settingsArgs(dir, { days, parts, chains, compactKeep }) {
  const read = (f) => readCount(f?.text, f?.badInput === true);
  const args = {
    dir: String(dir ?? "").trim(),
    days: read(days),
    parts: read(parts),
    chains: read(chains),
    compact_keep: read(compactKeep),
  };
  return Object.values(args).some((v) => v === null) ? null : args;
}

// The failure of a settings entry that does not read, in the store's words.
export const SETTINGS_OUT_OF_RANGE = Object.freeze({
  code: "INVALID",
  key: "INVALID.backup_settings",
  message: "backup settings out of range",
});

export function nowText(result) {
  const item = result?.item;
  if (result?.unchanged === true || !item || typeof item !== "object") return t("bk.now.unchanged");
  return t("bk.now.done", { kind: kindText(item.kind), folder: String(item.folder ?? ""), size: formatBytes(Number(item.bytes) || 0) });
}

// {kind, text, ms} of the verification's toast.
export function verifyToast(result) {
  const bad = list(result?.bad).map(String);
  if (bad.length > 0) return { kind: "error", text: t("bk.verify.bad", { list: bad.join(", ") }), ms: 15000 };
  return { kind: "ok", text: t("bk.verify.ok"), ms: 4500 };
}

export function compactText(result) {
  return t("bk.compact.done", { before: formatBytes(Number(result?.bytes_before) || 0), after: formatBytes(Number(result?.bytes_after) || 0) });
}

// {status, toast}: the status-bar text and the toast after a restore of
// the state of `when`.
export function restoreTexts(when, result) {
  const done = t("bk.restore.done", { when });
  const renamed = t("bk.restore.renamed", { list: list(result?.renamed).map(String).join(", ") });
  return { status: done, toast: done + " " + renamed };
}
