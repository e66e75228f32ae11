import assert from "node:assert/strict";
import { test } from "node:test";
import { entryDocument, outputOf, staticImports } from "./entry-document.mjs";

// A metafile as esbuild writes it, cut down to what the document uses.
const meta = {
  outputs: {
    "dist/assets/index-A.js": {
      entryPoint: "src/index.js",
      imports: [
        { path: "dist/assets/chunk-B.js", kind: "import-statement" },
        { path: "dist/assets/markdown-C.js", kind: "import-statement" },
        { path: "dist/assets/fototour-D.js", kind: "dynamic-import" },
      ],
    },
    "dist/assets/markdown-C.js": {
      entryPoint: "src/markdown.js",
      imports: [
        { path: "dist/assets/chunk-B.js", kind: "import-statement" },
        { path: "dist/assets/chunk-E.js", kind: "import-statement" },
      ],
    },
    "dist/assets/chunk-B.js": { imports: [] },
    "dist/assets/chunk-E.js": { imports: [{ path: "dist/assets/index-A.js", kind: "import-statement" }] },
    "dist/assets/fototour-D.js": { entryPoint: "src/fototour.js", imports: [{ path: "dist/assets/chunk-F.js", kind: "import-statement" }] },
    "dist/assets/chunk-F.js": { imports: [] },
    "dist/assets/index-G.css": { entryPoint: "src/styles/index.css", imports: [] },
  },
};

test("preloads: every static import reached from the entry, once, without the lazy tour", () => {
  assert.deepEqual(staticImports(meta, "dist/assets/index-A.js"), [
    "dist/assets/chunk-B.js",
    "dist/assets/markdown-C.js",
    "dist/assets/chunk-E.js",
  ]);
  assert.deepEqual(staticImports(meta, "dist/assets/chunk-B.js"), []);
});

test("outputs are found by their entry point", () => {
  assert.equal(outputOf(meta, "src/index.js"), "dist/assets/index-A.js");
  assert.equal(outputOf(meta, "src/styles/index.css"), "dist/assets/index-G.css");
  assert.equal(outputOf(meta, "src/nothing.js"), null);
});

test("the entry document: language, policy, one empty #app, entry, preloads, stylesheets in order", () => {
  const html = entryDocument({
    policy: `default-src 'self'; x "<q>" & y`,
    entry: "/assets/index-A.js",
    preloads: ["/assets/chunk-B.js", "/assets/markdown-C.js"],
    styles: ["/assets/markdown-H.css", "/assets/index-G.css"],
  });
  assert.match(html, /^<!doctype html>\n<html lang="de">\n<head>\n<meta charset="utf-8">\n/);
  // The policy stays one attribute value, whatever it holds.
  assert.ok(html.includes(`<meta http-equiv="Content-Security-Policy" content="default-src 'self'; x &quot;&lt;q>&quot; &amp; y">`));
  assert.ok(html.includes('<meta name="viewport" content="width=device-width, initial-scale=1">'));
  assert.ok(html.includes("<title>Orvalin</title>"));
  assert.equal(html.match(/<script/g).length, 1);
  assert.ok(html.includes('<script type="module" src="/assets/index-A.js"></script>'));
  assert.ok(
    html.includes(
      '<link rel="modulepreload" href="/assets/chunk-B.js">\n<link rel="modulepreload" href="/assets/markdown-C.js">\n' +
        '<link rel="stylesheet" href="/assets/markdown-H.css">\n<link rel="stylesheet" href="/assets/index-G.css">',
    ),
  );
  assert.equal(html.match(/id="app"/g).length, 1);
  assert.ok(html.includes('<body>\n<div id="app"></div>\n</body>'));
});
