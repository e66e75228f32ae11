// The administration views in the real program under a virtual display,
// on a server it hosts: the server is set up through the page's command
// wrapper and started from the start view on 127.0.0.1 port 0, with two
// realms. The health view tells Mr. Limiter's dialogue from a seeded random
// source and a set clock (the settings file has seen every release but
// the newest, so the newest is announced whatever the hour) and remembers
// it in the settings. In the users view an account is added, limited to
// granted realms and granted read on one realm; the grants panel, closed
// and opened again, shows the grant the server holds. The backup view
// takes a folder from the folder dialog (answered by the test responder),
// backs up now and lists the new backup. The health view (its top and the
// dialogue) and the users view with the open grants panel, light and dark,
// are compared with the reference pictures (references.mjs; the rules and
// ORV_UPDATE_REFERENCES=1 as for app_test.mjs).
//
// usage: node adminroad_test.mjs PROGRAM OUT
import { existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pictureTools, referenceComparer } from "./references.mjs";
import { keepShot, shown, until, withApi } from "./page_calls.mjs";
import { runSessionChecks } from "./webdriver.mjs";

const WIDTH = 1024;
const HEIGHT = 640;
const PW = "geheim123";
const SERVER_NAME = "Harbour office";
const REALMS = ["Harbour", "Fleet"];
const USER = "ulla";
// Mr. Limiter's random source and clock.
const SEED = 7;
const FIXED_MS = new Date(2024, 4, 10, 10, 0).getTime();
// The newest release of the scene catalogue and its only scene: the
// settings file has seen release NEWEST_REL - 1.
const NEWEST_REL = 7;
const RELEASE_SCENE = "rel-004";

const [program, out] = process.argv.slice(2);
if (!program || !out) {
  process.stderr.write("usage: node adminroad_test.mjs PROGRAM OUT\n");
  process.exit(2);
}
const dist = process.env.ORV_FRONTEND_DIST;
rmSync(out, { recursive: true, force: true });

const tools = await pictureTools("adminroad");
const { PNG } = tools;
let fail;
const compare = referenceComparer({ tag: "adminroad", out, tools, fail: () => fail });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const started = Date.now();
const phase = (name) => process.stderr.write(`adminroad: ${((Date.now() - started) / 1000).toFixed(1)} s: ${name}\n`);

const work = mkdtempSync(join(tmpdir(), "orvalin-adminroad-"));
const serverDir = join(work, "server");
const backupDir = join(work, "backups");

// A call of the page's command wrapper (`md.api`, see withApi): its value,
// or {failed: error}.
async function api(s, name, ...args) {
  return s.executeAsync(
    `
    const done = arguments[arguments.length - 1];
    const [name, ...args] = [...arguments].slice(0, -1);
    md.api[name](...args).then((v) => done({ value: v === undefined ? null : v }), (e) => done({ failed: e && e.message ? e.message : JSON.stringify(e) }));`,
    name,
    ...args,
  );
}

async function valueOf(s, name, ...args) {
  const r = await api(s, name, ...args);
  if (r && "value" in r) return r.value;
  throw new Error(`${name} failed: ${JSON.stringify(r && r.failed)}`);
}

// A command of the shell, called as the page calls it.
async function shellCall(s, cmd, args = {}) {
  const r = await s.executeAsync(
    `
    const [cmd, args, done] = arguments;
    window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({ cmd, args })).then(
      (text) => { const r = JSON.parse(text); done(r.ok ? { value: r.value } : { failed: r.error ?? r.text }); },
      (e) => done({ failed: String(e) }));`,
    cmd,
    args,
  );
  if (r && "value" in r) return r.value;
  throw new Error(`${cmd} failed: ${JSON.stringify(r && r.failed)}`);
}

// The next dialogs of the shell are answered with `answers`, in order.
const respond = (s, ...answers) => shellCall(s, "shell:dialog_respond", { answers });

// The texts of the toasts shown now.
const toasts = (s) => s.execute(`return [...document.querySelectorAll(".toast")].map((t) => t.textContent)`);

// Waits for a toast whose text matches `re`; its text, or null.
async function toastLike(s, re) {
  return until(s, `return [...document.querySelectorAll(".toast")].map((t) => t.textContent).find((t) => new RegExp(arguments[0]).test(t)) || null;`, 15000, re.source);
}

// Whether a click at the element's centre reaches it, within 15 s (toasts
// that might cover it are dropped); then the click.
async function press(s, selector) {
  const ok = await until(
    s,
    `
    for (const t of document.querySelectorAll(".toast")) t.remove();
    const el = document.querySelector(arguments[0]);
    if (!el || el.disabled) return null;
    el.scrollIntoView({ block: "nearest" });
    const r = el.getBoundingClientRect();
    return el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)) || null;`,
    15000,
    selector,
  );
  if (!ok) throw new Error(selector + " takes no click");
  await s.click(await s.findElement(selector));
}

// The theme as the top bar's button sets it (clicked by the page, so the
// pointer does not rest on it).
async function setTheme(s, theme) {
  await s.execute(
    `
    const button = document.querySelector(".theme-toggle");
    if (document.documentElement.dataset.theme !== arguments[0]) button.click();`,
    theme,
  );
  if (!(await until(s, `return document.documentElement.dataset.theme === arguments[0] || null;`, 15000, theme))) fail("the theme button did not switch to " + theme);
}

// A shot of the window in `theme`, with what changes from run to run or
// from machine to machine set to fixed values: the server's port, and
// `fixed` ([selector, property, value]: the elements' textContent, a style
// property, or "class -" a class taken off), toasts, tooltips, the text
// cursor, the scrollbars and the hover of the last click (the pointer
// rests on the top bar's empty middle). `scroll` is brought to the top of
// the view. A view that drew its figures anew meanwhile (the server's
// health events do) lost what was set: the shot is taken again.
async function shoot(s, theme, scroll, fixed = []) {
  const all = [[".mode-target", "text", "127.0.0.1:49494"], ...fixed];
  await s.pointerMove(Math.round(WIDTH / 2) + 60, 26);
  await setTheme(s, theme);
  for (let attempt = 1; ; ++attempt) {
    await s.executeAsync(
      `
      const [scroll, fixed, done] = arguments;
      (async () => {
        if (!document.getElementById("shot-style")) {
          const style = document.createElement("style");
          style.id = "shot-style";
          // GTK's overlay scrollbars show, and fade, where the pointer was
          // or a scroll went, whatever the page's style.
          style.textContent = "* { scrollbar-width: none; } ::-webkit-scrollbar { display: none; } .sidebar, .content { overflow: hidden !important; }";
          document.head.appendChild(style);
        }
        for (const [sel, prop, value] of fixed) {
          for (const el of document.querySelectorAll(sel)) {
            if (prop === "text") el.textContent = value;
            else if (prop === "class -") el.classList.remove(value);
            else el.style.setProperty(prop, value);
            el.dataset.shot = "set";
          }
        }
        for (const el of document.querySelectorAll(".toast, .ov-tip")) el.remove();
        document.activeElement && document.activeElement.blur();
        document.querySelector(scroll).scrollIntoView({ block: "start" });
        await document.fonts.ready;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        done();
      })();`,
      scroll,
      all,
    );
    await sleep(150);
    const shot = await s.screenshot();
    const kept = await s.execute(`return arguments[0].every(([sel]) => [...document.querySelectorAll(sel)].every((el) => el.dataset.shot === "set"));`, all);
    if (kept || attempt === 3) return PNG.sync.read(shot);
    process.stderr.write(`adminroad: the view was drawn anew under the ${theme} shot; again\n`);
  }
}

// Both themes of one view against NAME-light and NAME-dark; the window is
// light again after.
async function compareThemes(s, name, scroll, fixed) {
  compare(name + "-light", await shoot(s, "light", scroll, fixed));
  compare(name + "-dark", await shoot(s, "dark", scroll, fixed));
  await setTheme(s, "light");
  // The views scroll again.
  await s.execute(`document.getElementById("shot-style")?.remove()`);
}

// Waits until the status bar shows the journal head the session reports.
async function statusCurrent(s) {
  const head = (await valueOf(s, "sessionInfo")).journal_head;
  const shownHead = await until(s, `return document.querySelector(".statusbar .status-journal")?.textContent === arguments[0] || null;`, 15000, `Journal #${head}`);
  if (!shownHead) fail(`the status bar shows ${JSON.stringify(await s.execute(`return document.querySelector(".statusbar")?.textContent ?? null`))}, not journal head ${head}`);
}

// A view of the sidebar, once its page shows `ready`.
async function toView(s, id, ready) {
  await s.click(await s.findElement(`.nav-item[data-view="${id}"]`));
  return shown(s, ready);
}

// The server set up through the page's wrapper, then started from the
// start view's server tab; two realms in it.
async function hostServer(s) {
  await s.setWindowRect({ width: WIDTH, height: HEIGHT });
  if (!(await shown(s, ".start .tab-single"))) return fail("the program starts without the start view");
  await withApi(s, dist);
  const print = await valueOf(s, "serverInit", serverDir, "admin", PW, [], SERVER_NAME);
  if (!/^([0-9A-F]{2}:){31}[0-9A-F]{2}$/.test(String(print))) fail("server_init answered " + JSON.stringify(print));
  await s.click(await s.findElement('.start [data-tab="server"]'));
  await s.sendKeys(await s.findElement(".tab-server .sdir"), serverDir);
  await s.sendKeys(await s.findElement(".tab-server .listen"), "127.0.0.1:0");
  await s.click(await s.findElement(".tab-server .start-srv"));
  if (!(await shown(s, ".view-workspace"))) {
    await keepShot(s, out, "adminroad", "server");
    return fail("the started server shows no workspace: " + JSON.stringify(await toasts(s)));
  }
  const pill = await s.execute(`return [document.querySelector(".mode-pill .mode-name")?.textContent, document.querySelector(".mode-pill .mode-target")?.textContent]`);
  if (pill[0] !== "Server" || !/^127\.0\.0\.1:[1-9]\d*$/.test(pill[1] ?? "")) fail("the top bar shows " + JSON.stringify(pill));
  for (const name of REALMS) await valueOf(s, "realmCreate", 0, name, "");
  phase("the server hosted");
  return true;
}

// The health view: the newest release announced from the seeded source.
async function health(s) {
  await s.execute(`md.setLimiterChance({ random: arguments[0], now: arguments[1] })`, SEED, FIXED_MS);
  if (!(await toView(s, "health", ".view-health .hl-talk .turn"))) {
    await keepShot(s, out, "adminroad", "health");
    return fail("the health view tells no dialogue");
  }
  const seen = await until(s, `
    const v = document.querySelector(".view-health");
    const talk = [...v.querySelectorAll(".hl-talk > *")];
    return v.querySelector(".hl-ampel") && v.querySelector(".hl-stand").textContent ? {
      mood: v.querySelector(".hl-lim-mood").textContent,
      first: talk[0]?.querySelector(".who")?.textContent + ": " + talk[0]?.querySelector(".bubble")?.textContent,
      ask: !v.querySelector(".hl-ask").hidden,
      admin: !v.querySelector(".hl-admin").hidden,
      stand: v.querySelector(".hl-stand").textContent,
      hours: v.querySelectorAll(".hc-col").length,
      now: [...v.querySelectorAll(".hc-col.now")].map((c) => Number(c.dataset.hour)),
    } : null;`);
  if (!seen) return fail("the health view shows no figures");
  if (seen.mood !== "Mr. Limiter announces") fail("Mr. Limiter's badge reads " + JSON.stringify(seen.mood));
  // The newest release's scene, with its count of scenes and the whole
  // catalogue's (in the mild mode, without the closing scene) filled in.
  const catalogue = (await valueOf(s, "limiterTexts", null, "en")).texts;
  const offered = catalogue.filter((t) => !t.flags.includes("komplett") && !t.flags.includes("derb"));
  const scene = catalogue.find((t) => t.id === RELEASE_SCENE);
  const line = scene && scene.rel === NEWEST_REL && Math.max(...catalogue.filter((t) => t.cat === "release").map((t) => t.rel)) === NEWEST_REL
    ? scene.lines[0][1].replace("{neu}", offered.filter((t) => t.rel === NEWEST_REL).length).replace("{alle}", offered.length)
    : "(no scene " + RELEASE_SCENE + " of the newest release " + NEWEST_REL + " in the catalogue)";
  if (seen.first !== "Mr. Limiter: " + line) fail("the dialogue starts " + JSON.stringify(seen.first) + ", not " + JSON.stringify(line));
  if (!seen.ask) fail("the seeded source shows no question box");
  if (!seen.admin) fail("the server's administrator sees no administrators' panel");
  if (!seen.stand.endsWith(` · Server ${SERVER_NAME}`)) fail("the view's source reads " + JSON.stringify(seen.stand));
  // The current hour marked (the server's clock, read a moment ago).
  const hours = [new Date().getHours(), new Date(Date.now() - 120000).getHours()];
  if (seen.hours !== 24 || seen.now.length !== 1 || !hours.includes(seen.now[0])) fail("the hours chart: " + JSON.stringify(seen));
  // The announcement is remembered: it is not told again.
  const noted = await until(s, `return md.settings.limiterSeenRel === arguments[0] && md.settings.limiterRead.includes(arguments[1]) || null;`, 15000, NEWEST_REL, RELEASE_SCENE);
  if (!noted) fail("the settings did not note the release: " + JSON.stringify(await s.execute(`return [md.settings.limiterSeenRel, md.settings.limiterRead]`)));
  phase("the dialogue told");

  // The live refresh would draw the figures anew under the shots.
  await s.click(await s.findElement(".view-health .hl-live"));
  if (await s.execute(`return document.querySelector(".view-health .hl-live").checked`)) fail("the live box stayed on");
  // The server's clock and the machine's memory, which the view shows as
  // they are, set to fixed values: the time of the figures, the current
  // hour in the chart and the memory bar and its text.
  await statusCurrent(s);
  await compareThemes(s, "adminroad-health", ".view-health .health-page", [
    [".view-health .hl-stand", "text", `As of 10:00:00 AM · Server ${SERVER_NAME}`],
    [".view-health .hc-col.now", "class -", "now"],
    [".view-health .hc-label", "visibility", "hidden"],
    [".view-health .hl-ram-text", "text", "RAM 240 MiB of 16 GiB · limit 14 GiB"],
    [".view-health .hl-ram-fill", "width", "2%"],
    [".view-health .hl-ram-mark.mark-yellow", "left", "83%"],
    [".view-health .hl-ram-mark.mark-limit", "left", "88%"],
  ]);
  await compareThemes(s, "adminroad-dialogue", ".view-health .hl-limiter");
  phase("the health view compared");
  return true;
}

// The grants panel's realm lines: [text, read, write].
const grantLines = (s) =>
  s.execute(`return [...document.querySelectorAll(".view-users .us-grants-row .us-grants-table tbody tr")].map((r) => [r.querySelector(".g-realm").textContent, r.querySelector(".g-read").checked, r.querySelector(".g-write").checked]);`);

async function openGrants(s) {
  await press(s, `.view-users .user-row[data-name="${USER}"] .us-grants-btn`);
  const lines = await until(s, `const rows = document.querySelectorAll(".view-users .us-grants-row .us-grants-table tbody tr"); return rows.length === arguments[0] || null;`, 15000, REALMS.length);
  if (!lines) {
    await keepShot(s, out, "adminroad", "grants");
    fail("the grants panel shows no realm lines: " + JSON.stringify(await s.execute(`return document.querySelector(".view-users .us-grants-row")?.textContent ?? null`)));
    return null;
  }
  return grantLines(s);
}

// A user added, limited to granted realms, granted read on the first.
async function users(s) {
  if (!(await toView(s, "users", ".view-users .user-row"))) {
    await keepShot(s, out, "adminroad", "users");
    return fail("the users view lists no account");
  }
  await s.sendKeys(await s.findElement(".view-users .uname"), USER);
  await s.sendKeys(await s.findElement(".view-users .upw"), PW);
  await press(s, ".view-users .users-add .do");
  if (!(await toastLike(s, new RegExp(`^User ${USER} added$`)))) fail("adding gave " + JSON.stringify(await toasts(s)));
  const row = await until(s, `
    const r = document.querySelector('.view-users .user-row[data-name="${USER}"]');
    return r && [r.querySelector(".user-role").textContent, r.querySelector(".us-all").checked, r.querySelector(".user-grants button").disabled];`);
  // A new person sees every realm: the grants have nothing to say yet.
  if (JSON.stringify(row) !== JSON.stringify(["User", true, true])) return fail("the new account's row is " + JSON.stringify(row));
  const names = await s.execute(`return [...document.querySelectorAll(".view-users .user-row")].map((r) => r.dataset.name)`);
  if (JSON.stringify(names) !== JSON.stringify(["admin", USER])) fail("the table lists " + JSON.stringify(names));

  await press(s, `.view-users .us-all[data-name="${USER}"]`);
  if (!(await until(s, `const b = document.querySelector('.view-users .user-row[data-name="${USER}"] .us-grants-btn'); return (b && !b.disabled) || null;`))) {
    return fail("limiting the account left its grants button off");
  }
  let lines = await openGrants(s);
  if (!lines) return false;
  const want = (read) => REALMS.map((name, i) => [`R${i + 1} “${name}”`, read && i === 0, false]);
  if (JSON.stringify(lines) !== JSON.stringify(want(false))) fail("the new account's grants panel: " + JSON.stringify(lines));
  await press(s, '.view-users .us-grants-table tbody tr[data-i="0"] .g-read');
  await press(s, ".view-users .g-save");
  if (!(await toastLike(s, new RegExp(`^Grants for ${USER} saved \\(changes: 1\\)$`)))) fail("saving the grants gave " + JSON.stringify(await toasts(s)));
  if (!(await until(s, `return !document.querySelector(".view-users .us-grants-row") || null;`))) fail("the saved panel stayed open");
  const held = await valueOf(s, "userGrants", USER);
  phase("the account added and granted");

  // Opened again, the panel shows what the server holds.
  lines = await openGrants(s);
  if (JSON.stringify(lines) !== JSON.stringify(want(true))) fail("the reopened grants panel: " + JSON.stringify(lines) + "; the server holds " + JSON.stringify(held));
  // The names keep their column in a window this narrow.
  const nameWidth = await s.execute(`return Math.round(document.querySelector('.view-users .user-row[data-name="admin"] .user-name').getBoundingClientRect().width)`);
  if (!(nameWidth >= 140)) fail(`the name column is ${nameWidth} px wide`);
  await statusCurrent(s);
  await compareThemes(s, "adminroad-users", ".view-users .users-list");
  // Closed and opened once more: the same.
  await press(s, ".view-users .g-close");
  if (!(await until(s, `return !document.querySelector(".view-users .us-grants-row") || null;`))) fail("Close left the panel open");
  lines = await openGrants(s);
  if (JSON.stringify(lines) !== JSON.stringify(want(true))) fail("the grants panel opened after Close: " + JSON.stringify(lines));
  phase("the grants panel reopened");
  return true;
}

// A backup folder from the folder dialog, a backup now and its row.
async function backup(s) {
  if (!(await toView(s, "backup", ".view-backup .bk-dir"))) {
    await keepShot(s, out, "adminroad", "backup");
    return fail("the backup view shows no target field");
  }
  const none = await s.execute(`const v = document.querySelector(".view-backup"); return [v.querySelector(".bk-count").textContent, v.querySelector(".bk-now").disabled]`);
  if (JSON.stringify(none) !== '["(0)",true]') fail("before a target the view shows " + JSON.stringify(none));
  await shellCall(s, "shell:dialog_requests");
  await respond(s, backupDir);
  await press(s, ".view-backup .bk-browse");
  if (!(await until(s, `return document.querySelector(".view-backup .bk-dir").value === arguments[0] || null;`, 15000, backupDir))) {
    return fail("the chosen folder is not in the field: " + JSON.stringify(await s.execute(`return document.querySelector(".view-backup .bk-dir").value`)));
  }
  // A new target is confirmed in the shell's message box.
  await respond(s, "ok");
  await press(s, ".view-backup .bk-save");
  if (!(await toastLike(s, /^Backup settings saved$/))) return fail("saving the target gave " + JSON.stringify(await toasts(s)));
  const asked = await shellCall(s, "shell:dialog_requests");
  const kinds = asked.map((a) => [a.kind, a.kind === "open" ? a.options.directory : a.options.text]);
  if (JSON.stringify(kinds) !== JSON.stringify([["open", true], ["message", `New target ${backupDir}: backup starts afresh there – own backups of this database in that folder are replaced, the first backup is a full one. Continue?`]])) {
    fail("the backup view asked " + JSON.stringify(asked));
  }
  if (!(await until(s, `const b = document.querySelector(".view-backup .bk-now"); return (b && !b.disabled) || null;`))) return fail("Back up now stays off with a target");
  await press(s, ".view-backup .bk-now");
  if (!(await toastLike(s, /^Backed up \(Full, /))) fail("backing up gave " + JSON.stringify(await toasts(s)));
  const rows = await until(s, `
    const rows = [...document.querySelectorAll(".view-backup .bk-table .bk-row")];
    return rows.length > 0 && [document.querySelector(".view-backup .bk-count").textContent, rows.map((r) => [r.querySelector(".bk-kind").textContent, r.querySelector(".bk-folder").textContent])];`);
  if (!rows || rows[0] !== "(1)" || rows[1].length !== 1 || rows[1][0][0] !== "Full") {
    await keepShot(s, out, "adminroad", "backup-list");
    return fail("after the backup the list shows " + JSON.stringify(rows));
  }
  // The row's folder is on the disk, under the chosen one.
  const root = join(backupDir, "Orvalin-Sicherung");
  const folders = existsSync(root) ? readdirSync(root, { recursive: true }) : [];
  if (!folders.some((f) => String(f).endsWith(rows[1][0][1]))) fail(`${root} holds ${JSON.stringify(folders)}, not ${rows[1][0][1]}`);
  phase("backed up");
  return true;
}

await runSessionChecks(
  "adminroad",
  program,
  [],
  async (s, failWith) => {
    fail = failWith;
    try {
      if (!(await hostServer(s))) return;
      await health(s);
      await users(s);
      await backup(s);
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  },
  200,
);
