import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeEvent } from "../core/fakedom.testutil.js";
import { installFakeProgram, settle } from "../shell/fakeprogram.testutil.js";
import { mountShell, registerView, setSession, setStartView, showView } from "../app.js";
import { pandocProbeResult } from "../core/probe.js";
import { loadSettings, settings } from "../core/settings.js";
import { setLanguage, translate } from "../texts/texts.js";
import { attachMb, dbLinkKeys, defaultTemplateDir, probeText, settingsView } from "./settings.js";

const DESCRIBED = { path: "/usr/bin/pandoc", version: "pandoc 3.1", formats: ["docx", "pdf"], engines: [{ name: "typst", path: "/t" }] };
const program = installFakeProgram({
  commands: {
    pandoc_probe: ({ path }) => {
      if (path === "/bad") throw { code: "INVALID", key: "INVALID.not_pandoc", params: { program: path }, message: "/bad is not Pandoc" };
      return { ...DESCRIBED, path: path || DESCRIBED.path };
    },
    client_base_default: () => "/home/a/verbindungen",
  },
});

test("the attachment limit sent: the typed number rounded, at least 1", () => {
  const table = [
    ["0", 1],
    ["", 1],
    ["  ", 1],
    ["abc", 1],
    ["-3", 1],
    ["0.4", 1],
    ["0.5", 1],
    ["2.5", 3],
    ["2.6", 3],
    [" 40 ", 40],
    ["1e3", 1000],
    ["Infinity", 1],
    [null, 1],
  ];
  for (const [typed, mb] of table) assert.equal(attachMb(typed), mb, JSON.stringify(typed));
});

test("the default template folder lies in the store's folder, where the session has one here", () => {
  const table = [
    [null, ""],
    [{ mode: "single", target: "/d", local_dir: null }, "/d/vorlagen"],
    [{ mode: "single", target: "/d/", local_dir: null }, "/d/vorlagen"],
    [{ mode: "client", target: "h:1", local_dir: "/c/conn" }, "/c/conn/vorlagen"],
    [{ mode: "offline", target: "h:1", local_dir: "/c/conn" }, "/c/conn/vorlagen"],
    [{ mode: "server", target: "0.0.0.0:49494", local_dir: null }, ""],
    [{ mode: "mirror", target: "/backups/x", local_dir: null }, ""],
  ];
  for (const [session, dir] of table) assert.equal(defaultTemplateDir(session), dir, JSON.stringify(session));
});

test("the probe line counts formats by plural and names the engines, or says there are none", () => {
  setLanguage("en");
  assert.equal(probeText(DESCRIBED), "✓ pandoc 3.1 · 2 formats · PDF engines: typst");
  assert.equal(
    probeText({ version: "pandoc 2.17", formats: ["html"], engines: [{ name: "typst" }, { name: "xelatex" }] }),
    "✓ pandoc 2.17 · 1 format · PDF engines: typst, xelatex",
  );
  assert.equal(probeText({ version: "v", formats: [], engines: [] }), "✓ v · 0 formats · PDF engines: none found (for PDF, install e.g. Typst)");
});

test("the database-link keys: symbols on macOS, named keys elsewhere", () => {
  assert.deepEqual(dbLinkKeys(true, translate), { mod: "⌘", key: "⌘↩", other: "⌘⇧↩" });
  assert.deepEqual(dbLinkKeys(false, translate), { mod: "Ctrl", key: "Ctrl+Enter", other: "Ctrl+Shift+Enter" });
});

test("the last successful probe is shared; a failed one leaves it and the typed path", async () => {
  registerView(settingsView);
  setStartView({ id: "start", label: "mode.none", icon: "workspace", modes: [], mount() {} });
  program.file = { language: "en", pandocPath: "/bad" };
  await loadSettings();
  const root = program.doc.body.appendChild(program.doc.createElement("div"));
  await mountShell(root);
  await setSession({ mode: "single", user: "ann", target: "/d", local_dir: null, journal_head: 0, admin: true, archive: null });
  await showView("settings");
  await settle();
  const q = (s) => root.querySelector(".view-settings " + s);
  // The saved path fails: nothing shared, the line in the error colour.
  assert.deepEqual(program.args("pandoc_probe"), [{ path: "/bad" }]);
  assert.equal(q(".pandoc-info").className, "pandoc-info small err");
  assert.equal(q(".pandoc-info").textContent, "/bad is not Pandoc");
  assert.equal(pandocProbeResult(), null);
  assert.equal(q(".tpl-dir").placeholder, "/d/vorlagen");

  q(".pandoc-find").click();
  await settle();
  assert.deepEqual(pandocProbeResult(), DESCRIBED);
  assert.equal(settings.pandocPath, "/usr/bin/pandoc");
  assert.equal(q(".pandoc-info").textContent, "✓ pandoc 3.1 · 2 formats · PDF engines: typst");

  const field = q(".pandoc-path");
  field.value = " /bad ";
  field.dispatchEvent(new FakeEvent("change"));
  await settle();
  assert.equal(settings.pandocPath, "/bad");
  assert.equal(q(".pandoc-info").className, "pandoc-info small err");
  assert.deepEqual(pandocProbeResult(), DESCRIBED);

  field.value = "/opt/pandoc";
  field.dispatchEvent(new FakeEvent("change"));
  await settle();
  assert.deepEqual(pandocProbeResult(), { ...DESCRIBED, path: "/opt/pandoc" });
  assert.equal(settings.pandocPath, "/opt/pandoc");
});
