// The Markdown editor, the renderer and the help window in the program's
// own WebKit under its content policy: typing reaches the editor, formulas,
// flowcharts and database links render (Mermaid runs without eval), no
// policy violation is reported, and a rendered sample looks as its
// reference pictures, light and dark. Run by app_test.mjs on its main
// window; the bundle's modules are imported by their hashed file names.
import { readdirSync } from "node:fs";
import { join } from "node:path";

const FENCE = "```";

// The sample of the pictures: a formula, a diagram and a database link
// among the ordinary notations.
export const SAMPLE = [
  "## Orvalin",
  "",
  "Text with **bold**, *italic* and `code`, a formula $a^2 + b^2 = c^2$ and a link [[R2 u3 v200000000]].",
  "",
  "$$",
  "\\frac{1}{n}\\sum_{i=1}^{n} x_i",
  "$$",
  "",
  "- [x] Done",
  "- [ ] Open",
  "",
  "| Name | Value |",
  "| --- | ---: |",
  "| a | 1 |",
  "",
  FENCE + "mermaid",
  "flowchart LR",
  "  A[Start] --> B[Goal]",
  FENCE,
  "",
].join("\n");

function assetOf(dist, re) {
  const name = readdirSync(join(dist, "assets")).find((n) => re.test(n));
  return name ? "/assets/" + name : null;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs the checks on session `s` of the program's main window (the shell
// shown); `compare(name, png)` checks a picture, `shot()` takes one.
export async function markdownChecks({ s, fail, compare, shot, dist }) {
  if (!dist) return fail("ORV_FRONTEND_DIST names no bundle");
  const mdhelp = assetOf(dist, /^mdhelp-\w+\.js$/);
  const markdown = assetOf(dist, /^markdown-\w+\.js$/);
  if (!mdhelp || !markdown) return fail(`no mdhelp or markdown module in ${dist}/assets`);

  // The page counts the policy's refusals from here on; a web image shows
  // that it hears them.
  const heard = await s.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.violations = [];
    addEventListener("securitypolicyviolation", (e) => window.violations.push(e.violatedDirective + " " + e.blockedURI));
    const img = document.createElement("img");
    img.src = "https://example.invalid/probe.png";
    document.body.appendChild(img);
    (async () => {
      for (let i = 0; i < 100 && window.violations.length === 0; ++i) await new Promise((r) => setTimeout(r, 20));
      img.remove();
      done(window.violations.splice(0));
    })();`);
  // WebKit reports it once for each copy of the policy (header and meta).
  if (!Array.isArray(heard) || heard.length === 0 || !heard.every((v) => /^img-src /.test(v))) {
    fail("the policy's refusal of a web image was heard as " + JSON.stringify(heard));
  }

  // One layer over the shell holds what the checks build.
  const loaded = await s.executeAsync(`
    const [mdhelp, markdown, done] = arguments;
    (async () => {
      window.md = { ...(await import(markdown)), ...(await import(mdhelp)) };
      const layer = document.createElement("div");
      layer.id = "md-layer";
      layer.style.cssText = "position:fixed;inset:0;z-index:10000;overflow:auto;background:var(--bg);color:var(--text);padding:20px 24px";
      document.body.appendChild(layer);
      return typeof md.createEditor + " " + typeof md.renderMarkdown + " " + typeof md.startMdHelpWindow;
    })().then(done, (e) => done(String(e)));`, mdhelp, markdown);
  if (loaded !== "function function function") return fail("the modules gave " + JSON.stringify(loaded));

  // Typing: real key presses into the editor's text.
  await s.execute(`
    const host = document.createElement("div");
    host.id = "md-editor";
    host.style.cssText = "height:200px;border:1px solid var(--border)";
    document.getElementById("md-layer").replaceChildren(host);
    window.typed = { changes: 0 };
    window.typed.editor = md.createEditor(host, () => window.typed.changes++, () => {});
    window.typed.editor.view.focus();`);
  await s.sendKeys(await s.findElement("#md-editor .cm-content"), "Sum: $\\frac{1}{2}$");
  await s.sendKeys(await s.findElement("#md-editor .cm-content"), "\uE007\uE007Done");
  const typed = await s.execute("return { text: typed.editor.getText(), changes: typed.changes }");
  if (typed.text !== "Sum: $\\frac{1}{2}$\n\nDone" || typed.changes < 1) fail("typing gave " + JSON.stringify(typed));

  // The typed text and the sample render under the policy.
  const rendered = await s.executeAsync(`
    const [text, sample, done] = arguments;
    (async () => {
      const layer = document.getElementById("md-layer");
      const a = document.createElement("div");
      a.className = "markdown-body";
      const b = document.createElement("div");
      b.className = "markdown-body";
      layer.replaceChildren(a, b);
      await md.renderMarkdown(a, text, false);
      await md.renderMarkdown(b, sample, false);
      const link = b.querySelector("a.dblink");
      return {
        typed: a.querySelectorAll(".katex").length,
        typedP: a.querySelectorAll("p").length,
        katex: b.querySelectorAll(".katex").length,
        errors: b.querySelectorAll(".katex-error").length,
        svg: b.querySelectorAll("svg .node").length,
        diagram: (b.querySelector("svg") || {}).textContent || "",
        link: link ? [link.dataset.realm, link.dataset.u, link.dataset.v] : null,
        violations: window.violations.slice(),
      };
    })().then(done, (e) => done({ failed: String(e) }));`, typed.text, SAMPLE);
  if (rendered.typed !== 1 || rendered.typedP !== 2) fail("the typed text rendered as " + JSON.stringify(rendered));
  if (rendered.katex !== 2 || rendered.errors !== 0) fail("the sample's formulas rendered as " + JSON.stringify(rendered));
  if (rendered.svg !== 2 || !/Start[\s\S]*Goal/.test(rendered.diagram)) fail("the sample's flowchart rendered as " + JSON.stringify(rendered));
  if (JSON.stringify(rendered.link) !== '["2","3","200000000"]') fail("the sample's database link rendered as " + JSON.stringify(rendered.link));

  // Every sample of the help window.
  const help = await s.executeAsync(`
    const done = arguments[0];
    (async () => {
      const layer = document.getElementById("md-layer");
      const root = document.createElement("div");
      layer.replaceChildren(root);
      await md.startMdHelpWindow(root).rendered;
      const row = (what) => [...root.querySelectorAll(".mh-row")].find((r) => r.querySelector(".mh-what").textContent === what);
      return {
        rows: root.querySelectorAll(".mh-row").length,
        empty: [...root.querySelectorAll(".mh-result:not(.mh-note)")].filter((r) => r.childElementCount === 0).length,
        fraction: row("Fraction").querySelectorAll(".katex").length,
        flowchart: row("Flowchart (arrows between boxes)").querySelectorAll("svg .node").length,
        katexErrors: root.querySelectorAll(".katex-error").length,
        violations: window.violations.slice(),
      };
    })().then(done, (e) => done({ failed: String(e) }));`);
  if (help.rows !== 40 || help.empty !== 0 || help.fraction !== 1 || help.flowchart !== 2 || help.katexErrors !== 0) {
    fail("the help window's samples rendered as " + JSON.stringify(help));
  }
  if (help.violations && help.violations.length > 0) fail("policy violations: " + JSON.stringify(help.violations));

  // The sample's pictures: rendered again in each theme.
  for (const theme of ["light", "dark"]) {
    await s.executeAsync(`
      const [sample, theme, done] = arguments;
      (async () => {
        document.documentElement.dataset.theme = theme;
        const layer = document.getElementById("md-layer");
        const b = document.createElement("div");
        b.className = "markdown-body";
        b.style.width = "600px";
        layer.replaceChildren(b);
        document.activeElement && document.activeElement.blur();
        await md.renderMarkdown(b, sample, theme === "dark");
        await document.fonts.ready;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      })().then(done, done);`, SAMPLE, theme);
    await sleep(150);
    compare("markdown-sample-" + theme, await shot());
  }
  const after = await s.execute(`
    document.documentElement.dataset.theme = "light";
    document.getElementById("md-layer").remove();
    return window.violations;`);
  if (after.length > 0) fail("policy violations: " + JSON.stringify(after));
}
