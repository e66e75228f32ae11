// Builds the front end into a dist folder the program's file table is made
// from: the entry modules bundled with code splitting into content-hashed
// files under "assets/", the two stylesheets, and the entry document.
//
// usage: node tools/build.mjs --out DIST --errors ERRORS.json
//   ERRORS.json: the English error table the build made from the core's
//   catalogue; the modules import it as "orvalin:errors-en".
// DIST is emptied first (it must be absent, empty or an earlier bundle).
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { entryDocument, outputOf, staticImports } from "./entry-document.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");

// The modules of the front end; `format` belongs to the texts.
const ENTRIES = ["src/index.js", "src/app.js", "src/markdown.js", "src/mdhelp.js", "src/core/format.js", "src/fototour.js"];
// In the order the entry document links them.
const STYLES = ["markdown", "index"];

function fail(text) {
  process.stderr.write("build: " + text + "\n");
  process.exit(1);
}

function args(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (argv[i] !== "--out" && argv[i] !== "--errors") fail("unknown argument " + argv[i]);
    if (argv[i + 1] === undefined) fail(argv[i] + " needs a value");
    out[argv[i].slice(2)] = resolve(argv[i + 1]);
  }
  if (!out.out || !out.errors) fail("usage: node tools/build.mjs --out DIST --errors ERRORS.json");
  return out;
}

function filesUnder(dir) {
  const files = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) files.push(...filesUnder(p));
    else if (e.isFile()) files.push(p);
  }
  return files;
}

const opts = args(process.argv.slice(2));
if (!existsSync(opts.errors)) fail("no error table at " + opts.errors);
if (existsSync(opts.out) && readdirSync(opts.out).length > 0 && !existsSync(join(opts.out, "index.html"))) {
  fail(opts.out + " holds files but no earlier bundle: not emptied");
}

let esbuild;
try {
  esbuild = await import("esbuild");
} catch {
  fail("esbuild is not installed: run scripts/install-deps (npm ci in desktop/frontend)");
}

const policy = JSON.parse(readFileSync(join(root, "config/app.json"), "utf8")).security.csp;
for (const e of ENTRIES) if (!existsSync(join(root, e))) fail("the entry module " + e + " is missing");

// A stylesheet not written yet builds as an empty one.
const blank = mkdtempSync(join(tmpdir(), "orvalin-styles-"));
const styleFiles = STYLES.map((name) => {
  const own = join(root, "src/styles", name + ".css");
  if (existsSync(own)) return own;
  const stand = join(blank, name + ".css");
  writeFileSync(stand, "");
  return stand;
});

// KaTeX's stylesheet offers each font as woff2, woff and ttf; the engines
// the pages run in read woff2, so the other two stay out of the bundle.
const katexWoff2 = {
  name: "katex-woff2",
  setup(b) {
    b.onLoad({ filter: /katex[\\/]dist[\\/]katex(\.min)?\.css$/ }, (args) => ({
      contents: readFileSync(args.path, "utf8").replace(/,url\([^)]*\.(?:woff|ttf)\) format\("(?:woff|truetype)"\)/g, ""),
      loader: "css",
      resolveDir: dirname(args.path),
    }));
  },
};

const errorTable = {
  name: "orvalin-errors",
  setup(b) {
    b.onResolve({ filter: /^orvalin:errors-en$/ }, () => ({ path: opts.errors }));
  },
};

rmSync(opts.out, { recursive: true, force: true });
let result;
try {
  result = await esbuild.build({
    absWorkingDir: root,
    entryPoints: [...ENTRIES, ...styleFiles],
    outdir: opts.out,
    bundle: true,
    splitting: true,
    format: "esm",
    target: "es2022",
    minify: true,
    charset: "utf8",
    entryNames: "assets/[name]-[hash]",
    chunkNames: "assets/[name]-[hash]",
    assetNames: "assets/[name]-[hash]",
    metafile: true,
    // KaTeX's fonts, referenced by its stylesheet.
    loader: { ".woff2": "file", ".woff": "file", ".ttf": "file" },
    logLevel: "warning",
    plugins: [errorTable, katexWoff2],
  });
} catch {
  fail("esbuild failed (see above)");
} finally {
  rmSync(blank, { recursive: true, force: true });
}

const meta = result.metafile;
const url = (out) => "/" + relative(opts.out, resolve(root, out)).split("\\").join("/");
const entryOut = outputOf(meta, "src/index.js");
const styleOut = styleFiles.map((f) => outputOf(meta, relative(root, f).split("\\").join("/")));
if (!entryOut || styleOut.includes(null)) fail("the metafile names no output for an entry");
writeFileSync(
  join(opts.out, "index.html"),
  entryDocument({ policy, entry: url(entryOut), preloads: staticImports(meta, entryOut).map(url), styles: styleOut.map(url) }),
);

const files = filesUnder(opts.out);
const bytes = files.reduce((n, f) => n + statSync(f).size, 0);
process.stdout.write(`bundle: ${files.length} files, ${bytes} bytes in ${opts.out}\n`);
