// The program on its own front end under a virtual display: the first start
// shows the agreement gate; accepting it shows the application shell and
// saves the acceptance and the English menu labels; the program's next
// start builds its native menu from them. The gate and the shell without a
// session, light and dark, are compared with the reference pictures (the
// same rules as references_test.mjs; ORV_UPDATE_REFERENCES=1 renews them).
// On the shell, the Markdown checks (markdown_checks.mjs) run on the
// bundle's modules, found in ORV_FRONTEND_DIST.
//
// usage: node app_test.mjs PROGRAM OUT
import { spawnSync } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { markdownChecks } from "./markdown_checks.mjs";
import { pictureTools, referenceComparer } from "./references.mjs";
import { runSessionChecks } from "./webdriver.mjs";

const WIDTH = 1024;
const HEIGHT = 640;

const [program, out] = process.argv.slice(2);
if (!program || !out) {
  process.stderr.write("usage: node app_test.mjs PROGRAM OUT\n");
  process.exit(2);
}
const settingsFile = join(process.env.XDG_CONFIG_HOME || join(process.env.HOME, ".config"), "orvalin/einstellungen.json");
rmSync(out, { recursive: true, force: true });

const tools = await pictureTools("app");
const { PNG } = tools;
let fail;
const compare = referenceComparer({ tag: "app", out, tools, fail: () => fail });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until `selector` matches an element that is shown.
async function shown(s, selector) {
  return s.executeAsync(`
    const [sel, done] = arguments;
    (async () => {
      for (let i = 0; i < 400; ++i) {
        const el = document.querySelector(sel);
        if (el && el.getClientRects().length > 0) return done(true);
        await new Promise((r) => setTimeout(r, 25));
      }
      done(false);
    })();`, selector);
}

// The page in `theme`: the shell's button where there is one, else the
// theme attribute the settings set; then two frames so it is painted.
async function shoot(s, theme) {
  await s.executeAsync(`
    const [theme, done] = arguments;
    (async () => {
      const button = document.querySelector(".theme-toggle");
      if (button && document.documentElement.dataset.theme !== theme) button.click();
      else document.documentElement.dataset.theme = theme;
      document.querySelector(".ov-tip")?.setAttribute("hidden", "");
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      done();
    })();`, theme);
  await sleep(150);
  return PNG.sync.read(await s.screenshot());
}


function readSettings() {
  try {
    return JSON.parse(readFileSync(settingsFile, "utf8"));
  } catch {
    return null;
  }
}

await runSessionChecks("app", program, [], async (s, failWith) => {
  fail = failWith;
  await s.setWindowRect({ width: WIDTH, height: HEIGHT });
  if (!(await shown(s, ".eula-gate .eula-accept"))) return fail("the first start shows no agreement gate");
  const heading = await s.text(await s.findElement(".eula-gate h1"));
  if (heading !== "License agreement (EULA)") fail("the gate's heading reads " + JSON.stringify(heading));
  if (await s.execute("return document.querySelector('.eula-accept').disabled") !== true) fail("accept is enabled before the box is checked");
  compare("app-gate-light", await shoot(s, "light"));
  compare("app-gate-dark", await shoot(s, "dark"));
  await shoot(s, "light");

  await s.click(await s.findElement(".eula-check input"));
  await s.click(await s.findElement(".eula-accept"));
  if (!(await shown(s, ".app .topbar"))) return fail("accepting shows no shell");
  if (await s.execute("return document.querySelector('.eula-gate') !== null")) fail("the gate is still there");
  if (!(await shown(s, ".mode-pill .mode-name"))) return fail("the shell shows no mode pill");
  const mode = await s.execute("return document.querySelector('.mode-name').textContent");
  if (mode !== "Not connected") fail("the mode pill reads " + JSON.stringify(mode));
  await s.execute("document.activeElement && document.activeElement.blur()");
  await sleep(600);
  compare("app-shell-light", await shoot(s, "light"));
  compare("app-shell-dark", await shoot(s, "dark"));
  await shoot(s, "light");

  await markdownChecks({
    s,
    fail,
    compare,
    shot: async () => PNG.sync.read(await s.screenshot()),
    dist: process.env.ORV_FRONTEND_DIST,
  });

  let saved = null;
  for (let i = 0; i < 100; ++i) {
    saved = readSettings();
    if (saved && saved.eulaAccepted && saved.menuLabels && saved.menuLabels.file) break;
    await sleep(50);
  }
  if (!saved || !saved.eulaAccepted || saved.eulaAccepted.version !== "1.0" || !Number.isInteger(saved.eulaAccepted.at)) {
    fail("the acceptance was saved as " + JSON.stringify(saved && saved.eulaAccepted));
  }
  const labels = (saved && saved.menuLabels) || {};
  if (labels.file !== "File" || labels.view !== "View" || labels["cmd.save"] !== "Save") {
    fail("the saved menu labels are " + JSON.stringify(labels).slice(0, 300));
    return;
  }
  // The next start builds the native menu from them.
  const next = spawnSync(program, ["--self-test=menu-labels"], { stdio: ["ignore", "inherit", "inherit"], timeout: 60000 });
  if (next.status !== 0) fail("the native menu at the next start (see above)");
});

