import { test } from "node:test";
import assert from "node:assert/strict";

import { CMD_KEYS, keyCombo, keyEventInit } from "../core/keys.js";
import {
  MENU_CMD_IDS, allowedMenuIds, clickIf, createMenuHandler, menuLabels, runMenuCommand, windowKind,
} from "./menu.js";
import { fakeDocument } from "../core/fakedom.testutil.js";

const EN = {
  "md.key.ctrl": "Ctrl",
  "md.key.shift": "Shift",
  "keys.k.pgup": "PgUp",
  "keys.k.pgdn": "PgDn",
  "menu.file": "File",
  "menu.filePc": "File",
  "menu.view": "View",
  "menu.about": "About Orvalin",
  "menu.cmd.save": "Save",
  "menu.cmd.anchorPrev": "Previous Anchor",
  "menu.cmd.realmNext": "Next Realm",
  "menu.cmd.tools": "Show/Hide Tools",
  "menu.cmd.search": "Search …",
  "menu.cmd.shortcuts": "Keyboard Shortcuts …",
  "menu.cmd.export": "Export …",
};
const en = (key) => EN[key] ?? "«" + key + "»";

test("the menu's label map: every item, Alt keys after a tab", () => {
  const labels = menuLabels(en);
  const predefined = ["about", "services", "hide", "hideOthers", "showAll", "quit", "file", "closeWindow", "edit",
    "undo", "redo", "cut", "copy", "paste", "selectAll", "view", "fullscreen", "window", "minimize", "zoom", "help",
    "go"];
  assert.deepEqual(Object.keys(labels), [...predefined, ...MENU_CMD_IDS.map((id) => "cmd." + id)]);
  assert.equal(MENU_CMD_IDS.length, 36);

  const cases = [
    ["about", "About Orvalin"],
    ["view", "View"],
    ["closeWindow", "«menu.closeWindow»"],
    ["cmd.save", "Save"],
    ["cmd.search", "Search …"],
    ["cmd.shortcuts", "Keyboard Shortcuts …"],
    ["cmd.export", "Export …"],
    ["cmd.anchorPrev", "Previous Anchor\tCtrl+Alt+←"],
    ["cmd.realmNext", "Next Realm\tCtrl+Alt+Shift+↓"],
    ["cmd.tools", "Show/Hide Tools\tCtrl+Alt+T"],
    ["cmd.focusNL", "«menu.cmd.focusNL»\tCtrl+Alt+2"],
  ];
  for (const [id, want] of cases) assert.equal(labels[id], want, id);
  // Exactly the items whose key holds Alt carry a tab.
  for (const id of MENU_CMD_IDS) {
    const alt = Object.hasOwn(CMD_KEYS, id) && CMD_KEYS[id].includes("Alt");
    assert.equal(labels["cmd." + id].includes("\t"), alt, id);
  }
  // The File submenu's title is the PC text.
  assert.equal(menuLabels((k) => (k === "menu.filePc" ? "Datei (PC)" : k)).file, "Datei (PC)");
});

test("window kinds by label", () => {
  const cases = [
    ["main", "main"], ["ws-2", "ws"], ["ws-17", "ws"], ["pane-main-NL", "pane"], ["pane-ws-2-NR", "pane"],
    ["search", "other"], ["tastenkuerzel", "other"], ["mainx", "other"], ["ws", "other"], [null, "other"],
  ];
  for (const [label, kind] of cases) assert.equal(windowKind(label), kind, String(label));
});

const HELP = ["shortcuts", "mdhelp", "handbook", "eula", "thirdParty"];
const NAV = ["anchorPrev", "anchorNext", "versionPrev", "versionNext", "uPrev", "uNext", "realmPrev", "realmNext"];
const WORKSPACE = ["save", "newWindow", "ladestation", "export", "copyAddr", "dblink", "deleteAnchor", "search", ...NAV,
  "newAnchor", "newVersion", "focusAddr", "focusNL", "focusNR", "tools", "layoutSide", "layoutStacked", "writing",
  "diff", "compare", "attachments"];
const WRITES = ["save", "newAnchor", "newVersion", "ladestation", "dblink", "deleteAnchor"];
const READ_ONLY = WORKSPACE.filter((id) => !WRITES.includes(id));
const PANE = ["save", "copyAddr", "dblink", "writing", "anchorPrev", "anchorNext", "versionPrev", "versionNext",
  "newAnchor", "newVersion"];

test("menu enablement per window kind and session", () => {
  const single = { mode: "single", archive: null };
  const client = { mode: "client" };
  const offline = { mode: "offline" };
  const mirror = { mode: "mirror", archive: null };
  const archive = { mode: "mirror", archive: { label: "Backup" } };
  const cases = [
    ["main", null, [...HELP, "theme"]],
    ["main", single, [...HELP, ...WORKSPACE, "snapshots", "sidebar", "theme"]],
    ["main", client, [...HELP, ...WORKSPACE, "snapshots", "sidebar", "theme"]],
    ["main", offline, [...HELP, ...WORKSPACE, "snapshots", "sidebar", "theme"]],
    ["main", mirror, [...HELP, ...READ_ONLY, "snapshots", "sidebar", "theme"]],
    ["main", archive, [...HELP, ...READ_ONLY, "snapshots", "sidebar", "theme"]],
    ["ws", null, HELP],
    ["ws", single, [...HELP, ...WORKSPACE]],
    ["ws", archive, [...HELP, ...READ_ONLY]],
    ["pane", null, [...HELP, ...PANE]],
    ["pane", single, [...HELP, ...PANE]],
    ["other", null, HELP],
    ["other", single, HELP],
  ];
  for (const [kind, session, want] of cases) {
    const got = allowedMenuIds(kind, session);
    assert.deepEqual(got, MENU_CMD_IDS.filter((id) => want.includes(id)), `${kind} ${JSON.stringify(session)}`);
  }
  // The read-only sessions lack exactly the writing items.
  for (const id of WRITES) assert.ok(!allowedMenuIds("main", mirror).includes(id), id);
  assert.ok(!allowedMenuIds("ws", single).includes("theme"), "theme only in the main window");
  assert.ok(!allowedMenuIds("ws", single).includes("sidebar"), "sidebar only in the main window");
});

// A window with a fake clock in which `save` (Mod-s) counts its runs: real
// presses reach the key handler and the recorder, the menu's synthetic ones
// only the key handler.
function fakeWindow() {
  let clock = 0;
  const runs = { save: 0, other: [] };
  let handler;
  const keyHandler = (event) => {
    const combo = keyCombo(event);
    if (event.isTrusted) handler.recordKey(combo);
    if (combo === CMD_KEYS.save) runs.save++;
  };
  handler = createMenuHandler({
    now: () => clock,
    delay: async (ms) => {
      clock += ms;
    },
    press: (combo) => keyHandler({ ...keyEventInit(combo), isTrusted: false }),
    run: async (id) => {
      runs.other.push(id);
    },
  });
  return {
    runs,
    wait: (ms) => {
      clock += ms;
    },
    key: (combo) => keyHandler({ ...keyEventInit(combo), isTrusted: true }),
    menu: (id) => handler.choose(id),
  };
}

test("a key and its menu echo run once; a menu choice alone runs once", async () => {
  const w = fakeWindow();
  w.key("Mod-s");
  w.wait(5);
  await w.menu("save");
  assert.equal(w.runs.save, 1, "key, then the echo");

  w.wait(2000);
  await w.menu("save");
  assert.equal(w.runs.save, 2, "the menu alone");

  // The echo counts until the key is 500 ms old when the menu looks.
  const late = [[419, 1], [420, 2]];
  for (const [gap, want] of late) {
    const v = fakeWindow();
    v.key("Mod-s");
    v.wait(gap);
    await v.menu("save");
    assert.equal(v.runs.save, want, `menu ${gap} ms after the key`);
  }

  // Another key just before does not swallow the menu's choice.
  const x = fakeWindow();
  x.key("Mod-Alt-c");
  await x.menu("save");
  assert.equal(x.runs.save, 1);

  // A synthetic press is never taken for the user's: two menu choices in a
  // row both run.
  const y = fakeWindow();
  await y.menu("save");
  await y.menu("save");
  assert.equal(y.runs.save, 2);
});

test("menu items without a key run their action at once; unknown ids do nothing", async () => {
  const w = fakeWindow();
  await w.menu("export");
  await w.menu("theme");
  await w.menu("nonsense");
  await w.menu("");
  await w.menu(null);
  await w.menu("ov-cmd-save");
  assert.deepEqual(w.runs.other, ["export", "theme"]);
  assert.equal(w.runs.save, 0);
});

function recordingEnv(isMain) {
  const calls = [];
  const rec = (name) => async (arg) => {
    calls.push(arg === undefined ? name : `${name} ${arg}`);
  };
  return {
    calls,
    env: {
      isMain,
      showView: rec("showView"),
      showInMain: rec("showInMain"),
      toWorkspace: rec("toWorkspace"),
      click: (selector) => calls.push(`click ${selector}`),
      pageEvent: (name) => calls.push(`pageEvent ${name}`),
      openWindow: rec("open"),
      openSite: rec("site"),
    },
  };
}

test("the actions of the items without a key", async () => {
  const cases = [
    ["ladestation", true, ["showView ladestation"]],
    ["ladestation", false, ["showInMain ladestation"]],
    ["export", true, ["showView export"]],
    ["export", false, ["showInMain export"]],
    ["layoutSide", true, ["toWorkspace", 'click .ws-layout [data-layout="side"]']],
    ["layoutStacked", false, ["toWorkspace", 'click .ws-layout [data-layout="stacked"]']],
    ["deleteAnchor", true, ["pageEvent orvalin:delete-anchor"]],
    ["compare", true, ["toWorkspace", "click .cmp-open"]],
    ["attachments", true, ["toWorkspace", "click .attach-open"]],
    ["snapshots", true, ["toWorkspace", "click .snap-toggle"]],
    ["sidebar", true, ["click .nav-toggle"]],
    ["theme", true, ["click .theme-toggle"]],
    ["mdhelp", false, ["open mdhelp"]],
    ["handbook", false, ["site handbuch"]],
    ["eula", true, ["open eula"]],
    ["thirdParty", true, ["open thirdParty"]],
    ["save", true, []],
    ["constructor", true, []],
  ];
  for (const [id, isMain, want] of cases) {
    const { calls, env } = recordingEnv(isMain);
    await runMenuCommand(id, env);
    assert.deepEqual(calls, want, `${id} main=${isMain}`);
  }
  // Every item is handled either by its key or by an action.
  for (const id of MENU_CMD_IDS) {
    const { calls, env } = recordingEnv(true);
    await runMenuCommand(id, env);
    assert.equal(Object.hasOwn(CMD_KEYS, id), calls.length === 0, id);
  }
});

test("clickIf clicks only an enabled element that is shown", () => {
  const doc = fakeDocument();
  const make = (parent, cls) => {
    const el = doc.createElement("button");
    el.className = cls;
    return parent.appendChild(el);
  };
  const view = make(doc.body, "view");
  const ok = make(view, "ok");
  const off = make(view, "off");
  off.disabled = true;
  const hiddenView = make(doc.body, "view");
  hiddenView.hidden = true;
  const inHidden = make(hiddenView, "inside");
  const cases = [[".ok", true], [".off", false], [".inside", false], [".missing", false]];
  for (const [selector, want] of cases) assert.equal(clickIf(selector, doc), want, selector);
  assert.equal(ok.clicks, 1);
  assert.equal(off.clicks, 0);
  assert.equal(inHidden.clicks, 0);
});
