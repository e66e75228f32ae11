import { test } from "node:test";
import assert from "node:assert/strict";

import {
  ALT_KEYS, CMD_KEYS, MD_KEYS, cmdKeys, filterShortcuts, keyCombo, keyCommand, keyEventInit, keyLabel,
  keyText, shortcutRowText, shortcutSections, startShortcutsWindow, withKeys,
} from "./keys.js";
import { FakeEvent, fakeDocument } from "./fakedom.testutil.js";

const EN = {
  "md.key.ctrl": "Ctrl",
  "md.key.shift": "Shift",
  "keys.or": "or",
  "keys.k.pgup": "PgUp",
  "keys.k.pgdn": "PgDn",
  "keys.k.space": "Space",
  "menu.cmd.anchorPrev": "Previous Anchor",
  "menu.cmd.save": "Save",
  "menu.cmd.tools": "Show/Hide Tools",
  "keys.none": "No matches.",
};
const DE = {
  "md.key.ctrl": "Strg",
  "md.key.shift": "Umschalt",
  "keys.or": "oder",
  "keys.k.pgup": "Bild↑",
  "keys.k.pgdn": "Bild↓",
  "keys.k.space": "Leertaste",
};
// Unknown keys come back as the key, which keeps row texts distinct.
const en = (key) => EN[key] ?? key;
const de = (key) => DE[key] ?? key;

test("keyCombo normalises key presses (Control is Mod)", () => {
  const cases = [
    [{ code: "KeyS", key: "s", ctrlKey: true }, "Mod-s"],
    [{ code: "KeyF", key: "F", ctrlKey: true, shiftKey: true }, "Mod-Shift-f"],
    [{ code: "KeyT", key: "t", ctrlKey: true, altKey: true }, "Mod-Alt-t"],
    [{ code: "KeyT", key: "T", ctrlKey: true, altKey: true, shiftKey: true }, "Mod-Alt-Shift-t"],
    [{ code: "Digit1", key: "1", ctrlKey: true, altKey: true }, "Mod-Alt-1"],
    [{ code: "Digit8", key: "*", ctrlKey: true, shiftKey: true }, "Mod-Shift-8"],
    [{ code: "ArrowLeft", key: "ArrowLeft", ctrlKey: true, altKey: true }, "Mod-Alt-ArrowLeft"],
    [{ code: "ArrowUp", key: "ArrowUp", ctrlKey: true, altKey: true, shiftKey: true }, "Mod-Alt-Shift-ArrowUp"],
    [{ code: "PageUp", key: "PageUp", altKey: true }, "Alt-PageUp"],
    [{ code: "F3", key: "F3", shiftKey: true }, "Shift-F3"],
    [{ code: "F1", key: "F1" }, "F1"],
    [{ code: "Space", key: " " }, "Space"],
    [{ code: "Minus", key: "-", ctrlKey: true }, "Mod-Minus"],
    // The Command (Super) key is no Mod, even with Control.
    [{ code: "KeyS", key: "s", metaKey: true }, "s"],
    [{ code: "KeyS", key: "s", metaKey: true, ctrlKey: true }, "s"],
    // AltGr characters are typed text: "@" on Q and "{" on 7 of a German layout.
    [{ code: "KeyQ", key: "@", ctrlKey: true, altKey: true }, ""],
    [{ code: "Digit7", key: "{", ctrlKey: true, altKey: true }, ""],
    [{ code: "KeyE", key: "€", ctrlKey: true, altKey: true }, ""],
    // The same character without both modifiers is a plain key.
    [{ code: "KeyQ", key: "@", altKey: true }, "Alt-q"],
    [{ code: "", key: "Unidentified" }, ""],
    [{ key: "a" }, ""],
  ];
  for (const [event, want] of cases) {
    assert.equal(keyCombo(event), want, JSON.stringify(event));
  }
});

const catalogueKeys = shortcutSections.flatMap((s) => s.rows.flatMap((r) => r.keys));
const everyCombo = [...new Set([
  ...Object.values(CMD_KEYS), ...Object.values(ALT_KEYS), ...Object.values(MD_KEYS), ...catalogueKeys])];

test("a synthetic press of every table key normalises back to that key", () => {
  for (const combo of everyCombo) {
    const init = keyEventInit(combo);
    assert.equal(keyCombo(init), combo, combo);
    assert.equal(init.bubbles, true);
    assert.equal(init.cancelable, true);
  }
  assert.deepEqual(
    { ...keyEventInit("Mod-Shift-f") },
    { key: "F", code: "KeyF", ctrlKey: true, metaKey: false, altKey: false, shiftKey: true, bubbles: true, cancelable: true });
  assert.equal(keyEventInit("Mod-Alt-2").code, "Digit2");
  assert.equal(keyEventInit("Mod-Alt-k").key, "k");
});

test("the default keys are the native menu's accelerators", () => {
  // The program's menu table, in its own notation.
  const accelerators = {
    save: "CmdOrCtrl+S", newWindow: "CmdOrCtrl+Shift+N", copyAddr: "CmdOrCtrl+Alt+C", dblink: "CmdOrCtrl+Alt+K",
    search: "CmdOrCtrl+Shift+F", anchorPrev: "CmdOrCtrl+Alt+Left", anchorNext: "CmdOrCtrl+Alt+Right",
    versionPrev: "CmdOrCtrl+Alt+Up", versionNext: "CmdOrCtrl+Alt+Down", uPrev: "CmdOrCtrl+Alt+Shift+Left",
    uNext: "CmdOrCtrl+Alt+Shift+Right", realmPrev: "CmdOrCtrl+Alt+Shift+Up", realmNext: "CmdOrCtrl+Alt+Shift+Down",
    newAnchor: "CmdOrCtrl+Alt+N", newVersion: "CmdOrCtrl+Alt+V", focusAddr: "CmdOrCtrl+Alt+1",
    focusNL: "CmdOrCtrl+Alt+2", focusNR: "CmdOrCtrl+Alt+3", tools: "CmdOrCtrl+Alt+T", writing: "CmdOrCtrl+Alt+F",
    diff: "CmdOrCtrl+Shift+D", shortcuts: "F1",
  };
  const toCombo = (acc) => acc.split("+").map((p) => {
    if (p === "CmdOrCtrl") return "Mod";
    if (["Left", "Right", "Up", "Down"].includes(p)) return "Arrow" + p;
    return p.length === 1 ? p.toLowerCase() : p;
  }).join("-");
  assert.deepEqual(Object.keys(CMD_KEYS).sort(), Object.keys(accelerators).sort());
  for (const [cmd, acc] of Object.entries(accelerators)) assert.equal(CMD_KEYS[cmd], toCombo(acc), cmd);
});

test("keyLabel and keyText show combinations in English and German", () => {
  const cases = [
    [keyLabel, "Mod-Alt-ArrowLeft", "Ctrl+Alt+←", "Strg+Alt+←"],
    [keyLabel, "Mod-Alt-Shift-ArrowDown", "Ctrl+Alt+Shift+↓", "Strg+Alt+Umschalt+↓"],
    [keyLabel, "Alt-Shift-PageDown", "Alt+Shift+PgDn", "Alt+Umschalt+Bild↓"],
    [keyLabel, "Mod-Alt-PageUp", "Ctrl+Alt+PgUp", "Strg+Alt+Bild↑"],
    [keyLabel, "Space", "Space", "Leertaste"],
    [keyLabel, "Mod-s", "Ctrl+S", "Strg+S"],
    [keyLabel, "Mod-Shift-8", "Ctrl+Shift+8", "Strg+Umschalt+8"],
    [keyLabel, "Mod-Enter", "Ctrl+↵", "Strg+↵"],
    [keyLabel, "Escape", "Esc", "Esc"],
    [keyLabel, "ArrowUp", "↑", "↑"],
    [keyLabel, "F1", "F1", "F1"],
    [keyLabel, "Shift-F3", "Shift+F3", "Umschalt+F3"],
    // Modifiers always show in the order Ctrl, Alt, Shift.
    [keyLabel, "Shift-Alt-Mod-x", "Ctrl+Alt+Shift+X", "Strg+Alt+Umschalt+X"],
    [keyText, "Mod-Shift-f", "Ctrl+Shift+F", "Strg+Umschalt+F"],
    [keyText, "Mod-Alt-f", "Ctrl+Alt+F", "Strg+Alt+F"],
    [keyText, "Shift-F3", "Shift+F3", "Umschalt+F3"],
    [keyText, "Mod-1", "Ctrl+1", "Strg+1"],
  ];
  for (const [fn, combo, english, german] of cases) {
    assert.equal(fn(combo, en), english, `${fn.name} ${combo} en`);
    assert.equal(fn(combo, de), german, `${fn.name} ${combo} de`);
  }
});

test("cmdKeys joins a command's keys; withKeys puts them into a tooltip", () => {
  const cases = [
    ["tools", "Ctrl+Alt+T or Ctrl+Alt+W", "Strg+Alt+T oder Strg+Alt+W"],
    ["anchorPrev", "Ctrl+Alt+← or Alt+PgUp", "Strg+Alt+← oder Alt+Bild↑"],
    ["realmNext", "Ctrl+Alt+Shift+↓ or Ctrl+Alt+Shift+PgDn", "Strg+Alt+Umschalt+↓ oder Strg+Alt+Umschalt+Bild↓"],
    ["save", "Ctrl+S", "Strg+S"],
    ["shortcuts", "F1", "F1"],
    ["export", "", ""],
    ["theme", "", ""],
    ["toString", "", ""],
    ["", "", ""],
  ];
  for (const [cmd, english, german] of cases) {
    assert.equal(cmdKeys(cmd, en), english, cmd);
    assert.equal(cmdKeys(cmd, de), german, cmd);
  }
  assert.equal(withKeys("Save", "save", en), "Save (Ctrl+S)");
  assert.equal(withKeys("Previous anchor", "anchorPrev", en), "Previous anchor (Ctrl+Alt+← or Alt+PgUp)");
  assert.equal(withKeys("Export", "export", en), "Export");
});

test("keyCommand finds the command of a default or a second key", () => {
  const cases = [
    ["Mod-s", "save"], ["Mod-Alt-t", "tools"], ["Mod-Alt-w", "tools"], ["Alt-PageUp", "anchorPrev"],
    ["Mod-Alt-Shift-PageDown", "realmNext"], ["F1", "shortcuts"], ["Mod-z", null], ["Mod-S", null], ["", null],
  ];
  for (const [combo, cmd] of cases) assert.equal(keyCommand(combo), cmd, combo);
});

test("command rows of the overview carry the default key, then the second key", () => {
  const rows = new Map(shortcutSections.flatMap((s) => s.rows).map((r) => [r.label, r.keys]));
  assert.deepEqual(rows.get("menu.cmd.anchorPrev"), ["Mod-Alt-ArrowLeft", "Alt-PageUp"]);
  assert.deepEqual(rows.get("menu.cmd.tools"), ["Mod-Alt-t", "Mod-Alt-w"]);
  assert.deepEqual(rows.get("menu.cmd.save"), ["Mod-s"]);
  assert.deepEqual(rows.get("keys.h456"), ["Mod-4", "Mod-5", "Mod-6"]);
  assert.deepEqual(shortcutSections.map((s) => s.id),
    ["nav", "ws", "editor", "md", "outline", "search", "diff", "general"]);
  // Every menu command with a key except the overview itself has a row.
  for (const cmd of Object.keys(CMD_KEYS).filter((c) => c !== "shortcuts")) {
    assert.ok(rows.has("menu.cmd." + cmd), cmd);
  }
});

const texts = shortcutSections.map((s) => s.rows.map((r) => shortcutRowText(r, en)));
const visibleLabels = (shown) => shortcutSections.flatMap((s, i) =>
  s.rows.filter((_, j) => shown.sections[i].rows[j]).map((r) => r.label));

test("the overview's filter", () => {
  const all = filterShortcuts(texts, "");
  assert.equal(all.none, false);
  assert.ok(all.sections.every((s) => s.visible && s.rows.every(Boolean)));
  assert.deepEqual(filterShortcuts(texts, "   ").sections, all.sections);

  // PgUp and PgDn are only in the second keys of the navigation rows.
  const pg = filterShortcuts(texts, "pg");
  assert.deepEqual(visibleLabels(pg), ["anchorPrev", "anchorNext", "versionPrev", "versionNext", "uPrev", "uNext",
    "realmPrev", "realmNext"].map((c) => "menu.cmd." + c));
  assert.deepEqual(pg.sections.map((s) => s.visible), [true, false, false, false, false, false, false, false]);
  assert.equal(pg.none, false);

  const none = filterShortcuts(texts, "xyz");
  assert.equal(none.none, true);
  assert.ok(none.sections.every((s) => !s.visible));

  // Trimmed and without regard to case; labels and key texts both count.
  assert.deepEqual(visibleLabels(filterShortcuts(texts, "  SAVE ")), ["menu.cmd.save"]);
  assert.deepEqual(visibleLabels(filterShortcuts(texts, "ctrl+alt+w")), ["menu.cmd.tools"]);
  assert.deepEqual(visibleLabels(filterShortcuts(texts, "f5")), ["keys.diff.refresh"]);
});

test("the shortcut window builds text nodes only and filters as the user types", () => {
  const doc = fakeDocument();
  const root = doc.body.appendChild(doc.createElement("div"));
  const marked = (key) => (key === "menu.cmd.save" ? "<img src=x onerror=alert(1)>" : en(key));
  const { field } = startShortcutsWindow(root, marked);

  assert.equal(doc.activeElement, field, "the field has the focus");
  assert.equal(field.placeholder, "keys.filter");
  assert.ok(root.querySelector(".mdhelp-window").classList.contains("keys-window"));
  const sections = root.querySelectorAll(".keys-sec");
  assert.equal(sections.length, shortcutSections.length);
  assert.equal(root.querySelectorAll(".chip").length, shortcutSections.length);
  const save = root.querySelectorAll(".keys-label").find((l) => l.textContent.startsWith("<img"));
  assert.equal(save.childNodes.length, 1);
  assert.equal(save.childNodes[0].data, "<img src=x onerror=alert(1)>");
  const tools = root.querySelectorAll(".keys-row").find((r) => r.textContent.startsWith("Show/Hide Tools"));
  assert.deepEqual(tools.querySelectorAll("kbd").map((k) => k.textContent), ["Ctrl+Alt+T", "Ctrl+Alt+W"]);
  assert.equal(tools.querySelector(".keys-or").textContent, " or ");

  const none = root.querySelector(".keys-none");
  assert.equal(none.hidden, true);
  const type = (text) => {
    field.value = text;
    field.dispatchEvent(new FakeEvent("input"));
  };
  type("xyz");
  assert.ok(sections.every((s) => s.hidden));
  assert.equal(none.hidden, false);
  type("pg");
  assert.deepEqual(sections.map((s) => s.hidden), [false, true, true, true, true, true, true, true]);
  assert.equal(sections[0].querySelectorAll(".keys-row").filter((r) => !r.hidden).length, 8);
  assert.equal(none.hidden, true);

  // Escape empties a non-empty field and goes no further; in an empty field
  // it is left to the window.
  let reachedWindow = 0;
  doc.defaultView.addEventListener("keydown", () => reachedWindow++);
  const esc = new FakeEvent("keydown", { key: "Escape", bubbles: true });
  field.dispatchEvent(esc);
  assert.equal(field.value, "");
  assert.ok(esc.defaultPrevented);
  assert.equal(reachedWindow, 0);
  assert.ok(sections.every((s) => !s.hidden));
  assert.ok(root.querySelectorAll(".keys-row").every((r) => !r.hidden));
  field.dispatchEvent(new FakeEvent("keydown", { key: "Escape", bubbles: true }));
  assert.equal(reachedWindow, 1);

  root.querySelectorAll(".chip")[3].click();
  assert.equal(sections[3].scrolled, 1);
  assert.deepEqual(doc.markup, [], "nothing went in as markup");
});
