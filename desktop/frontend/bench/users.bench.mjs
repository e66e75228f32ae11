// The users view of a hosted server with 1,000 accounts, and the grants
// panel of a restricted account over 2,000 realms, real back end through
// the bridge: from the `users` reply arriving in the page to the table
// painted, plus from the last of the panel's replies (`realms`,
// `user_grants`) to the panel painted, against the `users` and
// `user_grants` commands alone through the same bridge, called from node in
// the same run. The table is measured as on the view's first showing (its
// rows from before removed outside the time); shown again over the rows of
// the last showing is printed beside. The medians are compared; goal: at
// most 2x. Beside them: the time until every row is drawn (the rows beyond
// the first screen follow in slices after the first paint).
//
// usage: ORV_FRONTEND_DIST=DIST node bench/users.bench.mjs (or bench/run.mjs)
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Harness, assetPath } from "../test/harness.mjs";
import { median, ms } from "./workspace.mjs";

const GOAL = 2;
const RUNS = 11;
const ACCOUNTS = 1000;
const REALMS = 2000;
const PW = "bench-password";
const WHO = "restricted";
const dist = process.env.ORV_FRONTEND_DIST;

function fail(text) {
  process.stderr.write("users bench: " + text + "\n");
  process.exit(1);
}

// The server's folder: the admin, `ACCOUNTS - 1` more accounts (one of them
// restricted), `REALMS` realms, and grants of the restricted account on
// every realm (write on every other one). Made by a bridge of its own, so
// the measured one starts the server fresh.
async function buildServer(dir) {
  const t0 = performance.now();
  const b = await Harness.bridge();
  try {
    await b.call("server_init", { dir, admin: "admin", password: PW, names: [], serverName: "Bench" });
    await b.call("server_start", { dir, listen: "127.0.0.1:0" });
    await b.call("user_add", { name: WHO, password: PW, role: "user", kind: "human" });
    await b.call("user_set_restricted", { name: WHO, on: true });
    const kinds = ["human", "human", "ai", "automation"];
    const adds = [];
    for (let i = 3; i <= ACCOUNTS; i++) {
      const name = "user" + String(i).padStart(4, "0");
      adds.push(b.call("user_add", { name, password: PW, role: i % 10 === 0 ? "admin" : "user", kind: kinds[i % 4] }));
    }
    await Promise.all(adds);
    for (let r = 1; r <= REALMS; r++) await b.call("realm_create", { realm: r, name: "Realm " + r, long: "" });
    const grants = [];
    for (let r = 1; r <= REALMS; r++) grants.push(b.call("grant_set", { name: WHO, realm: r, read: true, write: r % 2 === 0 }));
    await Promise.all(grants);
    await b.call("server_stop");
  } finally {
    await b.close();
  }
  return performance.now() - t0;
}

// In the page: `bench.table()` activates the view and resolves once the
// table is painted and once it is complete; `bench.panel()` opens the
// panel and does the same for it. Both measure from the replies' arrival.
function install() {
  const channel = window.orvalinTestInvoke;
  const arrived = new Map();
  window.orvalinTestInvoke = async (text) => {
    const reply = await channel(text);
    const cmd = /^\{"cmd":"(\w+)"/.exec(text)?.[1];
    if (cmd) arrived.set(cmd, performance.now());
    return reply;
  };
  if (window.orvalinTestInvoke === channel) throw new Error("the command channel cannot be watched");
  // The moment after the next paint: a task queued from the frame callback
  // runs after it.
  const port = new MessageChannel();
  let painted1 = null;
  port.port1.onmessage = () => painted1?.();
  const frame = () =>
    new Promise((r) => {
      painted1 = r;
      requestAnimationFrame(() => port.port2.postMessage(0));
    });
  // Resolves with the time `ready()` first holds, checked on each change
  // under `root`.
  const when = (root, ready) =>
    new Promise((resolve) => {
      if (ready()) return resolve(performance.now());
      const seen = new MutationObserver(() => {
        if (!ready()) return;
        seen.disconnect();
        resolve(performance.now());
      });
      seen.observe(root, { childList: true, subtree: true });
    });
  const view = () => document.querySelector(".view-users");
  const body = () => view().querySelector(".users-table tbody");
  const complete = (selector, n, what) =>
    new Promise((resolve, reject) => {
      const t0 = performance.now();
      const poll = () => {
        if (document.querySelectorAll(selector).length >= n) resolve(performance.now());
        else if (performance.now() - t0 > 60000) reject(new Error(what + " not complete within a minute"));
        else setTimeout(poll, 5);
      };
      poll();
    });

  window.bench = {
    // fresh: the table emptied first, as on the view's first showing;
    // else its rows from the last showing are in place.
    async table(accounts, fresh) {
      arrived.clear();
      if (fresh) for (const b of [...view().querySelectorAll(".users-table tbody")]) b.replaceChildren();
      await frame();
      // The first row of the new drawing, not one left from before.
      const before = body().querySelector(".user-row");
      const first = () => {
        const row = body().querySelector(".user-row");
        return row !== null && row !== before;
      };
      const shown = when(body(), first);
      const started = window.app.showView("users");
      const drawn = await shown;
      await frame();
      const painted = performance.now();
      const rows = body().querySelectorAll(".user-row").length;
      const all = await complete(".view-users .user-row", accounts, "the table");
      await started;
      return { fromReply: painted - arrived.get("users"), dom: drawn - arrived.get("users"), rows, all: all - arrived.get("users") };
    },
    async panel(who, lines) {
      arrived.clear();
      const button = body().querySelector(`.user-row[data-name="${who}"] .us-grants-btn`);
      const shown = when(body(), () => body().querySelector(".us-grants-row .us-grants-table tbody tr") !== null);
      button.click();
      const drawn = await shown;
      await frame();
      const painted = performance.now();
      const last = Math.max(arrived.get("realms"), arrived.get("user_grants"));
      const rows = body().querySelectorAll(".us-grants-table tbody tr").length;
      const all = await complete(".us-grants-table tbody tr", lines, "the panel");
      const title = body().querySelector(".us-grants-row h3").textContent;
      body().querySelector(".us-grants-row .g-close").click();
      return { fromReply: painted - last, dom: drawn - last, rows, all: all - last, title };
    },
  };
}

if (!dist) fail("usage: ORV_FRONTEND_DIST=DIST node bench/users.bench.mjs");
let problem = null;
const work = mkdtempSync(join(tmpdir(), "orvalin-users-"));
const dir = join(work, "server");
let h;
try {
  const built = await buildServer(dir);
  h = await Harness.start({ dist, bridge: true });
  const eula = await h.backend.call("eula_text");
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 } };
  const info = await h.backend.call("server_start", { dir, listen: "127.0.0.1:0" });
  const page = await h.open("main", "", { width: 1280, height: 900 });
  await page.waitForSelector(".app .start");
  await page.evaluate(async (src) => {
    window.app = await import(src);
  }, assetPath(dist, /^app-\w+\.js$/));
  await page.evaluate((s) => window.app.setSession(s), info);
  await page.waitForSelector(".view-workspace:not([hidden])");
  await page.click('.nav-item[data-view="users"]');
  await page.waitForFunction((n) => document.querySelectorAll(".view-users .user-row").length === n, ACCOUNTS, { timeout: 60000 });
  await page.evaluate(install);

  // One warm-up, then turns: the table, the panel, the two commands alone.
  const tables = [];
  const again = [];
  const panels = [];
  const alone = [];
  for (let i = 0; i <= RUNS; i++) {
    const t = await page.evaluate((n) => bench.table(n, true), ACCOUNTS);
    const p = await page.evaluate(([who, n]) => bench.panel(who, n), [WHO, REALMS]);
    if (p.title !== `Grants for ${WHO}`) throw new Error("the panel's title reads " + JSON.stringify(p.title));
    const t0 = performance.now();
    const users = await h.backend.call("users");
    const t1 = performance.now();
    const grants = await h.backend.call("user_grants", { name: WHO });
    const t2 = performance.now();
    if (users.length !== ACCOUNTS) throw new Error(`${users.length} accounts, not ${ACCOUNTS}`);
    if (grants.length !== REALMS) throw new Error(`${grants.length} grants, not ${REALMS}`);
    const a = await page.evaluate((n) => bench.table(n, false), ACCOUNTS);
    if (i === 0) continue;
    tables.push(t);
    again.push(a);
    panels.push(p);
    alone.push({ users: t1 - t0, grants: t2 - t1, both: t2 - t0 });
  }
  const shown = median(tables.map((t, i) => t.fromReply + panels[i].fromReply));
  const commands = median(alone.map((a) => a.both));
  const ratio = shown / commands;
  process.stdout.write(
    `users view of a hosted server with ${ACCOUNTS.toLocaleString("en")} accounts, grants panel over ${REALMS.toLocaleString("en")} realms, ` +
      `through the bridge (server built in ${(built / 1000).toFixed(1)} s):\n` +
      `  replies until painted, median of ${RUNS}        ${ms(shown)}\n` +
      `    table: users reply until painted         ${ms(median(tables.map((t) => t.fromReply)))} (in place after ${median(tables.map((t) => t.dom)).toFixed(1)} ms; ${tables[0].rows} rows at once; ` +
      `all ${ACCOUNTS} drawn after ${median(tables.map((t) => t.all)).toFixed(1)} ms)\n` +
      `    panel: last reply until painted          ${ms(median(panels.map((p) => p.fromReply)))} (in place after ${median(panels.map((p) => p.dom)).toFixed(1)} ms; ${panels[0].rows} lines at once; ` +
      `all ${REALMS} drawn after ${median(panels.map((p) => p.all)).toFixed(1)} ms)\n` +
      `    beside: shown again over its drawn rows  ${ms(median(again.map((t) => t.fromReply)))}\n` +
      `  users + user_grants alone, median of ${RUNS}   ${ms(commands)} (users ${median(alone.map((a) => a.users)).toFixed(1)} ms, ` +
      `user_grants ${median(alone.map((a) => a.grants)).toFixed(1)} ms)\n` +
      `  ratio ${ratio.toFixed(2)}x (goal: at most ${GOAL}x) ${ratio <= GOAL ? "met" : "NOT met"}\n`,
  );
  if (!Number.isFinite(ratio)) throw new Error("nothing was measured");
  if (h.errors.length > 0) throw new Error("the page reported errors: " + h.errors.join("; "));
} catch (e) {
  problem = e instanceof Error ? e.stack : String(e);
} finally {
  if (h) await h.close();
  rmSync(work, { recursive: true, force: true });
}
if (problem) fail(problem);
