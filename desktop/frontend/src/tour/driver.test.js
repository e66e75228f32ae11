import { test } from "node:test";
import assert from "node:assert/strict";
import { createTour } from "./driver.js";
import { EVENT_DO, EVENT_DONE, EVENT_READY } from "./relay.js";
import { STATIONS } from "./stations.js";

// A program for the driver: commands and shell recorded, windows that
// report ready when opened and run the steps sent to them, time that only
// counts. `fail` decides which steps, in which window, fail.
function program({ fail = () => null, freshDb = null } = {}) {
  const listeners = new Map();
  const rec = {
    log: [],
    captures: [],
    copies: 0,
    steps: [], // [window, step]
    views: [],
    gone: [],
    toasts: [],
    sessions: [],
    calls: [],
    closedWindows: [],
    files: [],
    slept: 0,
    settings: [],
    languages: [],
    hook: null,
  };
  let session = null;
  const windows = new Set(["main"]);
  const emitLocal = async (event, payload) => {
    for (const fn of listeners.get(event) ?? []) await fn(payload);
  };
  async function step(window, s) {
    rec.steps.push([window, s]);
    const err = fail(window, s);
    if (err) throw new Error(err);
  }
  const opener = (label) => async () => {
    windows.add(label);
    await emitLocal(EVENT_READY, label);
  };
  const p = {
    api: {
      localOpen: async (dir, create) => {
        rec.calls.push(["localOpen", dir, create]);
        return { mode: "single", user: "lokal", target: dir };
      },
      packageExport: async (realm, u, path) => rec.calls.push(["packageExport", realm, u, path]),
      serverInit: async (dir, admin, password, names, name) => rec.calls.push(["serverInit", dir, admin, password, names, name]),
      serverStart: async (dir, listen) => {
        rec.calls.push(["serverStart", dir, listen]);
        return { mode: "server", user: "lokal", target: listen };
      },
      packageTest: async (path, realm, u) => ({ sha256: "h-" + path, realm, u }),
      packageApply: async (path, sha, realm, u, name) => {
        rec.calls.push(["packageApply", path, sha, realm, u, name]);
        return { realm: path.endsWith("R1.ovlp") ? 11 : 12 };
      },
      userAdd: async (...a) => {
        if (a[0] === rec.refuseUser) throw { code: "INVALID", message: "user exists" };
        rec.calls.push(["userAdd", ...a]);
      },
      serverStop: async () => rec.calls.push(["serverStop"]),
      grantSet: async (...a) => rec.calls.push(["grantSet", ...a]),
      anchors: async () => [],
      outlineGet: async () => null,
    },
    commands: {
      tourLog: async (line) => rec.log.push(line),
      tourFreshDb: async () => {
        if (freshDb) return freshDb();
        rec.copies++;
        return `/tmp/orvalin-fototour-x/db${rec.copies - 1}`;
      },
      tourCapture: async (label, file) => rec.captures.push([label, file]),
      tourCleanup: async () => rec.calls.push(["tourCleanup"]),
      tourTempDir: async (name) => `/tmp/orvalin-fototour-x/${name}`,
    },
    setSession: async (info) => {
      session = info;
      rec.sessions.push(info.mode);
    },
    closeSession: async () => {
      session = null;
      rec.sessions.push("closed");
    },
    session: () => session,
    showView: async (id) => rec.views.push(id),
    setStatusText: () => {},
    goToAddress: async (addr) => rec.gone.push(addr),
    loadLadestationFile: async (path) => rec.files.push(path),
    changeLanguage: async (code) => rec.languages.push(code),
    updateSettings: async (patch) => rec.settings.push(patch),
    listen: (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
    },
    emitTo: async (label, event, payload) => {
      if (event !== EVENT_DO || !windows.has(label)) return;
      let err = null;
      try {
        await step(label, payload.step);
      } catch (e) {
        err = e.message;
      }
      await emitLocal(EVENT_DONE, { id: payload.id, err });
    },
    setWindowSize: async () => {},
    focusWindow: async () => {},
    windowLabels: async () => [...windows],
    closeWindow: async (label) => {
      rec.closedWindows.push(label);
      windows.delete(label);
    },
    openers: Object.fromEntries(["search", "diff", "compare", "attach", "mdhelp", "eula", "drittlizenzen", "tastenkuerzel"].map((l) => [l, opener(l)])),
    runHere: (s) => step("main", s),
    clickNow: () => {},
    setTimingHook: (fn) => (rec.hook = fn),
    position: () => null,
    toast: (text, kind, ms) => rec.toasts.push([text, kind, ms]),
    setConfirmHandler: (fn) => (rec.confirm = fn),
    // The measurement's limit for one step never runs out here.
    sleep: (ms) => {
      rec.slept += ms;
      return ms >= 30000 ? new Promise(() => {}) : Promise.resolve();
    },
    frames: async () => {},
    now: () => new Date(Date.UTC(2024, 4, 1, 12, 0, 0)),
    password: () => "Ab3d-EfGh-1jKl-MnOp",
  };
  return { p, rec, windows };
}

const STAMP = "2024-05-01T12:00:00.000Z ";
const lines = (rec) => rec.log.map((l) => (l.startsWith(STAMP) ? l.slice(STAMP.length) : "NO STAMP: " + l));

test("the tool-window stations share one copy of the database per pass and shoot their windows", async () => {
  const { p, rec } = program();
  const r = await createTour(p).run({ langs: ["de"], themes: ["light"], only: ["fenster"] });
  assert.deepEqual(r, { images: 8, errors: 0 });
  assert.equal(rec.copies, 1);
  assert.deepEqual(rec.captures, [
    ["search", "de/40-fenster-suche-hell.png"],
    ["diff", "de/41-fenster-aenderungen-hell.png"],
    ["compare", "de/42-fenster-vergleich-hell.png"],
    ["attach", "de/43-fenster-anhaenge-hell.png"],
    ["mdhelp", "de/44-fenster-markdown-hilfe-hell.png"],
    ["tastenkuerzel", "de/45-fenster-tastenkuerzel-hell.png"],
    ["eula", "de/46-fenster-eula-hell.png"],
    ["drittlizenzen", "de/47-fenster-drittlizenzen-hell.png"],
  ]);
  // Each window is closed after its station.
  assert.deepEqual(rec.closedWindows, ["search", "diff", "compare", "attach", "mdhelp", "tastenkuerzel", "eula", "drittlizenzen"]);
  // The search window got its query; its picture masks the copy's path.
  assert.ok(rec.steps.some(([w, s]) => w === "search" && s.fill === ".window-search .sw-q" && s.value === "Version"));
  assert.ok(
    rec.steps.some(([w, s]) => w === "search" && s.mask && s.mask["/tmp/orvalin-fototour-x/db0"] === "~/Orvalin/Beispiel" && s.words.lokal === "anna"),
  );
  assert.deepEqual(lines(rec), [
    "Start: 8 Stationen × de × light",
    "ok de hell 40-fenster-suche (1)",
    "ok de hell 41-fenster-aenderungen (1)",
    "ok de hell 42-fenster-vergleich (1)",
    "ok de hell 43-fenster-anhaenge (1)",
    "ok de hell 44-fenster-markdown-hilfe (1)",
    "ok de hell 45-fenster-tastenkuerzel (1)",
    "ok de hell 46-fenster-eula (1)",
    "ok de hell 47-fenster-drittlizenzen (1)",
    "Ende: 8 Bilder, 0 Fehler",
  ]);
  assert.deepEqual(rec.toasts, [["Fototour fertig: 8 Bilder, 0 Fehler (siehe _tour.log)", "ok", 60000]]);
  assert.equal(await rec.confirm("Löschen?"), false);
  assert.deepEqual(rec.calls.at(-1), ["tourCleanup"]);
});

test("two languages and two themes make four passes, each starting afresh", async () => {
  const { p, rec } = program();
  await createTour(p).run({ langs: ["de", "ja"], themes: ["light", "dark"], only: ["01-start", "10-arbeitsflaeche"] });
  assert.deepEqual(rec.captures.map(([, f]) => f), [
    "de/01-start-einzelplatz-hell.png",
    "de/10-arbeitsflaeche-hell.png",
    "de/01-start-einzelplatz-dunkel.png",
    "de/10-arbeitsflaeche-dunkel.png",
    "ja/01-start-einzelplatz-hell.png",
    "ja/10-arbeitsflaeche-hell.png",
    "ja/01-start-einzelplatz-dunkel.png",
    "ja/10-arbeitsflaeche-dunkel.png",
  ]);
  assert.equal(rec.copies, 4);
  assert.deepEqual(rec.languages, ["de", "ja"]);
  assert.deepEqual(
    rec.settings.filter((s) => "theme" in s),
    ["light", "dark", "light", "dark"].map((theme) => ({ theme, navCollapsed: false, recentDirs: [], snapDraft: null, snapOpen: false })),
  );
  assert.deepEqual(rec.gone.slice(0, 1), [{ realm: 1, u: 2, v: 200000000 }]);
  assert.equal(lines(rec)[0], "Start: 2 Stationen × de,ja × light,dark");
  assert.equal(lines(rec).at(-1), "Ende: 8 Bilder, 0 Fehler");
});

test("a failing station is counted and logged, and the tour goes on", async () => {
  const { p, rec } = program({ fail: (w, s) => (s.click === ".sidebar .nav-toggle" ? "nicht gefunden: .sidebar .nav-toggle" : null) });
  const r = await createTour(p).run({ langs: ["fr"], themes: ["dark"], only: ["13-navigation", "20-ladestation", "40-fenster-suche"] });
  assert.deepEqual(r, { images: 2, errors: 1 });
  assert.deepEqual(lines(rec), [
    "Start: 3 Stationen × fr × dark",
    "FEHLER fr dunkel 13-navigation-eingeklappt: nicht gefunden: .sidebar .nav-toggle",
    "ok fr dunkel 20-ladestation (1)",
    "ok fr dunkel 40-fenster-suche (1)",
    "Ende: 2 Bilder, 1 Fehler",
  ]);
  assert.deepEqual(rec.toasts, [["Fototour fertig: 2 Bilder, 1 Fehler (siehe _tour.log)", "error", 60000]]);
  // A failure in another window names it.
  const other = program({ fail: (w, s) => (w === "diff" && s.check ? "nicht gefunden: .diff-window .df-noself" : null) });
  await createTour(other.p).run({ langs: ["de"], themes: ["light"], only: ["41-fenster"] });
  assert.equal(lines(other.rec)[1], "FEHLER de hell 41-fenster-aenderungen: diff: nicht gefunden: .diff-window .df-noself");
  assert.deepEqual(other.rec.closedWindows, ["diff"]);
});

test("the import station makes no picture without example files and counts as done", async () => {
  const without = program();
  await createTour(without.p).run({ langs: ["de"], themes: ["light"], only: ["21-ladestation-datei"] });
  assert.deepEqual(lines(without.rec), ["Start: 1 Stationen × de × light", "ok de hell 21-ladestation-datei (0)", "Ende: 0 Bilder, 0 Fehler"]);
  assert.deepEqual(without.rec.files, []);

  const withFiles = program();
  await createTour(withFiles.p).run({ langs: ["en", "de"], themes: ["light"], only: ["21-ladestation-datei"], beispiele: "/home/x/beispiele/" });
  assert.deepEqual(withFiles.rec.files, ["/home/x/beispiele/03_Chat_Log.md", "/home/x/beispiele/03_Chatprotokoll.md"]);
  assert.deepEqual(withFiles.rec.captures.map(([, f]) => f), [
    "en/21-ladestation-datei-hell.png",
    "en/21-ladestation-datei-vorschau-hell.png",
    "de/21-ladestation-datei-hell.png",
    "de/21-ladestation-datei-vorschau-hell.png",
  ]);
  const mask = withFiles.rec.steps.find(([, s]) => s.mask)[1].mask;
  assert.equal(mask["/home/x/beispiele"], "~/Orvalin/Beispiele");
});

test("without a database to copy every station that needs one fails, the others pass", async () => {
  const err = { code: "IO_ERROR", message: "/nowhere: No such file or directory" };
  const { p, rec } = program({
    freshDb: async () => {
      throw err;
    },
  });
  const r = await createTour(p).run({ langs: ["de"], themes: ["light"], only: ["01-start", "10-arbeitsflaeche", "22-realms-umbenennen"] });
  assert.deepEqual(r, { images: 1, errors: 2 });
  assert.deepEqual(lines(rec).slice(1, 4), [
    "ok de hell 01-start-einzelplatz (1)",
    "FEHLER de hell 10-arbeitsflaeche: /nowhere: No such file or directory",
    "FEHLER de hell 22-realms-umbenennen: /nowhere: No such file or directory",
  ]);
});

test("a catalogue key on the page fails the station after its picture", async () => {
  const { p, rec } = program({ fail: (w, s) => (s.keys ? "Text fehlt: ws.realm" : null) });
  const r = await createTour(p).run({ langs: ["ja"], themes: ["light"], only: ["10-arbeitsflaeche", "45-fenster"] });
  assert.deepEqual(r, { images: 2, errors: 2 });
  assert.equal(rec.captures.length, 2);
  assert.deepEqual(lines(rec).slice(1, 3), [
    "FEHLER ja hell 10-arbeitsflaeche: Text fehlt: ws.realm",
    "FEHLER ja hell 45-fenster-tastenkuerzel: tastenkuerzel: Text fehlt: ws.realm",
  ]);
});

test("the server stations share one tour server with a drawn password, its own users and grants", async () => {
  const { p, rec } = program();
  const r = await createTour(p).run({ langs: ["en"], themes: ["light"], only: ["50-server", "51-benutzer", "55-arbeitsflaeche"] });
  assert.deepEqual(r, { images: 3, errors: 0 });
  assert.equal(rec.copies, 1);
  const pw = "Ab3d-EfGh-1jKl-MnOp";
  assert.deepEqual(rec.calls.filter((c) => c[0] !== "tourCleanup"), [
    ["localOpen", "/tmp/orvalin-fototour-x/db0", false],
    ["packageExport", 1, 0, "/tmp/orvalin-fototour-x/pakete/R1.ovlp"],
    ["packageExport", 2, 0, "/tmp/orvalin-fototour-x/pakete/R2.ovlp"],
    ["serverInit", "/tmp/orvalin-fototour-x/server/db", "anna", pw, [], "Example server"],
    ["serverStart", "/tmp/orvalin-fototour-x/server/db", "127.0.0.1:49595"],
    ["packageApply", "/tmp/orvalin-fototour-x/pakete/R1.ovlp", "h-/tmp/orvalin-fototour-x/pakete/R1.ovlp", 0, 0, ""],
    ["packageApply", "/tmp/orvalin-fototour-x/pakete/R2.ovlp", "h-/tmp/orvalin-fototour-x/pakete/R2.ovlp", 0, 0, ""],
    ["userAdd", "ben", pw, "user", "human"],
    ["userAdd", "ai-assistant", pw, "user", "ai"],
    ["grantSet", "ai-assistant", 11, true, false],
    ["grantSet", "ai-assistant", 12, true, true],
  ]);
  assert.deepEqual(rec.sessions, ["single", "closed", "server", "closed"]);
  const mask = rec.steps.find(([, s]) => s.mask)[1].mask;
  assert.equal(mask["/tmp/orvalin-fototour-x/server"], "~/Orvalin/Server");
  // A single-store station after them needs a new copy.
  const back = program();
  await createTour(back.p).run({ langs: ["de"], themes: ["light"], only: ["50-server", "10-arbeitsflaeche", "33-server"] });
  assert.equal(back.rec.copies, 2);
  assert.equal(back.rec.calls.find((c) => c[0] === "serverInit")[5], "Beispielserver");
  assert.ok(back.rec.calls.some((c) => c[0] === "userAdd" && c[1] === "ki-assistent"));
});

test("a tour server that fails half-built is stopped, and the next server station tries anew", async () => {
  const { p, rec } = program();
  rec.refuseUser = "ben";
  const r = await createTour(p).run({ langs: ["de"], themes: ["light"], only: ["50-server", "51-benutzer"] });
  assert.deepEqual(r, { images: 0, errors: 2 });
  assert.deepEqual(lines(rec).slice(1, 3), ["FEHLER de hell 50-server-laufend: user exists", "FEHLER de hell 51-benutzer: user exists"]);
  assert.equal(rec.calls.filter((c) => c[0] === "serverStart").length, 2);
  assert.equal(rec.calls.filter((c) => c[0] === "serverStop").length, 2);
  assert.equal(rec.copies, 2);
});

test("an `only` that matches nothing runs no station", async () => {
  const { p, rec } = program();
  assert.deepEqual(await createTour(p).run({ langs: ["de"], themes: ["light"], only: ["kein-solcher"] }), { images: 0, errors: 0 });
  assert.deepEqual(lines(rec), ["Start: 0 Stationen × de × light", "Ende: 0 Bilder, 0 Fehler"]);
  assert.equal(rec.copies, 0);
});

test("a failing log write never stops the tour", async () => {
  const { p } = program();
  p.commands.tourLog = () => Promise.reject(new Error("disk full"));
  assert.deepEqual(await createTour(p).run({ langs: ["de"], themes: ["light"], only: ["01-start"] }), { images: 1, errors: 0 });
});

// Anchors k = 1..count of one version each, and a workspace that moves to
// the next anchor on the step button and reports its timing.
function stepping(count) {
  const prog = program();
  const { p, rec } = prog;
  let pos = null;
  p.api.anchors = async () => Array.from({ length: count }, (_, i) => ({ v: (i + 1) * 100000000 }));
  p.goToAddress = async (addr) => {
    rec.gone.push(addr);
    pos = { ...addr };
  };
  p.position = () => pos;
  let n = 0;
  p.clickNow = (sel) => {
    rec.steps.push(["click", sel]);
    pos = { ...pos, v: pos.v + 100000000 };
    n++;
    setTimeout(() => {
      rec.hook("bis gezeichnet", n);
      rec.hook("GESAMT", 10 * n);
    }, 0);
  };
  return prog;
}

test("a measurement steps along a u-Bahn in both views and logs each step's summary", async () => {
  const { p, rec } = stepping(4);
  const r = await createTour(p).run({ messen: [{ realm: 2, u: 5, schritte: 10 }] });
  assert.deepEqual(r, { failed: false });
  assert.deepEqual(lines(rec), [
    'Messung: [{"realm":2,"u":5,"schritte":10}]',
    "Kopie geöffnet als Einzelplatz",
    "R2 u5 Editor: 3 Schritte",
    "  bis gezeichnet    Median    2.0ms  Mittel    2.0ms  Max    3.0ms  (n=3)",
    "  GESAMT            Median   20.0ms  Mittel   20.0ms  Max   30.0ms  (n=3)",
    "R2 u5 Vorschau: 3 Schritte",
    "  bis gezeichnet    Median    5.0ms  Mittel    5.0ms  Max    6.0ms  (n=3)",
    "  GESAMT            Median   50.0ms  Mittel   50.0ms  Max   60.0ms  (n=3)",
    "Messung fertig",
  ]);
  assert.deepEqual(rec.gone, [
    { realm: 2, u: 5, v: 100000000 },
    { realm: 2, u: 5, v: 100000000 },
  ]);
  // Both panes switched to the view before stepping.
  const views = rec.steps.filter(([w, s]) => w === "main" && s.click?.includes(".seg")).map(([, s]) => s.click);
  assert.deepEqual(views, [
    '.view-workspace .pane-NL .seg [data-view="edit"]',
    '.view-workspace .pane-NR .seg [data-view="edit"]',
    '.view-workspace .pane-NL .seg [data-view="preview"]',
    '.view-workspace .pane-NR .seg [data-view="preview"]',
  ]);
  assert.equal(rec.hook, null);
  assert.deepEqual(rec.toasts, [["Messung fertig (siehe _tour.log)", "ok", 60000]]);
  assert.deepEqual(rec.sessions, ["single", "closed"]);
});

test("a hosted measurement serves the copy as the tour server and steps the realm's new number", async () => {
  const { p, rec } = stepping(2);
  await createTour(p).run({ messen: [{ realm: 1, u: 2, schritte: 1 }], db_server: true });
  assert.equal(lines(rec)[1], "Kopie geöffnet als Server");
  assert.deepEqual(rec.gone[0], { realm: 11, u: 2, v: 100000000 });
  assert.equal(lines(rec)[2], "R1 u2 Editor: 1 Schritte");
  assert.deepEqual(rec.sessions, ["single", "closed", "server", "closed"]);
});

test("a measurement that cannot open its copy says so in the log and the toast", async () => {
  const { p, rec } = program({
    freshDb: async () => {
      throw new Error("kein Beispiel");
    },
  });
  assert.deepEqual(await createTour(p).run({ messen: [{ realm: 1, u: 1 }] }), { failed: true });
  assert.deepEqual(lines(rec), ['Messung: [{"realm":1,"u":1}]', "FEHLER Messung: kein Beispiel", "Messung fertig"]);
  assert.equal(rec.toasts[0][1], "error");
});

test("every station has a unique id and a known mode, in the shown order", () => {
  const ids = STATIONS.map((s) => s.id);
  assert.equal(new Set(ids).size, ids.length);
  assert.ok(STATIONS.every((s) => ["none", "single", "server"].includes(s.mode) && typeof s.run === "function"));
  assert.equal(STATIONS.length, 46);
});
