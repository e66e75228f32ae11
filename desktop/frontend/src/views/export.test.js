import { test } from "node:test";
import assert from "node:assert/strict";
import { installFakeProgram } from "../shell/fakeprogram.testutil.js";
import { setLanguage } from "../texts/texts.js";
import {
  allUbahns,
  anchorBound,
  defaultPattern,
  defaultSpec,
  maxBytesOf,
  mbOf,
  offeredFormats,
  offeredRealms,
  packageFileName,
  pandocDefaults,
  patternWithSide,
  placeholder,
  renderPlan,
  renderReport,
  runPlaces,
  specOver,
  templateNameOf,
  toggled,
} from "./export.js";

const program = installFakeProgram();
const doc = program.doc;

test("a new export job takes exactly the defaults; a saved one lays its known keys over them", () => {
  assert.deepEqual(defaultSpec(), {
    all_realms: true,
    realms: [],
    ubahns: {},
    lanes: "NL",
    order: "ubahn_nl_nr",
    all_versions: false,
    headings: "anchor",
    anchor_names: true,
    split: "ubahn",
    split_lane: false,
    max_bytes: 0,
    pattern: "Export_R{realm}_U{u}_{date}.md",
    overwrite: false,
    pandoc: null,
    content: "text",
    index_format: "md",
    index_title: true,
    index_chars: false,
    index_hash: false,
    anchor_from: 0,
    anchor_to: 0,
  });
  // Each call is a fresh object: changing one never changes the next.
  const a = defaultSpec();
  a.realms.push(3);
  a.ubahns["3"] = [1];
  assert.deepEqual(defaultSpec().realms, []);
  assert.deepEqual(defaultSpec().ubahns, {});

  const saved = { all_realms: false, realms: [2], ubahns: { 2: [4] }, lanes: "both", pandoc: { format: "docx" }, stray: 1 };
  const spec = specOver(saved);
  assert.deepEqual(spec, { ...defaultSpec(), all_realms: false, realms: [2], ubahns: { 2: [4] }, lanes: "both", pandoc: { format: "docx" } });
  spec.ubahns["2"].push(5);
  assert.deepEqual(saved.ubahns["2"], [4], "the saved draft is not shared");
  for (const bad of [null, undefined, "text", [1, 2], 7]) assert.deepEqual(specOver(bad), defaultSpec(), String(bad));
});

test("choosing a split brings its pattern, with the German or the English placeholder names", () => {
  const table = [
    ["one", false, "Export_{date}.md", "Export_{date}.md"],
    ["realm", false, "Export_R{realm}_{date}.md", "Export_R{realm}_{date}.md"],
    ["ubahn", false, "Export_R{realm}_U{u}_{date}.md", "Export_R{realm}_U{u}_{date}.md"],
    ["anchor", false, "Export_R{realm}_U{u}_A{anchor}_{date}.md", "Export_R{realm}_U{u}_A{anker}_{date}.md"],
    ["version", false, "Export_R{realm}_U{u}_A{anchor}_{version}_{date}.md", "Export_R{realm}_U{u}_A{anker}_{version}_{date}.md"],
    ["one", true, "Export_{side}_{date}.md", "Export_{seite}_{date}.md"],
    ["anchor", true, "Export_R{realm}_U{u}_A{anchor}_{side}_{date}.md", "Export_R{realm}_U{u}_A{anker}_{seite}_{date}.md"],
  ];
  for (const [split, lane, en, de] of table) {
    assert.equal(defaultPattern(split, lane, "en"), en, `${split} en`);
    assert.equal(defaultPattern(split, lane, "de"), de, `${split} de`);
    assert.equal(defaultPattern(split, lane, "fr"), en, `${split} fr`);
  }
  // The interface's language when none is named.
  setLanguage("de");
  assert.equal(defaultPattern("anchor", false), "Export_R{realm}_U{u}_A{anker}_{date}.md");
  setLanguage("en");
  assert.equal(defaultPattern("anchor", false), "Export_R{realm}_U{u}_A{anchor}_{date}.md");
  assert.deepEqual(
    ["realm", "realmname", "u", "ubahn", "anker", "version", "seite", "date", "time", "teil"].map((n) => placeholder(n, "en")),
    ["{realm}", "{realmname}", "{u}", "{uline}", "{anchor}", "{version}", "{side}", "{date}", "{time}", "{part}"],
  );
  assert.equal(placeholder("teil", "de"), "{teil}");
});

test("separate files for NL and NR put the side before a final .md; other patterns stay", () => {
  const table = [
    ["Book.md", "en", "Book_{side}.md"],
    ["Book.md", "de", "Book_{seite}.md"],
    ["Book.MD", "en", "Book_{side}.md"],
    ["Book.txt", "en", "Book.txt"],
    ["Book", "en", "Book"],
    ["Book_{side}.md", "en", "Book_{side}.md"],
    ["{seite}-Book.md", "en", "{seite}-Book.md"],
    [".md", "en", "_{side}.md"],
    ["Book.md.bak", "en", "Book.md.bak"],
  ];
  for (const [pattern, lang, want] of table) assert.equal(patternWithSide(pattern, lang), want, `${pattern} ${lang}`);
});

test("anchor bounds and the size limit are whole numbers; bad input means no limit", () => {
  const bounds = [
    ["", 0],
    ["  ", 0],
    ["0", 0],
    ["11", 11],
    [" 11 ", 11],
    ["2.4", 2],
    ["2.5", 3],
    ["-3", 0],
    ["abc", 0],
    ["Infinity", 0],
    [null, 0],
  ];
  for (const [typed, n] of bounds) assert.equal(anchorBound(typed), n, JSON.stringify(typed));
  const sizes = [
    ["", 0],
    ["0", 0],
    ["1", 1048576],
    ["2.4", 2 * 1048576],
    ["2.5", 3 * 1048576],
    ["0.4", 0],
    ["-1", 0],
    ["x", 0],
  ];
  for (const [typed, bytes] of sizes) assert.equal(maxBytesOf(typed), bytes, JSON.stringify(typed));
  // The field shows the limit in whole MiB.
  for (const [bytes, mb] of [
    [0, 0],
    [1048576, 1],
    [1572864, 2],
    [1048575, 1],
    [500000, 0],
  ]) {
    assert.equal(mbOf(bytes), mb, String(bytes));
  }
});

test("the package's file name: prefix, sanitised name cut to 40 characters", () => {
  const table = [
    [2, 4, "Draft", "R2-U4-Draft.ovlp"],
    [2, 0, "Book", "R2-Book.ovlp"],
    [2, 0, "", "R2.ovlp"],
    [2, 4, "", "R2-U4.ovlp"],
    [3, 1, "My draft: v2/final", "R3-U1-My_draft__v2_final.ovlp"],
    [3, 1, "  __Entwürfe–neu__ ", "R3-U1-Entwürfe_neu.ovlp"],
    [3, 1, "///", "R3-U1.ovlp"],
    [3, 1, "../../etc/passwd", "R3-U1-etc_passwd.ovlp"],
    [1, 0, "a".repeat(50), "R1-" + "a".repeat(40) + ".ovlp"],
    [1, 0, "é".repeat(45), "R1-" + "é".repeat(40) + ".ovlp"],
    [1, 0, "x-y_z 9", "R1-x-y_z_9.ovlp"],
  ];
  for (const [realm, u, name, file] of table) assert.equal(packageFileName(realm, u, name), file, JSON.stringify(name));
});

test("the plan preview: the sum, the first 40 names with their counts, the rest as a number", () => {
  setLanguage("en");
  const files = Array.from({ length: 45 }, (_, i) => ({ name: `Export_R1_U${i + 1}.md`, entries: i + 1 }));
  const [sum, list] = renderPlan(doc, { files, entries: 1035 }, 0);
  assert.equal(sum.textContent, "45 files, 1,035 entries");
  assert.equal(list.className, "ex-names-list");
  const items = list.querySelectorAll("li");
  assert.equal(items.length, 41);
  assert.equal(items[0].textContent, "Export_R1_U1.md · 1");
  assert.equal(items[0].querySelector("code").textContent, "Export_R1_U1.md");
  assert.equal(items[39].textContent, "Export_R1_U40.md · 40");
  assert.equal(items[40].textContent, "… +5");
  assert.equal(items[40].querySelector("code"), null);

  const [one, short] = renderPlan(doc, { files: [{ name: "<b>x</b>.md", entries: 1 }], entries: 1 }, 2 * 1048576);
  assert.equal(one.textContent, "1 file, 1 entry · large files are split into parts");
  assert.equal(short.querySelectorAll("li").length, 1);
  assert.equal(short.textContent, "<b>x</b>.md · 1");
  const [exact, forty] = renderPlan(doc, { files: files.slice(0, 40), entries: 40 }, 0);
  assert.equal(exact.textContent, "40 files, 40 entries");
  assert.equal(forty.querySelectorAll("li").length, 40, "no rest item for exactly 40");
  assert.equal(renderPlan(doc, {}, 0)[0].textContent, "0 files, 0 entries");
  assert.deepEqual(doc.markup ?? [], [], "names never go in as markup");
});

test("a run's report: the counts line, the written and converted files, errors and notes", () => {
  setLanguage("en");
  const report = {
    files: [{ path: "/out/a.md", bytes: 10, entries: 2 }, { path: "/out/b.md", bytes: 20, entries: 1 }],
    entries: 3,
    bytes: 2048,
    ms: 12.4,
    convert_ms: 2500,
    converted: ["/out/a.docx"],
    convert_errors: [{ code: "NOT_AVAILABLE", key: "NOT_AVAILABLE.pdf_engine_missing", params: {}, message: "no PDF engine" }],
    convert_notes: [{ code: "NOTE", key: "NOTE.images_copied", params: {}, message: "2 images copied" }],
    journal_head: 7,
  };
  const box = renderReport(doc, "Result", report);
  assert.equal(box.className, "ex-rep");
  assert.equal(box.querySelector(".ex-rep-title").textContent, "Result");
  assert.equal(box.querySelector(".ex-rep-done").textContent, "2 files · 3 entries · 2 KiB · Markdown 12 ms · Pandoc 2.5 s");
  assert.deepEqual(
    box.querySelectorAll("li").map((li) => li.textContent),
    ["/out/a.md", "/out/b.md", "→ /out/a.docx"],
  );
  assert.deepEqual(box.querySelectorAll(".err").map((e) => e.textContent), ["no PDF engine"]);
  assert.deepEqual(box.querySelectorAll(".ex-note").map((e) => e.textContent), ["ⓘ 2 images copied"]);

  // Without conversion time there is no pandoc part, and nothing to list.
  const bare = renderReport(doc, "Server", { files: [], entries: 0, bytes: 0, ms: 3, convert_ms: 0, converted: [], convert_errors: [], convert_notes: [] });
  assert.equal(bare.querySelector(".ex-rep-done").textContent, "0 files · 0 entries · 0 B · Markdown 3 ms");
  assert.equal(bare.querySelector("ul"), null);
});

test("where a run goes, by mode and the two settings", () => {
  const table = [
    ["single", true, false, { here: true, server: false }],
    ["single", true, true, { here: true, server: false }],
    ["single", false, true, { here: false, server: false }],
    ["mirror", true, true, { here: true, server: false }],
    ["offline", true, true, { here: true, server: false }],
    ["client", true, true, { here: true, server: true }],
    ["client", false, true, { here: false, server: true }],
    ["client", true, false, { here: true, server: false }],
    ["server", true, false, { here: false, server: true }],
    ["server", false, false, { here: false, server: true }],
  ];
  for (const [mode, here, server, want] of table) assert.deepEqual(runPlaces(mode, here, server), want, `${mode} ${here} ${server}`);
});

test("the realms offered: no system, shadowed or local-only ones; with drafts only subscribed ones", () => {
  const rows = [
    { realm: 1, name: "A", place: "server", subscribed: true },
    { realm: 2, name: "B", place: "server", subscribed: false },
    { realm: 3, name: "C", place: "local" },
    { realm: 4, name: "D", place: "server", shadowed: true, subscribed: true },
    { realm: 44452, name: "sys", system: true, place: "server", subscribed: true },
  ];
  const numbers = (mode) => offeredRealms(rows, mode).map((r) => r.realm);
  assert.deepEqual(numbers("single"), [1, 2]);
  assert.deepEqual(numbers("server"), [1, 2]);
  assert.deepEqual(numbers("client"), [1]);
  assert.deepEqual(numbers("offline"), [1]);
  assert.deepEqual(offeredRealms(null, "single"), []);
});

test("conversion starts as PDF only after a probe that found an engine; formats follow the probe", () => {
  assert.equal(pandocDefaults(null).format, "docx");
  assert.equal(pandocDefaults({ engines: [] }).format, "docx");
  assert.deepEqual(pandocDefaults({ engines: [{ name: "typst", path: "/t" }] }), {
    format: "pdf",
    template: null,
    pdf_engine: null,
    toc: false,
    number_sections: false,
    standalone: true,
    keep_md: true,
  });
  const fixed = ["docx", "pdf", "odt", "html", "epub", "latex", "typst", "pptx", "rtf", "gfm", "plain"];
  assert.deepEqual(offeredFormats(null), fixed);
  assert.deepEqual(offeredFormats({ formats: ["asciidoc", "docx", "beamer", "asciidoc"] }), [...fixed, "asciidoc", "beamer"]);
});

test("u-line lists stay unique and ascending; an empty list stands for all", () => {
  assert.deepEqual(toggled([4, 1], 3, true), [1, 3, 4]);
  assert.deepEqual(toggled([1, 3], 3, true), [1, 3]);
  assert.deepEqual(toggled([1, 3], 1, false), [3]);
  assert.deepEqual(toggled(undefined, 2, true), [2]);
  const spec = { ubahns: { 1: [2], 2: [] } };
  assert.equal(allUbahns(spec, 1), false);
  assert.equal(allUbahns(spec, 2), true);
  assert.equal(allUbahns(spec, 3), true);
});

test("a template's name from its file: without the last extension", () => {
  const table = [
    ["/t/brief.docx", "brief"],
    ["/t/a.b.tex", "a.b"],
    ["C:\\t\\vorlage.odt", "vorlage"],
    ["/t/.hidden", ".hidden"],
    ["/t/plain", "plain"],
  ];
  for (const [path, name] of table) assert.equal(templateNameOf(path), name, path);
});
