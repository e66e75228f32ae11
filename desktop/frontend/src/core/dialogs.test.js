import { test, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeDocument } from "./fakedom.testutil.js";
import { translate } from "../texts/texts.js";
import { confirmDialog, setConfirmHandler, openDialog, saveDialog, withBusy } from "./dialogs.js";

// The program's side of the page's command channel: records each message
// and answers with the next scripted value.
let sent;
let answers;
beforeEach(() => {
  sent = [];
  answers = [];
  globalThis.webkit = {
    messageHandlers: {
      invoke: {
        postMessage: async (json) => {
          sent.push(JSON.parse(json));
          return JSON.stringify({ ok: true, value: answers.shift() ?? null });
        },
      },
    },
  };
});
afterEach(() => {
  delete globalThis.webkit;
  setConfirmHandler(null);
});

test("confirmDialog asks the native box with ok and cancel labels and is true only for ok", async () => {
  answers = ["ok", "cancel", "no"];
  assert.equal(await confirmDialog("Delete <b>Nord</b>?", { ok: "Delete", cancel: "Keep", kind: "error" }), true);
  assert.equal(await confirmDialog("Again?"), false);
  assert.equal(await confirmDialog("Once more?"), false);
  assert.deepEqual(sent, [
    { cmd: "shell:dialog_message", args: { title: "Orvalin", kind: "error", buttons: { ok: "Delete", cancel: "Keep" }, text: "Delete <b>Nord</b>?" } },
    {
      cmd: "shell:dialog_message",
      args: { title: "Orvalin", kind: "warning", buttons: { ok: translate("common.yes"), cancel: translate("common.no") }, text: "Again?" },
    },
    {
      cmd: "shell:dialog_message",
      args: { title: "Orvalin", kind: "warning", buttons: { ok: translate("common.yes"), cancel: translate("common.no") }, text: "Once more?" },
    },
  ]);
});

test("an installed confirm handler answers instead of the native box", async () => {
  const asked = [];
  setConfirmHandler(async (text) => {
    asked.push(text);
    return text.startsWith("yes");
  });
  assert.equal(await confirmDialog("yes please"), true);
  assert.equal(await confirmDialog("no thanks"), false);
  assert.deepEqual(asked, ["yes please", "no thanks"]);
  assert.deepEqual(sent, []);
});

test("open and save choosers get their options unchanged", async () => {
  const openOpts = { directory: false, multiple: true, filters: [{ name: "Markdown", extensions: ["md"] }], defaultPath: "/home/a", title: "Pick" };
  const saveOpts = { defaultPath: "gliederung.md", filters: [{ name: "Markdown", extensions: ["md"] }] };
  answers = [["/home/a/x.md", "/home/a/y.md"], null];
  assert.deepEqual(await openDialog(openOpts), ["/home/a/x.md", "/home/a/y.md"]);
  assert.equal(await saveDialog(saveOpts), null);
  assert.deepEqual(sent, [
    { cmd: "shell:dialog_open", args: openOpts },
    { cmd: "shell:dialog_save", args: saveOpts },
  ]);
});

test("withBusy disables the button while the action runs and restores it either way", async () => {
  const button = fakeDocument().createElement("button");
  let during;
  const result = await withBusy(button, async () => {
    during = [button.disabled, button.classList.contains("busy")];
    return 7;
  });
  assert.deepEqual(during, [true, true]);
  assert.equal(result, 7);
  assert.deepEqual([button.disabled, button.classList.contains("busy")], [false, false]);

  const err = { code: "INTERNAL", message: "x" };
  await assert.rejects(withBusy(button, () => Promise.reject(err)), (e) => e === err);
  assert.deepEqual([button.disabled, button.classList.contains("busy")], [false, false]);
  await assert.rejects(
    withBusy(button, () => {
      throw new Error("sync");
    }),
    /sync/,
  );
  assert.deepEqual([button.disabled, button.classList.contains("busy")], [false, false]);
});
