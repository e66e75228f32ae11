import { test } from "node:test";
import assert from "node:assert/strict";
import { EVENT_DO, EVENT_DONE, EVENT_READY, createAgent, createRelay } from "./relay.js";

// Windows joined by an event bus: each has its listeners; emitTo reaches
// the one labelled so. Sleeps are recorded and resolve at once, except
// those the test holds (`hold` decides by the length).
function bus() {
  const listeners = new Map(); // label → [{event, fn}]
  const slept = [];
  const held = [];
  const b = {
    slept,
    held,
    hold: () => false,
    listenIn: (label) => (event, fn) => {
      if (!listeners.has(label)) listeners.set(label, []);
      const row = { event, fn };
      listeners.get(label).push(row);
      return () => listeners.set(label, listeners.get(label).filter((r) => r !== row));
    },
    async emitTo(label, event, payload) {
      for (const r of listeners.get(label) ?? []) if (r.event === event) await r.fn(payload);
    },
    sleep(ms) {
      slept.push(ms);
      if (b.hold(ms)) return new Promise((r) => held.push(r));
      return Promise.resolve();
    },
  };
  return b;
}

function driver(b, runHere = async () => {}) {
  const relay = createRelay({ emitTo: b.emitTo, runHere, sleep: b.sleep });
  const on = b.listenIn("main");
  on(EVENT_READY, relay.onReady);
  on(EVENT_DONE, relay.onDone);
  return relay;
}

test("steps for main run there; steps for another window go to its agent and come back", async () => {
  const b = bus();
  const here = [];
  const relay = driver(b, async (step) => here.push(step));
  const there = [];
  createAgent({
    label: "search",
    listen: b.listenIn("search"),
    emitTo: b.emitTo,
    sleep: b.sleep,
    runHere: async (step) => {
      there.push(step);
      if (step.click === ".gone") throw new Error("nicht gefunden: .gone");
    },
  });
  await relay.run("main", { wait: 1 });
  await relay.run("search", { fill: ".sw-q", value: "Version" });
  await assert.rejects(relay.run("search", { click: ".gone" }), { message: "search: nicht gefunden: .gone" });
  assert.deepEqual(here, [{ wait: 1 }]);
  assert.deepEqual(there, [{ fill: ".sw-q", value: "Version" }, { click: ".gone" }]);
});

test("an agent answers only steps addressed to its own label", async () => {
  const b = bus();
  const ran = [];
  const answers = [];
  b.listenIn("main")(EVENT_DONE, (p) => answers.push(p));
  createAgent({ label: "diff", listen: b.listenIn("diff"), emitTo: b.emitTo, sleep: b.sleep, runHere: async (s) => ran.push(s) });
  await b.emitTo("diff", EVENT_DO, { id: 7, step: { wait: 0 }, to: "search" });
  await b.emitTo("diff", EVENT_DO, { id: 8, step: { wait: 0 }, to: "diff" });
  await b.emitTo("diff", EVENT_DO, null);
  assert.deepEqual(ran, [{ wait: 0 }]);
  assert.deepEqual(answers, [{ id: 8, err: null }]);
});

test("an agent reports ready 600 ms after it is installed; the driver waits 400 ms more", async () => {
  const b = bus();
  const relay = driver(b);
  b.hold = (ms) => ms === 600;
  createAgent({ label: "eula", listen: b.listenIn("eula"), emitTo: b.emitTo, sleep: b.sleep, runHere: async () => {} });
  assert.equal(relay.isReady("eula"), false);
  b.held.shift()();
  await new Promise((r) => setImmediate(r));
  assert.equal(relay.isReady("eula"), true);
  b.slept.length = 0;
  await relay.waitReady("eula");
  assert.deepEqual(b.slept, [400]);
  // Closed, the window must report anew.
  await relay.closed("eula");
  assert.equal(relay.isReady("eula"), false);
  assert.deepEqual(b.slept, [400, 300]);
});

test("a window that never reports fails after 100 tries", async () => {
  const b = bus();
  const relay = driver(b);
  await assert.rejects(relay.waitReady("attach"), { message: "Fenster attach meldet sich nicht" });
  assert.equal(b.slept.filter((ms) => ms === 100).length, 100);
});

test("no answer within 10 s is a timeout; a late answer is dropped", async () => {
  const b = bus();
  const relay = driver(b);
  let request = null;
  b.listenIn("compare")(EVENT_DO, (p) => (request = p));
  await assert.rejects(relay.run("compare", { click: ".cmp-run" }), { message: "compare: Zeitüberschreitung" });
  assert.ok(b.slept.includes(10000));
  await b.emitTo("main", EVENT_DONE, { id: request.id, err: "late" });
  // Requests are numbered: the next one is a new id, answered on time.
  b.hold = (ms) => ms === 10000;
  const second = relay.run("compare", { wait: 0 });
  await new Promise((r) => setImmediate(r));
  assert.equal(request.id, 2);
  await b.emitTo("main", EVENT_DONE, { id: request.id, err: null });
  await second;
});
