// What the GUI tests ask of the program's pages through WebDriver: waiting
// for a condition, visibility, the bundle's assets and its command wrapper.
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// Waits until `script` (a function body; the page's policy allows no eval,
// so it becomes part of the script sent) returns something truthy in the
// session's current window; that value, or null after `ms`.
export async function until(s, script, ms = 15000, ...args) {
  return s.executeAsync(
    `
    const done = arguments[arguments.length - 1];
    const args = [...arguments].slice(0, -1);
    const ms = args.shift();
    const probe = function () { ${script} };
    (async () => {
      for (const end = Date.now() + ms; Date.now() < end; ) {
        let v = null;
        try { v = probe.apply(null, args); } catch {}
        if (v) return done(v);
        await new Promise((r) => setTimeout(r, 25));
      }
      done(null);
    })();`,
    ms,
    ...args,
  );
}

export const visible = (sel) =>
  `const el = document.querySelector(${JSON.stringify(sel)}); return el && el.getClientRects().length > 0 ? true : null;`;

export async function shown(s, selector, ms) {
  return (await until(s, visible(selector), ms)) === true;
}

// The path of the bundle's asset in `dist` whose name matches `re`.
export function assetOf(dist, re) {
  const name = readdirSync(join(dist, "assets")).find((n) => re.test(n));
  return name ? "/assets/" + name : null;
}

// The bundle's command wrapper in the current window, as `window.md`.
export async function withApi(s, dist) {
  const r = await s.executeAsync(
    `
    const [src, done] = arguments;
    (window.md ? Promise.resolve(window.md) : import(src).then((m) => (window.md = m))).then(
      (m) => done(typeof m.api.cellLoad), (e) => done(String(e)));`,
    assetOf(dist, /^markdown-\w+\.js$/),
  );
  if (r !== "function") throw new Error("the bundle's command wrapper: " + r);
}

// The handle of the program's window whose URL ends with `fragment`, other
// than the current one; null after `ms`. The current window stays current.
export async function windowAt(s, fragment, ms = 10000) {
  const current = await s.windowHandle();
  for (const end = Date.now() + ms; Date.now() < end; ) {
    for (const h of await s.windowHandles()) {
      if (h === current) continue;
      await s.switchToWindow(h);
      const url = await s.url();
      await s.switchToWindow(current);
      if (url.endsWith(fragment)) return h;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return null;
}

// The current window as OUT/NAME.png, to see what a failed check saw.
export async function keepShot(s, out, tag, name) {
  try {
    mkdirSync(out, { recursive: true });
    writeFileSync(join(out, name + ".png"), await s.screenshot());
    process.stderr.write(`${tag}: the window as it was: ${join(out, name + ".png")}\n`);
  } catch {
    // the window may be gone
  }
}
