// A small stand-in for the page's document in unit tests: elements, text
// nodes, attributes, classes, style properties, events with capture and
// bubbling, and the few selectors the front end's own code uses (".class",
// "tag", "[attr]", "[attr=\"v\"]", and descendant chains of those).
// Every innerHTML assignment is kept in `doc.markup`, so a test proves a
// text never went in as markup by finding that record empty; the markup
// itself stays one literal text node, it is never parsed.

class Node {
  constructor(doc) {
    this.ownerDocument = doc;
    this.parentNode = null;
    this.childNodes = [];
  }
  get textContent() {
    return this.childNodes.map((c) => c.textContent).join("");
  }
  set textContent(text) {
    const t = String(text ?? "");
    this.replaceChildren(...(t ? [this.ownerDocument.createTextNode(t)] : []));
  }
  appendChild(child) {
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.push(child);
    return child;
  }
  append(...nodes) {
    for (const n of nodes) this.appendChild(typeof n === "string" ? this.ownerDocument.createTextNode(n) : n);
  }
  remove() {
    if (this.parentNode) this.parentNode.removeChild(this);
  }
  removeChild(child) {
    this.childNodes = this.childNodes.filter((c) => c !== child);
    child.parentNode = null;
    return child;
  }
  replaceChildren(...nodes) {
    for (const c of this.childNodes) c.parentNode = null;
    this.childNodes = [];
    for (const n of nodes) this.appendChild(n);
  }
}

class Text extends Node {
  constructor(doc, text) {
    super(doc);
    this.data = text;
  }
  get textContent() {
    return this.data;
  }
  set textContent(text) {
    this.data = String(text);
  }
}

function parseSimple(sel) {
  const m = /^([a-z0-9]*)((?:\.[\w-]+)*)(?:\[([\w-]+)(?:="([^"]*)")?\])?$/i.exec(sel);
  if (!m) throw new Error("selector not supported: " + sel);
  return {
    tag: m[1] ? m[1].toLowerCase() : null,
    classes: m[2] ? m[2].slice(1).split(".") : [],
    attr: m[3] ?? null,
    value: m[4] ?? null,
  };
}

function matchesSimple(el, s) {
  if (!(el instanceof Element)) return false;
  if (s.tag && el.tagName.toLowerCase() !== s.tag) return false;
  for (const c of s.classes) if (!el.classList.contains(c)) return false;
  if (s.attr !== null) {
    if (!el.hasAttribute(s.attr)) return false;
    if (s.value !== null && el.getAttribute(s.attr) !== s.value) return false;
  }
  return true;
}

function matches(el, selector) {
  const parts = selector.trim().split(/\s+/).map(parseSimple);
  if (!matchesSimple(el, parts[parts.length - 1])) return false;
  let i = parts.length - 2;
  let up = el.parentNode;
  while (i >= 0 && up) {
    if (matchesSimple(up, parts[i])) i--;
    up = up.parentNode;
  }
  return i < 0;
}

class Element extends Node {
  constructor(doc, tag) {
    super(doc);
    this.tagName = tag.toUpperCase();
    this.attributes = new Map();
    this.listeners = [];
    this.dataset = {};
    this.value = "";
    this.disabled = false;
    this.clicks = 0;
    const props = new Map();
    this.style = {
      setProperty: (name, value) => props.set(name, String(value)),
      getPropertyValue: (name) => props.get(name) ?? "",
    };
  }
  get className() {
    return this.getAttribute("class") ?? "";
  }
  set className(v) {
    this.setAttribute("class", v);
  }
  get classList() {
    const el = this;
    const list = () => el.className.split(/\s+/).filter(Boolean);
    return {
      contains: (c) => list().includes(c),
      add: (...names) => { el.className = [...new Set([...list(), ...names])].join(" "); },
      remove: (...names) => { el.className = list().filter((x) => !names.includes(x)).join(" "); },
      toggle: (c, force) => {
        const on = force === undefined ? !list().includes(c) : !!force;
        if (on) el.classList.add(c);
        else el.classList.remove(c);
        return on;
      },
    };
  }
  get hidden() {
    return this.hasAttribute("hidden");
  }
  set hidden(v) {
    if (v) this.setAttribute("hidden", "");
    else this.removeAttribute("hidden");
  }
  set innerHTML(markup) {
    this.ownerDocument.markup.push(String(markup));
    this.textContent = markup;
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
  hasAttribute(name) {
    return this.attributes.has(name);
  }
  removeAttribute(name) {
    this.attributes.delete(name);
  }
  get children() {
    return this.childNodes.filter((c) => c instanceof Element);
  }
  addEventListener(type, fn, options) {
    const capture = options === true || (typeof options === "object" && options !== null && !!options.capture);
    this.listeners.push({ type, fn, capture });
  }
  removeEventListener(type, fn, options) {
    const capture = options === true || (typeof options === "object" && options !== null && !!options.capture);
    this.listeners = this.listeners.filter((l) => !(l.type === type && l.fn === fn && l.capture === capture));
  }
  dispatchEvent(event) {
    return dispatch(this, event);
  }
  matches(selector) {
    return matches(this, selector);
  }
  closest(selector) {
    for (let el = this; el instanceof Element; el = el.parentNode) {
      if (matches(el, selector)) return el;
    }
    return null;
  }
  querySelectorAll(selector) {
    const out = [];
    const walk = (n) => {
      for (const c of n.childNodes) {
        if (c instanceof Element) {
          if (matches(c, selector)) out.push(c);
          walk(c);
        }
      }
    };
    walk(this);
    return out;
  }
  querySelector(selector) {
    return this.querySelectorAll(selector)[0] ?? null;
  }
  focus() {
    this.ownerDocument.activeElement = this;
  }
  select() {
    this.selected = true;
  }
  click() {
    this.clicks++;
    this.dispatchEvent(new FakeEvent("click"));
  }
  scrollIntoView() {
    this.scrolled = (this.scrolled ?? 0) + 1;
  }
  // Laid out unless it or an ancestor is hidden.
  getClientRects() {
    return this.closest("[hidden]") ? [] : [{}];
  }
}

export class FakeEvent {
  constructor(type, init = {}) {
    Object.assign(this, init);
    this.type = type;
    this.bubbles = init.bubbles ?? false;
    this.defaultPrevented = false;
    this.propagationStopped = false;
    this.isTrusted = init.isTrusted ?? false;
  }
  preventDefault() {
    this.defaultPrevented = true;
  }
  stopPropagation() {
    this.propagationStopped = true;
  }
  stopImmediatePropagation() {
    this.propagationStopped = true;
  }
}

// Capture from the top down to the target, then bubble back up (when the
// event bubbles); the document's window is the top of the path.
function dispatch(target, event) {
  event.target = target;
  const path = [];
  for (let n = target; n; n = n.parentNode) path.push(n);
  const win = target.ownerDocument.defaultView;
  if (win) path.push(win);
  const run = (node, capture) => {
    for (const l of [...node.listeners]) {
      if (l.type === event.type && l.capture === capture) l.fn.call(node, event);
    }
  };
  for (let i = path.length - 1; i >= 0 && !event.propagationStopped; i--) run(path[i], true);
  if (!event.propagationStopped) run(target, false);
  if (event.bubbles) {
    for (let i = 1; i < path.length && !event.propagationStopped; i++) run(path[i], false);
  }
  return !event.defaultPrevented;
}

class FakeWindow {
  constructor() {
    this.listeners = [];
    this.parentNode = null;
  }
}
FakeWindow.prototype.addEventListener = Element.prototype.addEventListener;
FakeWindow.prototype.removeEventListener = Element.prototype.removeEventListener;
FakeWindow.prototype.dispatchEvent = function (event) {
  event.target = this;
  for (const l of [...this.listeners]) if (l.type === event.type) l.fn.call(this, event);
  return !event.defaultPrevented;
};

export function fakeDocument() {
  const doc = {
    markup: [],
    activeElement: null,
    focused: true,
    createElement: (tag) => new Element(doc, tag),
    createElementNS: (_ns, tag) => new Element(doc, tag),
    createTextNode: (text) => new Text(doc, text),
    hasFocus: () => doc.focused,
  };
  doc.defaultView = new FakeWindow();
  doc.documentElement = new Element(doc, "html");
  doc.body = doc.documentElement.appendChild(new Element(doc, "body"));
  doc.querySelector = (s) => doc.documentElement.querySelector(s);
  doc.querySelectorAll = (s) => doc.documentElement.querySelectorAll(s);
  doc.listeners = [];
  return doc;
}
