// The bundle's size against its record (bundle-size.json beside the
// front end): a bundle more than 10 % larger than the last recorded size
// fails until the record gets a new entry with a note saying why.
//
// usage: node tools/size-check.mjs DIST            check
//        node tools/size-check.mjs DIST --note TEXT  record DIST's size with TEXT
import { readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const GROWTH = 0.1;

// Total bytes of the files under `dir`.
export function bundleBytes(dir) {
  let n = 0;
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) n += bundleBytes(p);
    else if (e.isFile()) n += statSync(p).size;
  }
  return n;
}

// {ok, text} for a bundle of `bytes` against the record's entries.
export function checkSize(record, bytes) {
  const entries = record && Array.isArray(record.entries) ? record.entries : [];
  const last = entries[entries.length - 1];
  if (!last || !Number.isInteger(last.bytes) || last.bytes <= 0) {
    return { ok: false, text: "the record holds no size: record one with --note" };
  }
  if (typeof last.note !== "string" || last.note.trim() === "") {
    return { ok: false, text: `the recorded size ${last.bytes} has no note saying why` };
  }
  const change = ((bytes - last.bytes) / last.bytes) * 100;
  const text = `bundle ${bytes} bytes, recorded ${last.bytes} (${change >= 0 ? "+" : ""}${change.toFixed(1)} %)`;
  if (bytes > last.bytes * (1 + GROWTH)) {
    return {
      ok: false,
      text: `${text}: grew by more than ${GROWTH * 100} %; record the new size with a note saying why (node tools/size-check.mjs DIST --note TEXT)`,
    };
  }
  return { ok: true, text };
}

// The record with a new entry; the note must say something.
export function withEntry(record, bytes, note) {
  if (typeof note !== "string" || note.trim() === "") throw new Error("a recorded size needs a note");
  const entries = record && Array.isArray(record.entries) ? record.entries : [];
  return { ...record, entries: [...entries, { bytes, note: note.trim() }] };
}

function main(argv) {
  const recordFile = join(dirname(fileURLToPath(import.meta.url)), "..", "bundle-size.json");
  if (argv.length !== 1 && !(argv.length === 3 && argv[1] === "--note")) {
    process.stderr.write("usage: node tools/size-check.mjs DIST [--note TEXT]\n");
    return 2;
  }
  const bytes = bundleBytes(resolve(argv[0]));
  let record = null;
  try {
    record = JSON.parse(readFileSync(recordFile, "utf8"));
  } catch {}
  if (argv.length === 3) {
    writeFileSync(recordFile, JSON.stringify(withEntry(record, bytes, argv[2]), null, 2) + "\n");
    process.stdout.write(`size-check: recorded ${bytes} bytes in ${recordFile}\n`);
    return 0;
  }
  const r = checkSize(record, bytes);
  process.stdout.write(`size-check: ${r.ok ? "" : "FAILED: "}${r.text}\n`);
  return r.ok ? 0 : 1;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
