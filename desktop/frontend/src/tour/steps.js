// The tour's steps: small JSON objects that act on a window's page the way
// a user would (click, type, choose, scroll), run in the main window or
// sent to another one. Exactly one key of KINDS decides what a step does;
// `value`, `nth`, `within`, `to` and `words` only qualify it.
//
// Everything a step needs from the page comes through `env`, so the same
// code runs on a real page and on the unit tests' fake document:
//   {doc, sleep(ms), frames(), translate(key), keys (a Set of catalogue keys)}

export const KINDS = Object.freeze(["wait", "mask", "clickAll", "check", "click", "clickText", "fill", "select", "scroll", "scrollTo", "keys"]);

// Steps that need no settling time afterwards.
const QUICK = new Set(["wait", "mask", "clickAll", "keys"]);

const TRIES = 50;
const TRY_PAUSE_MS = 100;
const SETTLE_MS = 250;
const CLICK_ALL_PAUSE_MS = 80;
const CLICK_ALL_MAX = 50;

// The kind of a step; throws for anything that is not exactly one step.
export function stepKind(step) {
  if (step === null || typeof step !== "object" || Array.isArray(step)) throw new Error("kein Schritt: " + JSON.stringify(step));
  const found = KINDS.filter((k) => Object.hasOwn(step, k));
  if (found.length !== 1) throw new Error("kein Schritt: " + JSON.stringify(step));
  return found[0];
}

const isElement = (n) => n !== null && typeof n === "object" && typeof n.tagName === "string";
const isText = (n) =>
  n !== null && typeof n === "object" && (n.nodeType !== undefined ? n.nodeType === 3 : typeof n.data === "string" && !isElement(n));

// Takes part in the layout; an option counts as visible (its select may be
// closed).
export function visible(el) {
  if (!isElement(el)) return false;
  if (el.tagName.toUpperCase() === "OPTION") return true;
  return el.getClientRects().length > 0;
}

// A catalogue text when the text starts "t:", else the text.
export function resolveText(text, translate) {
  const s = String(text ?? "");
  return s.startsWith("t:") ? translate(s.slice(2)) : s;
}

// Looks for something `probe` gives (non-null), TRIES times with pauses.
async function retry(env, probe, failure) {
  for (let i = 0; i < TRIES; i++) {
    const found = probe();
    if (found !== null && found !== undefined) return found;
    if (i < TRIES - 1) await env.sleep(TRY_PAUSE_MS);
  }
  throw new Error(failure);
}

function nthVisible(root, selector, nth) {
  const all = [...root.querySelectorAll(selector)].filter(visible);
  return all[nth] ?? null;
}

function find(env, selector, nth = 0) {
  const n = Number.isSafeInteger(nth) && nth >= 0 ? nth : 0;
  return retry(env, () => nthVisible(env.doc, selector, n), "nicht gefunden: " + selector);
}

const CLICKABLE_TAGS = new Set(["BUTTON", "A", "LABEL"]);

function clickable(el) {
  return CLICKABLE_TAGS.has(el.tagName.toUpperCase()) || el.getAttribute("role") === "tab";
}

function* elementsUnder(root) {
  for (const c of root.childNodes ?? []) {
    if (!isElement(c)) continue;
    yield c;
    yield* elementsUnder(c);
  }
}

// The visible button, link, tab or label under `scope` whose trimmed text
// is `text`, else the first whose text holds it.
export function elementByText(scope, text) {
  const candidates = [...elementsUnder(scope)].filter((el) => clickable(el) && visible(el));
  const textOf = (el) => String(el.textContent ?? "").trim();
  return candidates.find((el) => textOf(el) === text) ?? candidates.find((el) => textOf(el).includes(text)) ?? null;
}

function fire(el, type) {
  const Ev = el.ownerDocument?.defaultView?.Event ?? globalThis.Event;
  el.dispatchEvent(new Ev(type, { bubbles: true }));
}

function scrollables(el) {
  const out = [el];
  for (const c of elementsUnder(el)) if (c.scrollHeight > c.clientHeight) out.push(c);
  return out;
}

// Replaces every occurrence of each key of `plain` and every whole-word
// occurrence of each key of `words` in a text; longer keys first, so a path
// is replaced before a part of it.
export function maskText(text, plain = {}, words = {}) {
  let out = String(text);
  const rows = [
    ...Object.entries(plain).map(([from, to]) => [from, to, false]),
    ...Object.entries(words).map(([from, to]) => [from, to, true]),
  ]
    .filter(([from]) => from !== "")
    .sort((a, b) => b[0].length - a[0].length);
  for (const [from, to, whole] of rows) {
    if (!out.includes(from)) continue;
    if (!whole) {
      out = out.split(from).join(String(to));
      continue;
    }
    const quoted = from.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    out = out.replace(new RegExp(`(?<![\\p{L}\\p{N}_])${quoted}(?![\\p{L}\\p{N}_])`, "gu"), () => String(to));
  }
  return out;
}

function* textNodesUnder(root) {
  for (const c of root.childNodes ?? []) {
    if (isText(c)) yield c;
    else if (isElement(c)) {
      const tag = c.tagName.toUpperCase();
      if (tag === "SCRIPT" || tag === "STYLE") continue;
      yield* textNodesUnder(c);
    }
  }
}

const MASKED_ATTRIBUTES = ["title", "placeholder"];

// Masks the page: text nodes, the values of inputs and text areas, and the
// title and placeholder attributes. Answers how many places changed.
export function maskPage(doc, plain = {}, words = {}) {
  let changed = 0;
  const root = doc.body ?? doc.documentElement;
  for (const node of textNodesUnder(root)) {
    const next = maskText(node.data, plain, words);
    if (next !== node.data) {
      node.data = next;
      changed++;
    }
  }
  for (const el of elementsUnder(root)) {
    const tag = el.tagName.toUpperCase();
    if ((tag === "INPUT" || tag === "TEXTAREA") && typeof el.value === "string") {
      const next = maskText(el.value, plain, words);
      if (next !== el.value) {
        el.value = next;
        changed++;
      }
    }
    for (const name of MASKED_ATTRIBUTES) {
      const v = el.getAttribute(name);
      if (v === null) continue;
      const next = maskText(v, plain, words);
      if (next !== v) {
        el.setAttribute(name, next);
        changed++;
      }
    }
  }
  return changed;
}

// Catalogue keys the page shows where a text belongs: visible text nodes,
// titles and placeholders that are exactly a key. Each key once, in page
// order.
export function shownKeys(doc, keys) {
  const found = new Set();
  const root = doc.body ?? doc.documentElement;
  const isKey = (s) => typeof s === "string" && keys.has(s.trim());
  for (const node of textNodesUnder(root)) {
    if (isKey(node.data) && visible(node.parentNode)) found.add(node.data.trim());
  }
  for (const el of elementsUnder(root)) {
    if (!visible(el)) continue;
    for (const name of MASKED_ATTRIBUTES) {
      const v = el.getAttribute(name);
      if (isKey(v)) found.add(v.trim());
    }
  }
  return [...found];
}

async function settle(env) {
  await env.sleep(SETTLE_MS);
  await env.frames();
}

// Runs one step; rejects with the step's failure text.
export async function runStep(step, env) {
  const kind = stepKind(step);
  const doc = env.doc;
  switch (kind) {
    case "wait":
      await env.sleep(Math.max(0, Number(step.wait) || 0));
      break;
    case "mask": {
      const plain = step.mask && typeof step.mask === "object" ? step.mask : {};
      const words = step.words && typeof step.words === "object" ? step.words : {};
      maskPage(doc, plain, words);
      break;
    }
    case "keys": {
      const shown = shownKeys(doc, env.keys);
      if (shown.length > 0) throw new Error("Text fehlt: " + shown.join(", "));
      break;
    }
    case "clickAll": {
      for (let i = 0; i < CLICK_ALL_MAX; i++) {
        const el = nthVisible(doc, step.clickAll, 0);
        if (el === null) break;
        el.click();
        await env.sleep(CLICK_ALL_PAUSE_MS);
      }
      await env.frames();
      break;
    }
    case "check": {
      const box = await find(env, step.check);
      if (Boolean(box.checked) !== Boolean(step.value)) box.click();
      break;
    }
    case "click":
      (await find(env, step.click, step.nth)).click();
      break;
    case "clickText": {
      const text = resolveText(step.clickText, env.translate);
      const scope = step.within ? await find(env, step.within) : doc.body;
      const el = await retry(env, () => elementByText(scope, text), "Text nicht gefunden: " + text);
      el.click();
      break;
    }
    case "fill": {
      const field = await find(env, step.fill, step.nth);
      field.focus();
      field.value = resolveText(step.value, env.translate);
      fire(field, "input");
      fire(field, "change");
      break;
    }
    case "select": {
      const sel = await find(env, step.select);
      sel.value = String(step.value);
      fire(sel, "change");
      break;
    }
    case "scroll": {
      const el = await find(env, step.scroll);
      const to = step.to ?? 0;
      for (const box of scrollables(el)) box.scrollTop = to === "end" ? box.scrollHeight : Number(to) || 0;
      break;
    }
    case "scrollTo":
      (await find(env, step.scrollTo)).scrollIntoView({ block: "start" });
      break;
  }
  if (!QUICK.has(kind)) await settle(env);
}

// The page's env: the real document, timers and animation frames.
export function pageEnv(translate, keys) {
  return {
    doc: globalThis.document,
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    frames: () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
    translate,
    keys,
  };
}
