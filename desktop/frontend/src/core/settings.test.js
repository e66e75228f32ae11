import { test } from "node:test";
import assert from "node:assert/strict";
import { fakeDocument } from "./fakedom.testutil.js";
import { createSettings, mergeSettings, SETTINGS_DEFAULTS, accentColour, readLocal, readLocalJson, writeLocal, writeLocalJson } from "./settings.js";

// The program's side: one settings file shared by every window, kept as the
// text the program would write, plus a record of what each window invoked.
function fakeProgram(initial) {
  const program = {
    file: initial === undefined ? null : JSON.stringify(initial),
    calls: [],
    failSave: false,
    failTheme: false,
    events: [],
    stored: () => (program.file === null ? {} : JSON.parse(program.file)),
    saves: () => program.calls.filter((c) => c.cmd === "settings_save").length,
  };
  program.windowInvoke = (label) => async (cmd, args) => {
    program.calls.push({ label, cmd, args });
    await Promise.resolve(); // replies arrive later, as over the real channel
    if (cmd === "settings_load") {
      if (program.file === null) return {};
      try {
        return JSON.parse(program.file);
      } catch {
        throw { code: "IO_ERROR", key: "IO_ERROR.file", params: {}, message: "bad settings file" };
      }
    }
    if (cmd === "settings_save") {
      if (program.failSave) throw { code: "IO_ERROR", key: "IO_ERROR.file", params: {}, message: "disk full" };
      program.file = JSON.stringify(args.value, null, 2);
      return null;
    }
    if (cmd === "window_theme") {
      if (program.failTheme) throw "window gone";
      return null;
    }
    throw "command " + cmd + " not found";
  };
  return program;
}

// A clock the test moves by hand.
function fakeTimers() {
  let now = 0;
  let next = 1;
  const due = new Map();
  return {
    setTimeout(fn, ms) {
      due.set(next, { fn, at: now + ms });
      return next++;
    },
    clearTimeout(id) {
      due.delete(id);
    },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...due].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now) {
          due.delete(id);
          t.fn();
        }
      }
    },
    pending: () => due.size,
  };
}

const settle = () => new Promise((r) => setImmediate(r));

// One window of the program over the shared file.
function openWindow(program, label = "main", { systemLang = "fr" } = {}) {
  const doc = fakeDocument();
  const timers = fakeTimers();
  const languages = [];
  const frameThemes = [];
  const w = createSettings({
    invoke: program.windowInvoke(label),
    emit: async (event, payload) => program.events.push({ from: label, event, payload }),
    setWindowTheme: async (theme) => frameThemes.push(theme),
    texts: {
      setLanguage: (c) => languages.push(c),
      systemLanguage: () => systemLang,
      // The tables arrive a moment later; "loaded:" marks when.
      loadLanguage: async (c) => {
        await settle();
        languages.push("loaded:" + c);
      },
    },
    root: () => doc.documentElement,
    timers,
  });
  return { ...w, doc, timers, languages, frameThemes };
}

// Lets a debounced save run to its end.
async function flushSave(w) {
  w.timers.advance(300);
  await settle();
}

test("the language comes from the file, else from the system", async () => {
  for (const [file, want] of [
    [{ theme: "dark" }, "fr"],
    [{ language: "de" }, "de"],
    [{ language: 7 }, "fr"],
  ]) {
    const w = openWindow(fakeProgram(file));
    await w.loadSettings();
    assert.equal(w.settings.language, want, JSON.stringify(file));
    // The language's tables are in before it is applied.
    assert.deepEqual(w.languages, ["loaded:" + want, want]);
  }
  // A file the program cannot parse: the defaults, and a note on the console.
  const broken = fakeProgram();
  broken.file = "{not json";
  const w = openWindow(broken);
  const logged = [];
  const realError = console.error;
  console.error = (...a) => logged.push(a);
  try {
    await w.loadSettings();
  } finally {
    console.error = realError;
  }
  assert.deepEqual({ ...w.settings }, { ...structuredClone(SETTINGS_DEFAULTS), language: "fr" });
  assert.equal(logged.length, 1);
});

test("a settings file with unknown or mistyped keys loads with the defaults for those keys", () => {
  const file = {
    theme: "purple",
    accent: 3,
    fontSize: "16",
    lineHeight: null,
    defaultNL: "preview",
    split: 40,
    recentDirs: "/home/a",
    connections: { label: "x" },
    showAddresses: "yes",
    snapDraft: [1],
    limiterMode: "derb",
    paneLayout: "stacked",
    menuLabels: { file: "Datei" },
    eulaAccepted: "1.0",
    diffSeen: null,
    last: { realm: 1, u: 2, v: 3 },
    snapExport: { format: "html" },
    futureKey: { kept: true },
  };
  const s = mergeSettings(file, "en");
  const defaultsFor = ["theme", "accent", "fontSize", "lineHeight", "recentDirs", "connections", "showAddresses", "snapDraft", "limiterMode", "eulaAccepted", "diffSeen"];
  for (const key of defaultsFor) assert.deepEqual(s[key], SETTINGS_DEFAULTS[key], key);
  assert.equal(s.defaultNL, "preview");
  assert.equal(s.split, 40);
  assert.equal(s.paneLayout, "stacked");
  assert.deepEqual(s.menuLabels, { file: "Datei" });
  assert.deepEqual(s.last, { realm: 1, u: 2, v: 3 });
  // The merge is shallow: an object from the file replaces its default whole.
  assert.deepEqual(s.snapExport, { format: "html" });
  assert.deepEqual(s.futureKey, { kept: true });
  assert.equal(s.language, "en");
  // The defaults themselves are never shared with a window's object.
  s.recentDirs.push("/x");
  assert.deepEqual(SETTINGS_DEFAULTS.recentDirs, []);
});

test("applying sets the theme attribute, the style variables and the window frame", async () => {
  const program = fakeProgram({ theme: "dark", accent: "petrol", fontSize: 16, lineHeight: 1.8 });
  const w = openWindow(program);
  await w.loadSettings();
  const root = w.doc.documentElement;
  assert.equal(root.getAttribute("data-theme"), "dark");
  assert.equal(root.style.getPropertyValue("--accent"), "#1f8a8a");
  assert.equal(root.style.getPropertyValue("--editor-font-size"), "16px");
  assert.equal(root.style.getPropertyValue("--editor-line-height"), "1.8");

  // The frame follows only when the theme changes.
  await w.updateSettings({ accent: "Magenta", fontSize: 12 });
  await w.updateSettings({ theme: "light" });
  assert.deepEqual(
    program.calls.filter((c) => c.cmd === "window_theme").map((c) => c.args),
    [{ theme: "dark" }, { theme: "light" }],
  );
  assert.equal(root.style.getPropertyValue("--accent"), accentColour("blau"), "an unknown accent shows blue");
  assert.equal(accentColour("constructor"), "#3b6fe0");
  assert.deepEqual(w.frameThemes, []);
});

test("a failing window_theme still themes the page and falls back to the shell's window theme", async () => {
  const program = fakeProgram({ theme: "dark" });
  program.failTheme = true;
  const w = openWindow(program);
  await w.loadSettings();
  assert.equal(w.doc.documentElement.getAttribute("data-theme"), "dark");
  assert.deepEqual(w.frameThemes, ["dark"]);

  const broken = openWindow(program);
  await assert.doesNotReject(
    createSettings({
      invoke: program.windowInvoke("x"),
      setWindowTheme: async () => {
        throw "no window";
      },
      texts: { setLanguage() {}, systemLanguage: () => "de" },
      root: () => broken.doc.documentElement,
      timers: broken.timers,
    }).loadSettings(),
  );
});

test("a burst of changes gives one save 300 ms after the last, listeners called in order", async () => {
  const program = fakeProgram({ language: "de" });
  const w = openWindow(program);
  await w.loadSettings();
  const heard = [];
  w.onSettingsChange((s) => heard.push("a" + s.fontSize));
  const stop = w.onSettingsChange((s) => heard.push("b" + s.fontSize));
  for (let size = 11; size <= 15; size++) {
    w.updateSettings({ fontSize: size });
    w.timers.advance(100);
  }
  await settle();
  assert.equal(program.saves(), 0);
  w.timers.advance(199);
  await settle();
  assert.equal(program.saves(), 0);
  await flushSave(w);
  assert.equal(program.saves(), 1);
  assert.equal(program.stored().fontSize, 15);
  assert.deepEqual(heard, ["a11", "b11", "a12", "b12", "a13", "b13", "a14", "b14", "a15", "b15"]);
  stop();
  w.updateSettings({ fontSize: 16 });
  assert.equal(heard.at(-1), "a16");
});

test("a flush writes a waiting change at once, and nothing when nothing waits", async () => {
  const program = fakeProgram({ language: "de" });
  const w = openWindow(program);
  await w.loadSettings();
  await w.flushSettings();
  assert.equal(program.saves(), 0);
  w.updateSettings({ snapOpen: true, split: 40 });
  await w.flushSettings();
  assert.equal(program.saves(), 1);
  assert.deepEqual(program.stored(), { language: "de", snapOpen: true, split: 40 });
  assert.equal(w.timers.pending(), 0, "the waiting save was taken over");
  await flushSave(w);
  assert.equal(program.saves(), 1);
});

test("a language change saves at once, even with a save pending, and tells every window", async () => {
  const program = fakeProgram({ language: "de" });
  const w = openWindow(program);
  await w.loadSettings();
  w.updateSettings({ split: 30 });
  await w.changeLanguage("en");
  assert.equal(program.saves(), 1);
  assert.deepEqual(program.stored(), { language: "en", split: 30 });
  assert.equal(w.timers.pending(), 0, "the pending save was folded into this one");
  assert.deepEqual(program.events, [{ from: "main", event: "orvalin:lang", payload: "en" }]);
  assert.deepEqual(w.languages.slice(-2), ["loaded:en", "en"]);

  // The language already set: no save, no event.
  await w.changeLanguage("en");
  assert.equal(program.saves(), 1);
  assert.equal(program.events.length, 1);
});

test("a window without persistence applies changes but never saves", async () => {
  const program = fakeProgram({ language: "de", theme: "light" });
  const w = openWindow(program, "ws-2");
  await w.loadSettings();
  w.setSettingsPersistence(false);
  w.updateSettings({ theme: "dark", split: 20 });
  await w.changeLanguage("en");
  await flushSave(w);
  assert.equal(program.saves(), 0);
  assert.equal(w.doc.documentElement.getAttribute("data-theme"), "dark");
  assert.deepEqual(program.events.map((e) => e.payload), ["en"]);
  assert.deepEqual(w.windowThemeOption(), { theme: "dark" });
});

test("a stale window saves only its own changes over what another window saved", async () => {
  // Both windows start from the same file.
  const program = fakeProgram({ language: "de", theme: "light", mdToolbar: true, futureKey: 1 });
  const main = openWindow(program, "main");
  const pane = openWindow(program, "pane-main-NL");
  await main.loadSettings();
  await pane.loadSettings();

  // The main window changes the language (the pane keeps its old one while
  // it holds unsaved text), then accepts the agreement, adds a connection,
  // sends menu labels and sees changes.
  await main.changeLanguage("en");
  main.updateSettings({
    eulaAccepted: { version: "1.0", at: 1700000000000 },
    connections: [{ label: "<b>Büro</b>", server: "10.0.0.2:7443", user: "ana", dir: "/c/1", fingerprint: "ab", serverName: null }],
    recentDirs: ["/data/a"],
    menuLabels: { file: "File" },
    diffSeen: { "client:/c/1": 41 },
  });
  await flushSave(main);

  // The pane toggles its toolbar.
  pane.updateSettings({ mdToolbar: false });
  await flushSave(pane);

  const stored = program.stored();
  assert.equal(stored.language, "en");
  assert.deepEqual(stored.eulaAccepted, { version: "1.0", at: 1700000000000 });
  assert.equal(stored.connections[0].label, "<b>Büro</b>");
  assert.deepEqual(stored.recentDirs, ["/data/a"]);
  assert.deepEqual(stored.menuLabels, { file: "File" });
  assert.deepEqual(stored.diffSeen, { "client:/c/1": 41 });
  assert.equal(stored.mdToolbar, false);
  assert.equal(stored.futureKey, 1, "keys this program does not know survive");
  assert.equal(pane.settings.language, "de", "the pane's own object is not rewritten under it");

  // The same key changed in both: the later save wins for that key only.
  main.updateSettings({ theme: "dark" });
  pane.updateSettings({ theme: "light", split: 70 });
  await flushSave(main);
  await flushSave(pane);
  assert.deepEqual([program.stored().theme, program.stored().split, program.stored().language], ["light", 70, "en"]);
});

test("a change made while a save is under way is saved after it, not lost", async () => {
  const program = fakeProgram({ language: "de" });
  const w = openWindow(program);
  await w.loadSettings();
  w.updateSettings({ split: 10 });
  w.timers.advance(300); // the save starts: it is reading the file now
  w.updateSettings({ splitV: 80 });
  const lang = w.changeLanguage("en"); // queued behind the running save
  await lang;
  await flushSave(w);
  assert.deepEqual(program.stored(), { language: "en", split: 10, splitV: 80 });
});

test("a failed save keeps the changes for the next one", async () => {
  const program = fakeProgram({ language: "de", theme: "light" });
  const w = openWindow(program);
  await w.loadSettings();
  const errors = [];
  const realError = console.error;
  console.error = (...a) => errors.push(a);
  try {
    program.failSave = true;
    w.updateSettings({ theme: "dark" });
    await flushSave(w);
    assert.equal(program.stored().theme, "light");
    assert.equal(errors.length, 1);
    program.failSave = false;
    w.updateSettings({ split: 33 });
    await flushSave(w);
    assert.deepEqual(program.stored(), { language: "de", theme: "dark", split: 33 });
  } finally {
    console.error = realError;
  }
});

test("a damaged or empty file is written again from the window's whole object", async () => {
  for (const file of ["{damaged", null]) {
    const program = fakeProgram();
    const w = openWindow(program);
    await w.loadSettings();
    program.file = file;
    w.updateSettings({ theme: "dark" });
    await flushSave(w);
    assert.deepEqual(program.stored(), { ...structuredClone(SETTINGS_DEFAULTS), language: "fr", theme: "dark" });
  }
});

test("local storage reads and writes never fail the window", () => {
  const saved = globalThis.localStorage;
  try {
    const store = new Map([["orvalin.search.lane", '"NL"'], ["orvalin.snap.pin", "0"], ["orvalin.diff.from", "{broken"]]);
    globalThis.localStorage = {
      getItem: (k) => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => store.set(k, v),
    };
    assert.equal(readLocalJson("orvalin.search.lane", "both"), "NL");
    assert.equal(readLocalJson("orvalin.diff.from", 0), 0);
    assert.equal(readLocalJson("orvalin.diff.to", 5), 5);
    assert.equal(readLocal("orvalin.snap.pin"), "0");
    writeLocalJson("orvalin.diff.kind", "all");
    writeLocal("orvalin.cmp.pin", 1);
    assert.deepEqual([store.get("orvalin.diff.kind"), store.get("orvalin.cmp.pin")], ['"all"', "1"]);

    globalThis.localStorage = {
      getItem() {
        throw new Error("denied");
      },
      setItem() {
        throw new Error("quota");
      },
    };
    assert.equal(readLocal("orvalin.snap.pin"), null);
    assert.equal(readLocalJson("orvalin.search.lane", "both"), "both");
    assert.doesNotThrow(() => writeLocal("orvalin.snap.pin", "1"));
    assert.doesNotThrow(() => writeLocalJson("orvalin.x", { a: 1 }));
  } finally {
    globalThis.localStorage = saved;
  }
});
