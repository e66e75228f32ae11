import { test } from "node:test";
import assert from "node:assert/strict";
import { imageFile, measurements, median, shotMasks, summaryLine, tourSettings } from "./lines.js";
import { chooseStations } from "./stations.js";
import { tourPassword } from "./server.js";

test("the configuration's keys get their defaults; wrong types count as absent", () => {
  assert.deepEqual(tourSettings({ out: "/o", db: "/d" }), {
    langs: ["de"],
    themes: ["light", "dark"],
    only: [],
    dbLabel: "~/Orvalin/Beispiel",
    userLabel: "anna",
    beispiele: null,
    beispieleLabel: "~/Orvalin/Beispiele",
    messen: [],
    dbServer: false,
  });
  const s = tourSettings({ langs: ["ja", 3], themes: "dark", only: ["fenster"], beispiele: "", db_server: "yes", user_label: "eva" });
  assert.deepEqual([s.langs, s.themes, s.only, s.beispiele, s.dbServer, s.userLabel], [["ja"], ["light", "dark"], ["fenster"], null, false, "eva"]);
});

test("pictures are named by language, station, suffix and theme", () => {
  assert.equal(imageFile("de", "10-arbeitsflaeche", "", "light"), "de/10-arbeitsflaeche-hell.png");
  assert.equal(imageFile("zh", "21-ladestation-datei", "vorschau", "dark"), "zh/21-ladestation-datei-vorschau-dunkel.png");
});

test("a picture's masks cover the copy, the server folder, the examples and the user", () => {
  const s = tourSettings({ user_label: "anna", beispiele_label: "~/B" });
  assert.deepEqual(shotMasks({ db: "/t/db1", server: "/t/server", beispiele: "/home/x/ex//", user: "lokal" }, s), {
    plain: { "/t/db1": "~/Orvalin/Beispiel", "/t/server": "~/Orvalin/Server", "/home/x/ex": "~/B" },
    words: { lokal: "anna" },
  });
  assert.deepEqual(shotMasks({ user: "anna" }, s), { plain: {}, words: {} });
});

test("stations are chosen by parts of their ids", () => {
  assert.deepEqual(chooseStations(["fenster"]).map((s) => s.id), [
    "40-fenster-suche",
    "41-fenster-aenderungen",
    "42-fenster-vergleich",
    "43-fenster-anhaenge",
    "44-fenster-markdown-hilfe",
    "45-fenster-tastenkuerzel",
    "46-fenster-eula",
    "47-fenster-drittlizenzen",
  ]);
  assert.equal(chooseStations([]).length, 46);
  assert.equal(chooseStations(undefined).length, 46);
  // In the tour's order, not the filter's.
  assert.deepEqual(chooseStations(["33-", "01-"]).map((s) => s.id), ["01-start-einzelplatz", "33-server"]);
  assert.deepEqual(chooseStations(["server"]).map((s) => s.mode), ["none", "single", "server", "server", "server", "server", "server"]);
});

test("measurements take 40 steps unless told, and skip entries without realm and u", () => {
  assert.deepEqual(measurements([{ realm: 1, u: 2 }, { realm: 2, u: 5, schritte: 3 }, { realm: "1", u: 2 }, null, { u: 1 }]), [
    { realm: 1, u: 2, steps: 40 },
    { realm: 2, u: 5, steps: 3 },
  ]);
});

test("a summary line aligns its figures in columns of seven", () => {
  assert.equal(median([5, 1, 3]), 3);
  assert.equal(median([4, 1, 3, 2]), 2.5);
  assert.ok(Number.isNaN(median([])));
  assert.equal(
    summaryLine("bis gezeichnet", [1.04, 12.26, 3]),
    "  bis gezeichnet    Median    3.0ms  Mittel    5.4ms  Max   12.3ms  (n=3)",
  );
  assert.equal(summaryLine("GESAMT", [1234.5]), "  GESAMT            Median 1234.5ms  Mittel 1234.5ms  Max 1234.5ms  (n=1)");
});

test("a tour password is four groups of four letters and digits, drawn fresh", () => {
  const shape = /^[A-Za-z0-9]{4}-[A-Za-z0-9]{4}-[A-Za-z0-9]{4}-[A-Za-z0-9]{4}$/;
  const a = tourPassword();
  const b = tourPassword();
  assert.match(a, shape);
  assert.equal(a.length, 19);
  assert.notEqual(a, b);
  // Bytes above the last whole round of the alphabet are skipped, not folded.
  let calls = 0;
  const biased = tourPassword((n) => {
    calls++;
    return new Uint8Array(n).fill(calls === 1 ? 250 : 1);
  });
  assert.equal(biased, "BBBB-BBBB-BBBB-BBBB");
  assert.equal(calls, 2);
});
