// Builds the example database the screenshot tour copies for its stations,
// through the program's own commands (a command bridge process), so that no
// database file is kept in the repository:
//
//   realm 1 "Handbuch": u 1 the introduction (three anchors in an outline),
//     u 2 a chapter on versions (five anchors, notes in NR, an attachment;
//     the tour makes anchor 2's second version itself), u 3 to u 23 short chapters, u 24 the
//     chapter on versions revised (compared with u 2)
//   realm 2 "Beispiele": u 1 notes, u 2 tables, u 3 lists, u 4 a diagram,
//     u 5 formulas, u 6 a long text of 60 anchors (the measurement's road)
//
// With --beispiele it also writes the Markdown import's example files: a
// chat log in German and in English.
//
// usage: node tools/example-db.mjs BRIDGE DIR [--beispiele DIR]
//   BRIDGE: the orvalin_cmd_bridge program; DIR: a folder that does not
//   exist yet.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const START_V = 100000000;

// ---- the texts ----

const INTRO = [
  "# Einleitung\n\nDieses Handbuch zeigt, wie Orvalin Texte in **Realms**, **u-Bahnen** und **Ankern** ordnet. Jeder Anker hält eine linke Spalte (NL) und eine rechte (NR).",
  "## Wozu Orvalin?\n\nTexte wachsen in Versionen. Orvalin hält jede Version fest, zeigt Unterschiede und bringt mehrere Schreibende zusammen:\n\n- alle Versionen bleiben erhalten\n- Anker verbinden Abschnitte über Realms hinweg\n- ein Server teilt die Arbeit im Netz",
  "## Begriffe\n\n| Begriff | Bedeutung |\n|---|---|\n| Realm | ein abgeschlossener Bestand |\n| u-Bahn | eine Folge von Ankern |\n| Anker | ein Abschnitt mit NL und NR |",
];

const VERSIONS = [
  "# Kapitel 2: Arbeiten mit Versionen\n\nJede Änderung an einem Anker kann eine neue Version werden. Die Version wählt man in der Adressleiste.",
  "## Eine neue Version anlegen\n\nEine neue Version übernimmt den Text der linken Spalte. Ältere Versionen bleiben lesbar.",
  "## Versionen vergleichen\n\nDas Vergleichsfenster stellt zwei u-Bahnen nebeneinander und zeigt, welche Anker neu, geändert oder weggefallen sind.",
  "## Schnappschüsse\n\nEin Schnappschuss sammelt Stände verschiedener Anker zu einer Fassung, etwa für eine Abgabe.",
  "## Zusammenfassung\n\n1. Versionen entstehen bewusst.\n2. Nichts geht verloren.\n3. Unterschiede sind jederzeit sichtbar.",
];

const NOTES = {
  1: "Notiz: Für die zweite Auflage das Beispiel mit dem Schnappschuss ergänzen.",
  2: "Anmerkung der Lektorin: Hier ein Bildschirmfoto der Adressleiste einfügen.",
};

const REVISED = [
  "# Kapitel 2: Arbeiten mit Versionen\n\nJede Änderung an einem Anker kann eine neue Version werden. Welche Version man sieht, wählt man in der Adressleiste oder mit den Pfeiltasten.",
  VERSIONS[1],
  "## Versionen vergleichen\n\nDas Vergleichsfenster stellt zwei u-Bahnen nebeneinander.",
  VERSIONS[3],
  VERSIONS[4],
  "## Ausblick\n\nDas nächste Kapitel erklärt die Ladestation.",
];

const EXAMPLES = [
  {
    short: "Notizen",
    long: "Kurze Notizen",
    anchors: ["# Notizen\n\nEine Notiz mit *Betonung*, **Fettdruck** und `Code`.", "## Zweite Notiz\n\n> Ein Zitat aus einem Brief."],
  },
  {
    short: "Tabellen",
    long: "Tabellen in Markdown",
    anchors: ["# Tabellen\n\n| Ort | Höhe | Einwohner |\n|:---|---:|---:|\n| Zermatt | 1608 m | 5800 |\n| Davos | 1560 m | 10900 |"],
  },
  {
    short: "Listen",
    long: "",
    anchors: ["# Listen\n\n- [x] Entwurf\n- [ ] Korrektur\n- [ ] Satz\n\n1. erstens\n2. zweitens"],
  },
  {
    short: "Diagramme",
    long: "Ablaufdiagramme",
    anchors: ["# Ablauf\n\n```mermaid\nflowchart LR\n  A[Entwurf] --> B[Version]\n  B --> C[Schnappschuss]\n```"],
  },
  {
    short: "Formeln",
    long: "Mathematik mit KaTeX",
    anchors: [
      "# Formeln\n\nDie Lösungen von $ax^2 + bx + c = 0$ sind\n\n$$x_{1,2} = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}$$\n\nund für die Summe gilt $\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}$.",
      "## Matrizen\n\n$$A = \\begin{pmatrix} 1 & 2 \\\\ 3 & 4 \\end{pmatrix}, \\quad \\det A = -2$$",
      "## Griechisch\n\n$\\alpha + \\beta = \\gamma$, $\\int_0^1 x\\,dx = \\tfrac{1}{2}$",
    ],
  },
];

const LONG_ANCHORS = 60;

function longText(k) {
  return `## Abschnitt ${k}\n\nDer ${k}. Abschnitt einer langen Strecke. Er enthält einen Absatz gewöhnlicher Prosa, damit beide Spalten etwas zu zeigen haben, und eine Liste:\n\n- Punkt ${k}.1\n- Punkt ${k}.2`;
}

const CHAT_DE = `# Chatprotokoll

## User

Wie lege ich eine neue Version an?

## Assistant

Wähle den Anker in der Adressleiste und klicke auf das Plus neben der Version.

## User

Und wo sehe ich ältere Versionen?

## Assistant

In der Auswahl der Versionen; ältere Versionen sind dort mit ihrer Nummer aufgeführt.
`;

const CHAT_EN = `# Chat log

## User

How do I make a new version?

## Assistant

Choose the anchor in the address bar and click the plus beside the version.

## User

And where do I see older versions?

## Assistant

In the version list; older versions are listed there by their number.
`;

// ---- the bridge ----

function startBridge(path) {
  const child = spawn(path, [], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ASAN_OPTIONS: "detect_leaks=0", ...process.env },
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (t) => (stderr += t));
  let next = 1;
  const waiting = new Map();
  let ended = null;
  const exited = new Promise((done) => {
    const end = (text) => {
      ended ??= text;
      for (const w of waiting.values()) w.reject(new Error(ended));
      waiting.clear();
      done();
    };
    child.on("error", (e) => end(e.message));
    child.on("exit", (code, signal) => end(`the bridge ended (${signal ?? code}) ${stderr.trim()}`));
  });
  createInterface({ input: child.stdout }).on("line", (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (typeof msg.event === "string") return;
    const w = waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id);
    if (msg.ok) w.resolve(msg.value ?? null);
    else w.reject(new Error(`${w.cmd}: ${JSON.stringify(msg.error ?? msg.text)}`));
  });
  return {
    call(cmd, args = {}) {
      if (ended !== null) return Promise.reject(new Error(ended));
      const id = next++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject, cmd });
        child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
      });
    },
    async close() {
      if (ended === null) child.stdin.end();
      const t = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(t);
    },
  };
}

// ---- building ----

// A u-Bahn's anchors from texts, in order; answers their v.
async function anchors(b, realm, u, texts) {
  const vs = [];
  for (const text of texts) vs.push((await b.call("anchor_new", { realm, u, text })).v);
  return vs;
}

async function ubahn(b, realm, short, long) {
  return b.call("ubahn_create", { realm, short, long });
}

export async function buildExampleDb(bridgePath, dir) {
  if (existsSync(dir)) throw new Error(`${dir} exists already`);
  const scratch = mkdtempSync(join(tmpdir(), "orvalin-example-"));
  const b = startBridge(bridgePath);
  try {
    await b.call("local_open", { dir, create: true });

    // Realm 1: the handbook.
    await b.call("realm_create", { realm: 1, name: "Handbuch", long: "Ein Handbuch in Kapiteln" });
    await b.call("ubahn_names", { realm: 1, u: 1, short: "Einleitung", long: "Worum es geht" });
    await anchors(b, 1, 1, INTRO);
    const u2 = await ubahn(b, 1, "Versionen", "Kapitel 2: Arbeiten mit Versionen");
    const v2 = await anchors(b, 1, u2, VERSIONS);
    for (const [k, text] of Object.entries(NOTES)) {
      await b.call("cell_save", { addr: { realm: 1, u: u2, v: v2[Number(k) - 1], lane: "NR" }, text, base: null });
    }
    const plan = join(scratch, "Gliederung.txt");
    writeFileSync(plan, "Kapitel 2\n- Versionen anlegen\n- Versionen vergleichen\n- Schnappschüsse\n");
    await b.call("attach_add", { realm: 1, u: u2, anchor: 2, paths: [plan], askVersions: false });
    for (let n = 3; n <= 23; n++) {
      const u = await ubahn(b, 1, `Kapitel ${n}`, "");
      await anchors(b, 1, u, [`# Kapitel ${n}\n\nDer Text des ${n}. Kapitels folgt.`]);
    }
    const u24 = await ubahn(b, 1, "Versionen (überarbeitet)", "Kapitel 2 in der überarbeiteten Fassung");
    if (u2 !== 2 || u24 !== 24) throw new Error(`the u-Bahns came out as ${u2} and ${u24}, not 2 and 24`);
    await anchors(b, 1, u24, REVISED);

    // Realm 2: examples.
    await b.call("realm_create", { realm: 2, name: "Beispiele", long: "Beispiele für Markdown" });
    for (const [i, ex] of EXAMPLES.entries()) {
      const u = i === 0 ? 1 : await ubahn(b, 2, ex.short, ex.long);
      if (i === 0) await b.call("ubahn_names", { realm: 2, u, short: ex.short, long: ex.long });
      await anchors(b, 2, u, ex.anchors);
    }
    const long = await ubahn(b, 2, "Lange Strecke", `${LONG_ANCHORS} Abschnitte`);
    await anchors(b, 2, long, Array.from({ length: LONG_ANCHORS }, (_, i) => longText(i + 1)));

    const counts = {};
    for (const realm of [1, 2]) {
      for (const row of await b.call("ubahns", { realm })) counts[`R${realm} u${row.u}`] = (await b.call("anchors", { realm, u: row.u })).length;
    }
    await b.call("session_close");
    return { counts, long: { realm: 2, u: long, anchors: LONG_ANCHORS }, startV: START_V };
  } finally {
    await b.close();
    rmSync(scratch, { recursive: true, force: true });
  }
}

export function writeExampleFiles(dir) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "03_Chatprotokoll.md"), CHAT_DE);
  writeFileSync(join(dir, "03_Chat_Log.md"), CHAT_EN);
}

async function main(argv) {
  const [bridgePath, dir, flag, examples] = argv;
  if (!bridgePath || !dir || (flag !== undefined && (flag !== "--beispiele" || !examples))) {
    process.stderr.write("usage: node tools/example-db.mjs BRIDGE DIR [--beispiele DIR]\n");
    return 2;
  }
  const t0 = performance.now();
  const built = await buildExampleDb(resolve(bridgePath), resolve(dir));
  if (examples) writeExampleFiles(resolve(examples));
  const anchorsTotal = Object.values(built.counts).reduce((a, b) => a + b, 0);
  process.stdout.write(
    `example database in ${resolve(dir)}: ${Object.keys(built.counts).length} u-Bahns, ${anchorsTotal} anchors, ` +
      `${((performance.now() - t0) / 1000).toFixed(1)} s\n`,
  );
  return 0;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).then(
    (code) => process.exit(code),
    (e) => {
      process.stderr.write(`example-db: ${e && e.stack ? e.stack : e}\n`);
      process.exit(1);
    },
  );
}
