// The tour's measurement mode on the built bundle against the real back
// end (the command bridge, with ORVALIN_FOTOTOUR naming the test's
// configuration): on the example database it steps along a u-Bahn in the
// editor and the preview and writes each run's line and the summaries of
// the workspace's timings to the tour's log, for a local folder and for
// the tour server built from the copy. The server is asked for the tour's
// loopback address; the test lets it listen on a free port, so that runs
// side by side do not collide.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { buildExampleDb } from "../tools/example-db.mjs";
import { Harness, bridgePath, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const tmp = mkdtempSync(join(tmpdir(), "orv-tour-"));
const db = join(tmp, "beispiel");
const config = join(tmp, "fototour.json");
const STAMP = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z /;
const FIGURE = "[ \\d]{4}\\d\\.\\d";
const summary = (name) => new RegExp(`^  ${name.padEnd(18)}Median${FIGURE}ms  Mittel${FIGURE}ms  Max${FIGURE}ms  \\(n=(\\d+)\\)$`);

let h = null;
let listens = [];

before(async () => {
  await buildExampleDb(bridgePath(), db);
  // The bridge reads the tour's configuration from its environment.
  process.env.ORVALIN_FOTOTOUR = config;
});
after(() => {
  delete process.env.ORVALIN_FOTOTOUR;
  rmSync(tmp, { recursive: true, force: true });
});
afterEach(async () => {
  const errors = h ? h.errors : [];
  if (h) await h.close();
  h = null;
  assert.deepEqual(errors, []);
});

// Runs the measurement `tour` (the configuration without out and db) in a
// new program; answers the log's lines without their times.
async function measure(name, tour) {
  const out = join(tmp, name);
  writeFileSync(config, JSON.stringify({ out, db, langs: ["en"], ...tour }));
  listens = [];
  h = await Harness.start({
    dist,
    bridge: true,
    settings: { language: "en" },
    handler: async (cmd, args) => {
      if (cmd !== "server_start") return Harness.PASS;
      listens.push(args.listen);
      return h.backend.call("server_start", { ...args, listen: "127.0.0.1:0" });
    },
  });
  const page = await h.open("main");
  const log = join(out, "_tour.log");
  const read = () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []);
  await until(() => read().some((l) => l.endsWith(" Messung fertig")), "the measurement's end", 3000);
  await page.waitForSelector(".toast-ok:has-text('Messung fertig (siehe _tour.log)')");
  const lines = read();
  for (const l of lines) assert.match(l, STAMP);
  return lines.map((l) => l.replace(STAMP, ""));
}

// The lines of one u-Bahn's two runs: the head with its step count, then
// "bis gezeichnet" and "GESAMT" with n = the steps.
function checkRuns(lines, realm, u, steps) {
  for (const view of ["Editor", "Vorschau"]) {
    const at = lines.indexOf(`R${realm} u${u} ${view}: ${steps} Schritte`);
    assert.ok(at >= 0, `no line for R${realm} u${u} ${view} in\n${lines.join("\n")}`);
    for (const [i, name] of ["bis gezeichnet", "GESAMT"].entries()) {
      const m = summary(name).exec(lines[at + 1 + i]);
      assert.ok(m, `not a summary of ${name}: ${JSON.stringify(lines[at + 1 + i])}`);
      assert.equal(Number(m[1]), steps);
    }
  }
}

test("a measurement on a local folder steps along each u-Bahn in both views and logs the timings", async () => {
  const lines = await measure("local", { messen: [{ realm: 2, u: 6, schritte: 5 }, { realm: 1, u: 1 }] });
  assert.ok(lines[0].startsWith("Messung: "));
  assert.deepEqual(JSON.parse(lines[0].slice("Messung: ".length)), [{ realm: 2, u: 6, schritte: 5 }, { realm: 1, u: 1 }]);
  assert.equal(lines[1], "Kopie geöffnet als Einzelplatz");
  checkRuns(lines, 2, 6, 5);
  // Three anchors: two steps, though 40 were asked for.
  checkRuns(lines, 1, 1, 2);
  assert.equal(lines.length, 2 + 4 * 3 + 1);
  assert.equal(lines.at(-1), "Messung fertig");
  assert.deepEqual(listens, []);
  // The session is closed at the end.
  assert.equal(await h.backend.call("session_info"), null);
});

test("a measurement on the tour server serves the copy's realms and logs the same lines", async () => {
  const lines = await measure("server", { messen: [{ realm: 2, u: 6, schritte: 4 }], db_server: true });
  assert.equal(lines[1], "Kopie geöffnet als Server");
  checkRuns(lines, 2, 6, 4);
  assert.equal(lines.at(-1), "Messung fertig");
  assert.deepEqual(listens, ["127.0.0.1:49595"]);
  assert.equal(lines.some((l) => l.startsWith("FEHLER")), false);
  // The server is stopped at the end.
  assert.equal(await h.backend.call("session_info"), null);
  assert.equal((await h.backend.call("server_status")).running, false);
});
