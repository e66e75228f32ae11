// Steps across windows. The main window's driver runs a step itself or
// sends it to another window's agent ("fototour:do") and waits for the
// answer ("fototour:done"); agents say they are ready ("fototour:ready").

export const EVENT_DO = "fototour:do";
export const EVENT_DONE = "fototour:done";
export const EVENT_READY = "fototour:ready";

const ANSWER_MS = 10000;
const READY_TRIES = 100;
const READY_PAUSE_MS = 100;
const AFTER_READY_MS = 400;
const AFTER_CLOSE_MS = 300;
const AGENT_READY_MS = 600;

const errorText = (e) => (e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e));

// The driver's side. `emitTo(label, event, payload)` sends an event,
// `runHere(step)` runs a step in the main window, `sleep(ms)` waits.
export function createRelay({ emitTo, runHere, sleep }) {
  const ready = new Set();
  const waiting = new Map(); // id → resolve(err)
  let next = 0;

  function onReady(label) {
    if (typeof label === "string" && label !== "") ready.add(label);
  }

  function onDone(payload) {
    if (!payload || typeof payload !== "object") return;
    const resolve = waiting.get(payload.id);
    if (!resolve) return;
    waiting.delete(payload.id);
    resolve(payload.err === null || payload.err === undefined ? null : String(payload.err));
  }

  // Runs the step in that window; a failure elsewhere names the window.
  async function run(label, step) {
    if (label === "main") {
      await runHere(step);
      return;
    }
    const id = ++next;
    const answered = new Promise((resolve) => waiting.set(id, resolve));
    let err;
    try {
      await emitTo(label, EVENT_DO, { id, step, to: label });
      err = await Promise.race([answered, sleep(ANSWER_MS).then(() => "Zeitüberschreitung")]);
    } catch (e) {
      err = errorText(e);
    } finally {
      waiting.delete(id);
    }
    if (err !== null) throw new Error(label + ": " + err);
  }

  async function waitReady(label) {
    for (let i = 0; !ready.has(label); i++) {
      if (i >= READY_TRIES) throw new Error(`Fenster ${label} meldet sich nicht`);
      await sleep(READY_PAUSE_MS);
    }
    await sleep(AFTER_READY_MS);
  }

  // After a window was closed: its next agent has to report anew.
  async function closed(label) {
    ready.delete(label);
    await sleep(AFTER_CLOSE_MS);
  }

  return { onReady, onDone, run, waitReady, closed, isReady: (label) => ready.has(label), forget: (label) => ready.delete(label) };
}

// A secondary window's side: runs the steps addressed to `label` and
// answers "main"; reports ready 600 ms after it is installed. `listen`
// registers an event handler. Answers the function that stops listening.
export function createAgent({ label, listen, emitTo, runHere, sleep }) {
  const stop = listen(EVENT_DO, async (p) => {
    if (!p || typeof p !== "object" || p.to !== label) return;
    let err = null;
    try {
      await runHere(p.step);
    } catch (e) {
      err = errorText(e);
    }
    try {
      await emitTo("main", EVENT_DONE, { id: p.id, err });
    } catch {
      // the driver has gone
    }
  });
  sleep(AGENT_READY_MS)
    .then(() => emitTo("main", EVENT_READY, label))
    .catch(() => {});
  return stop;
}
