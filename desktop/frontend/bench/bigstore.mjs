// The workspace benchmarks' store: a single-user folder whose u-Bahns hold
// many anchors, written by a bridge process of its own through the loading
// station (one file and one batch per u-Bahn, about two seconds for 10,000
// anchors), so the process that is measured later opens it fresh.
//
//   const built = await buildStore(dir, [{ name: "Big", ubahns: [10000, 10] }]);
//   // built.ms: the time it took; built.realms: [{ realm, ubahns: [{ u, anchors }] }]
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Harness } from "../test/harness.mjs";

const RULES = { headings: [1], custom: [] };

// `count` anchors: a heading each (the loading station's cut) and a short
// paragraph, so a pane has something to show.
function anchorsText(count, label) {
  const parts = [];
  for (let i = 1; i <= count; i++) parts.push(`# ${label} ${i}\n\nThe text of anchor ${i} in ${label}, a line of ordinary prose.\n`);
  return parts.join("\n");
}

// Creates the folder `dir` and in it one realm per entry of `realms`
// ({name, ubahns: [anchor count per u-Bahn]}), numbered from 1.
export async function buildStore(dir, realms) {
  const t0 = performance.now();
  const work = mkdtempSync(join(tmpdir(), "orvalin-bench-store-"));
  const b = await Harness.bridge();
  try {
    await b.call("local_open", { dir, create: true });
    const built = [];
    for (const [i, r] of realms.entries()) {
      const realm = i + 1;
      await b.call("realm_create", { realm, name: r.name, long: "" });
      const ubahns = [];
      for (const [j, count] of r.ubahns.entries()) {
        // A new realm has its u 1; the others are made here.
        const u = j === 0 ? 1 : await b.call("ubahn_create", { realm, short: `${count} anchors`, long: "" });
        const file = join(work, `r${realm}-u${u}.md`);
        writeFileSync(file, anchorsText(count, `R${realm} U${u}`));
        const report = await b.call("ladestation_test", { path: file, rules: RULES, realm, u });
        if (!report.passed || report.anchors.length !== count) {
          throw new Error(`the loading station found ${report.anchors.length} anchors in ${file}, not ${count}`);
        }
        const applied = await b.call("ladestation_apply", { path: file, rules: RULES, realm, u, sha256: report.sha256 });
        if (applied.anchors !== count) throw new Error(`${applied.anchors} anchors written into R${realm} u${u}, not ${count}`);
        ubahns.push({ u, anchors: count });
      }
      built.push({ realm, ubahns });
    }
    await b.call("session_close");
    return { ms: performance.now() - t0, realms: built };
  } finally {
    await b.close();
    rmSync(work, { recursive: true, force: true });
  }
}
