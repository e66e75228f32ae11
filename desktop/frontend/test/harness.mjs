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
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { dirname, extname, join, resolve, sep } from "node:path";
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

export class Harness {
  // `dist`: the bundle's folder. `fixtures`: replies by command name, or
  // the path of a JSON file of them. `handler(cmd, args, label)`: answers
  // first; it returns the value, throws a CommandError, or returns
  // Harness.PASS to leave the command to the fixtures. `files`: extra URL
  // paths served from source files ({"/test/shell.js": path}).
  static async start({ dist, fixtures = {}, handler = null, files = {} }) {
    if (!existsSync(join(dist, "index.html"))) throw new Error("no bundle in " + dist);
    const h = new Harness();
    h.dist = resolve(dist);
    h.fixtures = typeof fixtures === "string" ? JSON.parse(readFileSync(fixtures, "utf8")) : fixtures;
    h.handler = handler;
    h.files = files;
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
    await h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
    await h.context.route("**/*", (route) => h.#serve(route));
    await h.context.exposeBinding("orvalinTestInvoke", ({ page }, text) => h.#invoke(page, text));
    return h;
  }

  static PASS = Symbol("pass");

  windows = new Map(); // label → {page, title, options, holdsClose}
  calls = []; // every call: {label, cmd, args}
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
    try {
      const value = call.cmd.startsWith("shell:") ? await this.#shell(label, call.cmd.slice(6), args) : await this.#command(label, call.cmd, args);
      return JSON.stringify({ ok: true, value: value === undefined ? null : value });
    } catch (e) {
      if (e instanceof CommandError) return JSON.stringify({ ok: false, error: e.error });
      return JSON.stringify({ ok: false, text: e instanceof Error ? e.message : String(e) });
    }
  }

  async #command(label, cmd, args) {
    if (this.handler) {
      const v = await this.handler(cmd, args, label);
      if (v !== Harness.PASS) return v;
    }
    const f = Object.hasOwn(this.fixtures, cmd) ? this.fixtures[cmd] : undefined;
    if (f === undefined) throw new Error(`command ${cmd} not found`);
    if (Object.hasOwn(f, "error")) throw new CommandError(f.error);
    if (Object.hasOwn(f, "text")) throw new Error(f.text);
    return f.value;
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
