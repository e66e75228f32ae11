// A thin W3C WebDriver client over Node's fetch, for WebKitWebDriver driving
// `orvalin --automation`.
//
// The program keeps its pages on orvalin://app/index.html: a session starts
// on the page the program opened and can never navigate elsewhere (a
// navigation is refused and times out), so there is no navigate call here.
// State is reset by a new session, which starts a new program.
//
//   const driver = await Driver.start();
//   const s = await driver.session(programPath, ["--automation"]);
//   const el = await s.findElement("#app");
//   ...
//   await s.delete();
//   await driver.stop();
import { spawn } from "node:child_process";
import { accessSync, constants } from "node:fs";
import { createServer } from "node:net";
import { delimiter, join } from "node:path";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// A W3C error reply: `error` is the error code ("no such window", ...).
export class WebDriverError extends Error {
  constructor(method, path, status, error, message) {
    super(`${method} ${path}: ${status} ${error}${message ? ": " + message : ""}`);
    this.status = status;
    this.error = error;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function request(base, method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["content-type"] = "application/json; charset=utf-8";
    init.body = JSON.stringify(body);
  }
  const r = await fetch(base + path, init);
  const text = await r.text();
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new WebDriverError(method, path, r.status, "invalid reply", text.slice(0, 200));
  }
  const v = reply && reply.value;
  if (!r.ok || (v && typeof v === "object" && typeof v.error === "string")) {
    throw new WebDriverError(method, path, r.status, v && v.error ? v.error : "unknown error", v && v.message);
  }
  return v;
}

export class Driver {
  // Whether `program` is on the PATH.
  static available(program = "WebKitWebDriver") {
    return (process.env.PATH || "").split(delimiter).some((dir) => {
      try {
        accessSync(join(dir, program), constants.X_OK);
        return true;
      } catch {
        return false;
      }
    });
  }

  // Starts WebKitWebDriver on a free loopback port; it is ready once its
  // status says so. A port taken in between costs one more try.
  static async start({ program = "WebKitWebDriver", log = process.stderr } = {}) {
    let last;
    for (let attempt = 0; attempt < 3; ++attempt) {
      const port = await freePort();
      const child = spawn(program, [`--host=127.0.0.1`, `--port=${port}`], { stdio: ["ignore", "pipe", "pipe"] });
      child.stdout.on("data", (d) => log.write(d));
      child.stderr.on("data", (d) => log.write(d));
      let exited = false;
      child.on("exit", () => (exited = true));
      const spawnError = new Promise((resolve) => child.on("error", resolve));
      const d = new Driver(child, `http://127.0.0.1:${port}`);
      for (let waited = 0; waited < 10000 && !exited; waited += 50) {
        const failed = await Promise.race([spawnError, sleep(50).then(() => null)]);
        if (failed) throw new Error(`${program}: ${failed.message}`);
        try {
          const st = await request(d.base, "GET", "/status");
          if (st && st.ready) return d;
        } catch (e) {
          last = e;
        }
      }
      await d.stop();
      last = last || new Error(`${program} ended at start`);
    }
    throw new Error(`${program} did not start: ${last && last.message}`);
  }

  constructor(child, base) {
    this.child = child;
    this.base = base;
  }

  // A new session: the driver starts `binary` with `args` and drives the
  // view the program hands it.
  async session(binary, args = [], extra = {}) {
    const caps = { alwaysMatch: { "webkitgtk:browserOptions": { binary, args }, ...extra } };
    const v = await request(this.base, "POST", "/session", { capabilities: caps });
    return new Session(this.base, v.sessionId, v.capabilities);
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const gone = new Promise((r) => this.child.on("exit", r));
    this.child.kill("SIGTERM");
    await Promise.race([gone, sleep(5000)]);
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Milliseconds for scripts, page loads and finding elements.
  timeouts(t) {
    return this.cmd("POST", "/timeouts", t);
  }

  url() {
    return this.cmd("GET", "/url");
  }

  title() {
    return this.cmd("GET", "/title");
  }

  // Element references are the W3C objects, so they can be passed to
  // execute() as arguments.
  findElement(css) {
    return this.cmd("POST", "/element", { using: "css selector", value: css });
  }

  findElements(css) {
    return this.cmd("POST", "/elements", { using: "css selector", value: css });
  }

  click(el) {
    return this.cmd("POST", `/element/${el[ELEMENT]}/click`, {});
  }

  sendKeys(el, text) {
    return this.cmd("POST", `/element/${el[ELEMENT]}/value`, { text });
  }

  text(el) {
    return this.cmd("GET", `/element/${el[ELEMENT]}/text`);
  }

  // The script is a function body; `arguments` holds `args`.
  execute(script, ...args) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }

  // The script ends by calling its last argument with the result.
  executeAsync(script, ...args) {
    return this.cmd("POST", "/execute/async", { script, args });
  }

  // Moves the mouse pointer to (x, y) of the view, so that no hover state
  // hangs on where the last click was.
  pointerMove(x, y) {
    const move = { type: "pointerMove", duration: 0, origin: "viewport", x, y };
    return this.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [move] }] });
  }

  // The view's visible part as PNG bytes.
  async screenshot() {
    return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
  }

  windowHandle() {
    return this.cmd("GET", "/window");
  }

  windowHandles() {
    return this.cmd("GET", "/window/handles");
  }

  switchToWindow(handle) {
    return this.cmd("POST", "/window", { handle });
  }

  newWindow() {
    return this.cmd("POST", "/window/new", { type: "window" });
  }

  windowRect() {
    return this.cmd("GET", "/window/rect");
  }

  setWindowRect(rect) {
    return this.cmd("POST", "/window/rect", rect);
  }

  // Closes the session's windows; the driver then ends the program.
  delete() {
    return request(this.base, "DELETE", `/session/${this.id}`);
  }
}

// Width and height from a PNG's header, or null when it is no PNG.
export function pngSize(buf) {
  const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (buf.length < 24 || !sig.every((b, i) => buf[i] === b) || buf.toString("latin1", 12, 16) !== "IHDR") return null;
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

// Runs `checks(session, fail)` in one session on `program --automation
// ...args` ("--fixture": on the fixture pages) and ends the process: 0 when every check passed, 1 when one failed or nothing
// ended within `seconds`, 77 (skipped) without WebKitWebDriver. Lines on
// standard error start with `tag`.
export async function runSessionChecks(tag, program, args, checks, seconds = 150) {
  if (!Driver.available()) {
    process.stderr.write(`${tag}: skipped: no WebKitWebDriver (package webkit2gtk-driver)\n`);
    process.exit(77);
  }
  const fails = [];
  const fail = (text) => {
    fails.push(text);
    process.stderr.write(`${tag}: FAILED: ${text}\n`);
  };
  const guard = setTimeout(() => {
    process.stderr.write(`${tag}: FAILED: no end within ${seconds} seconds\n`);
    process.exit(1);
  }, seconds * 1000);
  let driver;
  try {
    driver = await Driver.start();
    const s = await driver.session(program, ["--automation", ...args]);
    try {
      await checks(s, fail);
    } finally {
      await s.delete();
    }
  } catch (e) {
    fail(e && e.stack ? e.stack : String(e));
  } finally {
    if (driver) await driver.stop();
    clearTimeout(guard);
  }
  process.stderr.write(`${tag}: ${fails.length === 0 ? "passed" : fails.length + " checks failed"}\n`);
  process.exit(fails.length === 0 ? 0 : 1);
}
