// The user's local choices, one settings object per window, kept in the
// program's settings file and applied to the page (theme, accent, editor
// sizes, language).
//
// Several windows hold their own copies of the same file, some of them for a
// long time. A window therefore writes back only the keys it changed since
// its load or its last save, laid over what the file holds at that moment;
// a stale copy never erases what another window saved meanwhile.

import { invoke as shellInvoke, emit as shellEmit, currentWindow } from "./shell.js";
import { loadLanguage, setLanguage, systemLanguage } from "../texts/texts.js";
import { makeApi, makeCommands } from "./api.js";

// Accent colour names, in the order the settings view offers them.
export const ACCENTS = Object.freeze({
  blau: "#3b6fe0",
  petrol: "#1f8a8a",
  grün: "#3f8f5a",
  violett: "#7357c9",
  schiefer: "#5b6b82",
});

const deepFreeze = (o) => {
  for (const v of Object.values(o)) if (v !== null && typeof v === "object") deepFreeze(v);
  return Object.freeze(o);
};

export const SETTINGS_DEFAULTS = deepFreeze({
  theme: "light",
  accent: "blau",
  fontSize: 14,
  lineHeight: 1.6,
  defaultNL: "edit",
  defaultNR: "preview",
  language: "de",
  split: 55,
  recentDirs: [],
  recentServers: [],
  connections: [],
  clientBase: "",
  showAddresses: false,
  snapOpen: false,
  snapWidth: 380,
  toolsCollapsed: false,
  snapSavedOpen: false,
  snapShowNames: true,
  snapShowAddr: true,
  outlineLines: 1,
  snapDraft: null,
  limiterMode: "original",
  limiterSeenRel: 0,
  limiterRead: [],
  limiterDone: false,
  serverDir: "",
  serverListen: "",
  pandocPath: "",
  exportDir: "",
  templateDir: "",
  exportDraft: null,
  snapExport: { content: "text", format: "md", title: true, chars: false, hash: false },
  exportHere: true,
  exportServer: false,
  attachFetchAll: false,
  navCollapsed: false,
  paneLayout: "side",
  splitV: 50,
  mdToolbar: true,
  dbLinkReuse: false,
  writeToolbar: false,
  menuLabels: null,
  eulaAccepted: null,
  diffSeen: {},
  last: null,
});

// Texts that only make sense as one of a few words.
const CHOICES = {
  theme: ["light", "dark"],
  defaultNL: ["edit", "preview"],
  defaultNR: ["edit", "preview"],
  limiterMode: ["off", "mild", "original"],
  paneLayout: ["side", "stacked"],
};

const SAVE_DELAY_MS = 300;

const isPlainObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// Whether a value read from the file has the type of its key's default; a
// hand-edited or damaged file must not put a text where a number belongs.
function fits(key, value) {
  if (CHOICES[key]) return CHOICES[key].includes(value);
  const d = SETTINGS_DEFAULTS[key];
  if (d === null) return value === null || isPlainObject(value);
  if (Array.isArray(d)) return Array.isArray(value);
  if (typeof d === "number") return typeof value === "number" && Number.isFinite(value);
  if (typeof d === "object") return isPlainObject(value);
  return typeof value === typeof d;
}

// The defaults, then the language (the file's, else the system's), then the
// file's keys over them, each replacing its default whole. A known key of the
// wrong type keeps its default; keys unknown here are kept.
export function mergeSettings(file, systemLang) {
  const out = structuredClone(SETTINGS_DEFAULTS);
  const from = isPlainObject(file) ? file : {};
  out.language = typeof from.language === "string" ? from.language : systemLang;
  for (const [key, value] of Object.entries(from)) {
    if (!Object.hasOwn(SETTINGS_DEFAULTS, key)) out[key] = value;
    else if (key !== "language" && fits(key, value)) out[key] = value;
  }
  return out;
}

export function accentColour(name) {
  return Object.hasOwn(ACCENTS, name) ? ACCENTS[name] : ACCENTS.blau;
}

// One window's settings. The program's pages use the instance below; tests
// build their own windows over a fake program.
export function createSettings({
  invoke = shellInvoke,
  emit = shellEmit,
  setWindowTheme = async (theme) => (await currentWindow()).setTheme(theme),
  texts = { setLanguage, systemLanguage, loadLanguage },
  root = () => document.documentElement,
  timers = globalThis,
} = {}) {
  const api = makeApi(invoke);
  const commands = makeCommands(invoke);
  const settings = {};
  const listeners = [];
  let changed = new Set();
  let persistent = true;
  let pending = null;
  let lastTheme = null;
  let saving = Promise.resolve();

  function replaceAll(next) {
    for (const key of Object.keys(settings)) delete settings[key];
    Object.assign(settings, next);
  }

  async function nativeTheme(theme) {
    try {
      await commands.windowTheme(theme);
    } catch {
      try {
        await setWindowTheme(theme);
      } catch {
        // the page is themed already; only the frame stays as it was
      }
    }
  }

  // Resolves when the window frame has followed the theme.
  function apply() {
    const el = root();
    el.setAttribute("data-theme", settings.theme);
    let framed = Promise.resolve();
    if (settings.theme !== lastTheme) {
      lastTheme = settings.theme;
      framed = nativeTheme(settings.theme);
    }
    el.style.setProperty("--accent", accentColour(settings.accent));
    el.style.setProperty("--editor-font-size", settings.fontSize + "px");
    el.style.setProperty("--editor-line-height", String(settings.lineHeight));
    texts.setLanguage(settings.language);
    return framed;
  }

  function cancelPending() {
    if (pending !== null) timers.clearTimeout(pending);
    pending = null;
  }

  async function writeChanged() {
    if (changed.size === 0) return;
    const keys = changed;
    changed = new Set();
    try {
      let file = null;
      try {
        file = await api.settingsLoad();
      } catch {
        // a damaged file: rewrite it from this window's whole object
      }
      let value;
      if (isPlainObject(file) && Object.keys(file).length > 0) {
        value = { ...file };
        for (const key of keys) value[key] = settings[key];
      } else {
        // Nothing stored that another window could lose.
        value = { ...settings };
      }
      await api.settingsSave(value);
    } catch (e) {
      for (const key of keys) changed.add(key);
      console.error("settings not saved:", e);
    }
  }

  // Saves run one after another, so two saves of one window never read the
  // file before the other has written it.
  function save() {
    saving = saving.then(writeChanged);
    return saving;
  }

  async function loadSettings() {
    let file = null;
    try {
      file = await api.settingsLoad();
    } catch (e) {
      console.error("settings not loaded:", e);
    }
    replaceAll(mergeSettings(file, texts.systemLanguage()));
    changed = new Set();
    await texts.loadLanguage?.(settings.language);
    await apply();
  }

  function updateSettings(patch) {
    for (const key of Object.keys(patch)) {
      settings[key] = patch[key];
      changed.add(key);
    }
    const framed = apply();
    for (const fn of listeners) {
      try {
        fn(settings);
      } catch (e) {
        console.error(e);
      }
    }
    if (persistent) {
      cancelPending();
      pending = timers.setTimeout(() => {
        pending = null;
        save();
      }, SAVE_DELAY_MS);
    }
    return framed;
  }

  async function changeLanguage(code) {
    if (code === settings.language) return;
    await texts.loadLanguage?.(code);
    settings.language = code;
    changed.add("language");
    apply();
    cancelPending();
    if (persistent) await save();
    try {
      await emit("orvalin:lang", code);
    } catch {
      // windows that miss it keep their language until they reload
    }
  }

  function onSettingsChange(fn) {
    listeners.push(fn);
    return () => {
      const i = listeners.indexOf(fn);
      if (i >= 0) listeners.splice(i, 1);
    };
  }

  // Writes what waits for the delay now; resolves when it is written.
  function flushSettings() {
    if (!persistent || pending === null) return saving;
    cancelPending();
    return save();
  }

  function setSettingsPersistence(on) {
    persistent = Boolean(on);
    if (!persistent) cancelPending();
  }

  // Merged into the options of every window the front end opens.
  function windowThemeOption() {
    return { theme: settings.theme };
  }

  return {
    settings,
    loadSettings,
    updateSettings,
    changeLanguage,
    onSettingsChange,
    setSettingsPersistence,
    flushSettings,
    windowThemeOption,
  };
}

const page = createSettings();

export const settings = page.settings;
export const loadSettings = page.loadSettings;
export const updateSettings = page.updateSettings;
export const changeLanguage = page.changeLanguage;
export const onSettingsChange = page.onSettingsChange;
export const setSettingsPersistence = page.setSettingsPersistence;
export const flushSettings = page.flushSettings;
export const windowThemeOption = page.windowThemeOption;

// The page's local storage never fails a window: an unreadable or unparsable
// value counts as absent, a failed write is dropped.
export function readLocal(key) {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function readLocalJson(key, fallback) {
  const text = readLocal(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

export function writeLocal(key, text) {
  try {
    globalThis.localStorage.setItem(key, String(text));
  } catch {
    // storage full or switched off
  }
}

export function writeLocalJson(key, value) {
  try {
    globalThis.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or switched off
  }
}
