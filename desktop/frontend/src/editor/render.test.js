import assert from "node:assert/strict";
import { test } from "node:test";
import { markdownHtml } from "./render.js";

const html = (text) => markdownHtml(text).trim();
const dblink = (realm, u, v, text) =>
  `<a class="dblink" href="#" data-realm="${realm}" data-u="${u}" data-v="${v}" title="R${realm} u${u} v${v}">${text}</a>`;

test("database links render as anchors with their numbers; invalid ones stay text", () => {
  const cases = [
    ["[[R1 u1 v100000000]]", `<p>${dblink(1, 1, 100000000, "R1 u1 v100000000")}</p>`],
    ["[[R2 u3 v4 Notes on it   ]]", `<p>${dblink(2, 3, 4, "Notes on it")}</p>`],
    ["[[R0 u1 v1]]", "<p>[[R0 u1 v1]]</p>"],
    ["[[R1 u1 v1234567890123456]]", "<p>[[R1 u1 v1234567890123456]]</p>"],
    ["[[R1 u1 v1 a]b]]", "<p>[[R1 u1 v1 a]b]]</p>"],
    ["[[r1 u1 v1]]", "<p>[[r1 u1 v1]]</p>"],
    // the label is escaped, never markup
    ['[[R1 u2 v3 <b onclick="x()">&</b>]]', `<p>${dblink(1, 2, 3, "&lt;b onclick=&quot;x()&quot;&gt;&amp;&lt;/b&gt;")}</p>`],
    // only the first "]]" closes a link; what follows is text
    ["[[R1 u1 v1 first]] rest]]", `<p>${dblink(1, 1, 1, "first")} rest]]</p>`],
    ["a [[R1 u2 v3]] b", `<p>a ${dblink(1, 2, 3, "R1 u2 v3")} b</p>`],
    ["`[[R1 u2 v3]]`", "<p><code>[[R1 u2 v3]]</code></p>"],
    // a standard link after a database link is still a link
    ["[[R1 u2 v3]] [x](https://example.org)", `<p>${dblink(1, 2, 3, "R1 u2 v3")} <a href="https://example.org" title="https://example.org">x</a></p>`],
    ["**[[R5 u6 v7 bold]]**", `<p><strong>${dblink(5, 6, 7, "bold")}</strong></p>`],
  ];
  for (const [text, want] of cases) assert.equal(html(text), want, text);
});

test("task items get a disabled box; other bracketed letters stay items", () => {
  const out = html("- [x] done\n- [ ] open\n- [X]\n- [y] other\n- [x]tight\n\n1. [ ] first");
  assert.equal(
    out,
    [
      "<ul>",
      '<li class="task-item"><input class="task-box" type="checkbox" disabled checked> done</li>',
      '<li class="task-item"><input class="task-box" type="checkbox" disabled> open</li>',
      '<li class="task-item"><input class="task-box" type="checkbox" disabled checked> </li>',
      "<li>[y] other</li>",
      "<li>[x]tight</li>",
      "</ul>",
      "<ol>",
      '<li class="task-item"><input class="task-box" type="checkbox" disabled> first</li>',
      "</ol>",
    ].join("\n"),
  );
  // outside a list item the brackets are text
  assert.equal(html("[x] not an item"), "<p>[x] not an item</p>");
  // only one blank after the box goes
  assert.match(html("- [ ]  two"), /disabled>  two<\/li>/);
});

test("formulas: inline, display and numbered with both delimiter sets", () => {
  const inline = html("Area $a^2$ here");
  assert.match(inline, /^<p>Area <eq><span class="katex">.*<\/eq> here<\/p>$/s);
  assert.match(html("\\(x\\)"), /^<p><eq><span class="katex">/);
  for (const text of ["$$\nx^2\n$$", "\\[\nx^2\n\\]"]) {
    assert.match(html(text), /^<section><eqn><span class="katex-display">.*<\/eqn><\/section>$/s, text);
  }
  for (const text of ["$$\nx^2\n$$ (3)", "\\[x^2\\] (3)"]) {
    assert.match(html(text), /^<section class="eqno"><eqn>.*<\/eqn><span>\(3\)<\/span><\/section>$/s, text);
  }
  // dollars next to digits, or with blanks inside, are prices, not formulas
  assert.equal(html("5$ and 6$"), "<p>5$ and 6$</p>");
  assert.equal(html("costs $ 5 $"), "<p>costs $ 5 $</p>");
});

test("a broken formula shows KaTeX's error text instead of failing", () => {
  const out = html("$\\frac{1$ and after");
  assert.match(out, /<span class="katex-error" title="ParseError: KaTeX parse error: [^"]*" style="color:#cc0000">\\frac\{1<\/span>/);
  assert.match(out, / and after<\/p>$/);
});

test("formulas cannot make links or HTML (trust is off)", () => {
  for (const tex of ["\\href{https://example.org}{t}", "\\url{https://example.org}", "\\htmlClass{x}{y}", "\\includegraphics{a.png}"]) {
    const out = html("$" + tex + "$");
    assert.doesNotMatch(out, /<a |href=|<img|class="x"/, tex);
    assert.match(out, /color:#cc0000/, tex);
  }
});

test("raw HTML, scripts, event attributes and script links render as text", () => {
  const cases = [
    ["<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"],
    ["<img src=x onerror=alert(1)>", "<p>&lt;img src=x onerror=alert(1)&gt;</p>"],
    ["| a |\n|---|\n| <b onmouseover=x()>c</b> |", null],
    ["[a](javascript:alert(1))", "<p>[a](javascript:alert(1))</p>"],
    ["[a](JavaScript:alert(1))", "<p>[a](JavaScript:alert(1))</p>"],
    ["[a](vbscript:x)", "<p>[a](vbscript:x)</p>"],
    ["[a](file:///etc/passwd)", "<p>[a](file:///etc/passwd)</p>"],
    ["[a](data:text/html,<script>x</script>)", null],
    ["<javascript:alert(1)>", "<p>&lt;javascript:alert(1)&gt;</p>"],
    // a link's own title gives way to its address
    ['[a](https://example.org "x\\" onclick=\\"y")', '<p><a href="https://example.org" title="https://example.org">a</a></p>'],
  ];
  for (const [text, want] of cases) {
    const out = html(text);
    if (want !== null) assert.equal(out, want, text);
    assert.doesNotMatch(out, /<(script|b|img src=x)\b|<a [^>]*href="(javascript|vbscript|file|data:text)/i, text);
  }
  assert.match(html("![p](data:image/png;base64,AAAA)"), /<img src="data:image\/png;base64,AAAA" alt="p">/);
});

test("bare web and mail addresses become links, nothing else does", () => {
  assert.equal(html("see www.example.org"), '<p>see <a href="http://www.example.org" title="http://www.example.org">www.example.org</a></p>');
  assert.equal(html("https://example.org/a?b=1"), '<p><a href="https://example.org/a?b=1" title="https://example.org/a?b=1">https://example.org/a?b=1</a></p>');
  assert.equal(html("mail a@example.org"), '<p>mail <a href="mailto:a@example.org" title="mailto:a@example.org">a@example.org</a></p>');
  for (const text of ["ftp://example.org/x", "//example.org/x", "192.168.0.1", "file:///etc/passwd"]) {
    assert.doesNotMatch(html(text), /<a /, text);
  }
});

test("a diagram fence keeps its text escaped; other fences stay code", () => {
  assert.equal(
    html("```mermaid\ngraph TD\nA-->B<script>x</script>\n```"),
    '<pre class="mermaid">graph TD\nA--&gt;B&lt;script&gt;x&lt;/script&gt;\n</pre>',
  );
  assert.equal(html("```  mermaid  \nA\n```"), '<pre class="mermaid">A\n</pre>');
  assert.equal(html("```mermaid x\nA\n```"), '<pre><code class="language-mermaid">A\n</code></pre>');
  assert.equal(html("```js\n<b>\n```"), '<pre><code class="language-js">&lt;b&gt;\n</code></pre>');
});

test("tables and strikethrough are on; single line breaks and typography are not", () => {
  assert.match(html("| a | b |\n|:--|--:|\n| 1 | 2 |"), /<th style="text-align:left">a<\/th>/);
  assert.equal(html("~~gone~~"), "<p><s>gone</s></p>");
  assert.equal(html('one\ntwo "q" -- (c)'), '<p>one\ntwo &quot;q&quot; -- (c)</p>');
});
