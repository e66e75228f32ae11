// The WebDriver harness against the program on its fixture page: real
// clicks and key presses, scripts, a screenshot, the window handles, and
// the program's own rules (no navigation, no new windows) holding under a
// session. Ends with 0 when every check passed.
//
// usage: node webdriver_test.mjs PROGRAM
import { WebDriverError, runSessionChecks, pngSize } from "./webdriver.mjs";

const program = process.argv[2];
if (!program) {
  process.stderr.write("usage: node webdriver_test.mjs PROGRAM\n");
  process.exit(2);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ENTRY = "orvalin://app/index.html";

async function errorOf(p) {
  try {
    await p;
    return null;
  } catch (e) {
    if (e instanceof WebDriverError) return e.error;
    throw e;
  }
}

async function checks(s, fail) {
  if ((await s.url()) !== ENTRY) fail("the session started on " + (await s.url()));
  if ((await s.title()) !== "Orvalin") fail("the title is " + JSON.stringify(await s.title()));

  // The page reached the program through its channel while automated.
  let shown = "";
  for (let i = 0; i < 200 && !shown.startsWith("Orvalin "); ++i) {
    shown = await s.text(await s.findElement("#app"));
    if (!shown.startsWith("Orvalin ")) await sleep(50);
  }
  if (!shown.startsWith("Orvalin ")) fail("the page shows " + JSON.stringify(shown));

  await s.execute(`
    window.seen = { clicks: [], keys: 0 };
    const name = document.createElement("input");
    name.id = "name";
    name.addEventListener("keydown", (e) => { if (e.isTrusted) window.seen.keys++; });
    const go = document.createElement("button");
    go.id = "go";
    go.textContent = "Go";
    go.addEventListener("click", (e) => { window.seen.clicks.push(e.isTrusted); go.textContent = "Gone"; });
    document.body.append(name, go);`);

  const go = await s.findElement("#go");
  await s.click(go);
  const clicks = await s.execute("return window.seen.clicks");
  if (JSON.stringify(clicks) !== "[true]") fail("the click reached the button as " + JSON.stringify(clicks));
  if ((await s.text(go)) !== "Gone") fail("after the click the button reads " + JSON.stringify(await s.text(go)));

  const name = await s.findElement("#name");
  const typed = "Grüße, Orvalin 1";
  await s.sendKeys(name, typed);
  const value = await s.execute("return arguments[0].value", name);
  if (value !== typed) fail("typed text reached the field as " + JSON.stringify(value));
  const keys = await s.execute("return window.seen.keys");
  if (keys < typed.length) fail(`${keys} trusted key presses for ${typed.length} characters`);

  // A script calls the program as the page does.
  const info = await s.executeAsync(`
    const done = arguments[arguments.length - 1];
    import("/core/shell.js").then((m) => m.invoke("app_info")).then(done, (e) => done({ rejected: String(e) }));`);
  if (!info || info.os !== "linux" || shown !== "Orvalin " + info.version) {
    fail("app_info from a script gave " + JSON.stringify(info));
  }
  if ((await errorOf(s.findElement("#no-such-element"))) !== "no such element") fail("a missing element was found");

  const shot = await s.screenshot();
  const size = pngSize(shot);
  const view = await s.execute("return [innerWidth * devicePixelRatio, innerHeight * devicePixelRatio]");
  if (!size || size.width !== view[0] || size.height !== view[1]) {
    fail(`the screenshot is ${JSON.stringify(size)} for a view of ${JSON.stringify(view)}`);
  }

  // One window: the session may hold it, but gets no second one of its own.
  const handles = await s.windowHandles();
  const current = await s.windowHandle();
  if (handles.length !== 1 || handles[0] !== current) fail(`handles ${JSON.stringify(handles)}, current ${current}`);
  await s.switchToWindow(current);
  if ((await errorOf(s.switchToWindow("page-none"))) !== "no such window") fail("switched to a window that is none");
  const opened = await errorOf(s.newWindow());
  if (opened === null) fail("the session was given a new window");
  if ((await s.windowHandles()).length !== 1) fail("after a new-window request the handles are " + JSON.stringify(await s.windowHandles()));

  // A window the program opens is the session's too: switch there and back.
  await s.executeAsync(`
    const done = arguments[arguments.length - 1];
    import("/core/shell.js").then((m) => m.createWindow("search", { url: "index.html#search", title: "Suche" })).then(() => done(true), (e) => done(String(e)));`);
  let two = [];
  for (let i = 0; i < 100 && two.length < 2; ++i) {
    two = await s.windowHandles();
    if (two.length < 2) await sleep(50);
  }
  const other = two.find((h) => h !== current);
  if (two.length !== 2 || !other) {
    fail("after opening a second window the handles are " + JSON.stringify(two));
  } else {
    await s.switchToWindow(other);
    let where = "";
    for (let i = 0; i < 100 && !where.endsWith("#search"); ++i) {
      where = await s.url();
      if (!where.endsWith("#search")) await sleep(50);
    }
    if (where !== ENTRY + "#search") fail("the second window shows " + where);
    if ((await s.title()) !== "Orvalin") fail("the second window's document title is " + JSON.stringify(await s.title()));
    await s.execute("document.body.dataset.mark = 'second'");
    await s.switchToWindow(current);
    if ((await s.url()) !== ENTRY) fail("back in the first window the page is " + (await s.url()));
    if ((await s.execute("return document.body.dataset.mark || null")) !== null) fail("the mark went to the first window");
    await s.switchToWindow(other);
    if ((await s.execute("return document.body.dataset.mark")) !== "second") fail("the second window lost its mark");
    await s.switchToWindow(current);
  }

  // A navigation is refused: the same document stays.
  await s.execute("window.marker = 'still here'");
  await s.timeouts({ pageLoad: 1500 });
  const moved = await errorOf(s.cmd("POST", "/url", { url: "https://example.org/" }));
  if (moved === null) fail("the navigation to https://example.org/ was reported done");
  if ((await s.url()) !== ENTRY) fail("after the navigation the page is " + (await s.url()));
  if ((await s.execute("return window.marker")) !== "still here") fail("the document was replaced by a navigation");
}

await runSessionChecks("webdriver", program, ["--fixture"], async (s, fail) => {
  if (s.capabilities.browserName !== "Orvalin") fail("the session's browser is " + s.capabilities.browserName);
  await checks(s, fail);
});
