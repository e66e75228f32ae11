// The start of every window: tooltips, the tour check, the settings, the
// title, the language listener, menu handling, and then what the URL's
// fragment asks for. The main window passes the agreement gate and mounts
// the application shell.

import { commands } from "../core/api.js";
import { startShortcutsWindow } from "../core/keys.js";
import { startMdHelpWindow } from "../editor/help.js";
import { startPaneWindow, startWorkspaceWindow } from "../editor/windows.js";
import { startAttachWindow } from "../tools/attachments.js";
import { startChangesWindow } from "../tools/changes.js";
import { startComparisonWindow } from "../tools/compare.js";
import { startSnapshotWindow } from "../tools/snapshot.js";
import { startSearchWindow } from "../tools/search.js";
import { loadSettings, settings, updateSettings } from "../core/settings.js";
import { currentWindow, listen, windowLabel } from "../core/shell.js";
import { loadLanguage, setLanguage } from "../texts/texts.js";
import {
  currentSession,
  eulaAccepted,
  eulaGate,
  hasUnsavedText,
  initCommands,
  mountShell,
  relabelShell,
  sendMenuLabels,
  showView,
  startEulaWindow,
  startThirdPartyWindow,
} from "../app.js";
import { routeOf, windowName, windowTitle } from "./routes.js";
import { installTooltips } from "./tooltips.js";

async function tourConfig() {
  try {
    const c = await commands.tourConfig();
    return c !== null && typeof c === "object" ? c : null;
  } catch {
    return null;
  }
}

async function loadTour() {
  return import("../fototour.js");
}

async function setTitle(title) {
  try {
    await (await currentWindow()).setTitle(title);
  } catch {
    // the window keeps its title
  }
}

async function focusSelf() {
  try {
    await (await currentWindow()).setFocus();
  } catch {
    // another window keeps the focus
  }
}

// Once per window. The main window relabels itself and the program's menu;
// another window starts again in the new language, unless one of its panes
// holds unsaved text: then only its title follows.
function listenForLanguage(isMain, hash, reload) {
  listen("orvalin:lang", async (code) => {
    if (typeof code !== "string") return;
    // The window's own language from now on, so that applying its settings
    // keeps it; not a change of this window's to write back.
    await loadLanguage(code);
    settings.language = code;
    setLanguage(code);
    if (isMain) {
      await sendMenuLabels();
      await relabelShell();
    } else if (!hasUnsavedText()) {
      reload();
    } else {
      const title = windowTitle(hash);
      if (title !== null) await setTitle(title);
    }
  });
}

// A window whose content comes with its own view shows its title until then.
function titledWindow(root, hash) {
  const doc = root.ownerDocument;
  const page = doc.createElement("div");
  page.className = "page window-" + routeOf(hash).kind;
  const h = doc.createElement("h1");
  h.textContent = windowName(hash) ?? "Orvalin";
  page.appendChild(h);
  root.replaceChildren(page);
}

// The workspace view takes addresses and search hits from other windows
// when it offers `openAddress` and `openSearchHit`.
function listenAsMain(views) {
  const workspace = () => views.find((v) => v.id === "workspace") ?? null;
  const toWorkspace = async (method, payload) => {
    if (currentSession() === null) return;
    await showView("workspace");
    const ws = workspace();
    if (ws && typeof ws[method] === "function") await ws[method](payload);
  };
  listen("orvalin:open", async (addr) => {
    await toWorkspace("openAddress", addr);
    await focusSelf();
  });
  listen("orvalin:search-open", (hit) => toWorkspace("openSearchHit", hit));
  listen("orvalin:diff-seen", (p) => {
    if (!p || typeof p !== "object" || typeof p.key !== "string") return;
    updateSettings({ diffSeen: { ...(settings.diffSeen ?? {}), [p.key]: p.seq } });
  });
  listen("orvalin:show", async (id) => {
    if (typeof id !== "string") return;
    await showView(id);
    await focusSelf();
  });
}

// `root`: the page's #app element; `hash`: the URL's fragment; `views`: the
// registered views; `reload`: starts the page again.
export async function startWindow({ root, hash, views = [], reload = () => globalThis.location.reload() }) {
  installTooltips(root.ownerDocument);
  const tour = await tourConfig();
  const label = await windowLabel();
  if (tour && label !== "main") {
    const mod = await loadTour();
    if (typeof mod.installStepAgent === "function") await mod.installStepAgent(tour);
  }
  await loadSettings();
  const title = windowTitle(hash);
  if (title !== null) await setTitle(title);
  listenForLanguage(title === null, hash, reload);
  await initCommands();

  const route = routeOf(hash);
  switch (route.kind) {
    case "ws":
      await startWorkspaceWindow(root, route.addr);
      return route;
    case "pane":
      await startPaneWindow(root, route.side, route.addr, route.owner);
      return route;
    case "shortcuts":
      startShortcutsWindow(root);
      return route;
    case "mdhelp":
      startMdHelpWindow(root);
      return route;
    case "snapshot":
      await startSnapshotWindow(root);
      return route;
    case "compare":
      await startComparisonWindow(root, route);
      return route;
    case "diff":
      await startChangesWindow(root, route);
      return route;
    case "search":
      await startSearchWindow(root, route);
      return route;
    case "eula":
      await startEulaWindow(root);
      return route;
    case "thirdParty":
      await startThirdPartyWindow(root);
      return route;
    case "attach":
      startAttachWindow(root, route);
      return route;
    case "main":
      break;
    default:
      titledWindow(root, hash);
      return route;
  }

  if (!tour) {
    let accepted = false;
    try {
      accepted = await eulaAccepted();
    } catch {
      accepted = false;
    }
    if (!accepted) await eulaGate(root);
  }
  await mountShell(root);
  await sendMenuLabels();
  listenAsMain(views);
  if (tour) {
    const mod = await loadTour();
    if (typeof mod.runTour === "function") await mod.runTour(tour);
  }
  return route;
}
