// The native menu from the page's side: its labels in the user's language,
// which command items the focused window enables, and what a chosen item
// does. An item with a key runs exactly the code of its key: the menu raises
// that key press, unless the press itself just happened and the menu only
// echoed its accelerator.
//
// The application shell hands its state and operations to `initCommands`
// (see `host` there); every window calls it once at start.

import { api, commands } from "../core/api.js";
import { CMD_KEYS, keyCombo, keyLabel, openShortcutsWindow, pressKeys } from "../core/keys.js";
import { settings, updateSettings } from "../core/settings.js";
import { emitTo, listen, onFocusChanged, windowByLabel, knownWindowLabel, windowLabel } from "../core/shell.js";
import { translate } from "../texts/texts.js";

// The program's command items, by submenu in its menu's order.
export const MENU_CMD_IDS = Object.freeze([
  "save", "newWindow", "ladestation", "export",
  "copyAddr", "dblink", "deleteAnchor", "search",
  "anchorPrev", "anchorNext", "versionPrev", "versionNext", "uPrev", "uNext", "realmPrev", "realmNext",
  "newAnchor", "newVersion", "focusAddr", "focusNL", "focusNR",
  "tools", "layoutSide", "layoutStacked", "writing", "sidebar", "theme",
  "diff", "compare", "attachments", "snapshots",
  "shortcuts", "mdhelp", "handbook", "eula", "thirdParty",
]);

// The program's standard items and submenu titles, which the page labels too.
const PREDEFINED_IDS = Object.freeze([
  "about", "services", "hide", "hideOthers", "showAll", "quit", "file", "closeWindow", "edit", "undo", "redo",
  "cut", "copy", "paste", "selectAll", "view", "fullscreen", "window", "minimize", "zoom", "help", "go",
]);

const keyOf = (id) => (Object.hasOwn(CMD_KEYS, id) ? CMD_KEYS[id] : null);

// The label map for `menu_set`. An item whose key holds Alt shows that key
// in its label, after a tab.
export function menuLabels(t = translate) {
  const labels = {};
  for (const id of PREDEFINED_IDS) labels[id] = t("menu." + id);
  labels.file = t("menu.filePc");
  for (const id of MENU_CMD_IDS) {
    const key = keyOf(id);
    let label = t("menu.cmd." + id);
    if (key !== null && key.split("-").includes("Alt")) label += "\t" + keyLabel(key, t);
    labels["cmd." + id] = label;
  }
  return labels;
}

// "main", "ws" (extra workspace windows), "pane" (detached panes) or "other".
export function windowKind(label) {
  if (label === "main") return "main";
  if (typeof label === "string" && label.startsWith("ws-")) return "ws";
  if (typeof label === "string" && label.startsWith("pane-")) return "pane";
  return "other";
}

const ALWAYS = ["shortcuts", "mdhelp", "handbook", "eula", "thirdParty"];
const WORKSPACE = [
  "save", "newWindow", "ladestation", "export", "copyAddr", "dblink", "deleteAnchor", "search",
  "anchorPrev", "anchorNext", "versionPrev", "versionNext", "uPrev", "uNext", "realmPrev", "realmNext",
  "newAnchor", "newVersion", "focusAddr", "focusNL", "focusNR", "tools", "layoutSide", "layoutStacked",
  "writing", "diff", "compare", "attachments",
];
// What a store that cannot be written (a mirror, an opened backup) has no use for.
const WRITES = ["save", "newAnchor", "newVersion", "ladestation", "dblink", "deleteAnchor"];
const PANE = [
  "save", "copyAddr", "dblink", "writing", "anchorPrev", "anchorNext", "versionPrev", "versionNext",
  "newAnchor", "newVersion",
];

// The command items a window of that kind enables with that session (the
// session description, or null without a session), in menu order.
export function allowedMenuIds(kind, session) {
  const on = new Set(ALWAYS);
  const add = (ids) => ids.forEach((id) => on.add(id));
  const workspace = () => {
    const readOnly = session.mode === "mirror" || !!session.archive;
    add(readOnly ? WORKSPACE.filter((id) => !WRITES.includes(id)) : WORKSPACE);
  };
  if (kind === "main") {
    if (session) {
      workspace();
      add(["snapshots", "sidebar"]);
    }
    add(["theme"]);
  } else if (kind === "ws") {
    if (session) workspace();
  } else if (kind === "pane") {
    add(PANE);
  }
  return MENU_CMD_IDS.filter((id) => on.has(id));
}

const ECHO_WAIT_MS = 80;
const ECHO_WINDOW_MS = 500;

// The key recorder and the menu's dispatch. `now` gives milliseconds,
// `delay(ms)` waits, `press(combo)` raises a key press, `run(id)` runs an
// item without a key.
export function createMenuHandler({ now, delay, press, run }) {
  let last = { combo: "", at: -Infinity };
  return {
    recordKey(combo) {
      last = { combo, at: now() };
    },
    async choose(id) {
      if (typeof id !== "string" || !MENU_CMD_IDS.includes(id)) return;
      const key = keyOf(id);
      if (key === null) {
        await run(id);
        return;
      }
      // The menu's accelerator and the page may both see one press: let
      // the page's handler record it first, and act only once.
      await delay(ECHO_WAIT_MS);
      if (last.combo === key && now() - last.at < ECHO_WINDOW_MS) return;
      press(key);
    },
  };
}

// What each item without a key does. `workspace`: switch the main window
// to the workspace first; `click`: the element the item clicks.
const ACTIONS = Object.freeze({
  ladestation: { view: "ladestation" },
  export: { view: "export" },
  layoutSide: { workspace: true, click: '.ws-layout [data-layout="side"]' },
  layoutStacked: { workspace: true, click: '.ws-layout [data-layout="stacked"]' },
  deleteAnchor: { pageEvent: "orvalin:delete-anchor" },
  compare: { workspace: true, click: ".cmp-open" },
  attachments: { workspace: true, click: ".attach-open" },
  snapshots: { workspace: true, click: ".snap-toggle" },
  sidebar: { click: ".nav-toggle" },
  theme: { click: ".theme-toggle" },
  mdhelp: { open: "mdhelp" },
  handbook: { site: "handbuch" },
  eula: { open: "eula" },
  thirdParty: { open: "thirdParty" },
});

// Runs an item without a key through `env`: {isMain, showView(id),
// showInMain(id), toWorkspace(), click(selector), pageEvent(name),
// openWindow(name), openSite(page)}.
export async function runMenuCommand(id, env) {
  if (!Object.hasOwn(ACTIONS, id)) return;
  const a = ACTIONS[id];
  if (a.view) {
    if (env.isMain) await env.showView(a.view);
    else await env.showInMain(a.view);
    return;
  }
  if (a.workspace) await env.toWorkspace();
  if (a.click) env.click(a.click);
  if (a.pageEvent) env.pageEvent(a.pageEvent);
  if (a.open) await env.openWindow(a.open);
  if (a.site) await env.openSite(a.site);
}

// Clicks the first element that matches, when it is enabled and shown;
// tells whether it clicked.
export function clickIf(selector, scope = globalThis.document) {
  const el = scope.querySelector(selector);
  if (!el || el.disabled || el.closest("[hidden]")) return false;
  if (typeof el.getClientRects === "function" && el.getClientRects().length === 0) return false;
  el.click();
  return true;
}

const noop = () => {};

// What the application shell lends the menu; a window without a shell
// leaves out what it does not have.
let host = {
  session: () => null,
  showView: noop,
  toWorkspace: noop,
  openMdHelpWindow: noop,
  openEulaWindow: noop,
  openThirdPartyWindow: noop,
};

async function sendEnablement() {
  const ids = allowedMenuIds(windowKind(await windowLabel()), host.session() ?? null);
  try {
    await commands.menuEnable(ids);
  } catch {
    // The menu keeps its previous state.
  }
}

// Sends the items this window allows, while it has the focus.
export async function refreshMenu() {
  if (!globalThis.document.hasFocus()) return;
  await sendEnablement();
}

// Builds the labels, installs them in the program's menu and keeps them in
// the settings, from which the program builds its menu at the next start.
export async function sendMenuLabels() {
  const labels = menuLabels();
  try {
    await api.menuSet(labels);
  } catch (err) {
    console.error("menu labels:", err);
  }
  try {
    await commands.windowTheme(settings.theme);
  } catch {
    // The window keeps its frame.
  }
  if (JSON.stringify(settings.menuLabels ?? null) !== JSON.stringify(labels)) {
    updateSettings({ menuLabels: labels });
  }
  await refreshMenu();
}

function pageEnv() {
  return {
    isMain: knownWindowLabel() === "main",
    showView: (id) => host.showView(id),
    showInMain: async (id) => {
      try {
        await emitTo("main", "orvalin:show", id);
        const main = await windowByLabel("main");
        if (main) await main.setFocus();
      } catch (err) {
        console.error("menu:", err);
      }
    },
    toWorkspace: () => host.toWorkspace(),
    click: (selector) => clickIf(selector),
    pageEvent: (name) => globalThis.dispatchEvent(new CustomEvent(name)),
    openWindow: (name) => {
      if (name === "mdhelp") return host.openMdHelpWindow();
      if (name === "eula") return host.openEulaWindow();
      return host.openThirdPartyWindow();
    },
    openSite: async (page) => {
      try {
        await commands.openSite(page);
      } catch {
        // Nothing to show: the browser did not open.
      }
    },
  };
}

// Installs the key recorder, the menu listener and the focus hooks in this
// window. `host` may hold: session() (the session description or null),
// showView(id), toWorkspace(), openMdHelpWindow(), openEulaWindow(),
// openThirdPartyWindow().
export async function initCommands(shellHost = {}) {
  host = { ...host, ...shellHost };
  await windowLabel();
  const handler = createMenuHandler({
    now: () => performance.now(),
    delay: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    press: pressKeys,
    run: (id) => runMenuCommand(id, pageEnv()),
  });
  globalThis.addEventListener("keydown", (e) => {
    const combo = keyCombo(e);
    // Only real presses can be echoed by the menu.
    if (e.isTrusted) handler.recordKey(combo);
    if (combo === "F1") {
      e.preventDefault();
      openShortcutsWindow();
    }
  }, true);
  listen("orvalin:menu", (id) => {
    handler.choose(id).catch((err) => console.error("menu:", err));
  });
  // Either signal means this window has the focus now.
  globalThis.addEventListener("focus", () => sendEnablement());
  onFocusChanged((focused) => {
    if (focused) sendEnablement();
  });
  await refreshMenu();
}
