import { test } from "node:test";
import assert from "node:assert/strict";
import { routeOf, windowSize, windowTitle } from "./routes.js";
import { setLanguage } from "../texts/texts.js";

test("fragments route to their windows, first match", () => {
  const cases = [
    ["", { kind: "main" }],
    ["#pane/NR/3/1/2/ws-2", { kind: "pane", side: "NR", addr: { realm: 3, u: 1, v: 2 }, owner: "ws-2" }],
    ["#pane/NR/3/1/2", { kind: "pane", side: "NR", addr: { realm: 3, u: 1, v: 2 }, owner: "main" }],
    ["#pane/NL/7/2/100000000/main", { kind: "pane", side: "NL", addr: { realm: 7, u: 2, v: 100000000 }, owner: "main" }],
    ["#ws/2", { kind: "ws", n: 2, addr: null }],
    ["#ws/3/5/1/2", { kind: "ws", n: 3, addr: { realm: 5, u: 1, v: 2 } }],
    ["#snapshot", { kind: "snapshot" }],
    ["#search", { kind: "search" }],
    ["#diff", { kind: "diff" }],
    ["#vergleich", { kind: "compare", ubahn: null }],
    ["#vergleich/4/9", { kind: "compare", ubahn: { realm: 4, u: 9 } }],
    ["#anhaenge", { kind: "attach" }],
    ["#md-hilfe", { kind: "mdhelp" }],
    ["#tastenkuerzel", { kind: "shortcuts" }],
    ["#eula", { kind: "eula" }],
    ["#drittlizenzen", { kind: "thirdParty" }],
    // Anything malformed is the main window.
    ["#pane/XX/3/1/2", { kind: "main" }],
    ["#pane/nl/3/1/2", { kind: "main" }],
    ["#pane/NR/3/1", { kind: "main" }],
    ["#pane/NR/3/1/2/ws 2", { kind: "main" }],
    ["#pane/NR/3/1/2/../x", { kind: "main" }],
    ["#ws/", { kind: "main" }],
    ["#ws/2/5/1", { kind: "main" }],
    ["#vergleich/4", { kind: "main" }],
    ["#searchx", { kind: "main" }],
    ["#SEARCH", { kind: "main" }],
    ["#", { kind: "main" }],
    ["#constructor", { kind: "main" }],
    [undefined, { kind: "main" }],
  ];
  for (const [hash, want] of cases) assert.deepEqual(routeOf(hash), want, String(hash));
});

test("secondary windows get their translated title; others none", () => {
  setLanguage("en");
  const cases = [
    ["#pane/NL/3/1/2", "Orvalin – NL · Content"],
    ["#pane/NR/3/1/2/ws-2", "Orvalin – NR · Notes"],
    // A lane other than NL or NR is the main window and has no title.
    ["#pane/XX/3/1/2", null],
    ["#ws/2", "Orvalin – Window 2"],
    ["#ws/4/1/1/2", "Orvalin – Window 4"],
    ["#snapshot", "Orvalin – Snapshot"],
    ["#search", "Orvalin – Search"],
    ["#diff", "Orvalin – Changes"],
    ["#vergleich", "Orvalin – Compare"],
    ["#vergleich/3/4", "Orvalin – Compare"],
    ["#anhaenge", "Orvalin – Attachments"],
    ["#md-hilfe", "Orvalin – Markdown cheat sheet"],
    ["#tastenkuerzel", "Orvalin – Keyboard Shortcuts"],
    ["#eula", "Orvalin – License agreement (EULA)"],
    ["#drittlizenzen", "Orvalin – Third-party licenses"],
    ["", null],
    ["#nothing", null],
  ];
  for (const [hash, want] of cases) assert.equal(windowTitle(hash), want, hash);
  setLanguage("de");
});

test("window sizes by label, patterns for numbered windows", () => {
  assert.deepEqual(windowSize("ws-3"), { width: 1280, height: 860, minWidth: 640, minHeight: 400 });
  assert.deepEqual(windowSize("pane-main-NL"), { width: 760, height: 820, minWidth: 320, minHeight: 240 });
  assert.deepEqual(windowSize("tastenkuerzel"), { width: 760, height: 820, minWidth: 380, minHeight: 320 });
  assert.deepEqual(windowSize("drittlizenzen"), { width: 820, height: 860, minWidth: 420, minHeight: 360 });
  assert.equal(windowSize("main"), null);
  assert.equal(windowSize("toString"), null);
});
