// The snapshot draft and what the snapshot panel derives from it: the
// draft's shape, its edits, the texts of entries and projects, the saved
// revisions as rows, and the export's file name and arguments. Nothing
// here touches the page or the program; every edit returns a new draft.

// The realm whose u-Bahns are the snapshot projects.
export const SNAP_REALM = 44451;
export const NAME_MAX = 200;
export const SHORT_MAX = 24;

const LANES = ["NL", "NR"];
const whole = (n) => Number.isSafeInteger(n) && n >= 1;
const blank = (s) => typeof s !== "string" || s.trim() === "";

export function emptyDraft(u = 1) {
  return { u: whole(u) ? u : 1, name: "", anchor: null, entries: [] };
}

// An entry as the draft keeps it, or null when it names no cell.
export function entryOf(e) {
  if (!e || typeof e !== "object") return null;
  if (!whole(e.realm) || !whole(e.u) || !whole(e.v) || !LANES.includes(e.lane)) return null;
  return { realm: e.realm, u: e.u, v: e.v, lane: e.lane, title: typeof e.title === "string" ? e.title : "" };
}

// The draft read from the settings or an event: what does not fit falls
// back to the default, an entry that names no cell is dropped.
export function normDraft(value) {
  if (!value || typeof value !== "object" || Array.isArray(value)) return emptyDraft();
  const d = emptyDraft(value.u);
  if (typeof value.name === "string") d.name = value.name.slice(0, NAME_MAX);
  if (whole(value.anchor)) d.anchor = value.anchor;
  if (Array.isArray(value.entries)) d.entries = value.entries.map(entryOf).filter((e) => e !== null);
  return d;
}

export function withEntry(draft, entry) {
  const e = entryOf(entry);
  return e === null ? draft : { ...draft, entries: [...draft.entries, e] };
}

// Entry i swapped with its neighbour in direction dir (-1 up, 1 down);
// null at the ends.
export function movedEntry(draft, i, dir) {
  const j = i + dir;
  if (!(i >= 0 && i < draft.entries.length) || !(j >= 0 && j < draft.entries.length)) return null;
  const entries = [...draft.entries];
  [entries[i], entries[j]] = [entries[j], entries[i]];
  return { ...draft, entries };
}

export function withoutEntry(draft, i) {
  if (!(i >= 0 && i < draft.entries.length)) return draft;
  return { ...draft, entries: draft.entries.filter((_, k) => k !== i) };
}

// Another project always starts a new snapshot.
export const withProject = (draft, u) => ({ ...draft, u, anchor: null });

// Cleared and saved drafts keep their project only.
export const clearedDraft = (draft) => emptyDraft(draft.u);

// The draft a loaded revision makes: `got` is snapshot_get's [name, entries].
export function loadedDraft(u, anchor, got) {
  const [name, entries] = Array.isArray(got) ? got : ["", []];
  return normDraft({ u, name: typeof name === "string" ? name : "", anchor, entries: Array.isArray(entries) ? entries : [] });
}

export const refsOf = (draft) => draft.entries.map(({ realm, u, v, lane }) => ({ realm, u, v, lane }));

// Saving needs a store that takes writes: offline clients, mirror folders
// and opened backups (mode "mirror") only read.
export const canSave = (mode) => mode !== "offline" && mode !== "mirror";

export function projectText(p) {
  return blank(p.short) ? `U${p.u}` : `U${p.u} – ${p.short}`;
}

// The project select's options: every project, the draft's own when it is
// not listed, and the first project when there is none yet.
export function projectOptions(projects, u, firstText) {
  const list = projects
    .filter((p) => p && whole(p.u))
    .map((p) => ({ u: p.u, text: projectText(p), title: blank(p.long) ? null : p.long }));
  if (list.length === 0) return [{ u: 1, text: `U1 – ${firstText}`, title: null }];
  if (!list.some((p) => p.u === u)) list.push({ u, text: `U${u}`, title: null });
  return list.sort((a, b) => a.u - b.u);
}

export const entryTitle = (e) => (blank(e.title) ? `R${e.realm} U${e.u}` : e.title);
export const entryTip = (e) => `R${e.realm} · U${e.u} · v${e.v} · ${e.lane}`;

// The meta line's parts: the names (realm's name and u-Bahn's short name,
// else their numbers) and the address. `names` has realm(r) and short(r, u)
// (empty when unknown); `fmt` groups the v's digits.
export function metaParts(e, names, { showNames, showAddr }, fmt = String) {
  const parts = [];
  if (showNames) {
    const realm = names.realm(e.realm);
    const short = names.short(e.realm, e.u);
    parts.push(`${blank(realm) ? `R${e.realm}` : realm} · ${blank(short) ? `U${e.u}` : short}`);
  }
  if (showAddr) parts.push(`R${e.realm} · u${e.u} · v${fmt(e.v)} · ${e.lane}`);
  return parts;
}

const listOf = (x) => (Array.isArray(x) ? x : []);

// One row per revision of every saved snapshot, in the order listed; n
// counts a snapshot's revisions from 1.
export function savedRows(snapshots) {
  const rows = [];
  for (const s of listOf(snapshots)) {
    if (!s || typeof s !== "object") continue;
    listOf(s.revisions).forEach((r, i) => {
      rows.push({
        name: typeof s.name === "string" ? s.name : "",
        anchor: s.anchor,
        v: r?.v,
        n: i + 1,
        entries: Number(r?.entries) || 0,
        parts: Number(r?.parts) || 0,
      });
    });
  }
  return rows;
}

// The snapshots a new revision can go to: anchor and name.
export const revisionTargets = (snapshots) =>
  listOf(snapshots)
    .filter((s) => s && whole(s.anchor))
    .map((s) => ({ anchor: s.anchor, name: typeof s.name === "string" ? s.name : "" }));

// The characters file systems or the save dialog refuse in a bare name: a
// stored name never steers the dialog into another folder.
const FORBIDDEN = /[\\/:*?"<>|\u0000-\u001f\u007f]/g;

export function safeFileName(text) {
  return String(text).replace(FORBIDDEN, "_");
}

const FORMATS = { md: "Markdown", csv: "CSV", json: "JSON" };
// The export options where the settings lack a key.
const EXPORT_DEFAULTS = { content: "text", format: "md", title: true, chars: false, hash: false };

// What exporting a revision asks the dialog and sends: the address
// directory in the options' format when `content` is "index", else the
// texts as Markdown. `t` gives the two file name texts.
export function exportPlan(options, name, t) {
  const o = { ...EXPORT_DEFAULTS, ...(options && typeof options === "object" ? options : {}) };
  const base = blank(name) ? t("snap.file.default") : name;
  if (o.content === "index") {
    const format = Object.hasOwn(FORMATS, o.format) ? o.format : "md";
    return {
      fileName: safeFileName(t("snap.file.index", { name: base })) + "." + format,
      filter: { name: FORMATS[format], extensions: [format] },
      index: { format, title: o.title === true, chars: o.chars === true, hash: o.hash === true },
    };
  }
  return {
    fileName: safeFileName(base) + ".md",
    filter: { name: FORMATS.md, extensions: ["md"] },
    index: null,
  };
}

// The window stays above the others unless switched off ("0").
export const pinnedFrom = (stored) => stored !== "0";
