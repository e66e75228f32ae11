// The Markdown renderer of the built bundle in Chromium under the program's
// content policy: diagrams drawn from the lazily loaded chunk, formulas
// with KaTeX's fonts, links that never navigate, and hostile input that
// runs nothing and requests nothing.
import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, sleep, startupReply } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const MARKDOWN = () => assetPath(dist, /^markdown-\w+\.js$/);
const DIAGRAMS = () => assetPath(dist, /^mermaid\.core-\w+\.js$/).slice("/assets/".length);

function handler(cmd) {
  switch (cmd) {
    case "eula_text":
      return { version: "1.0", text: "# Terms\n\n1. **Use** <img src=x onerror=window.ran=1>\n2. $x$ and [site](https://example.org)" };
    case "third_party_text":
      return "## markdown-it\n\n```\nMIT License\n```\n\n<script>window.ran = 1</script>";
    default:
      return startupReply(cmd);
  }
}

let h;
before(async () => {
  h = await Harness.start({ dist, handler });
  // Every policy violation of every page, from before its first script.
  await h.context.addInitScript(() => {
    window.violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
});
after(() => h && h.close());
afterEach(async () => {
  for (const label of [...h.windows.keys()]) await h.page(label).close();
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

// A window with the bundle's `markdown` module at window.md, an empty
// host element, and the log of every request the page made from then on
// (with the failed ones' reasons).
async function openPage() {
  const page = await h.open("main");
  await page.waitForSelector(".eula-gate");
  const requests = [];
  const failed = new Map();
  page.on("request", (r) => requests.push(r.url()));
  page.on("requestfailed", (r) => failed.set(r.url(), r.failure()?.errorText));
  await page.evaluate(async (src) => {
    window.md = await import(src);
    const host = document.createElement("div");
    host.className = "markdown-body";
    host.id = "host";
    document.body.replaceChildren(host);
  }, MARKDOWN());
  return { page, requests, failed };
}

const render = (page, text, dark = false) =>
  page.evaluate(([t, d]) => window.md.renderMarkdown(document.getElementById("host"), t, d), [text, dark]);
const violations = (page) => page.evaluate(() => window.violations);

test("the diagram chunk loads only for a text with a diagram; blocks get new ids on every render", async () => {
  const { page, requests } = await openPage();
  const chunk = DIAGRAMS();
  assert.ok(chunk, "the bundle has the diagram chunk");
  await render(page, "# Title\n\n$x^2$ and [[R1 u2 v3]]\n\n```js\nmermaid\n```\n\n`mermaid`");
  await sleep(200);
  assert.equal(await page.locator("#host h1").textContent(), "Title");
  assert.equal(requests.filter((u) => u.includes("mermaid")).length, 0, "no diagram code for a text without diagrams");

  const two = "```mermaid\ngraph TD\nA-->B\n```\n\ntext\n\n```mermaid\nsequenceDiagram\nA->>B: hi\n```";
  const ids = [];
  for (let i = 0; i < 2; i++) {
    await render(page, two);
    const blocks = await page.$$eval("#host pre.mermaid", (pres) =>
      pres.map((p) => ({ id: p.id, svg: p.querySelector("svg")?.id ?? null, svgs: p.querySelectorAll("svg").length })),
    );
    assert.equal(blocks.length, 2);
    for (const b of blocks) {
      assert.match(b.id, /^mmd-\d+$/);
      assert.equal(b.svgs, 1, "the diagram is drawn");
      ids.push(b.id, b.svg);
    }
  }
  assert.equal(new Set(ids).size, ids.length, "ids differ within and across renders: " + ids.join(" "));
  assert.equal(requests.filter((u) => u.endsWith("/" + chunk)).length, 1, "the chunk is loaded once");
  assert.deepEqual(await violations(page), []);
});

test("a sample with a formula, a diagram and a database link renders all three within the policy", async () => {
  const { page } = await openPage();
  await render(page, "Energy $E = mc^2$\n\n$$\n\\int_0^1 x\\,dx\n$$ (1)\n\n```mermaid\ngraph LR\nA[Start]-->B{Ok?}\n```\n\nSee [[R2 u3 v200000000]].", true);
  assert.equal(await page.locator("#host eq .katex").count(), 1);
  assert.equal(await page.locator("#host section.eqno .katex-display").count(), 1);
  assert.equal(await page.locator("#host pre.mermaid svg").count(), 1);
  assert.match(await page.locator("#host pre.mermaid svg").textContent(), /Start/);
  const link = page.locator("#host a.dblink");
  assert.deepEqual(
    await link.evaluate((a) => [a.textContent, a.title, a.dataset.realm, a.dataset.u, a.dataset.v]),
    ["R2 u3 v200000000", "R2 u3 v200000000", "2", "3", "200000000"],
  );
  // KaTeX's own fonts come from the assets.
  const fonts = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, ""));
  });
  assert.ok(fonts.includes("KaTeX_Main"), "KaTeX_Main is loaded: " + fonts.join(", "));
  assert.deepEqual(await violations(page), []);
});

test("links do not navigate; a diagram's click callback runs nothing", async () => {
  const { page, requests } = await openPage();
  await page.evaluate(() => {
    window.called = 0;
    window.callback = () => window.called++;
  });
  await render(page, "[web](https://example.org/x) [[R1 u2 v3 Notes]] www.example.org\n\n```mermaid\ngraph TD\nA[Press]-->B\nclick A callback\nclick B \"https://example.org/b\"\n```");
  const url = page.url();
  assert.equal(await page.getAttribute("#host a[href='https://example.org/x']", "title"), "https://example.org/x");
  assert.equal(await page.getAttribute("#host a.dblink", "title"), "R1 u2 v3");
  for (const a of await page.$$("#host p a")) await a.click();
  await page.locator("#host pre.mermaid svg .node", { hasText: "Press" }).click();
  await page.locator("#host pre.mermaid svg .node", { hasText: "B" }).click();
  await sleep(200);
  assert.equal(page.url(), url);
  assert.equal(await page.evaluate(() => window.called), 0);
  assert.deepEqual(requests.filter((u) => u.includes("example.org")), []);
  assert.deepEqual(await violations(page), []);
});

test("hostile text runs nothing and a web image is never requested", async () => {
  const { page, requests, failed } = await openPage();
  await page.evaluate(() => {
    window.ran = 0;
  });
  const text = [
    "<script>window.ran++</script>",
    "<img src=x onerror=window.ran++>",
    "[a](javascript:window.ran++)",
    "$\\href{javascript:window.ran++}{t}$",
    "| a |\n|---|\n| <b onmouseover=window.ran++>c</b> |",
  ].join("\n\n");
  await render(page, text);
  assert.equal(await page.locator("#host script, #host img, #host b, #host a").count(), 0);
  assert.match(await page.locator("#host").textContent(), /<script>window\.ran\+\+<\/script>/);
  await page.locator("#host td").hover();
  assert.equal(await page.evaluate(() => window.ran), 0);

  // The policy's img-src stops the picture inside the browser: the attempt
  // shows in the page's log as blocked by the policy and never reaches the
  // network (the harness would record a refused request). Chromium reports
  // it on the console, the only errors expected here.
  await render(page, "![x](https://example.org/a.png)");
  await sleep(300);
  assert.equal(await page.locator("#host img").getAttribute("src"), "https://example.org/a.png");
  const web = requests.filter((u) => u.includes("example.org"));
  assert.ok(web.every((u) => failed.get(u) === "csp"), JSON.stringify([...failed]));
  const errors = h.errors.splice(0);
  assert.ok(errors.length > 0 && errors.every((e) => /^main: console: Loading the image 'https:\/\/example\.org\/a\.png' violates .*img-src/.test(e)), errors.join("\n"));
  const seen = await violations(page);
  assert.ok(seen.length > 0 && seen.every((v) => v === "img-src https://example.org/a.png"), seen.join("\n"));
});

test("a broken formula shows KaTeX's error; a broken diagram is logged and keeps its text", async () => {
  const { page } = await openPage();
  await render(page, "before $\\frac{1$ after\n\n```mermaid\ngraph TD\nA-->\n```\n\nend");
  const error = page.locator("#host .katex-error");
  assert.equal(await error.textContent(), "\\frac{1");
  assert.equal(await error.evaluate((e) => getComputedStyle(e).color), "rgb(204, 0, 0)");
  assert.equal(await page.locator("#host pre.mermaid svg").count(), 0);
  assert.equal(await page.locator("#host pre.mermaid").textContent(), "graph TD\nA-->\n");
  assert.equal(await page.locator("#host p").last().textContent(), "end");
  const errors = h.errors.splice(0);
  assert.equal(errors.length, 1, errors.join("\n"));
  assert.match(errors[0], /^main: console: Mermaid:/);
  assert.deepEqual(await violations(page), []);
});

test("the agreement and notices windows show their texts formatted, markup as text", async () => {
  const eula = await h.open("eula", "#eula");
  await eula.waitForSelector(".eula-window .eula-text h1");
  assert.equal(await eula.textContent(".eula-text h1"), "Terms");
  assert.equal(await eula.textContent(".eula-text ol li strong"), "Use");
  assert.match(await eula.textContent(".eula-text ol li"), /<img src=x onerror=window\.ran=1>/);
  assert.equal(await eula.locator(".eula-text img").count(), 0);
  assert.equal(await eula.locator(".eula-text .katex").count(), 1);
  const url = eula.url();
  await eula.click(".eula-text a");
  assert.equal(eula.url(), url);
  const notices = await h.open("drittlizenzen", "#drittlizenzen");
  await notices.waitForSelector(".third-party-window h2");
  assert.equal(await notices.textContent(".third-party-window pre code"), "MIT License\n");
  assert.match(await notices.textContent(".third-party-window .doc-text"), /<script>window\.ran = 1<\/script>/);
  for (const page of [eula, notices]) {
    assert.equal(await page.evaluate(() => window.ran), undefined);
    assert.deepEqual(await violations(page), []);
  }
});
