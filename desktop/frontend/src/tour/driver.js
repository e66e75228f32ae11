// The main window's side of the tour: for every language and theme it runs
// the chosen stations, each in the session it needs, captures their
// pictures and logs how each went; or, with `messen`, it measures anchor
// steps in the workspace instead.
//
// Everything it uses of the program comes in `p`, so the unit tests can
// run it on a fake program:
//   api, commands                       the command wrappers
//   setSession, closeSession, session() the application shell's session
//   showView, setStatusText, goToAddress, loadLadestationFile
//   changeLanguage, updateSettings      the window's settings
//   listen, emitTo                      events
//   setWindowSize(w, h), focusWindow(label), windowLabels(), closeWindow(label)
//   openers: {label: () => opens that tool window}
//   runHere(step), clickNow(selector), setTimingHook(fn), position()
//   toast, setConfirmHandler, sleep, frames, now, password

import { anchorGroups, outlineIndexOf, START_V, stepTarget } from "../editor/navigation.js";
import {
  doneToast, endLine, failLine, failureText, imageFile, logLine, measureHead, measurements, okLine, shotMasks, startLine,
  summaryLine, tourSettings, withoutSlash,
} from "./lines.js";
import { EVENT_DONE, EVENT_READY, createRelay } from "./relay.js";
import { buildTourServer } from "./server.js";
import { chooseStations } from "./stations.js";

const WINDOW_W = 1280;
const WINDOW_H = 820;
const LANG_MS = 1200;
const THEME_MS = 600;
const OPENED_MS = 1000;
const NAV_MS = 500;
const GO_MS = 800;
const FILE_MS = 500;
const SHOT_BEFORE_MS = 300;
const SHOT_FOCUS_MS = 600;
const TOAST_MS = 60000;
const CLOSE_TRIES = 50;
const CLOSE_PAUSE_MS = 100;
const MEASURE_OPEN_MS = 1500;
const MEASURE_VIEW_MS = 500;
const MEASURE_STEP_LIMIT_MS = 30000;

export function createTour(p) {
  const relay = createRelay({ emitTo: p.emitTo, runHere: p.runHere, sleep: p.sleep });
  // What the tour has opened: the session's kind, the database copy and
  // the tour server's folder.
  let held = { mode: "none", db: null, server: null };

  function log(line) {
    try {
      Promise.resolve(p.commands.tourLog(logLine(p.now(), line))).catch(() => {});
    } catch {
      // logging never stops the tour
    }
  }

  async function closeOpen() {
    if (p.session() !== null) await p.closeSession();
    held = { mode: "none", db: null, server: null };
  }

  // Between passes a session that will not close is left behind; the
  // next station's mode starts afresh all the same.
  async function closeQuietly() {
    try {
      await closeOpen();
    } catch {
      held = { mode: "none", db: null, server: null };
    }
  }

  // Opens a fresh copy of the example database as a local folder.
  async function openCopy() {
    const db = await p.commands.tourFreshDb();
    held = { mode: "none", db, server: null };
    const info = await p.api.localOpen(db, false);
    await p.setSession(info);
    await p.sleep(OPENED_MS);
    held = { mode: "single", db, server: null };
    return db;
  }

  async function openServer(lang) {
    const built = await buildTourServer(
      { api: p.api, commands: p.commands, closeSession: p.closeSession, setSession: p.setSession, sleep: p.sleep, password: p.password },
      lang,
    );
    held = { mode: "server", db: held.db, server: built.dir };
    return built;
  }

  // A copy is made only when the station's mode differs from the one open.
  async function enter(mode, lang) {
    if (mode === held.mode) return;
    await closeOpen();
    if (mode === "none") return;
    await openCopy();
    if (mode === "server") await openServer(lang);
  }

  async function closeToolWindows() {
    let labels = [];
    try {
      labels = (await p.windowLabels()).filter((l) => l !== "main");
    } catch {
      return;
    }
    for (const label of labels) {
      try {
        await p.closeWindow(label);
      } catch {
        // gone meanwhile
      }
    }
    for (const label of labels) {
      for (let i = 0; i < CLOSE_TRIES; i++) {
        let open = false;
        try {
          open = (await p.windowLabels()).includes(label);
        } catch {
          open = false;
        }
        if (!open) break;
        await p.sleep(CLOSE_PAUSE_MS);
      }
      await relay.closed(label);
    }
  }

  function context(s, lang, theme, station, counted) {
    const c = {
      lang,
      async step(step, window = "main") {
        await relay.run(window, step);
      },
      async shot(suffix = "", window = "main") {
        await p.sleep(SHOT_BEFORE_MS);
        const user = p.session()?.user ?? null;
        const masks = shotMasks({ db: held.db, server: held.server, beispiele: s.beispiele, user }, s);
        await relay.run(window, { mask: masks.plain, words: masks.words });
        // A catalogue key on the page is a text missing in this language:
        // the picture is still taken, then the station fails.
        let missing = null;
        try {
          await relay.run(window, { keys: true });
        } catch (e) {
          missing = e;
        }
        await p.focusWindow(window);
        await p.sleep(SHOT_FOCUS_MS);
        await p.frames();
        await p.commands.tourCapture(window, imageFile(lang, station.id, suffix, theme));
        counted();
        if (missing) throw missing;
      },
      async nav(id) {
        await p.showView(id);
        await p.sleep(NAV_MS);
      },
      goV: async (realm, u, v) => {
        await p.goToAddress({ realm, u, v });
        await p.sleep(GO_MS);
      },
      go: (realm, u, anchor) => c.goV(realm, u, anchor * START_V),
      async ladestationFile(name) {
        if (s.beispiele === null) return false;
        await p.loadLadestationFile(withoutSlash(s.beispiele) + "/" + name);
        await p.sleep(FILE_MS);
        return true;
      },
      async open(label) {
        const opener = Object.hasOwn(p.openers, label) ? p.openers[label] : null;
        if (!opener) throw new Error("unbekanntes Fenster " + label);
        relay.forget(label);
        await opener();
        await relay.waitReady(label);
        return label;
      },
      snapBar: (on) => p.updateSettings({ snapOpen: on }),
    };
    return c;
  }

  async function tour(s) {
    const stations = chooseStations(s.only);
    log(startLine(stations.length, s.langs, s.themes));
    let images = 0;
    let errors = 0;
    for (const lang of s.langs) {
      await p.changeLanguage(lang);
      await p.sleep(LANG_MS);
      for (const theme of s.themes) {
        await p.updateSettings({ theme: theme === "dark" ? "dark" : "light", navCollapsed: false, recentDirs: [], snapDraft: null, snapOpen: false });
        await p.sleep(THEME_MS);
        await closeQuietly();
        for (const station of stations) {
          p.setStatusText("");
          let made = 0;
          try {
            await enter(station.mode, lang);
            await station.run(context(s, lang, theme, station, () => made++));
            log(okLine(lang, theme, station.id, made));
          } catch (e) {
            errors++;
            log(failLine(lang, theme, station.id, failureText(e)));
          } finally {
            images += made;
            await closeToolWindows();
          }
        }
        await closeQuietly();
      }
    }
    try {
      await p.commands.tourCleanup();
    } catch {
      // what is left stays in the system's temporary folder
    }
    log(endLine(images, errors));
    p.toast(doneToast(images, errors), errors > 0 ? "error" : "ok", TOAST_MS);
    return { images, errors };
  }

  // ---- measurement ----

  // Steps to the next anchor until `steps` were made or there is none;
  // answers the steps made and the durations the workspace reported.
  async function stepAlong(realm, u, steps) {
    const [rows, outline] = await Promise.all([p.api.anchors(realm, u), p.api.outlineGet(realm, u, 0).catch(() => null)]);
    const groups = anchorGroups(Array.isArray(rows) ? rows : [], outlineIndexOf(outline?.entries ?? []));
    const recorded = new Map();
    let painted = null;
    p.setTimingHook((name, ms) => {
      if (!recorded.has(name)) recorded.set(name, []);
      recorded.get(name).push(ms);
      if (name === "GESAMT" && painted) painted();
    });
    let made = 0;
    try {
      for (; made < steps; made++) {
        const pos = p.position();
        if (!pos || stepTarget(groups, pos.v, 1) === null) break;
        const done = new Promise((resolve) => (painted = resolve));
        p.clickNow(".view-workspace .addressbar .next");
        const late = await Promise.race([done.then(() => false), p.sleep(MEASURE_STEP_LIMIT_MS).then(() => true)]);
        painted = null;
        if (late) throw new Error("Schritt nicht gezeichnet");
      }
    } finally {
      p.setTimingHook(null);
    }
    return { made, recorded };
  }

  async function measure(s) {
    log("Messung: " + JSON.stringify(s.messen));
    let failed = false;
    try {
      await closeOpen();
      await openCopy();
      // A copy is a plain folder: hosted, it is served the way the tour
      // server is, from its realms' packages.
      const realms = s.dbServer ? (await openServer(s.langs[0] ?? "de")).realms : {};
      log("Kopie geöffnet als " + (s.dbServer ? "Server" : "Einzelplatz"));
      await p.sleep(OPENED_MS);
      for (const m of measurements(s.messen)) {
        const realm = realms[m.realm] ?? m.realm;
        for (const view of ["edit", "preview"]) {
          await p.goToAddress({ realm, u: m.u, v: START_V });
          await p.sleep(MEASURE_OPEN_MS);
          for (const side of ["NL", "NR"]) await relay.run("main", { click: `.view-workspace .pane-${side} .seg [data-view="${view}"]` });
          await p.sleep(MEASURE_VIEW_MS);
          const { made, recorded } = await stepAlong(realm, m.u, m.steps);
          log(measureHead(m.realm, m.u, view, made));
          for (const [name, values] of recorded) log(summaryLine(name, values));
        }
      }
    } catch (e) {
      failed = true;
      log("FEHLER Messung: " + failureText(e));
    }
    await closeQuietly();
    try {
      await p.commands.tourCleanup();
    } catch {
      // what is left stays in the system's temporary folder
    }
    log("Messung fertig");
    p.toast("Messung fertig (siehe _tour.log)", failed ? "error" : "ok", TOAST_MS);
    return { failed };
  }

  async function run(config) {
    const s = tourSettings(config);
    p.listen(EVENT_READY, relay.onReady);
    p.listen(EVENT_DONE, relay.onDone);
    try {
      await p.setWindowSize(WINDOW_W, WINDOW_H);
    } catch {
      // the window keeps its size
    }
    p.setConfirmHandler(() => false);
    return s.messen.length > 0 ? measure(s) : tour(s);
  }

  return { run };
}
