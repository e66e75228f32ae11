// The page tests' stand-in for the program: Debian's Chromium, driven by
// playwright-core, shows the built bundle's pages, and this module answers
// what a page asks the program for.
//
// - The bundle is served by request interception from the dist folder
//   under the program's content policy header; no port is opened, and every
//   other request is refused.
// - Each window is a page with a label. The pages reach this module through
//   shell.js's test back end (the binding "orvalinTestInvoke"), in the
//   program's reply envelopes: {"ok":true,"value"}, {"ok":false,"error"},
//   {"ok":false,"text"}.
// - The shell's facilities are played here: events between the pages,
//   windows (create, find, list, focus, close, destroy and the rest),
//   dialogs answered from a script, the clipboard's text.
// - Commands are answered by the test's handler, else from its fixture
//   table ({name: {"value": ...} | {"error": {...}} | {"text": "..."}}),
//   else as the program answers an unknown command.
//
//   const h = await Harness.start({ dist, fixtures: {app_info: {value: {...}}} });
//   const main = await h.open("main");
//   ...
//   await h.close();
//
// The real back end: with `bridge: true` the commands that neither the
// handler nor the fixtures answer go to an orvalin_cmd_bridge process (the
// env var ORV_CMD_BRIDGE names it; else the test build's in this checkout,
// or in the main checkout of a git worktree). Its replies keep their
// envelope; its event lines reach the pages as the harness's own events do
// (without "to" every window, with "to" that one), and a command's reply
// reaches the page after the events the bridge sent before it.
// `h.backend.call(cmd, args)` calls it from the test; `Harness.bridge()`
// starts one more process (a second client, or a server). `h.close()` ends
// them all.
//
// With the bridge the settings stay in the harness, as a fake's handler
// keeps them: settings_load answers `h.settings` (the option `settings`,
// {"language": "en"} unless given) and settings_save replaces it, so a
// test sets up connections or recent folders before a window opens and
// reads what the pages saved. The bridge's own settings file in its private
// folder is never used.
//
//   const h = await Harness.start({ dist, bridge: true, settings: {language: "en", recentDirs: [dir]} });
//   await h.backend.call("local_open", {dir, create: true});
//   const server = await Harness.bridge();
import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, extname, isAbsolute, join, resolve, sep } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const CHROMIUM = "/usr/bin/chromium";
// The pages' origin: a name that never resolves; interception answers it.
export const ORIGIN = "https://app.orvalin.invalid";

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const POLICY = JSON.parse(readFileSync(join(frontend, "config/app.json"), "utf8")).security.csp;

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".ttf": "font/ttf",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` every 20 ms until it gives something true; fails the test,
// naming `what`, after `tries` polls. The default leaves room for a machine
// that runs many of these tests at once.
export async function until(fn, what, tries = 750) {
  for (let i = 0; i < tries; i++) {
    if (await fn()) return;
    await sleep(20);
  }
  assert.fail("timed out waiting for " + what);
}

// Waits until every command the pages sent has answered and no new one
// came for a moment: what they started has been drawn.
export async function settle(h, what = "the page's commands to answer") {
  await until(async () => {
    if (h.unanswered > 0) return false;
    const n = h.calls.length;
    await sleep(60);
    return h.unanswered === 0 && h.calls.length === n;
  }, what);
}

// Every toast notes in window.toasts the time it stands for (the first
// timer set after it joined the page is its own): [kind, text, ms] rows, or
// {kind, text, ms} objects.
export async function recordToasts(context, { objects = false } = {}) {
  await context.addInitScript((objects) => {
    window.toasts = [];
    const setTimer = window.setTimeout;
    window.setTimeout = function (fn, ms, ...rest) {
      const last = document.querySelector(".toasts")?.lastElementChild;
      if (last && !last.dataset.ms) {
        last.dataset.ms = String(ms);
        const kind = last.className.replace("toast toast-", "");
        window.toasts.push(objects ? { kind, text: last.textContent, ms } : [kind, last.textContent, ms]);
      }
      return setTimer.call(this, fn, ms, ...rest);
    };
  }, objects);
}

// The URL path of the bundle's file under assets/ whose content-hashed name
// matches `re`.
export function assetPath(dist, re) {
  const name = readdirSync(join(dist, "assets")).find((n) => re.test(n));
  if (!name) throw new Error("no file matching " + re + " in " + dist);
  return "/assets/" + name;
}

// The replies a window's start needs with English texts; a test's handler
// answers its own commands first and leaves the rest to this.
export function startupReply(cmd) {
  switch (cmd) {
    case "settings_load":
      return { language: "en" };
    case "settings_save":
    case "tour_config":
    case "menu_set":
    case "menu_enable":
    case "window_theme":
      return null;
    default:
      return Harness.PASS;
  }
}

// Thrown by a command handler: the command rejects with this error object.
export class CommandError {
  constructor(error) {
    this.error = error;
  }
}

// The bridge program: ORV_CMD_BRIDGE, else the test build's beside this
// checkout, else beside the main checkout when this one is a git worktree.
export function bridgePath() {
  if (process.env.ORV_CMD_BRIDGE) return process.env.ORV_CMD_BRIDGE;
  const repo = resolve(frontend, "../..");
  const roots = [repo];
  const git = join(repo, ".git");
  if (existsSync(git) && statSync(git).isFile()) {
    // "gitdir: MAIN/.git/worktrees/NAME"
    const m = /^gitdir:\s*(.+)$/m.exec(readFileSync(git, "utf8"));
    if (m) {
      const dir = isAbsolute(m[1].trim()) ? m[1].trim() : resolve(repo, m[1].trim());
      roots.push(resolve(dir, "../../.."));
    }
  }
  const tail = "build/test/desktop/bridge/orvalin_cmd_bridge";
  const found = roots.map((r) => join(r, tail)).find((p) => existsSync(p));
  if (!found) throw new Error(`no ${tail} here: build it, or name it in ORV_CMD_BRIDGE`);
  return found;
}

// One orvalin_cmd_bridge process over its own temporary stores.
export class Bridge {
  events = []; // every event line: {event, payload, to?}
  onEvent = null; // called with each event line as it comes
  stderr = "";
  #child;
  #next = 1;
  #waiting = new Map(); // id → {resolve, reject}
  #exited;
  #exit = null;

  static async start({ path = bridgePath(), env = {} } = {}) {
    const b = new Bridge();
    const child = spawn(path, [], {
      stdio: ["pipe", "pipe", "pipe"],
      // A sanitizer build reports leaks of its pools at the end; that is
      // not the page tests' business.
      env: { ASAN_OPTIONS: "detect_leaks=0", ...process.env, ...env },
    });
    b.#child = child;
    child.stdin.on("error", () => {}); // a dead process answers through #exit
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (t) => (b.stderr += t));
    b.#exited = new Promise((done) => {
      child.on("error", (e) => b.#ended(e.message, done));
      child.on("exit", (code, signal) => b.#ended(`the bridge ended (${signal ?? code}) ${b.stderr.trim()}`, done));
    });
    createInterface({ input: child.stdout }).on("line", (line) => b.#line(line));
    // Its first reply tells it has started.
    await b.call("app_info");
    return b;
  }

  #ended(text, done) {
    if (this.#exit === null) this.#exit = text;
    for (const w of this.#waiting.values()) w.reject(new Error(this.#exit));
    this.#waiting.clear();
    done();
  }

  #line(line) {
    if (line.trim() === "") return;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      this.stderr += "no JSON on stdout: " + line + "\n";
      return;
    }
    if (typeof msg.event === "string") {
      this.events.push(msg);
      if (this.onEvent) this.onEvent(msg);
      return;
    }
    const w = this.#waiting.get(msg.id);
    if (!w) return;
    this.#waiting.delete(msg.id);
    w.resolve(msg);
  }

  // The reply envelope: {ok: true, value} | {ok: false, error} | {ok: false, text}.
  request(cmd, args = {}) {
    if (this.#exit !== null) return Promise.reject(new Error(this.#exit));
    const id = this.#next++;
    return new Promise((resolve, reject) => {
      this.#waiting.set(id, { resolve, reject });
      this.#child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }

  // The value; an error reply throws a CommandError, a text reply an Error.
  async call(cmd, args = {}) {
    const r = await this.request(cmd, args);
    if (r.ok) return r.value === undefined ? null : r.value;
    if (Object.hasOwn(r, "error")) throw new CommandError(r.error);
    throw new Error(r.text);
  }

  // Ends the input and waits for the process; kills it when it hangs.
  async close() {
    if (this.#exit === null) this.#child.stdin.end();
    const t = setTimeout(() => this.#child.kill("SIGKILL"), 10000);
    await this.#exited;
    clearTimeout(t);
  }
}

export class Harness {
  // `dist`: the bundle's folder. `fixtures`: replies by command name, or
  // the path of a JSON file of them. `handler(cmd, args, label)`: answers
  // first; it returns the value, throws a CommandError, or returns
  // Harness.PASS to leave the command to the fixtures. `files`: extra URL
  // paths served from source files ({"/test/shell.js": path}). `bridge`:
  // pass the rest on to a bridge process; `settings`: the settings file the
  // pages load then (see the top).
  static async start({ dist, fixtures = {}, handler = null, files = {}, bridge = false, settings = { language: "en" } }) {
    if (!existsSync(join(dist, "index.html"))) throw new Error("no bundle in " + dist);
    const h = new Harness();
    h.dist = resolve(dist);
    h.fixtures = typeof fixtures === "string" ? JSON.parse(readFileSync(fixtures, "utf8")) : fixtures;
    h.handler = handler;
    h.files = files;
    if (bridge) {
      h.settings = structuredClone(settings);
      h.backend = await Harness.bridge();
      h.backend.onEvent = (e) => h.#deliver(e);
    }
    // An off-the-record context: storage stays in memory, so nothing waits
    // on the disk the other tests keep busy.
    h.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        "--no-sandbox",
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
      ],
    });
    h.context = await h.browser.newContext({ viewport: { width: 1280, height: 820 } });
    // Waits for an element may meet a machine that runs many of these tests
    // at once.
    h.context.setDefaultTimeout(90_000);
    await h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
    await h.context.route("**/*", (route) => h.#serve(route));
    await h.context.exposeBinding("orvalinTestInvoke", ({ page }, text) => h.#invoke(page, text));
    return h;
  }

  static PASS = Symbol("pass");

  // Starts one more bridge process; the harness closes it on close().
  static async bridge(options = {}) {
    const b = await Bridge.start(options);
    Harness.#bridges.add(b);
    return b;
  }

  static #bridges = new Set();

  backend = null; // the Bridge of `bridge: true`
  settings = null; // the settings file of `bridge: true`
  #delivered = Promise.resolve(); // the bridge's events, delivered in order

  #deliver(e) {
    this.#delivered = this.#delivered.then(() => this.emit(e.event, e.payload ?? null, typeof e.to === "string" ? e.to : null));
  }

  windows = new Map(); // label → {page, title, options, holdsClose}
  calls = []; // every call: {label, cmd, args}
  unanswered = 0; // calls of the pages whose answer is still on its way
  dialogs = []; // what the next dialogs answer, in order (a value, or a function of the call)
  dialogsShown = []; // {label, kind, options}
  clipboard = null;
  errors = []; // page errors, console errors and refused requests, each with its label
  focused = null;

  // Opens a window labelled `label` on index.html + `fragment`; it becomes
  // the focused one. Resolves when its page has loaded.
  async open(label, fragment = "", options = {}) {
    if (this.windows.has(label)) throw new Error("a window " + label + " is open already");
    const page = await this.context.newPage();
    const w = { label, page, title: options.title ?? "Orvalin", options, holdsClose: false };
    this.windows.set(label, w);
    page.on("pageerror", (e) => this.errors.push(`${label}: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error") this.errors.push(`${label}: console: ${m.text()}`);
    });
    page.on("close", () => {
      if (this.windows.get(label)?.page === page) this.windows.delete(label);
      if (this.focused === label) this.focused = null;
    });
    if (options.width && options.height) await page.setViewportSize({ width: options.width, height: options.height });
    await page.goto(ORIGIN + "/index.html" + fragment);
    await this.#focus(label);
    return page;
  }

  page(label) {
    const w = this.windows.get(label);
    if (!w) throw new Error("no window " + label);
    return w.page;
  }

  // Sends an event to every window, or to the one labelled `to`, as the
  // program does.
  async emit(event, payload = null, to = null) {
    const targets = [...this.windows.values()].filter((w) => to === null || w.label === to);
    await Promise.all(
      targets.map((w) =>
        w.page
          .evaluate(([e, p]) => window.dispatchEvent(new CustomEvent("orvalin:event", { detail: { event: e, payload: p } })), [
            event,
            payload,
          ])
          .catch(() => {}), // a page that is going away misses it, as in the program
      ),
    );
  }

  async close() {
    await this.context.close();
    await this.browser.close();
    const bridges = [...Harness.#bridges];
    Harness.#bridges.clear();
    await Promise.all(bridges.map((b) => b.close()));
  }

  async #serve(route) {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      this.errors.push("refused request " + url.href);
      return route.abort("blockedbyclient");
    }
    let file = this.files[url.pathname];
    if (!file) {
      file = join(this.dist, decodeURIComponent(url.pathname));
      if (!file.startsWith(this.dist + sep) || !existsSync(file)) {
        this.errors.push("no file for " + url.pathname);
        return route.fulfill({ status: 404, headers: { "Content-Security-Policy": POLICY }, body: "Not Found" });
      }
    }
    return route.fulfill({
      status: 200,
      headers: {
        "Content-Type": TYPES[extname(file)] || "application/octet-stream",
        "Content-Security-Policy": POLICY,
      },
      body: readFileSync(file),
    });
  }

  labelOf(page) {
    for (const w of this.windows.values()) if (w.page === page) return w.label;
    return null;
  }

  async #invoke(page, text) {
    const label = this.labelOf(page);
    let call;
    try {
      call = JSON.parse(text);
    } catch {
      return JSON.stringify({ ok: false, text: "the call is no JSON" });
    }
    if (!call || typeof call.cmd !== "string") return JSON.stringify({ ok: false, text: "the call names no command" });
    const args = call.args && typeof call.args === "object" ? call.args : {};
    this.calls.push({ label, cmd: call.cmd, args });
    this.unanswered++;
    try {
      const value = call.cmd.startsWith("shell:") ? await this.#shell(label, call.cmd.slice(6), args) : await this.#command(label, call.cmd, args);
      return JSON.stringify({ ok: true, value: value === undefined ? null : value });
    } catch (e) {
      if (e instanceof CommandError) return JSON.stringify({ ok: false, error: e.error });
      return JSON.stringify({ ok: false, text: e instanceof Error ? e.message : String(e) });
    } finally {
      this.unanswered--;
    }
  }

  async #command(label, cmd, args) {
    if (this.handler) {
      const v = await this.handler(cmd, args, label);
      if (v !== Harness.PASS) return v;
    }
    const f = Object.hasOwn(this.fixtures, cmd) ? this.fixtures[cmd] : undefined;
    if (f === undefined && this.backend) return this.#forward(cmd, args);
    if (f === undefined) throw new Error(`command ${cmd} not found`);
    if (Object.hasOwn(f, "error")) throw new CommandError(f.error);
    if (Object.hasOwn(f, "text")) throw new Error(f.text);
    return f.value;
  }

  async #forward(cmd, args) {
    if (cmd === "settings_load") return structuredClone(this.settings);
    if (cmd === "settings_save") {
      this.settings = structuredClone(args.value ?? null);
      return null;
    }
    const r = await this.backend.request(cmd, args);
    // The events sent before the reply reach the pages first.
    await this.#delivered;
    if (r.ok) return r.value;
    if (Object.hasOwn(r, "error")) throw new CommandError(r.error);
    throw new Error(r.text);
  }

  #window(label) {
    const w = this.windows.get(label);
    if (!w) throw new Error("no window " + label);
    return w;
  }

  async #focus(label) {
    const before = this.focused;
    if (before === label) return;
    this.focused = label;
    await this.#window(label).page.bringToFront();
    if (before !== null && this.windows.has(before)) await this.emit("orvalin:focus-changed", false, before);
    await this.emit("orvalin:focus-changed", true, label);
  }

  async #destroy(label) {
    const w = this.#window(label);
    this.windows.delete(label);
    if (this.focused === label) this.focused = null;
    await w.page.close();
  }

  async #shell(from, name, args) {
    const target = () => this.#window(typeof args.label === "string" ? args.label : from);
    switch (name) {
      case "emit":
        if (typeof args.event !== "string") throw new Error("event is the event's name");
        await this.emit(args.event, args.payload ?? null, typeof args.to === "string" ? args.to : null);
        return null;
      case "window_current":
        return from;
      case "window_find":
        return this.windows.has(args.label);
      case "window_list":
        return [...this.windows.keys()];
      case "window_create": {
        const { label, url, ...options } = args;
        if (typeof label !== "string" || typeof url !== "string" || !url.startsWith("index.html")) {
          throw new Error("a window needs a label and a url on index.html");
        }
        if (this.windows.has(label)) {
          await this.#focus(label);
          return false;
        }
        await this.open(label, url.slice("index.html".length), options);
        return true;
      }
      case "window_state": {
        const w = target();
        return { label: w.label, title: w.title, focused: this.focused === w.label, ...w.options };
      }
      case "window_focus":
        await this.#focus(target().label);
        return null;
      case "window_close": {
        const w = target();
        if (w.holdsClose) await this.emit("orvalin:close-requested", null, w.label);
        else await this.#destroy(w.label);
        return null;
      }
      case "window_destroy":
        await this.#destroy(target().label);
        return null;
      case "window_hold_close":
        target().holdsClose = args.hold === true;
        return null;
      case "window_set_title":
        target().title = String(args.title);
        return null;
      case "window_set_size":
        await target().page.setViewportSize({ width: args.width, height: args.height });
        return null;
      case "window_set_keep_above":
      case "window_set_fullscreen":
      case "window_set_theme": {
        const key = { window_set_keep_above: "keepAbove", window_set_fullscreen: "fullscreen", window_set_theme: "theme" }[name];
        target().options[key] = key === "theme" ? args.theme : args.on === true;
        return null;
      }
      case "dialog_open":
      case "dialog_save":
      case "dialog_message": {
        const kind = name.slice(7);
        this.dialogsShown.push({ label: from, kind, options: args });
        if (this.dialogs.length === 0) throw new Error(`no answer scripted for the ${kind} dialog`);
        const answer = this.dialogs.shift();
        return typeof answer === "function" ? answer({ label: from, kind, options: args }) : answer;
      }
      case "clipboard_read_text":
        return this.clipboard;
      default:
        throw new Error(`command shell:${name} not found`);
    }
  }
}
