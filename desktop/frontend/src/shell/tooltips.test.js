import { test } from "node:test";
import assert from "node:assert/strict";
import { fakeDocument, FakeEvent } from "../core/fakedom.testutil.js";
import { installTooltips, placeTip } from "./tooltips.js";

test("the tip sits centred below, stays inside the window, flips above at the bottom", () => {
  const view = { width: 800, height: 600 };
  const size = { width: 100, height: 30 };
  const cases = [
    // [element box, where the tip goes]
    [{ left: 300, top: 100, width: 40, bottom: 120 }, { left: 270, top: 126 }],
    [{ left: 0, top: 100, width: 20, bottom: 120 }, { left: 6, top: 126 }],
    [{ left: 780, top: 100, width: 20, bottom: 120 }, { left: 694, top: 126 }],
    [{ left: 300, top: 550, width: 40, bottom: 570 }, { left: 270, top: 514 }],
    // exactly fits below: bottom edge at 600 - 6
    [{ left: 300, top: 540, width: 40, bottom: 558 }, { left: 270, top: 564 }],
  ];
  for (const [rect, want] of cases) assert.deepEqual(placeTip(rect, size, view), want, JSON.stringify(rect));
});

function page() {
  const doc = fakeDocument();
  const win = doc.defaultView;
  win.innerWidth = 800;
  win.innerHeight = 600;
  const make = doc.createElement;
  doc.createElement = (tag) => {
    const el = make(tag);
    el.style = {};
    el.getBoundingClientRect = () => ({ left: 100, top: 100, width: 50, height: 20, bottom: 120 });
    return el;
  };
  const pending = [];
  const timers = {
    setTimeout: (fn, ms) => pending.push({ fn, ms, live: true }) - 1,
    clearTimeout: (id) => {
      if (pending[id]) pending[id].live = false;
    },
  };
  const fire = () => {
    for (const t of pending.splice(0)) if (t.live) t.fn();
  };
  const stop = installTooltips(doc, timers);
  const tip = () => doc.querySelector(".ov-tip");
  const move = (from, to) => {
    if (from) from.dispatchEvent(new FakeEvent("mouseout", { bubbles: true, relatedTarget: to }));
    if (to) to.dispatchEvent(new FakeEvent("mouseover", { bubbles: true, relatedTarget: from }));
  };
  return { doc, win, pending, fire, stop, tip, move };
}

test("a title waits 450 ms, shows as text in one shared element, and returns on leaving", () => {
  const p = page();
  const button = p.doc.body.appendChild(p.doc.createElement("button"));
  button.setAttribute("title", "<b>Save</b>\nCtrl+S");
  const icon = button.appendChild(p.doc.createElement("span"));
  const other = p.doc.body.appendChild(p.doc.createElement("div"));

  p.move(null, icon);
  assert.equal(button.getAttribute("title"), null, "the native tooltip never shows");
  assert.equal(p.pending.length, 1);
  assert.equal(p.pending[0].ms, 450);
  assert.equal(p.tip(), null);
  // Moving inside the element keeps the one timer.
  p.move(icon, button);
  assert.equal(p.pending.length, 1);
  p.fire();
  const tip = p.tip();
  assert.equal(tip.hidden, false);
  assert.equal(tip.getAttribute("role"), "tooltip");
  assert.equal(tip.textContent, "<b>Save</b>\nCtrl+S");
  assert.equal(tip.children.length, 0, "markup stays text");
  assert.deepEqual([tip.style.left, tip.style.top], ["100px", "126px"]);

  p.move(button, other);
  assert.equal(tip.hidden, true);
  assert.equal(button.getAttribute("title"), "<b>Save</b>\nCtrl+S");

  const second = p.doc.body.appendChild(p.doc.createElement("a"));
  second.setAttribute("title", "Other");
  p.move(other, second);
  p.fire();
  assert.equal(p.doc.querySelectorAll(".ov-tip").length, 1);
  assert.equal(p.tip().textContent, "Other");
});

test("presses, wheel, scroll, keys and a lost focus hide it at once; modifier keys do not", () => {
  for (const [target, type, init] of [
    ["el", "mousedown", {}],
    ["el", "wheel", {}],
    ["el", "scroll", {}],
    ["el", "keydown", { key: "a" }],
    ["el", "keydown", { key: "Escape" }],
    ["win", "blur", {}],
  ]) {
    const p = page();
    const el = p.doc.body.appendChild(p.doc.createElement("button"));
    el.setAttribute("title", "Tip");
    p.move(null, el);
    p.fire();
    assert.equal(p.tip().hidden, false);
    (target === "win" ? p.win : el).dispatchEvent(new FakeEvent(type, init));
    assert.equal(p.tip().hidden, true, type + " " + (init.key ?? ""));
  }
  for (const key of ["Shift", "Meta", "Control", "Alt", "CapsLock"]) {
    const p = page();
    const el = p.doc.body.appendChild(p.doc.createElement("button"));
    el.setAttribute("title", "Tip");
    p.move(null, el);
    p.fire();
    el.dispatchEvent(new FakeEvent("keydown", { key }));
    assert.equal(p.tip().hidden, false, key);
  }
  // A press before the delay ends cancels it.
  const p = page();
  const el = p.doc.body.appendChild(p.doc.createElement("button"));
  el.setAttribute("title", "Tip");
  p.move(null, el);
  el.dispatchEvent(new FakeEvent("mousedown", {}));
  p.fire();
  assert.equal(p.tip(), null);
});

test("a title changed while pending is taken over; blank titles and removed elements show nothing", () => {
  const p = page();
  const el = p.doc.body.appendChild(p.doc.createElement("button"));
  el.setAttribute("title", "Old");
  p.move(null, el);
  el.setAttribute("title", "New");
  p.fire();
  assert.equal(p.tip().textContent, "New");
  p.move(el, null);
  assert.equal(el.getAttribute("title"), "New");

  const blank = p.doc.body.appendChild(p.doc.createElement("span"));
  blank.setAttribute("title", "  ");
  p.move(null, blank);
  assert.equal(p.pending.length, 0);
  assert.equal(blank.getAttribute("title"), "  ");

  const gone = p.doc.body.appendChild(p.doc.createElement("button"));
  gone.setAttribute("title", "Gone");
  p.move(null, gone);
  p.doc.body.removeChild(gone);
  p.fire();
  assert.equal(p.tip().hidden, true);
});
