import { test, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { FakeEvent, fakeDocument } from "./fakedom.testutil.js";
import { toast, installErrorDisplay } from "./toast.js";

let doc;
let timers;
const realSetTimeout = globalThis.setTimeout;

beforeEach(() => {
  doc = fakeDocument();
  globalThis.document = doc;
  timers = [];
  globalThis.setTimeout = (fn, ms) => timers.push({ fn, ms });
});
afterEach(() => {
  globalThis.setTimeout = realSetTimeout;
  delete globalThis.document;
});

const container = () => doc.body.children.find((c) => c.className === "toasts");

test("toasts stack in one container, newest lowest, with their kind's class", () => {
  toast("first");
  toast("saved", "ok");
  toast("failed", "error", 10000);
  toast("odd", "<img>");
  assert.equal(doc.body.children.filter((c) => c.className === "toasts").length, 1);
  assert.deepEqual(
    container().children.map((t) => [t.className, t.textContent]),
    [
      ["toast toast-info", "first"],
      ["toast toast-ok", "saved"],
      ["toast toast-error", "failed"],
      ["toast toast-info", "odd"],
    ],
  );
});

test("markup in a toast shows literally", () => {
  const names = ['<img src=x onerror="alert(1)">', "Realm <b>Nord</b> & Süd", "</div><script>x()</script>"];
  for (const n of names) toast(n, "error");
  assert.deepEqual(container().children.map((t) => t.textContent), names);
  assert.deepEqual(doc.markup, [], "no toast text went in as markup");
});

test("a toast leaves after its time, at once when clicked, and others stay", () => {
  const a = toast("a");
  const b = toast("b", "ok", 1200);
  const c = toast("c", "error", 10000);
  assert.deepEqual(timers.map((t) => t.ms), [4500, 1200, 10000]);
  b.click();
  assert.deepEqual(container().children, [a, c]);
  timers[0].fn();
  assert.deepEqual(container().children, [c]);
  timers[1].fn(); // the clicked one's timer finds it gone
  assert.deepEqual(container().children, [c]);
});

test("uncaught errors and unhandled rejections become ten-second error toasts", () => {
  const win = doc.defaultView;
  installErrorDisplay(win);
  win.dispatchEvent(new FakeEvent("error", { error: new TypeError("x is <undefined>"), message: "Uncaught TypeError" }));
  win.dispatchEvent(new FakeEvent("error", { error: null, message: "Script error." }));
  win.dispatchEvent(new FakeEvent("unhandledrejection", { reason: { code: "WEIRD", key: "WEIRD.x", params: {}, message: "<b>bad</b>" } }));
  win.dispatchEvent(new FakeEvent("unhandledrejection", { reason: undefined }));
  assert.deepEqual(
    container().children.map((t) => [t.className, t.textContent]),
    [
      ["toast toast-error", "x is <undefined>"],
      ["toast toast-error", "Script error."],
      ["toast toast-error", "<b>bad</b>"],
    ],
  );
  assert.deepEqual(timers.map((t) => t.ms), [10000, 10000, 10000]);
  assert.deepEqual(doc.markup, []);
});
