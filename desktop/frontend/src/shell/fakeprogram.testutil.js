// A fake program behind the page's command channel for unit tests of the
// shell: the fake document becomes the page, commands are answered by
// handlers, the shell's own calls (windows, events) are kept in `calls`, and
// `event(name, payload)` delivers an event as the program would.

import { fakeDocument } from "../core/fakedom.testutil.js";

export function installFakeProgram({ label = "main", commands = {} } = {}) {
  const doc = fakeDocument();
  const win = doc.defaultView;
  globalThis.document = doc;
  globalThis.addEventListener = (t, f, o) => win.addEventListener(t, f, o);
  globalThis.removeEventListener = (t, f, o) => win.removeEventListener(t, f, o);
  globalThis.dispatchEvent = (e) => win.dispatchEvent(e);

  const program = {
    doc,
    win,
    label,
    calls: [],
    file: {},
    windows: ["main"],
    commands: { ...commands },
    // Calls of one command, as their argument objects.
    args(cmd) {
      return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    event(name, payload = null) {
      win.dispatchEvent({ type: "orvalin:event", detail: { event: name, payload } });
    },
  };

  const builtIn = {
    "shell:window_current": () => program.label,
    "shell:window_list": () => [...program.windows],
    "shell:window_find": ({ label: l }) => program.windows.includes(l),
    "shell:window_create": ({ label: l }) => {
      if (program.windows.includes(l)) return false;
      program.windows.push(l);
      return true;
    },
    "shell:window_close": ({ label: l }) => {
      program.windows = program.windows.filter((w) => w !== l);
      return null;
    },
    "shell:emit": ({ event, payload, to }) => {
      if (to === undefined || to === program.label) program.event(event, payload);
      return null;
    },
    settings_load: () => structuredClone(program.file),
    settings_save: ({ value }) => {
      program.file = structuredClone(value);
      return null;
    },
    tour_config: () => null,
    eula_text: () => ({ version: "1.0", text: "Agreement <b>text</b>" }),
    third_party_text: () => "Notices",
    session_info: () => null,
    local_count: () => [0, 0, 0],
  };

  globalThis.webkit = {
    messageHandlers: {
      invoke: {
        postMessage: async (text) => {
          const { cmd, args } = JSON.parse(text);
          program.calls.push({ cmd, args });
          const fn = program.commands[cmd] ?? builtIn[cmd];
          if (!fn) return JSON.stringify({ ok: true, value: null });
          try {
            const value = await fn(args);
            return JSON.stringify({ ok: true, value: value === undefined ? null : value });
          } catch (error) {
            return JSON.stringify({ ok: false, error });
          }
        },
      },
    },
  };
  return program;
}

// Lets pending promise steps and zero-delay timers run.
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
