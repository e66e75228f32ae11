// The shell's window and event facilities ("shell:window_...", "shell:emit").
#include "desktop/shell/windows.h"

#include <cmath>
#include <vector>

#include "desktop/shell/drop.h"
#include "desktop/shell/gtk_impl.h"

namespace orvalin::desktop {

namespace {

using Err = orvdb::unexpected<std::string>;

// Counted in bytes, which equals characters here because window_label_ok admits ASCII only.
constexpr size_t kMaxLabel = 64;
constexpr double kMaxSize = 100000;

// Refuses spaces, control bytes, DEL and every byte from 0x80 up, so other characters must come
// percent-encoded: "#a%20b" passes and "#a b" does not. An empty text passes.
bool fragment_ok(std::string_view f) {
  for (unsigned char c : f) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// A size in logical pixels: nothing when absent, 0 when not a size.
std::optional<int> size_of(const Json& args, std::string_view key, bool& bad) {
  // A null counts as absent. An unfit value also returns nothing but sets bad, so a caller must
  // look at bad to tell the two apart. The flag is never cleared here, which lets window_set_size
  // use one flag for two calls.
  const Json* j = args.find(key);
  if (j == nullptr || j->is_null()) return std::nullopt;
  std::optional<double> d = j->as_double();
  // The finite test is needed because NaN would pass both comparisons. The range is checked before
  // rounding: 1.5 becomes 2, but 0.6 is refused although it would round to 1, and lround never
  // sees a value too large for an int.
  if (!d || !std::isfinite(*d) || *d < 1 || *d > kMaxSize) {
    bad = true;
    return std::nullopt;
  }
  return static_cast<int>(std::lround(*d));
}

}  // namespace

// Both the request to open a window and the address of an event go through this check. A label of
// 64 characters passes, one of 65 or an empty one does not.
bool window_label_ok(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Turns a page's arguments into a request without touching any window, so a refused request
// changes nothing. The first unfit field ends the parsing, and its message is what create hands
// back to the page.
orvdb::expected<WindowRequest, std::string> parse_window_request(const Json& args, const AppConfig& config) {
  WindowRequest r;
  const Json* label = args.find("label");
  if (label == nullptr || label->if_string() == nullptr || !window_label_ok(*label->if_string())) {
    return Err(std::string("a window's label is of letters, digits, _ and - (at most 64)"));
  }
  r.window.label = *label->if_string();
  const Json* url = args.find("url");
  const std::string* u = url ? url->if_string() : nullptr;
  constexpr std::string_view kEntry = "index.html";
  // The order matters: the prefix test proves the text has at least 10 characters, and the
  // character after it is read only when there is one. "index.html" and "index.html#a" pass;
  // "index.htmlx" and "index.html?a" are refused.
  if (u == nullptr || !u->starts_with(kEntry) || (u->size() > kEntry.size() && (*u)[kEntry.size()] != '#') ||
      !fragment_ok(*u)) {
    return Err(std::string("a window shows index.html, with a fragment or none"));
  }
  r.window.url = std::string(kEntry);
  // Keeps the leading #, so "index.html#a" gives "#a"; without a fragment this is empty.
  r.fragment = u->substr(kEntry.size());
  const Json* title = args.find("title");
  if (title != nullptr && !title->is_null() && title->if_string() == nullptr) {
    return Err(std::string("a window's title is a text"));
  }
  // A missing or null title falls back to the product name, while an empty text is kept as the
  // title.
  r.window.title = title && title->if_string() ? *title->if_string() : config.product;
  struct Field {
    const char* key;
    int* to;
    int fallback;
  };
  // Each row points into r, so the loop writes straight to the request. An absent width or height
  // takes the main window's; an absent minimum becomes 0, a value a page cannot ask for itself
  // because sizes start at 1.
  const Field fields[] = {{"width", &r.window.width, config.main.width},
                          {"height", &r.window.height, config.main.height},
                          {"minWidth", &r.window.min_width, 0},
                          {"minHeight", &r.window.min_height, 0}};
  for (const Field& f : fields) {
    bool bad = false;
    std::optional<int> n = size_of(args, f.key, bad);
    if (bad) return Err(std::string("a window's ") + f.key + " is a size from 1 to 100000");
    *f.to = n.value_or(f.fallback);
  }
  const Json* theme = args.find("theme");
  if (theme != nullptr && !theme->is_null()) {
    if (theme->if_string() == nullptr) return Err(std::string("a window's theme is a text"));
    // Every text other than exactly "dark" means light, "Dark" included. Without a theme r.theme
    // stays unset, and create then leaves the application's theme as it is.
    r.theme = *theme->if_string() == "dark" ? Theme::dark : Theme::light;
  }
  return r;
}

orvdb::expected<EmitRequest, std::string> parse_emit_request(const Json& args) {
  EmitRequest r;
  const Json* event = args.find("event");
  if (event == nullptr || event->if_string() == nullptr || event->if_string()->empty()) {
    return Err(std::string("an event has a name"));
  }
  r.event = *event->if_string();
  // A page posing as the shell could, say, drop files the user never chose.
  for (std::string_view own : {kCloseRequestedEvent, kFocusChangedEvent, kDragDropEvent}) {
    // The comparison is with the whole name, so a page may still send a name that merely begins
    // like one of these.
    if (r.event == own) return Err("only the program sends " + r.event);
  }
  if (const Json* p = args.find("payload")) r.payload = *p;
  const Json* to = args.find("to");
  if (to != nullptr && !to->is_null()) {
    // Only the form of the label is checked here, not whether such a window is open.
    if (to->if_string() == nullptr || !window_label_ok(*to->if_string())) {
      return Err(std::string("an event goes to a window's label"));
    }
    r.to = *to->if_string();
  }
  return r;
}

// ---- the port's side of windows ----

const std::string* GtkPort::Impl::label_of(GtkWidget* window) const {
  // Searches by widget, as GTK signals bring the widget and not the label. The result points at
  // the key inside views, so it must not be used once that entry is erased.
  for (const auto& [label, v] : views) {
    if (v.window == window) return &label;
  }
  return nullptr;
}

void GtkPort::Impl::close_request(const std::string& label) {
  View* v = find(label);
  if (v == nullptr) return;
  // A held close only tells the page, and the window stays open until something destroys it. The
  // page can finish the job with "shell:window_destroy", which does not look at holds_close.
  if (v->holds_close) {
    emit(label, event_script(kCloseRequestedEvent, Json()));
    return;
  }
  destroy_window(label);
}

void GtkPort::Impl::destroy_window(const std::string& label) {
  // The main window goes with the loop, after the exit handling.
  if (label == config.main.label) return request_exit(0);
  auto it = views.find(label);
  if (it == views.end()) return;
  // The copy keeps the widget and accelerator pointers usable after erase has removed the entry
  // that held them.
  const View v = it->second;
  // The entry goes before the widget, so a signal raised during the destruction, such as one
  // reaching on_active, finds no label and sends nothing to a page that is going away.
  views.erase(it);
  gtk_widget_destroy(v.window);
  // The entry holds its own reference to the accelerators, which may be null; it is given back
  // once the window is destroyed.
  if (v.accels != nullptr) g_object_unref(v.accels);
}

void GtkPort::Impl::on_active(GtkWidget* window, GParamSpec*, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  // A window no longer in views has no label, and its change of focus is dropped.
  if (const std::string* label = impl->label_of(window)) {
    const bool active = gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
    impl->emit(*label, event_script(kFocusChangedEvent, Json(active)));
  }
}

void GtkPort::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // Only the start of a load may reset the flag. At a later stage the new page's script may
  // already have called "shell:window_hold_close", and a reset would undo that.
  if (event != WEBKIT_LOAD_STARTED) return;
  // A page that loads anew has not yet said that it handles close requests.
  for (auto& [label, v] : static_cast<Impl*>(self)->views) {
    if (v.view == view) v.holds_close = false;
  }
}

namespace {

// The window a call names by "label", else the calling one.
GtkPort::Impl::View* target(GtkPort::Impl& impl, const FacilityCall& call, std::string& label) {
  // When this returns null the call has already been answered with a failure, so the caller must
  // return without answering again. On success label holds the resolved name, which callers pass
  // on to focus or destroy_window.
  const Json* j = call.args.find("label");
  if (j != nullptr && !j->is_null() && j->if_string() == nullptr) {
    call.fail("label is a window's label");
    return nullptr;
  }
  // An absent or null label means the calling page's own window.
  label = j && j->if_string() ? *j->if_string() : call.label;
  GtkPort::Impl::View* v = impl.find(label);
  if (v == nullptr) call.fail("no window " + label);
  return v;
}

// There is no default: a missing value or one that is not a boolean fails the call. As with
// target, a caller that gets false must just return.
bool flag(const FacilityCall& call, std::string_view key, bool& out) {
  const Json* j = call.args.find(key);
  if (j == nullptr || j->if_bool() == nullptr) {
    call.fail(std::string(key) + " is true or false");
    return false;
  }
  out = *j->if_bool();
  return true;
}

// GTK 3 has no theme per window: the preference is the application's.
bool set_app_theme(Theme theme) {
  GtkSettings* s = gtk_settings_get_default();
  // GTK has no default settings object when there is no default screen; only window_set_theme
  // reports this to the page, create carries on.
  if (s == nullptr) return false;
  g_object_set(s, "gtk-application-prefer-dark-theme", theme == Theme::dark ? TRUE : FALSE, nullptr);
  return true;
}

// Opens the window, or focuses the one of that label: true when made.
void create(GtkPort::Impl& impl, const FacilityCall& call, bool any_label) {
  auto req = parse_window_request(call.args, impl.config);
  if (!req) return call.fail(req.error());
  const std::string& label = req->window.label;
  // Checked before looking for an open window, so a label outside the configuration cannot even be
  // focused through "shell:window_create".
  if (!any_label && !window_allowed(impl.config, label)) {
    return call.fail("the window " + label + " is not one of the program's windows");
  }
  // For a label already open the rest of the request is ignored: asking for "a" with width 500
  // while "a" is open focuses it, leaves its size, title and page alone, and answers false.
  if (impl.find(label) != nullptr) {
    impl.focus(label);
    return call.resolve(Json(false));
  }
  // Set before the window is made, so it is first drawn in that theme; the change reaches the
  // windows already open as well.
  if (req->theme) set_app_theme(*req->theme);
  if (ShellResult<void> made = impl.create_window(req->window, req->fragment); !made) return call.fail(made.error());
  impl.focus(label);
  call.resolve(Json(true));
}

void window_create(GtkPort::Impl& impl, const FacilityCall& call) { create(impl, call, false); }

// Only for the self-test: a window whose page the capability does not admit.
void window_create_any(GtkPort::Impl& impl, const FacilityCall& call) { create(impl, call, true); }

void window_current(GtkPort::Impl&, const FacilityCall& call) { call.resolve(Json(call.label)); }

void window_list(GtkPort::Impl& impl, const FacilityCall& call) {
  Json labels = Json::array();
  for (const auto& [label, v] : impl.views) labels.push(Json(label));
  call.resolve(labels);
}

void window_find(GtkPort::Impl& impl, const FacilityCall& call) {
  // An unknown label is an ordinary answer of false here, which is why this does not go through
  // target, where it would fail the call.
  call.resolve(Json(impl.find(text_of(call.args, "label")) != nullptr));
}

// What GTK reports of the window.
void window_state(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  GtkPort::Impl::View* v = target(impl, call, label);
  if (v == nullptr) return;
  GtkWindow* w = GTK_WINDOW(v->window);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  GdkWindow* gdk = gtk_widget_get_window(v->window);
  // A window that is not yet realized has no GdkWindow; its state is then empty, and fullscreen,
  // keepAbove, maximized and minimized all read false.
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  // Stays FALSE when there are no settings, so the theme is then reported as light.
  gboolean dark = FALSE;
  if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
  const char* title = gtk_window_get_title(w);
  Json out = Json::object();
  out.set("label", Json(label));
  out.set("title", Json(title ? title : ""));
  out.set("width", Json(width));
  out.set("height", Json(height));
  out.set("focused", Json(gtk_window_is_active(w) != FALSE));
  out.set("visible", Json(gtk_widget_get_mapped(v->window) != FALSE));
  out.set("fullscreen", Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
  out.set("keepAbove", Json((state & GDK_WINDOW_STATE_ABOVE) != 0));
  out.set("maximized", Json((state & GDK_WINDOW_STATE_MAXIMIZED) != 0));
  out.set("minimized", Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
  out.set("theme", Json(dark ? "dark" : "light"));
  call.resolve(out);
}

void window_focus(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  if (target(impl, call, label) == nullptr) return;
  impl.focus(label);
  call.resolve(Json());
}

// As the window's close button: the page decides while it holds close
// requests.
void window_close(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  GtkPort::Impl::View* v = target(impl, call, label);
  if (v == nullptr) return;
  // Answered before the close is asked for, since closing may take the calling page with it.
  call.resolve(Json());
  gtk_window_close(GTK_WINDOW(v->window));
}

void window_destroy(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  if (target(impl, call, label) == nullptr) return;
  call.resolve(Json());  // answered before the page may go
  // Goes ahead even while the page holds close requests; for the main window's label it becomes a
  // request to exit.
  impl.destroy_window(label);
}

// The calling page handles its window's close requests (or no longer).
void window_hold_close(GtkPort::Impl& impl, const FacilityCall& call) {
  bool hold = false;
  if (!flag(call, "hold", hold)) return;
  // Takes the calling window and ignores any label argument, so one page cannot change how
  // another's window closes.
  GtkPort::Impl::View* v = impl.find(call.label);
  if (v == nullptr) return call.fail("no window " + call.label);
  v->holds_close = hold;
  call.resolve(Json());
}

void window_set_keep_above(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  GtkPort::Impl::View* v = target(impl, call, label);
  bool on = false;
  // The null test comes first so that flag is not run after target has failed, which would answer
  // the same call twice.
  if (v == nullptr || !flag(call, "on", on)) return;
  // This is a request to the window manager, which may ignore it; the answer says it was made, and
  // "shell:window_state" tells what took effect.
  gtk_window_set_keep_above(GTK_WINDOW(v->window), on);
  call.resolve(Json());
}

void window_set_fullscreen(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  GtkPort::Impl::View* v = target(impl, call, label);
  bool on = false;
  if (v == nullptr || !flag(call, "on", on)) return;
  if (on)
    gtk_window_fullscreen(GTK_WINDOW(v->window));
  else
    gtk_window_unfullscreen(GTK_WINDOW(v->window));
  call.resolve(Json());
}

void window_set_size(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  GtkPort::Impl::View* v = target(impl, call, label);
  if (v == nullptr) return;
  bool bad = false;
  std::optional<int> width = size_of(call.args, "width", bad);
  std::optional<int> height = size_of(call.args, "height", bad);
  // Both sizes are required here, unlike when a window is created: an absent width leaves bad
  // false but gives no value, so a height alone fails the call.
  if (bad || !width || !height) return call.fail("width and height are sizes from 1 to 100000");
  gtk_window_resize(GTK_WINDOW(v->window), *width, *height);
  call.resolve(Json());
}

void window_set_title(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  GtkPort::Impl::View* v = target(impl, call, label);
  if (v == nullptr) return;
  const Json* title = call.args.find("title");
  if (title == nullptr || title->if_string() == nullptr) return call.fail("title is a text");
  gtk_window_set_title(GTK_WINDOW(v->window), title->if_string()->c_str());
  call.resolve(Json());
}

void window_set_theme(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  // The label is only checked to name an open window; the theme then changes for the whole
  // application.
  if (target(impl, call, label) == nullptr) return;
  const Json* theme = call.args.find("theme");
  if (theme == nullptr || theme->if_string() == nullptr) return call.fail("theme is a text");
  if (!set_app_theme(*theme->if_string() == "dark" ? Theme::dark : Theme::light)) return call.fail("no theme settings");
  call.resolve(Json());
}

void emit(GtkPort::Impl& impl, const FacilityCall& call) {
  auto req = parse_emit_request(call.args);
  if (!req) return call.fail(req.error());
  // The page gets its answer once the event is handed on, and the answer does not say whether any
  // page listened.
  impl.emit(req->to, event_script(req->event, req->payload));
  call.resolve(Json());
}

// ---- only for the self-test ----

// Without a window manager nothing confirms a state asked of a shown
// window; asked of a hidden one, GTK takes it at once and hands it to the
// X server as the window is shown.
void window_hide(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  GtkPort::Impl::View* v = target(impl, call, label);
  if (v == nullptr) return;
  // The widget is hidden, not destroyed, and its entry stays in views, so window_show can find it
  // by the same label.
  gtk_widget_hide(v->window);
  call.resolve(Json());
}

void window_show(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  GtkPort::Impl::View* v = target(impl, call, label);
  if (v == nullptr) return;
  gtk_widget_show(v->window);
  call.resolve(Json());
}

// The window's _NET_WM_STATE as the X server holds it.
void window_x_state(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  GtkPort::Impl::View* v = target(impl, call, label);
  if (v == nullptr) return;
  GdkWindow* gdk = gtk_widget_get_window(v->window);
  Json names = Json::array();
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // A window without a GdkWindow or without the property gives an empty list, not a failure.
  if (gdk != nullptr &&
      gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"), 0,
                       1024, FALSE, &type, &format, &length, &data)) {
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    // The length is in bytes and GDK hands atoms over as GdkAtom values, which are pointer-sized:
    // with 8-byte pointers a length of 16 means two atoms.
    for (size_t i = 0; i < static_cast<size_t>(length) / sizeof(GdkAtom); ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      names.push(Json(std::string(name)));
      g_free(name);
    }
    g_free(data);
  }
  call.resolve(names);
}

// The title of the window's page, which a page outside the capability sets
// to say what it saw.
void window_page_title(GtkPort::Impl& impl, const FacilityCall& call) {
  std::string label;
  GtkPort::Impl::View* v = target(impl, call, label);
  if (v == nullptr) return;
  // This is the title of the web page, separate from the GTK window title that window_set_title
  // changes.
  const char* title = webkit_web_view_get_title(v->view);
  call.resolve(title ? Json(title) : Json());
}

// Each row gives the name a page calls, the handler, and a flag that is true just on the rows
// serving the self-test. A handler has to be listed here to be reachable, and each one answers its
// call once, by resolve or by fail.
constexpr FacilityRow kWindowRows[] = {
    {"shell:window_create", window_create, false},
    {"shell:window_current", window_current, false},
    {"shell:window_list", window_list, false},
    {"shell:window_find", window_find, false},
    {"shell:window_state", window_state, false},
    {"shell:window_focus", window_focus, false},
    {"shell:window_close", window_close, false},
    {"shell:window_destroy", window_destroy, false},
    {"shell:window_hold_close", window_hold_close, false},
    {"shell:window_set_keep_above", window_set_keep_above, false},
    {"shell:window_set_fullscreen", window_set_fullscreen, false},
    {"shell:window_set_size", window_set_size, false},
    {"shell:window_set_title", window_set_title, false},
    {"shell:window_set_theme", window_set_theme, false},
    {"shell:emit", emit, false},
    {"shell:window_create_any", window_create_any, true},
    {"shell:window_hide", window_hide, true},
    {"shell:window_show", window_show, true},
    {"shell:window_x_state", window_x_state, true},
    {"shell:window_page_title", window_page_title, true},
};

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run.
std::span<const FacilityRow> window_facilities() { return kWindowRows; }

}  // namespace orvalin::desktop
