import { test } from "node:test";
import assert from "node:assert/strict";
import { installFakeProgram, settle } from "./fakeprogram.testutil.js";
import { startWindow } from "./start.js";
import { addUnsavedCheck } from "../app.js";
import { settings, updateSettings } from "../core/settings.js";
import { installUiTable } from "../texts/texts.js";

// A secondary window with a title of its own (the pane and workspace windows
// need a real page: their page test covers them).
const program = installFakeProgram({ label: "search" });
program.file = { language: "en", theme: "dark", mdToolbar: true };
const root = program.doc.body.appendChild(program.doc.createElement("div"));
let reloads = 0;
let unsaved = true;
addUnsavedCheck(() => unsaved);

test("a secondary window takes its title from its fragment and shows no gate", async () => {
  const route = await startWindow({ root, hash: "#search", reload: () => reloads++ });
  assert.deepEqual(route, { kind: "search" });
  assert.deepEqual(program.args("shell:window_set_title"), [{ title: "Orvalin – Search", label: "search" }]);
  assert.equal(root.querySelector(".eula-gate"), null);
  assert.equal(program.args("eula_text").length, 0);
  assert.equal(program.args("menu_set").length, 0, "only the main window labels the menu");
  assert.ok(program.args("menu_enable").at(-1).ids.includes("shortcuts"));
});

test("a language change with unsaved text retitles the window; without, it reloads", async () => {
  installUiTable("fr", { "window.title": "Orvalin – {name}", "search.title": "Recherche" });
  program.calls.length = 0;
  program.event("orvalin:lang", "fr");
  await settle();
  assert.equal(reloads, 0);
  assert.deepEqual(program.args("shell:window_set_title").map((a) => a.title), ["Orvalin – Recherche"]);

  // The window keeps the new language when it saves something else, and
  // writes only what it changed over what the main window saved meanwhile.
  program.file = { ...program.file, language: "fr", connections: [{ dir: "/c", user: "u" }] };
  updateSettings({ mdToolbar: false });
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(settings.language, "fr");
  assert.equal(program.file.language, "fr");
  assert.deepEqual(program.file.connections, [{ dir: "/c", user: "u" }]);
  assert.equal(program.file.mdToolbar, false);

  unsaved = false;
  program.event("orvalin:lang", "en");
  await settle();
  assert.equal(reloads, 1);
});
