// The entry document every window loads, written from the bundle's metafile:
// the entry module, module preloads of what it imports statically, and the
// two stylesheets (markdown, then index).

const escapeAttr = (s) => String(s).replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");

// Output paths (relative to the out folder) of every module the entry
// imports statically, directly or through other modules, in first-seen
// order; dynamic imports (the tour) are left to load on demand.
export function staticImports(metafile, entryOut) {
  const seen = new Set([entryOut]);
  const order = [];
  const queue = [entryOut];
  while (queue.length > 0) {
    const out = metafile.outputs[queue.shift()];
    if (!out) continue;
    for (const imp of out.imports || []) {
      if (imp.kind !== "import-statement" || imp.external || seen.has(imp.path)) continue;
      seen.add(imp.path);
      order.push(imp.path);
      queue.push(imp.path);
    }
  }
  return order;
}

// The output path of the entry point `source` (as the metafile names it).
export function outputOf(metafile, source) {
  for (const [path, out] of Object.entries(metafile.outputs)) {
    if (out.entryPoint === source) return path;
  }
  return null;
}

// `entry`, `preloads` and `styles` are URL paths ("/assets/index-X.js").
export function entryDocument({ policy, entry, preloads, styles }) {
  const lines = [
    "<!doctype html>",
    '<html lang="de">',
    "<head>",
    '<meta charset="utf-8">',
    `<meta http-equiv="Content-Security-Policy" content="${escapeAttr(policy)}">`,
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    "<title>Orvalin</title>",
    `<script type="module" src="${escapeAttr(entry)}"></script>`,
    ...preloads.map((p) => `<link rel="modulepreload" href="${escapeAttr(p)}">`),
    ...styles.map((s) => `<link rel="stylesheet" href="${escapeAttr(s)}">`),
    "</head>",
    "<body>",
    '<div id="app"></div>',
    "</body>",
    "</html>",
    "",
  ];
  return lines.join("\n");
}
