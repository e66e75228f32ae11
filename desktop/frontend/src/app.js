// The application shell of the main window: the top bar with the session's
// mode, the sidebar of the views the session offers, the content area that
// shows one view at a time, and the status bar. Secondary windows have no
// shell; they use the window helpers and the agreement windows from here.
//
// A view is {id, label, icon, modes, admin?, mount(container), activate?(),
// leave?(), serverChanged?(change)}; views stay mounted until the session or
// the language changes or the session ends.

import { api } from "./core/api.js";
import { baseName, nameAndLabel, refreshConnectionName } from "./core/connections.js";
import { openShortcutsWindow } from "./core/keys.js";
import { settings, updateSettings } from "./core/settings.js";
import { allWindows, closeWindowsAndWait, listen, knownWindowLabel, windowLabel } from "./core/shell.js";
import { textElement } from "./core/dom.js";
import { toast } from "./core/toast.js";
import { errorMessage } from "./core/errors.js";
import { openMdHelpWindow } from "./editor/help.js";
import { icon, logo } from "./editor/icons.js";
import { initCommands as menuInitCommands, refreshMenu, sendMenuLabels } from "./shell/menu.js";
import { openRoutedWindow } from "./shell/routes.js";
import { plural, translate } from "./texts/texts.js";

export { eulaAccepted, eulaAcceptedText, eulaGate, startEulaWindow, startThirdPartyWindow } from "./shell/eula.js";
export { refreshMenu, sendMenuLabels, openShortcutsWindow };

export const MODES = Object.freeze(["single", "client", "offline", "server", "mirror"]);

// The views a session offers, in registration order; none without a session.
export function offeredViews(views, session) {
  if (!session) return [];
  return views.filter((v) => Array.isArray(v.modes) && v.modes.includes(session.mode) && (!v.admin || session.admin === true));
}

const blank = (t) => typeof t !== "string" || t.trim() === "";

// The saved connection of a session: the one of its folder and user.
export function sessionConnection(session, conns) {
  if (!session || blank(session.local_dir) || !Array.isArray(conns)) return null;
  return conns.find((c) => c && c.dir === session.local_dir && c.user === session.user) ?? null;
}

// The server's display name the top bar shows, or null.
export function displayName(session, s = settings) {
  if (!session) return null;
  if (!blank(session.server_name)) return session.server_name;
  if (session.mode === "client" || session.mode === "offline") {
    const conn = sessionConnection(session, s.connections);
    if (conn && !blank(conn.serverName)) return conn.serverName;
  }
  if (session.mode === "server" && !blank(s.serverDir)) return baseName(s.serverDir);
  return null;
}

// The mode's name in the pill.
export function modeName(session, t = translate) {
  if (!session) return t("mode.none");
  if (!blank(session.archive)) return t("mode.archive") + " · " + session.archive;
  return t("mode." + session.mode);
}

// The status bar's sync text from `local_count` ([drafts, conflicts,
// proposals]): {warn, text}, or null when there is nothing to say.
export function syncText(mode, counts, t = translate, pl = plural) {
  if (mode !== "client" && mode !== "offline") return null;
  const [drafts, conflicts, proposals] = Array.isArray(counts) ? counts.map((n) => Number(n) || 0) : [0, 0, 0];
  const parts = [];
  if (mode === "offline") parts.push(t("status.offline"));
  if (drafts > 0) parts.push(t("status.local", { n: drafts }));
  if (conflicts > 0) parts.push(pl("status.conflicts", conflicts));
  if (proposals > 0) parts.push(pl("status.proposals", proposals));
  if (parts.length === 0) return { warn: false, text: t("status.synced") };
  return { warn: true, text: parts.join(" · ") };
}

function el(tag, className, text) {
  return textElement(globalThis.document, tag, className, text);
}

function detach(node) {
  if (node && node.parentNode) node.parentNode.removeChild(node);
}

// ---- windows ----


// Opens (or focuses) a secondary window on its fragment with its size, title
// and the current theme.
export const openAppWindow = openRoutedWindow;

async function openLogged(label, fragment) {
  try {
    await openAppWindow(label, fragment);
  } catch (e) {
    toast(translate("common.windowError", { msg: errorMessage(e) }), "error");
  }
}

export const openEulaWindow = () => openLogged("eula", "#eula");
export const openThirdPartyWindow = () => openLogged("drittlizenzen", "#drittlizenzen");

// Windows that belong to a session and close with it.
const SESSION_WINDOWS = new Set(["search", "diff", "compare", "attach"]);

// Windows that hold cells of the session: extra workspaces and detached panes.
const holdsCells = (label) => label.startsWith("ws-") || label.startsWith("pane-");

async function closeSessionWindows(which) {
  let all = [];
  try {
    all = await allWindows();
  } catch {
    return;
  }
  const labels = all.map((w) => w.label).filter(which);
  if (labels.length > 0) await closeWindowsAndWait(labels);
}

// ---- the shell ----

const views = [];
let startView = null;
let session = null;
let current = null;
const mounted = new Map();
let status = "";
let statusRun = 0;
let listening = false;
const ui = {};

export function registerView(view) {
  if (views.some((v) => v.id === view.id)) throw new Error("view registered twice: " + view.id);
  views.push(view);
}

export function setStartView(view) {
  startView = view;
}

const viewById = (id) => (startView && id === startView.id ? startView : views.find((v) => v.id === id) ?? null);

export const currentView = () => current;
export const currentSession = () => session;

export async function showView(id) {
  const view = viewById(id);
  if (!view) return;
  if (current !== null && current !== id) {
    const before = viewById(current);
    if (before && before.leave) await before.leave();
  }
  current = id;
  let box = mounted.get(id);
  if (!box) {
    box = el("div", "view view-" + id);
    ui.content.appendChild(box);
    mounted.set(id, box);
    view.mount(box);
  }
  for (const [other, container] of mounted) container.hidden = other !== id;
  for (const b of ui.sidebar.querySelectorAll(".nav-item")) {
    if (b.dataset.view === undefined) continue;
    if (b.dataset.view === id) b.classList.add("on");
    else b.classList.remove("on");
  }
  if (view.activate) await view.activate();
}

function drop(keepStart) {
  for (const [id, box] of [...mounted]) {
    if (keepStart && startView && id === startView.id) continue;
    detach(box);
    mounted.delete(id);
    if (current === id) current = null;
  }
}

function drawSidebar() {
  const bar = ui.sidebar;
  bar.replaceChildren();
  bar.hidden = session === null;
  if (session === null) ui.root.classList.add("no-session");
  else ui.root.classList.remove("no-session");
  if (settings.navCollapsed) ui.root.classList.add("nav-collapsed");
  else ui.root.classList.remove("nav-collapsed");
  for (const v of offeredViews(views, session)) {
    const b = el("button", "nav-item" + (v.id === current ? " on" : ""));
    b.type = "button";
    b.dataset.view = v.id;
    const label = translate(v.label);
    b.setAttribute("title", label);
    b.appendChild(icon(v.icon, 19));
    b.appendChild(el("span", "nav-label", label));
    b.addEventListener("click", () => showView(v.id));
    bar.appendChild(b);
  }
  const foot = el("div", "nav-foot");
  const brand = el("div", "nav-brand");
  brand.appendChild(el("b", "", "Orvalin"));
  brand.appendChild(el("span", "nav-tagline small dim", translate("app.tagline")));
  foot.appendChild(brand);
  const toggle = el("button", "nav-item nav-toggle");
  toggle.type = "button";
  const text = translate(settings.navCollapsed ? "nav.expand" : "nav.collapse");
  toggle.setAttribute("title", text);
  toggle.appendChild(icon("sidebar", 19));
  toggle.appendChild(el("span", "nav-label", text));
  toggle.addEventListener("click", () => {
    updateSettings({ navCollapsed: !settings.navCollapsed });
    drawSidebar();
  });
  foot.appendChild(toggle);
  bar.appendChild(foot);
}

function drawPill() {
  const pill = ui.pill;
  pill.replaceChildren();
  pill.appendChild(el("span", "mode-dot" + (session ? " mode-" + session.mode : "")));
  pill.appendChild(el("span", "mode-name", modeName(session)));
  if (!session) return;
  const conn = sessionConnection(session, settings.connections);
  const names = nameAndLabel(displayName(session), conn ? conn.label : null);
  if (names.name !== null) {
    const name = el("span", "mode-server", names.name);
    name.setAttribute("title", translate("mode.serverName"));
    pill.appendChild(name);
  }
  if (!blank(session.target)) {
    const target = el("span", "mode-target mono", session.target);
    target.setAttribute("title", session.target);
    pill.appendChild(target);
  }
  if (conn && names.label !== null) {
    const c = el("span", "mode-conn", translate("mode.conn", { name: names.label }));
    c.setAttribute("title", String(conn.dir ?? ""));
    pill.appendChild(c);
  }
}

function drawThemeButton() {
  const b = ui.theme;
  b.replaceChildren(icon(settings.theme === "dark" ? "sun" : "moon", 18));
  b.setAttribute("title", translate("theme.toggle"));
}

function drawTopbar() {
  drawPill();
  drawThemeButton();
  ui.end.setAttribute("title", translate("session.close"));
  ui.end.hidden = session === null;
  refreshStatus();
}

function drawChrome() {
  drawSidebar();
  drawTopbar();
}

export async function mountShell(root) {
  await windowLabel();
  root.className = "app";
  const top = el("header", "topbar");
  const brand = el("div", "brand");
  brand.appendChild(logo(globalThis.document));
  brand.appendChild(el("span", "brand-name", "Orvalin"));
  top.appendChild(brand);
  ui.pill = top.appendChild(el("div", "mode-pill"));
  top.appendChild(el("div", "grow"));
  ui.theme = top.appendChild(el("button", "icon-btn theme-toggle"));
  ui.theme.type = "button";
  ui.theme.addEventListener("click", () => {
    updateSettings({ theme: settings.theme === "dark" ? "light" : "dark" });
    drawThemeButton();
  });
  ui.end = top.appendChild(el("button", "icon-btn session-end"));
  ui.end.type = "button";
  ui.end.appendChild(icon("logout", 18));
  ui.end.addEventListener("click", () => closeSession());

  ui.root = root;
  ui.sidebar = el("nav", "sidebar");
  ui.content = el("main", "content");
  ui.status = el("footer", "statusbar");
  ui.statusLeft = ui.status.appendChild(el("span", "status-left"));
  ui.status.appendChild(el("span", "grow"));
  ui.statusRight = ui.status.appendChild(el("span", "status-right"));
  root.replaceChildren(top, ui.sidebar, ui.content, ui.status);
  mounted.clear();
  current = null;

  if (!listening) {
    listening = true;
    listen("orvalin:changed", onChanged);
  }
  drawChrome();
  await showView(startView ? startView.id : "start");
}

// Events this window sent itself carry its label and were handled already.
async function onChanged(change) {
  if (session === null) return;
  if (change && typeof change === "object" && change.origin === knownWindowLabel()) return;
  for (const v of views) {
    if (!mounted.has(v.id) || !v.serverChanged) continue;
    try {
      await v.serverChanged(change);
    } catch (e) {
      toast(errorMessage(e), "error", 10000);
    }
  }
  await refreshStatus();
}

export async function setSession(info) {
  session = info;
  refreshMenu();
  if (info && info.mode === "client" && !blank(info.local_dir)) {
    refreshConnectionName(info.local_dir, info.user, info.server_name);
  }
  drop(true);
  drawChrome();
  await showView("workspace");
}

export function updateSession(info) {
  session = info;
  refreshMenu();
}

export async function closeSession() {
  const before = current === null ? null : viewById(current);
  if (before && before.leave) await before.leave();
  // Windows with panes ask their questions while a save can still reach
  // the session.
  await closeSessionWindows(holdsCells);
  const mode = session ? session.mode : null;
  try {
    if (mode === "server") await api.serverStop();
    else await api.sessionClose();
  } catch (e) {
    toast(errorMessage(e), "error");
  }
  session = null;
  refreshMenu();
  await closeSessionWindows((label) => SESSION_WINDOWS.has(label));
  current = null;
  drop(false);
  drawChrome();
  await showView(startView ? startView.id : "start");
}

export function setServerName(name) {
  if (!session) return;
  session = { ...session, server_name: name };
  if (!blank(session.local_dir)) refreshConnectionName(session.local_dir, session.user, name);
  drawChrome();
}

export function setStatusText(text) {
  status = text;
  refreshStatus();
}

function drawStatus(sync) {
  const left = ui.statusLeft;
  const right = ui.statusRight;
  left.replaceChildren();
  right.replaceChildren();
  if (session === null) {
    right.textContent = "Orvalin";
    return;
  }
  let own = "";
  try {
    own = typeof status === "function" ? status() : status;
  } catch {
    own = "";
  }
  own = own === null || own === undefined ? "" : String(own);
  if (own) left.appendChild(el("span", "status-text", own));
  if (sync) {
    if (own) left.appendChild(el("span", "status-sep", " · "));
    const s = el("span", "status-sync" + (sync.warn ? " warn" : " ok"));
    s.appendChild(icon(sync.warn ? "cloud" : "check", 14));
    s.appendChild(el("span", "", sync.text));
    left.appendChild(s);
  }
  right.appendChild(icon("user", 14));
  right.appendChild(el("span", "status-user", String(session.user ?? "")));
  right.appendChild(el("span", "status-sep", " · "));
  right.appendChild(el("span", "status-journal", translate("status.journal", { n: session.journal_head ?? 0 })));
}

// Failures leave out what they would have told; nothing is reported.
export async function refreshStatus() {
  if (!ui.status) return;
  const run = ++statusRun;
  if (session === null) {
    drawStatus(null);
    return;
  }
  const mode = session.mode;
  let sync = null;
  try {
    const info = await api.sessionInfo();
    if (run === statusRun && session && info && typeof info === "object") {
      session = { ...session, journal_head: info.journal_head };
    }
  } catch {
    // the bar keeps the journal head it had
  }
  if (mode === "client" || mode === "offline") {
    try {
      sync = syncText(mode, await api.localCount());
    } catch {
      sync = null;
    }
  }
  if (run !== statusRun) return;
  drawStatus(sync);
}

export async function relabelShell() {
  if (!ui.root) return;
  const was = current;
  const before = was === null ? null : viewById(was);
  if (before && before.leave) await before.leave();
  current = null;
  drop(false);
  drawChrome();
  const back = was !== null && viewById(was) ? was : startView ? startView.id : "start";
  await showView(back);
}

export async function toWorkspace() {
  if (knownWindowLabel() === "main" && session !== null && current !== "workspace") await showView("workspace");
}

// Editor panes tell whether they hold text not saved yet; a window with such
// a pane does not reload on a language change.
const unsavedChecks = [];

export function addUnsavedCheck(fn) {
  unsavedChecks.push(fn);
}

export function hasUnsavedText() {
  return unsavedChecks.some((fn) => {
    try {
      return Boolean(fn());
    } catch {
      return true;
    }
  });
}

// Menu command handling for this window; the shell lends what it has.
export function initCommands() {
  return menuInitCommands({
    session: () => session,
    showView,
    toWorkspace,
    openMdHelpWindow,
    openEulaWindow,
    openThirdPartyWindow,
  });
}
