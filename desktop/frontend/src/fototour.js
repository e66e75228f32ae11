// The `fototour` module: the screenshot tour, loaded only in tour mode. The
// window start calls `runTour(config)` in the main window and
// `installStepAgent(config)` in every other one.

import { closeSession, currentSession, openEulaWindow, openThirdPartyWindow, setSession, setStatusText, showView } from "./app.js";
import { api, commands } from "./core/api.js";
import { setConfirmHandler } from "./core/dialogs.js";
import { openShortcutsWindow } from "./core/keys.js";
import { changeLanguage, settings, updateSettings } from "./core/settings.js";
import { allWindows, currentWindow, emitTo, listen, windowByLabel, windowLabel } from "./core/shell.js";
import { toast } from "./core/toast.js";
import { openMdHelpWindow } from "./editor/help.js";
import { goToAddress, setTimingHook } from "./editor/workspace.js";
import { openRoutedWindow } from "./shell/routes.js";
import { UI_KEYS } from "./texts/keys.js";
import { translate } from "./texts/texts.js";
import { openChangesWindow } from "./tools/changes.js";
import { openComparisonWindow } from "./tools/compare.js";
import { createTour } from "./tour/driver.js";
import { createAgent } from "./tour/relay.js";
import { tourPassword } from "./tour/server.js";
import { pageEnv, runStep } from "./tour/steps.js";
import { loadLadestationFile } from "./views/ladestation.js";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const KEYS = new Set(UI_KEYS);
const runHere = (step) => runStep(step, pageEnv(translate, KEYS));

// Each tool window by its label, through the opening the program's own
// buttons and menu use.
const OPENERS = Object.freeze({
  search: () => openRoutedWindow("search", "#search"),
  diff: () => openChangesWindow(),
  compare: () => openComparisonWindow({ realm: 1, u: 2 }),
  attach: () => openRoutedWindow("attach", "#anhaenge"),
  mdhelp: () => openMdHelpWindow(),
  eula: () => openEulaWindow(),
  drittlizenzen: () => openThirdPartyWindow(),
  tastenkuerzel: () => openShortcutsWindow(),
});

export async function runTour(config) {
  const tour = createTour({
    api,
    commands,
    setSession,
    closeSession,
    session: () => currentSession(),
    showView,
    setStatusText,
    goToAddress,
    loadLadestationFile,
    changeLanguage,
    updateSettings,
    listen,
    emitTo,
    setWindowSize: async (w, h) => (await currentWindow()).setSize(w, h),
    focusWindow: async (label) => {
      const w = await windowByLabel(label);
      if (w) await w.setFocus();
    },
    windowLabels: async () => (await allWindows()).map((w) => w.label),
    closeWindow: async (label) => {
      const w = await windowByLabel(label);
      if (w) await w.close();
    },
    openers: OPENERS,
    runHere,
    clickNow: (selector) => globalThis.document.querySelector(selector)?.click(),
    setTimingHook,
    position: () => settings.last,
    toast,
    setConfirmHandler,
    sleep,
    frames: () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
    now: () => new Date(),
    password: () => tourPassword(),
  });
  return tour.run(config);
}

export async function installStepAgent() {
  const label = await windowLabel();
  if (label === null || label === "main") return;
  createAgent({ label, listen, emitTo, runHere, sleep });
}
