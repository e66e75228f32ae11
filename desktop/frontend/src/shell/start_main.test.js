import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeEvent } from "../core/fakedom.testutil.js";
import { installFakeProgram, settle } from "./fakeprogram.testutil.js";
import { startWindow } from "./start.js";
import { currentView, eulaAccepted, eulaAcceptedText, eulaGate, registerView, setSession, setStartView } from "../app.js";
import { settings } from "../core/settings.js";
import { installUiTable, translate } from "../texts/texts.js";
import { START_VIEW, VIEW_TABLE, titledView } from "../views/registry.js";

const program = installFakeProgram({ label: "main" });
// An older agreement was accepted: the new version asks again.
program.file = { language: "en", eulaAccepted: { version: "0.9", at: 1 } };
program.commands.eula_text = () => ({ version: "1.0", text: "§1 <script>alert(1)</script>\n§2 Terms" });
const views = VIEW_TABLE.map((e) => titledView(e, translate));
views.forEach(registerView);
setStartView(titledView(START_VIEW, translate));
const root = program.doc.body.appendChild(program.doc.createElement("div"));
const q = (sel) => root.querySelector(sel);
const click = (el) => el.dispatchEvent(new FakeEvent("click"));
let started;

test("a new agreement version shows the gate; accepting stores version and time and shows the shell", async () => {
  started = startWindow({ root, hash: "", views });
  await settle(20);
  assert.ok(q(".eula-gate"), "the gate is up");
  assert.equal(q(".app"), null);
  assert.equal(program.args("shell:window_set_title").length, 0, "the main window keeps its title");
  assert.equal(q(".eula-gate h1").textContent, "License agreement (EULA)");
  assert.match(q(".eula-intro").textContent, /version 1\.0/);
  // English readers learn the agreement is German.
  assert.equal(q(".eula-note").textContent, "The license agreement is currently available in German only.");
  assert.equal(q(".eula-text").textContent, "§1 <script>alert(1)</script>\n§2 Terms");
  assert.equal(q(".eula-text").children.length, 0);

  const accept = q(".eula-accept");
  assert.equal(accept.disabled, true);
  const box = q(".eula-check input");
  box.checked = true;
  box.dispatchEvent(new FakeEvent("change"));
  assert.equal(accept.disabled, false);
  const before = Date.now();
  click(accept);
  await started;
  assert.equal(root.className, "app no-session");
  assert.equal(currentView(), "start");
  assert.equal(settings.eulaAccepted.version, "1.0");
  assert.ok(settings.eulaAccepted.at >= before && settings.eulaAccepted.at <= Date.now());
  assert.equal(await eulaAccepted(), true);
  assert.match(await eulaAcceptedText(), /^Version 1\.0 accepted on /);
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(program.file.eulaAccepted.version, "1.0", "the acceptance reached the settings file");
  assert.deepEqual(program.doc.markup, []);
});

test("the main window sends the menu's labels in the user's language", () => {
  const sent = program.args("menu_set");
  assert.equal(sent.length, 1);
  assert.equal(sent[0].labels["cmd.save"], translate("menu.cmd.save"));
  assert.equal(sent[0].labels.file, translate("menu.filePc"));
  assert.deepEqual(settings.menuLabels, sent[0].labels);
});

test("declining quits the program", async () => {
  const other = program.doc.body.appendChild(program.doc.createElement("div"));
  eulaGate(other);
  await settle();
  program.calls.length = 0;
  click(other.querySelector(".eula-decline"));
  await settle();
  assert.equal(program.args("app_quit").length, 1);
  assert.ok(other.querySelector(".eula-gate"), "the gate stays until the program ends");
});

test("the language event relabels the main window and sends the labels again", async () => {
  installUiTable("fr", { "menu.cmd.save": "Enregistrer", "mode.none": "Non connecté" });
  program.calls.length = 0;
  program.event("orvalin:lang", "fr");
  await settle(10);
  const sent = program.args("menu_set");
  assert.equal(sent.length, 1);
  assert.equal(sent[0].labels["cmd.save"], "Enregistrer");
  assert.equal(q(".mode-name").textContent, "Non connecté");
  assert.equal(currentView(), "start");
  program.event("orvalin:lang", "en");
  await settle(10);
});

test("other windows show a view, mark changes seen and open addresses in the main window", async () => {
  let opened = null;
  views.find((v) => v.id === "workspace").openAddress = (addr) => {
    opened = addr;
  };
  program.event("orvalin:open", { realm: 3, u: 1, v: 2 });
  await settle();
  assert.equal(opened, null, "without a session there is no workspace");

  await setSession({ mode: "single", user: "ann", journal_head: 3, target: "/d", admin: true });
  program.calls.length = 0;
  program.event("orvalin:show", "journal");
  await settle();
  assert.equal(currentView(), "journal");
  assert.equal(program.args("shell:window_focus").length, 1);

  program.event("orvalin:open", { realm: 3, u: 1, v: 2 });
  await settle();
  assert.equal(currentView(), "workspace");
  assert.deepEqual(opened, { realm: 3, u: 1, v: 2 });

  program.event("orvalin:diff-seen", { key: "store-1", seq: 17 });
  program.event("orvalin:diff-seen", { key: "store-2", seq: 4 });
  await settle();
  assert.deepEqual(settings.diffSeen, { "store-1": 17, "store-2": 4 });
});
