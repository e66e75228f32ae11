// The entry module of every window: it hands the English error table, which
// the build makes from the core's catalogue, to the texts, shows errors
// nobody caught, registers the main window's views and starts the window
// into #app.
import errorsEn from "orvalin:errors-en";
import "./markdown.js";
import "./languages.js";
import "./mdhelp.js";
import "./core/format.js";
import { registerView, setStartView } from "./app.js";
import { installErrorDisplay } from "./core/toast.js";
import { startWindow } from "./shell/start.js";
import { installErrorTable, translate } from "./texts/texts.js";
import { createWorkspaceView } from "./editor/workspace.js";
import { VIEW_TABLE, titledView } from "./views/registry.js";
import { outlineView } from "./views/outline.js";
import { settingsView } from "./views/settings.js";
import { realmsView, ubahnsView } from "./views/realms.js";
import { startView } from "./views/start.js";
import { ladestationView } from "./views/ladestation.js";
import { exportView } from "./views/export.js";
import { serverView } from "./views/server.js";
import { abosView } from "./views/abos.js";
import { journalView } from "./views/journal.js";
import { backupView } from "./views/backup.js";
import { healthView, listenForHealth } from "./views/health.js";
import { usersView } from "./views/users.js";

installErrorTable(errorsEn);
installErrorDisplay();

// The views built so far; the others show their title.
const BUILT = {
  workspace: () => createWorkspaceView({ main: true }),
  ladestation: () => ladestationView,
  realms: realmsView,
  ubahns: ubahnsView,
  outline: () => outlineView,
  settings: () => settingsView,
  export: () => exportView,
  server: () => serverView,
  abos: () => abosView,
  journal: () => journalView,
  backup: () => backupView,
  health: () => healthView,
  users: () => usersView,
};

const views = VIEW_TABLE.map((entry) => BUILT[entry.id]?.() ?? titledView(entry, translate));
for (const view of views) registerView(view);
listenForHealth();
setStartView(startView);

startWindow({ root: document.getElementById("app"), hash: location.hash, views });
