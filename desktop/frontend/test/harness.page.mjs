// The page harness on the built bundle: the entry document loads under the
// program's policy, shell.js reaches the test back end, and labelled
// windows exchange events, ask scripted dialogs and read the clipboard.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { CommandError, Harness } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.env.ORV_FRONTEND_DIST;
// The bundle carries shell.js inside its chunks; the tests load it by name.
const SHELL = "/test/shell.js";

let h;
before(async () => {
  h = await Harness.start({
    dist,
    fixtures: join(here, "fixtures/harness.json"),
    files: { [SHELL]: join(here, "../src/core/shell.js") },
  });
});
after(() => h && h.close());

// Puts shell.js on the page as `window.shell`, for the page functions below.
async function withShell(page) {
  await page.evaluate(async (src) => {
    window.shell = await import(src);
  }, SHELL);
  return page;
}

test("the entry document loads its modules and stylesheets under the program's policy", async () => {
  const page = await h.open("main");
  assert.equal(await page.title(), "Orvalin");
  // The main window starts at the agreement gate.
  await page.waitForSelector("#app .eula-gate");
  assert.equal(await page.locator("#app").count(), 1);

  const html = readFileSync(join(dist, "index.html"), "utf8");
  assert.match(html, /<html lang="de">/);
  const named = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(named.some((p) => /^\/assets\/markdown-\w+\.css$/.test(p)) && named.some((p) => /^\/assets\/index-\w+\.css$/.test(p)));
  const loaded = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname));
  for (const p of named) assert.ok(loaded.includes(p), `${p} was not loaded`);

  // An inline script and a picture from elsewhere are refused; a data:
  // picture is fine.
  const seen = await page.evaluate(async () => {
    const refused = [];
    document.addEventListener("securitypolicyviolation", (e) => refused.push(e.effectiveDirective));
    window.inlineRan = false;
    const s = document.createElement("script");
    s.textContent = "window.inlineRan = true;";
    document.body.append(s);
    const far = new Image();
    far.src = "https://example.org/x.png";
    const near = new Image();
    near.src = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
    const nearLoaded = await new Promise((r) => ((near.onload = () => r(true)), (near.onerror = () => r(false))));
    await new Promise((r) => setTimeout(r, 100));
    return { inline: window.inlineRan, refused: [...new Set(refused)].sort(), nearLoaded };
  });
  assert.deepEqual(seen, { inline: false, refused: ["img-src", "script-src-elem"], nearLoaded: true });
  // Chromium reports both refusals on the console (once per policy, the
  // header's and the document's); nothing else went wrong.
  const csp = () => h.errors.filter((e) => e.includes("Content Security Policy"));
  for (let i = 0; i < 50 && csp().length < 4; ++i) await new Promise((r) => setTimeout(r, 20));
  assert.equal(csp().length, 4, h.errors.join("\n"));
  assert.deepEqual(h.errors.filter((e) => !e.includes("Content Security Policy")), []);
  h.errors.length = 0;
});

test("commands reach the test back end and come back as the program's replies", async () => {
  const main = await withShell(h.page("main"));
  const got = await main.evaluate(async () => {
    const settle = (p) => p.then((v) => ({ value: v }), (e) => ({ rejected: e }));
    return {
      info: await settle(shell.invoke("app_info", { probe: [1, "ä"] })),
      realms: await settle(shell.invoke("realms")),
      menu: await settle(shell.invoke("menu_set", { labels: 3 })),
      unknown: await settle(shell.invoke("no_such_command")),
    };
  });
  assert.deepEqual(got.info, { value: { version: "1.0.0", os: "linux" } });
  assert.equal(got.realms.rejected.key, "NOT_AVAILABLE.no_session");
  assert.equal(got.menu.rejected, "labels is a map of texts");
  assert.equal(got.unknown.rejected, "command no_such_command not found");
  assert.deepEqual(h.calls.find((c) => c.cmd === "app_info"), { label: "main", cmd: "app_info", args: { probe: [1, "ä"] } });

  // A handler the test gives answers first and may pass a command on.
  h.handler = (cmd, args, label) => {
    if (cmd === "echo") return { args, label };
    if (cmd === "refuse") throw new CommandError({ code: "INVALID", key: "INVALID.x", params: {}, message: "<b>no</b>" });
    return Harness.PASS;
  };
  try {
    const r = await main.evaluate(async () => [
      await shell.invoke("echo", { a: 1 }),
      await shell.invoke("refuse").catch((e) => e),
      await shell.invoke("app_info"),
    ]);
    assert.deepEqual(r, [
      { args: { a: 1 }, label: "main" },
      { code: "INVALID", key: "INVALID.x", params: {}, message: "<b>no</b>" },
      { version: "1.0.0", os: "linux" },
    ]);
  } finally {
    h.handler = null;
  }
});

test("where the program's handler exists the test back end is never used", async () => {
  const calls = h.calls.length;
  const v = await h.page("main").evaluate(async () => {
    const reply = async (t) => JSON.stringify({ ok: true, value: ["program", JSON.parse(t).cmd] });
    globalThis.webkit = { messageHandlers: { invoke: { postMessage: reply } } };
    try {
      return await shell.invoke("app_info");
    } finally {
      delete globalThis.webkit;
    }
  });
  assert.deepEqual(v, ["program", "app_info"]);
  assert.equal(h.calls.length, calls);
});

test("labelled windows: singletons, events to all or one, close requests", async () => {
  const main = h.page("main");
  const made = await main.evaluate(async () => {
    const opts = { url: "index.html#search", title: "Orvalin – Search", width: 600, height: 760 };
    const a = await shell.createWindow("search", opts);
    const b = await shell.createWindow("search", opts);
    return [a.created, b.created, (await shell.allWindows()).map((w) => w.label), await shell.windowByLabel("nope")];
  });
  assert.deepEqual(made, [true, false, ["main", "search"], null]);
  const search = await withShell(h.page("search"));
  assert.equal(new URL(search.url()).hash, "#search");
  assert.deepEqual(search.viewportSize(), { width: 600, height: 760 });
  assert.equal(await search.evaluate(async () => (await shell.currentWindow()).label), "search");
  assert.equal(h.windows.get("search").title, "Orvalin – Search");

  for (const page of [main, search]) {
    await page.evaluate(() => {
      window.got = [];
      shell.listen("orvalin:ping", (p) => window.got.push(p));
    });
  }
  await main.evaluate(async () => {
    await shell.emit("orvalin:ping", { n: 1 });
    await shell.emitTo("search", "orvalin:ping", { n: 2 });
  });
  await search.evaluate(() => shell.emitTo("main", "orvalin:other", 3));
  assert.deepEqual(await main.evaluate(() => window.got), [{ n: 1 }]);
  assert.deepEqual(await search.evaluate(() => window.got), [{ n: 1 }, { n: 2 }]);

  // A window that holds its close requests hears them and stays until it
  // destroys itself.
  await search.evaluate(async () => {
    window.asked = 0;
    await shell.onCloseRequested(() => window.asked++);
  });
  await main.evaluate(() => new shell.AppWindow("search").close());
  assert.equal(await search.evaluate(() => window.asked), 1);
  assert.ok(h.windows.has("search"));
  await main.evaluate(() => new shell.AppWindow("search").destroy());
  assert.deepEqual(await main.evaluate(async () => (await shell.allWindows()).map((w) => w.label)), ["main"]);
  assert.equal(await main.evaluate(() => new shell.AppWindow("search").setFocus().catch((e) => e)), "no window search");
});

test("dialogs answer as scripted and the clipboard holds what the test put there", async () => {
  h.dialogs.push("yes", "/home/u/a.md", (d) => (d.options.title === "Save" ? "/home/u/b.md" : null));
  h.clipboard = "<i>kopiert</i>";
  const r = await h.page("main").evaluate(async () => [
    await shell.ask("Löschen?", { title: "Frage" }),
    await shell.open({ filters: [{ name: "Markdown", extensions: ["md"] }] }),
    await shell.save({ title: "Save" }),
    await shell.message("no answer left").catch((e) => e),
    await shell.readClipboardText(),
  ]);
  assert.deepEqual(r, [true, "/home/u/a.md", "/home/u/b.md", "no answer scripted for the message dialog", "<i>kopiert</i>"]);
  assert.deepEqual(
    h.dialogsShown.map((d) => [d.label, d.kind]),
    [["main", "message"], ["main", "open"], ["main", "save"], ["main", "message"]],
  );
  assert.deepEqual(h.dialogsShown[0].options, { title: "Frage", buttons: "YesNo", text: "Löschen?" });
  assert.deepEqual(h.errors, []);
});

test("the bridge back end: commands in the program's envelopes, its events to the pages, settings in the harness", async () => {
  const dir = mkdtempSync(join(tmpdir(), "orv-harness-"));
  const hb = await Harness.start({
    dist,
    bridge: true,
    settings: { language: "en", recentDirs: ["/x"] },
    files: { [SHELL]: join(here, "../src/core/shell.js") },
    handler: (cmd) => (cmd === "app_info" ? { version: "fake" } : Harness.PASS),
  });
  try {
    const main = await withShell(await hb.open("main"));
    const r = await main.evaluate(async () => {
      const settle = (p) => p.then((v) => ({ value: v }), (e) => ({ rejected: e }));
      return {
        info: await settle(shell.invoke("app_info")),
        session: await settle(shell.invoke("session_info")),
        realms: await settle(shell.invoke("realms")),
        unknown: await settle(shell.invoke("no_such_command")),
        settings: await settle(shell.invoke("settings_load")),
      };
    });
    assert.deepEqual(r.info, { value: { version: "fake" } });
    assert.deepEqual(r.session, { value: null });
    assert.equal(r.realms.rejected.key, "NOT_AVAILABLE.no_session");
    assert.equal(r.unknown.rejected, "command no_such_command not found");
    assert.deepEqual(r.settings, { value: { language: "en", recentDirs: ["/x"] } });
    await main.evaluate(() => shell.invoke("settings_save", { value: { language: "en", recentDirs: [] } }));
    assert.deepEqual(hb.settings, { language: "en", recentDirs: [] });

    // The test reaches the same process; the events of a hosted server's
    // watcher reach every window.
    await assert.rejects(hb.backend.call("realms"), (e) => e instanceof CommandError && e.error.key === "NOT_AVAILABLE.no_session");
    await hb.backend.call("server_init", { dir: join(dir, "srv"), admin: "admin", password: "geheim123", names: [], serverName: "S" });
    assert.equal((await hb.backend.call("server_start", { dir: join(dir, "srv"), listen: "127.0.0.1:0" })).mode, "server");
    const other = await withShell(await hb.open("other"));
    for (const page of [main, other]) {
      await page.evaluate(() => {
        window.got = [];
        shell.listen("orvalin:changed", (p) => window.got.push(p.realms));
      });
    }
    const seen = await main.evaluate(async () => {
      await shell.invoke("realm_create", { realm: 7, name: "Sieben", long: "" });
      for (let i = 0; i < 100 && window.got.length === 0; ++i) await new Promise((r) => setTimeout(r, 20));
      return window.got;
    });
    assert.deepEqual(seen, [[7]]);
    assert.deepEqual(await other.evaluate(() => window.got), [[7]]);
    assert.ok(hb.backend.events.some((e) => e.event === "orvalin:journal"));

    // A second process has stores of its own.
    const second = await Harness.bridge();
    assert.equal(await second.call("session_info"), null);
    assert.deepEqual(hb.errors, []);
  } finally {
    await hb.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
