// One shared tooltip element in place of the native tooltips of `title`
// attributes: it waits a little, never covers the pointer's element, stays
// inside the window and keeps the title's line breaks.

const DELAY_MS = 450;
const GAP = 6;
const QUIET_KEYS = new Set(["Shift", "Meta", "Control", "Alt", "CapsLock"]);

const isBlank = (t) => typeof t !== "string" || t.trim() === "";

// Where the tip goes: centred below the element, GAP pixels away and kept
// GAP pixels inside the window; above the element when it would leave the
// window at the bottom. `rect` is the element's box, `size` the tip's.
export function placeTip(rect, size, view) {
  const maxLeft = view.width - size.width - GAP;
  let left = rect.left + rect.width / 2 - size.width / 2;
  left = Math.max(GAP, Math.min(left, maxLeft));
  let top = rect.bottom + GAP;
  if (top + size.height > view.height - GAP) top = rect.top - GAP - size.height;
  return { left: Math.round(left), top: Math.round(top) };
}

function inside(node, el) {
  for (let n = node; n; n = n.parentNode) if (n === el) return true;
  return false;
}

function titledFrom(node) {
  for (let n = node; n && typeof n.getAttribute === "function"; n = n.parentNode) {
    if (!isBlank(n.getAttribute("title"))) return n;
  }
  return null;
}

function connected(el, doc) {
  return inside(el, doc.documentElement);
}

// Installs the tooltips in a document; returns a function that removes them.
export function installTooltips(doc = globalThis.document, timers = globalThis) {
  const win = doc.defaultView;
  let tip = null;
  // Listeners sit on the window in the capture phase, so scrolls inside
  // any element reach them too.
  // The element under the pointer whose title we hold: {el, text, timer}.
  let active = null;

  function tipElement() {
    if (!tip || !connected(tip, doc)) {
      tip = doc.createElement("div");
      tip.className = "ov-tip";
      tip.setAttribute("role", "tooltip");
      tip.hidden = true;
      doc.body.appendChild(tip);
    }
    return tip;
  }

  function hide() {
    if (active && active.timer !== null) {
      timers.clearTimeout(active.timer);
      active.timer = null;
    }
    if (tip) tip.hidden = true;
  }

  // A title the page set while we held the old one is the one to show.
  function takeOver() {
    const now = active.el.getAttribute("title");
    if (!isBlank(now)) {
      active.text = now;
      active.el.removeAttribute("title");
    }
  }

  function end() {
    if (!active) return;
    hide();
    takeOver();
    active.el.setAttribute("title", active.text);
    active = null;
  }

  function show() {
    active.timer = null;
    if (!connected(active.el, doc)) {
      active = null;
      return;
    }
    takeOver();
    const t = tipElement();
    t.textContent = active.text;
    t.hidden = false;
    const r = active.el.getBoundingClientRect();
    const box = t.getBoundingClientRect();
    const at = placeTip(r, { width: box.width, height: box.height }, { width: win.innerWidth, height: win.innerHeight });
    t.style.left = at.left + "px";
    t.style.top = at.top + "px";
  }

  function over(e) {
    if (active && inside(e.target, active.el)) return;
    const el = titledFrom(e.target);
    if (!el) return;
    end();
    active = { el, text: el.getAttribute("title"), timer: null };
    el.removeAttribute("title");
    active.timer = timers.setTimeout(show, DELAY_MS);
  }

  function out(e) {
    if (!active) return;
    if (e.relatedTarget && inside(e.relatedTarget, active.el)) return;
    end();
  }

  function key(e) {
    if (!QUIET_KEYS.has(e.key)) hide();
  }

  const on = [
    [win, "mouseover", over, true],
    [win, "mouseout", out, true],
    [win, "mousedown", hide, true],
    [win, "wheel", hide, { capture: true, passive: true }],
    [win, "scroll", hide, true],
    [win, "keydown", key, true],
    [win, "blur", hide, false],
  ];
  for (const [target, type, fn, opt] of on) target.addEventListener(type, fn, opt);
  return () => {
    end();
    for (const [target, type, fn, opt] of on) target.removeEventListener(type, fn, opt);
  };
}
