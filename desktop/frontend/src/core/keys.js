// Keyboard shortcuts: the fixed key tables, the normalised form of a key
// press that every key handler compares with them, how keys are shown, and
// the shortcut overview window.
//
// A combination is written as its modifiers and its key joined by "-",
// modifiers in the order Mod, Alt, Shift ("Mod-Alt-Shift-ArrowUp"). Mod is
// the Control key. The key is a lower-case letter, a digit or the name of
// the physical key ("ArrowLeft", "PageUp", "F1", "Enter", "Space", ...).

import { translate } from "../texts/texts.js";
import { openRoutedWindow } from "../shell/routes.js";
import { filterField, textElement as el } from "./dom.js";

// The default key of every menu command that has one; the native menu shows
// the same keys as accelerators.
export const CMD_KEYS = Object.freeze({
  save: "Mod-s",
  newWindow: "Mod-Shift-n",
  copyAddr: "Mod-Alt-c",
  dblink: "Mod-Alt-k",
  search: "Mod-Shift-f",
  anchorPrev: "Mod-Alt-ArrowLeft",
  anchorNext: "Mod-Alt-ArrowRight",
  versionPrev: "Mod-Alt-ArrowUp",
  versionNext: "Mod-Alt-ArrowDown",
  uPrev: "Mod-Alt-Shift-ArrowLeft",
  uNext: "Mod-Alt-Shift-ArrowRight",
  realmPrev: "Mod-Alt-Shift-ArrowUp",
  realmNext: "Mod-Alt-Shift-ArrowDown",
  newAnchor: "Mod-Alt-n",
  newVersion: "Mod-Alt-v",
  focusAddr: "Mod-Alt-1",
  focusNL: "Mod-Alt-2",
  focusNR: "Mod-Alt-3",
  tools: "Mod-Alt-t",
  writing: "Mod-Alt-f",
  diff: "Mod-Shift-d",
  shortcuts: "F1",
});

// Second keys, for desktops that take the first ones (GNOME switches
// workspaces with Control, Alt and the arrows, and opens a terminal with
// Control+Alt+T).
export const ALT_KEYS = Object.freeze({
  anchorPrev: "Alt-PageUp",
  anchorNext: "Alt-PageDown",
  versionPrev: "Alt-Shift-PageUp",
  versionNext: "Alt-Shift-PageDown",
  uPrev: "Mod-Alt-PageUp",
  uNext: "Mod-Alt-PageDown",
  realmPrev: "Mod-Alt-Shift-PageUp",
  realmNext: "Mod-Alt-Shift-PageDown",
  tools: "Mod-Alt-w",
});

// The Markdown editor's own keys.
export const MD_KEYS = Object.freeze({
  bold: "Mod-b",
  italic: "Mod-i",
  strike: "Mod-Shift-x",
  code: "Mod-e",
  link: "Mod-k",
  math: "Mod-Shift-m",
  bullet: "Mod-Shift-8",
  ordered: "Mod-Shift-7",
  task: "Mod-Shift-9",
  h0: "Mod-0",
  h1: "Mod-1",
  h2: "Mod-2",
  h3: "Mod-3",
  h4: "Mod-4",
  h5: "Mod-5",
  h6: "Mod-6",
  dblink: "Mod-Alt-k",
  copyAddr: "Mod-Alt-c",
  writing: "Mod-Alt-f",
});

const MODIFIERS = ["Mod", "Alt", "Shift"];

// The combination of a key press, or "" when the press is no shortcut.
export function keyCombo(e) {
  const code = typeof e.code === "string" ? e.code : "";
  let key;
  let m;
  if ((m = /^Key([A-Z])$/.exec(code))) key = m[1].toLowerCase();
  else if ((m = /^Digit([0-9])$/.exec(code))) key = m[1];
  else key = code;
  if (key === "") return "";
  // Control and Alt together are AltGr on many layouts: a character other
  // than the key's own (the at sign on Q of a German keyboard) is typed
  // text, not a shortcut. A shifted letter is still the key's own.
  if (e.ctrlKey && e.altKey && typeof e.key === "string" && [...e.key].length === 1 &&
      e.key.toLowerCase() !== key) {
    return "";
  }
  const parts = [];
  if (e.ctrlKey && !e.metaKey) parts.push("Mod");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  parts.push(key);
  return parts.join("-");
}

function split(combo) {
  const parts = String(combo).split("-");
  const key = parts.pop();
  const mods = new Set(parts);
  return { key, mods: MODIFIERS.filter((x) => mods.has(x)) };
}

// The event a real press of the combination would give; the inverse of
// keyCombo.
export function keyEventInit(combo) {
  const { key, mods } = split(combo);
  const shift = mods.includes("Shift");
  let eventKey = key;
  let code = key;
  if (/^[a-z]$/.test(key)) {
    eventKey = shift ? key.toUpperCase() : key;
    code = "Key" + key.toUpperCase();
  } else if (/^[0-9]$/.test(key)) {
    code = "Digit" + key;
  }
  return {
    key: eventKey,
    code,
    ctrlKey: mods.includes("Mod"),
    metaKey: false,
    altKey: mods.includes("Alt"),
    shiftKey: shift,
    bubbles: true,
    cancelable: true,
  };
}

// Raises a key press of the combination on the focused element, or on the
// page body when nothing has the focus, so the menu runs exactly the code of
// the key.
export function pressKeys(combo) {
  const doc = globalThis.document;
  const target = doc.activeElement || doc.body;
  target.dispatchEvent(new KeyboardEvent("keydown", keyEventInit(combo)));
}

// The command a combination runs, by the default keys first, or null.
export function keyCommand(combo) {
  if (!combo) return null;
  for (const table of [CMD_KEYS, ALT_KEYS]) {
    for (const [cmd, key] of Object.entries(table)) {
      if (key === combo) return cmd;
    }
  }
  return null;
}

const KEY_NAMES = {
  ArrowLeft: "←",
  ArrowRight: "→",
  ArrowUp: "↑",
  ArrowDown: "↓",
  Enter: "↵",
  Escape: "Esc",
};
const KEY_TEXTS = { PageUp: "keys.k.pgup", PageDown: "keys.k.pgdn", Space: "keys.k.space" };

function showKey(key, t) {
  if (Object.hasOwn(KEY_NAMES, key)) return KEY_NAMES[key];
  if (Object.hasOwn(KEY_TEXTS, key)) return t(KEY_TEXTS[key]);
  if ([...key].length === 1) return key.toUpperCase();
  return key;
}

function show(mods, key, t) {
  const names = { Mod: t("md.key.ctrl"), Alt: "Alt", Shift: t("md.key.shift") };
  return [...mods.map((m) => names[m]), key].join("+");
}

// The display text of a combination in key notation ("Mod-Alt-ArrowLeft"
// shows as Ctrl+Alt+←).
export function keyLabel(combo, t = translate) {
  const { key, mods } = split(combo);
  return show(mods, showKey(key, t), t);
}

// The display text of a combination whose key is already the character to
// show ("Mod-Shift-f" shows as Ctrl+Shift+F).
export function keyText(combo, t = translate) {
  const { key, mods } = split(combo);
  return show(mods, key.toUpperCase(), t);
}

// All keys of a command, ready to show: its default key and its second key
// joined by "or"; "" for a command without a key.
export function cmdKeys(command, t = translate) {
  const keys = [];
  if (Object.hasOwn(CMD_KEYS, command)) keys.push(CMD_KEYS[command]);
  if (Object.hasOwn(ALT_KEYS, command)) keys.push(ALT_KEYS[command]);
  return keys.map((k) => keyLabel(k, t)).join(" " + t("keys.or") + " ");
}

// A button's tooltip: its label with the keys of the command it runs.
export function withKeys(label, command, t = translate) {
  const keys = cmdKeys(command, t);
  return keys === "" ? label : `${label} (${keys})`;
}

// ---- the shortcut overview ----

function cmdRow(command) {
  const keys = [CMD_KEYS[command]];
  if (Object.hasOwn(ALT_KEYS, command)) keys.push(ALT_KEYS[command]);
  return { label: "menu.cmd." + command, keys };
}

const row = (label, ...keys) => ({ label, keys });

// The sections of the overview: an id, a title key and rows of a label key
// and the keys in key notation.
export const shortcutSections = Object.freeze([
  {
    id: "nav",
    title: "keys.s.nav",
    rows: ["anchorPrev", "anchorNext", "versionPrev", "versionNext", "uPrev", "uNext", "realmPrev",
      "realmNext", "newAnchor", "newVersion", "focusAddr", "focusNL", "focusNR"].map(cmdRow),
  },
  {
    id: "ws",
    title: "keys.s.ws",
    rows: ["tools", "search", "diff", "newWindow", "copyAddr"].map(cmdRow),
  },
  {
    id: "editor",
    title: "keys.s.editor",
    rows: [
      cmdRow("save"),
      row("keys.undo", "Mod-z"),
      row("keys.redo", "Mod-Shift-z"),
      cmdRow("writing"),
      row("keys.writingExit", "Escape"),
      cmdRow("dblink"),
      row("keys.dblinkOpen", "Mod-Enter"),
      row("keys.dblinkOther", "Mod-Shift-Enter"),
    ],
  },
  {
    id: "md",
    title: "keys.s.md",
    rows: [
      row("md.h.bold", MD_KEYS.bold),
      row("md.h.italic", MD_KEYS.italic),
      row("md.h.strike", MD_KEYS.strike),
      row("md.h.code", MD_KEYS.code),
      row("md.h.link", MD_KEYS.link),
      row("md.hs.math", MD_KEYS.math),
      row("md.h.h1", MD_KEYS.h1),
      row("md.h.h2", MD_KEYS.h2),
      row("md.h.h3", MD_KEYS.h3),
      row("keys.h456", MD_KEYS.h4, MD_KEYS.h5, MD_KEYS.h6),
      row("md.h.h0", MD_KEYS.h0),
      row("md.h.ul", MD_KEYS.bullet),
      row("md.h.ol", MD_KEYS.ordered),
      row("md.h.task", MD_KEYS.task),
    ],
  },
  {
    id: "outline",
    title: "keys.s.outline",
    rows: [
      row("keys.ol.select", "ArrowUp", "ArrowDown"),
      row("keys.ol.move", "Alt-ArrowUp", "Alt-ArrowDown"),
      row("keys.ol.level", "Alt-ArrowLeft", "Alt-ArrowRight"),
      row("keys.ol.open", "Enter"),
    ],
  },
  {
    id: "search",
    title: "keys.s.search",
    rows: [
      row("keys.list.move", "ArrowUp", "ArrowDown"),
      row("keys.list.open", "Enter"),
      row("keys.next", "F3", "Mod-g"),
      row("keys.prev", "Shift-F3", "Mod-Shift-g"),
      row("keys.searchField", "Mod-f"),
    ],
  },
  {
    id: "diff",
    title: "keys.s.diff",
    rows: [
      row("keys.list.move", "ArrowUp", "ArrowDown"),
      row("keys.list.open", "Enter"),
      row("keys.diff.toggle", "ArrowRight", "ArrowLeft", "Space"),
      row("keys.next", "F3", "Mod-g"),
      row("keys.diff.refresh", "F5", "Mod-r"),
    ],
  },
  {
    id: "general",
    title: "keys.s.general",
    rows: [
      row("keys.shortcuts", "F1"),
      row("keys.closeWindow", "Mod-w"),
      row("keys.quit", "Mod-q"),
      row("keys.close", "Escape"),
    ],
  },
]);

// The whole text of a row as the window shows it, which the filter searches.
export function shortcutRowText(r, t = translate) {
  return t(r.label) + " " + r.keys.map((k) => keyLabel(k, t)).join(" " + t("keys.or") + " ");
}

// Which rows and sections a query leaves visible: `texts` holds, per
// section, the whole texts of its rows. A row stays when the trimmed,
// lower-cased query is empty or its lower-cased text contains it.
export function filterShortcuts(texts, query) {
  const q = String(query ?? "").trim().toLowerCase();
  const sections = texts.map((rows) => {
    const visible = rows.map((text) => q === "" || text.toLowerCase().includes(q));
    return { visible: visible.some(Boolean), rows: visible };
  });
  return { sections, none: !sections.some((s) => s.visible) };
}

const WINDOW_LABEL = "tastenkuerzel";

// Opens the shortcut window, or focuses it when it is open already.
export async function openShortcutsWindow() {
  try {
    await openRoutedWindow(WINDOW_LABEL, "#" + WINDOW_LABEL);
  } catch (err) {
    console.error("shortcut window:", err);
  }
}

// Builds the shortcut window into `root`. Every text goes in as a text node.
export function startShortcutsWindow(root, t = translate) {
  const doc = root.ownerDocument;
  root.replaceChildren();
  const win = el(doc, "div", "mdhelp-window keys-window");

  const head = el(doc, "div", "keys-head");
  const { label: search, field } = filterField(doc, "keys-search", "keys-filter", t("keys.filter"));
  head.appendChild(search);
  const chips = el(doc, "div", "keys-chips");
  head.appendChild(chips);
  win.appendChild(head);

  const body = el(doc, "div", "keys-body");
  body.appendChild(el(doc, "p", "keys-intro small dim", t("keys.intro")));
  body.appendChild(el(doc, "p", "keys-note small dim", t("keys.linuxNote")));

  const sectionEls = [];
  const rowEls = [];
  const texts = [];
  for (const section of shortcutSections) {
    const sec = el(doc, "section", "keys-sec");
    sec.dataset.section = section.id;
    const title = t(section.title);
    sec.appendChild(el(doc, "h3", "keys-sec-title", title));
    const rows = [];
    const rowTexts = [];
    for (const r of section.rows) {
      const line = el(doc, "div", "keys-row");
      line.appendChild(el(doc, "span", "keys-label", t(r.label)));
      const keys = el(doc, "span", "keys-keys");
      r.keys.forEach((k, i) => {
        if (i > 0) keys.appendChild(el(doc, "span", "keys-or small dim", " " + t("keys.or") + " "));
        keys.appendChild(el(doc, "kbd", "keycap", keyLabel(k, t)));
      });
      line.appendChild(keys);
      sec.appendChild(line);
      rows.push(line);
      rowTexts.push(shortcutRowText(r, t));
    }
    body.appendChild(sec);
    sectionEls.push(sec);
    rowEls.push(rows);
    texts.push(rowTexts);

    const chip = el(doc, "button", "chip", title);
    chip.type = "button";
    chip.addEventListener("click", () => sec.scrollIntoView({ block: "start", behavior: "smooth" }));
    chips.appendChild(chip);
  }
  const none = el(doc, "p", "keys-none dim", t("keys.none"));
  none.hidden = true;
  body.appendChild(none);
  win.appendChild(body);
  root.appendChild(win);

  const apply = () => {
    const shown = filterShortcuts(texts, field.value);
    shown.sections.forEach((s, i) => {
      sectionEls[i].hidden = !s.visible;
      s.rows.forEach((v, j) => {
        rowEls[i][j].hidden = !v;
      });
    });
    none.hidden = !shown.none;
  };
  field.addEventListener("input", apply);
  field.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && field.value !== "") {
      field.value = "";
      apply();
      e.preventDefault();
      e.stopPropagation();
    }
  });
  field.focus();
  return { field, apply };
}
