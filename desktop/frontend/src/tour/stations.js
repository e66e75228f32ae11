// The tour's stations in the order they are shown: each one's id (the
// picture's name), the session it needs ("none", "single": a fresh copy of
// the example database, "server": the tour server built from it) and what
// it does through the station context `c`:
//   c.shot(suffix = "", window = "main")   c.step(step, window = "main")
//   c.nav(viewId)   c.go(realm, u, anchor)   c.goV(realm, u, v)
//   c.ladestationFile(name) → true when handed over   c.open(label) → label
//   c.lang: the interface language of the pass
//
// The stations assume the example database: realm 1 with u-Bahns 1, 2 and
// 24 (anchor 2 of u 2 with two versions), realm 2 with u 5 holding
// formulas.

const WS = ".view-workspace";
const CONTENT = { scroll: "main.content", to: 0 };

const click = (selector, nth) => (nth === undefined ? { click: selector } : { click: selector, nth });

async function startTab(c, tab) {
  await c.step(click(`.start [data-tab="${tab}"]`));
  await c.shot();
}

async function top(c) {
  await c.step(CONTENT);
}

export const STATIONS = Object.freeze([
  { id: "01-start-einzelplatz", mode: "none", run: (c) => startTab(c, "single") },
  { id: "02-start-client", mode: "none", run: (c) => startTab(c, "client") },
  { id: "03-start-server", mode: "none", run: (c) => startTab(c, "server") },
  { id: "04-start-archiv", mode: "none", run: (c) => startTab(c, "archive") },
  {
    id: "10-arbeitsflaeche",
    run: async (c) => {
      await c.go(1, 2, 2);
      await c.shot();
    },
  },
  {
    id: "11-arbeitsflaeche-vorschau",
    run: async (c) => {
      await c.go(2, 5, 1);
      await c.step(click(`${WS} .pane-NL .seg [data-view="preview"]`));
      await c.shot();
      await c.step(click(`${WS} .pane-NL .seg [data-view="edit"]`));
    },
  },
  {
    id: "12-arbeitsflaeche-editor-formeln",
    run: async (c) => {
      await c.go(2, 5, 1);
      await c.shot();
    },
  },
  {
    id: "14-neue-version",
    run: async (c) => {
      await c.go(1, 2, 2);
      await c.step(click(`${WS} .addressbar .new-version`));
      await c.step({ wait: 800 });
      await c.shot();
    },
  },
  {
    id: "15-aeltere-version",
    run: async (c) => {
      await c.goV(1, 2, 200000000);
      await c.shot();
    },
  },
  {
    id: "16-snapshot",
    run: async (c) => {
      await c.go(1, 2, 2);
      await c.snapBar(true);
      await c.step(click(`${WS} .pane-NL .to-snap`));
      await c.go(2, 5, 1);
      await c.step(click(`${WS} .pane-NL .to-snap`));
      await c.step({ wait: 500 });
      await c.shot();
      await c.snapBar(false);
    },
  },
  {
    id: "17-neuer-anker",
    run: async (c) => {
      await c.go(1, 2, 2);
      await c.step(click(`${WS} .addressbar .new-anchor`));
      await c.step({ wait: 500 });
      await c.shot();
      await c.go(1, 2, 2);
    },
  },
  {
    id: "13-navigation-eingeklappt",
    run: async (c) => {
      await c.go(1, 2, 2);
      await c.step(click(".sidebar .nav-toggle"));
      await c.shot();
      await c.step(click(".sidebar .nav-toggle"));
    },
  },
  {
    id: "20-ladestation",
    run: async (c) => {
      await c.nav("ladestation");
      await c.shot();
    },
  },
  {
    id: "21-ladestation-hilfe",
    run: async (c) => {
      await c.nav("ladestation");
      await c.step(click(".ladestation .ls-help-btn"));
      await c.shot();
      await c.step(click(".ladestation .ls-help-btn"));
    },
  },
  {
    id: "21-ladestation-regeln",
    run: async (c) => {
      await c.nav("ladestation");
      await c.step({ check: '.ls-hchip input[value="1"]', value: true });
      await c.step({ check: '.ls-hchip input[value="2"]', value: true });
      await c.step({ scrollTo: ".ls-rules-card" });
      await c.shot();
      await c.step({ check: '.ls-hchip input[value="1"]', value: false });
      await c.step({ check: '.ls-hchip input[value="2"]', value: false });
      await top(c);
    },
  },
  {
    id: "21-ladestation-datei",
    run: async (c) => {
      if (!(await c.ladestationFile(c.lang === "en" ? "03_Chat_Log.md" : "03_Chatprotokoll.md"))) return;
      await c.step({ clickAll: ".ls-custom-del" });
      await c.step({ select: ".ls-realm", value: "2" });
      await c.step(click(".ls-custom-add"));
      await c.step({ fill: ".ls-custom-input", nth: 0, value: "## User" });
      await c.step(click(".ls-custom-add"));
      await c.step({ fill: ".ls-custom-input", nth: 1, value: "## Assistant" });
      await c.step({ scrollTo: ".ls-rules-card" });
      await c.shot();
      await c.step(click(".ls-test"));
      await c.step({ wait: 800 });
      await c.shot("vorschau");
      await c.step(click(".ls-overlay .ls-close"));
      await top(c);
    },
  },
  {
    id: "22-realms",
    run: async (c) => {
      await c.nav("realms");
      await c.shot();
    },
  },
  {
    id: "22-realms-umbenennen",
    run: async (c) => {
      await c.nav("realms");
      await c.step(click(".view-realms button.rename"));
      await c.shot();
      await c.step(click(".view-realms button.rename"));
    },
  },
  {
    id: "23-ubahnen",
    run: async (c) => {
      await c.nav("ubahns");
      await c.step({ select: ".ub-realm", value: "1" });
      await c.shot();
    },
  },
  {
    id: "23-ubahnen-beispiele",
    run: async (c) => {
      await c.nav("ubahns");
      await c.step({ select: ".ub-realm", value: "2" });
      await c.shot();
    },
  },
  {
    id: "24-gliederung",
    run: async (c) => {
      await c.go(1, 1, 1);
      await c.nav("outline");
      await c.shot();
    },
  },
  {
    id: "24-gliederung-kapitel2",
    run: async (c) => {
      await c.go(1, 2, 1);
      await c.nav("outline");
      await c.shot();
    },
  },
  {
    id: "25-export",
    run: async (c) => {
      await c.nav("export");
      await top(c);
      await c.shot();
    },
  },
  {
    id: "26-export-paket",
    run: async (c) => {
      await c.nav("export");
      await c.step({ scrollTo: ".ex-pkg" });
      await c.shot();
      await top(c);
    },
  },
  {
    id: "27-journal",
    run: async (c) => {
      await c.nav("journal");
      await c.shot();
    },
  },
  {
    id: "28-health",
    run: async (c) => {
      await c.nav("health");
      await top(c);
      await c.shot();
    },
  },
  {
    id: "29-health-verlauf",
    run: async (c) => {
      await c.nav("health");
      await c.step(click('.hl-admin [data-tab="days"]'));
      await c.step({ scrollTo: ".hl-admin" });
      await c.shot();
      await c.step(click('.hl-admin [data-tab="detail"]'));
      await top(c);
    },
  },
  {
    id: "30-sicherung",
    run: async (c) => {
      await c.nav("backup");
      await c.shot();
    },
  },
  {
    id: "31-einstellungen",
    run: async (c) => {
      await c.nav("settings");
      await top(c);
      await c.shot();
    },
  },
  {
    id: "32-einstellungen-unten",
    run: async (c) => {
      await c.nav("settings");
      await c.step({ scroll: "main.content", to: "end" });
      await c.shot();
      await top(c);
    },
  },
  {
    id: "33-server",
    run: async (c) => {
      await c.nav("server");
      await c.shot();
    },
  },
  {
    id: "40-fenster-suche",
    run: async (c) => {
      await c.go(1, 2, 2);
      const w = await c.open("search");
      await c.step({ fill: ".window-search .sw-q", value: "Version" }, w);
      await c.step({ wait: 800 }, w);
      await c.shot("", w);
    },
  },
  {
    id: "41-fenster-aenderungen",
    run: async (c) => {
      await c.go(1, 2, 2);
      const w = await c.open("diff");
      await c.step(click('.diff-window .df-periods [data-period="range"]'), w);
      await c.step({ check: ".diff-window .df-noself", value: false }, w);
      await c.step({ fill: ".diff-window .df-from", value: "2020-01-01" }, w);
      await c.step({ wait: 800 }, w);
      await c.shot("", w);
    },
  },
  {
    id: "42-fenster-vergleich",
    run: async (c) => {
      await c.go(1, 2, 2);
      const w = await c.open("compare");
      await c.step({ select: '.cmp-side[data-side="right"] .cmp-u', value: "24" }, w);
      await c.step(click(".cmp-run"), w);
      await c.step({ wait: 800 }, w);
      await c.shot("", w);
    },
  },
  {
    id: "43-fenster-anhaenge",
    run: async (c) => {
      await c.go(1, 2, 2);
      await c.shot("", await c.open("attach"));
    },
  },
  {
    id: "44-fenster-markdown-hilfe",
    run: async (c) => {
      await c.go(1, 2, 2);
      await c.shot("", await c.open("mdhelp"));
    },
  },
  { id: "45-fenster-tastenkuerzel", run: async (c) => c.shot("", await c.open("tastenkuerzel")) },
  { id: "46-fenster-eula", run: async (c) => c.shot("", await c.open("eula")) },
  { id: "47-fenster-drittlizenzen", run: async (c) => c.shot("", await c.open("drittlizenzen")) },
  {
    id: "50-server-laufend",
    mode: "server",
    run: async (c) => {
      await c.nav("server");
      await c.shot();
    },
  },
  {
    id: "56-server-fernverwaltung",
    mode: "server",
    run: async (c) => {
      await c.nav("server");
      await c.step({ scrollTo: ".view-server .remote-admin" });
      await c.shot();
      await top(c);
    },
  },
  {
    id: "51-benutzer",
    mode: "server",
    run: async (c) => {
      await c.nav("users");
      await c.shot();
    },
  },
  {
    id: "52-benutzer-freigaben",
    mode: "server",
    run: async (c) => {
      await c.nav("users");
      await c.step(click(".us-grants-btn"));
      await c.shot();
    },
  },
  {
    id: "53-realms-server",
    mode: "server",
    run: async (c) => {
      await c.nav("realms");
      await c.shot();
    },
  },
  {
    id: "54-journal-server",
    mode: "server",
    run: async (c) => {
      await c.nav("journal");
      await c.shot();
    },
  },
  {
    id: "55-arbeitsflaeche-server",
    mode: "server",
    run: async (c) => {
      await c.go(1, 2, 2);
      await c.shot();
    },
  },
].map((s) => Object.freeze({ mode: "single", ...s })));

// The stations whose id holds one of `only`'s texts; all of them for an
// empty list.
export function chooseStations(only, stations = STATIONS) {
  const filters = Array.isArray(only) ? only.filter((f) => typeof f === "string") : [];
  if (filters.length === 0) return [...stations];
  return stations.filter((s) => filters.some((f) => s.id.includes(f)));
}
