// A tiny stand-in for the page's document in unit tests: enough elements,
// classes, attributes, style properties and click listeners for the core
// modules, and a record of every markup assignment so tests can prove a
// text never went in as markup.

class FakeClassList {
  constructor(el) {
    this.el = el;
  }
  #names() {
    return this.el.className.split(/\s+/).filter(Boolean);
  }
  add(...names) {
    this.el.className = [...new Set([...this.#names(), ...names])].join(" ");
  }
  remove(...names) {
    this.el.className = this.#names().filter((n) => !names.includes(n)).join(" ");
  }
  contains(name) {
    return this.#names().includes(name);
  }
}

export class FakeElement {
  constructor(doc, tag) {
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
    this.className = "";
    this.classList = new FakeClassList(this);
    this.children = [];
    this.parentNode = null;
    this.attributes = {};
    this.listeners = {};
    this.disabled = false;
    this.text = "";
    const props = {};
    this.style = {
      setProperty: (k, v) => {
        props[k] = String(v);
      },
      getPropertyValue: (k) => props[k] ?? "",
    };
  }
  get textContent() {
    return this.text + this.children.map((c) => c.textContent).join("");
  }
  set textContent(v) {
    this.children = [];
    this.text = String(v);
  }
  set innerHTML(v) {
    this.ownerDocument.markup.push(String(v));
    this.children = [];
    this.text = String(v);
  }
  append(...nodes) {
    for (const n of nodes) {
      n.remove();
      n.parentNode = this;
      this.children.push(n);
    }
  }
  remove() {
    if (!this.parentNode) return;
    const siblings = this.parentNode.children;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentNode = null;
  }
  setAttribute(k, v) {
    this.attributes[k] = String(v);
  }
  getAttribute(k) {
    return this.attributes[k] ?? null;
  }
  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }
  dispatch(type, event = {}) {
    for (const fn of this.listeners[type] ?? []) fn({ type, target: this, ...event });
  }
}

export function fakeDocument() {
  const doc = { markup: [] };
  doc.createElement = (tag) => new FakeElement(doc, tag);
  doc.documentElement = doc.createElement("html");
  doc.body = doc.createElement("body");
  doc.documentElement.append(doc.body);
  return doc;
}
