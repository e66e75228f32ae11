import { test } from "node:test";
import assert from "node:assert/strict";
import { installFakeProgram, settle } from "../shell/fakeprogram.testutil.js";
import { closePaneWindow, detachPane, installOwnerProtocol, openWorkspaceWindow } from "./windows.js";
import { setLanguage } from "../texts/texts.js";

const program = installFakeProgram({ label: "main" });
setLanguage("en");
const toastTexts = () =>
  (program.doc.body.children.find((c) => c.className === "toasts")?.children ?? []).map((t) => t.textContent);

// An owner that records what it is asked to do.
function owner(label = "main") {
  const log = [];
  const rec = (name) => (...args) => log.push([name, ...args]);
  return {
    log,
    label,
    detached: { NL: false, NR: false },
    position: () => ({ realm: 1, u: 2, v: 300000000 }),
    navState: () => ({ pos: null, groups: [], old: null, snap: false }),
    go: rec("go"),
    step: rec("step"),
    chooseAnchor: rec("anchor"),
    chooseVersion: rec("version"),
    newAnchor: rec("newAnchor"),
    newVersion: rec("newVersion"),
    created: rec("created"),
    setDetached(side, on) {
      this.detached[side] = on;
      log.push(["setDetached", side, on]);
    },
  };
}

test("extra windows opened in a row get different numbers; a failed creation shows the shell's error as JSON", async () => {
  program.windows = ["main", "ws-2"];
  const pending = [];
  program.commands["shell:window_create"] = () => new Promise((r) => pending.push(r));
  // Neither window exists yet when the second number is chosen.
  const labels = await Promise.all([openWorkspaceWindow({ realm: 1, u: 2, v: 3 }), openWorkspaceWindow(null)]);
  assert.deepEqual(labels, ["ws-3", "ws-4"]);
  const created = program.args("shell:window_create");
  assert.deepEqual(created.map((a) => a.url), ["index.html#ws/3/1/2/3", "index.html#ws/4"]);
  assert.equal(created[0].title, "Orvalin – Window 3");
  assert.deepEqual([created[0].width, created[0].height, created[0].minWidth, created[0].minHeight], [1280, 860, 640, 400]);
  for (const done of pending) done(true);
  await settle();

  program.commands["shell:window_create"] = () => {
    throw { code: "WINDOW", message: "no display" };
  };
  assert.equal(await openWorkspaceWindow(null), "ws-3");
  await settle();
  assert.deepEqual(toastTexts().slice(-1), ['Window: {"code":"WINDOW","message":"no display"}']);
  delete program.commands["shell:window_create"];
});

test("the owner acts on its pane windows' events, checks them, and a new mount replaces the old listeners", async () => {
  const first = owner();
  installOwnerProtocol(first);
  const ws = owner();
  ws.detached.NL = true;
  const remove = installOwnerProtocol(ws);
  const events = [
    ["orvalin:pane-cmd", { cmd: "go", p: { realm: 1, u: 2, v: 3 } }],
    ["orvalin:pane-cmd", { cmd: "go", p: { realm: 0, u: 2, v: 3 } }],
    ["orvalin:pane-cmd", { cmd: "step", dir: -1 }],
    ["orvalin:pane-cmd", { cmd: "step", dir: 5 }],
    ["orvalin:pane-cmd", { cmd: "anchor", k: 4 }],
    ["orvalin:pane-cmd", { cmd: "version", v: 400000001 }],
    ["orvalin:pane-cmd", { cmd: "newVersion" }],
    ["orvalin:pane-cmd", { cmd: "rm -rf" }],
    ["orvalin:pane-created", { v: 500000000, pending: true, version: false }],
    ["orvalin:pane-closed", { side: "NR" }], // not detached: nothing to do
    ["orvalin:pane-closed", { side: "NL" }],
  ];
  for (const [name, payload] of events) {
    program.event(name, payload);
    await settle();
  }
  assert.deepEqual(ws.log, [
    ["go", { realm: 1, u: 2, v: 3 }],
    ["step", -1],
    ["anchor", 4],
    ["version", 400000001],
    ["newVersion"],
    ["created", 500000000, true, false],
    ["setDetached", "NL", false],
  ]);
  assert.deepEqual(first.log, []);

  // The navigation state goes to every detached pane window.
  ws.detached.NR = true;
  program.calls.length = 0;
  program.event("orvalin:nav-request", {});
  await settle();
  assert.deepEqual(program.args("shell:emit").map((a) => [a.to, a.event]), [["pane-main-NR", "orvalin:nav"]]);

  remove();
  program.event("orvalin:pane-cmd", { cmd: "step", dir: 1 });
  await settle();
  assert.equal(ws.log.length, 7);
});

test("detaching opens the window at the owner's position or focuses the one that exists; closing a gone window re-attaches", async () => {
  program.windows = ["main"];
  program.calls.length = 0;
  const ws = owner("ws-2");
  await detachPane(ws, "NR");
  assert.deepEqual(program.args("shell:window_create").map((a) => [a.label, a.url]), [
    ["pane-ws-2-NR", "index.html#pane/NR/1/2/300000000/ws-2"],
  ]);
  assert.deepEqual(ws.log, [["setDetached", "NR", true]]);
  await detachPane(ws, "NR");
  assert.equal(program.args("shell:window_create").length, 1);
  assert.deepEqual(program.args("shell:window_focus"), [{ label: "pane-ws-2-NR" }]);

  // The window went away without telling: the owner takes the side back.
  program.windows = ["main"];
  await closePaneWindow(ws, "NR");
  assert.deepEqual(ws.log.at(-1), ["setDetached", "NR", false]);
});
