// Files dragged onto a window: the URI list read as local paths, and the
// web views' drag signals taken over for drags of files from outside.
#include "desktop/shell/drop.h"

#include <optional>

#include "desktop/shell/gtk_impl.h"
#include "engine/value/utf8.h"

namespace orvalin::desktop {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> local_path(std::string_view uri) {
  if (uri.size() < 5 || !same_ascii_case(uri.substr(0, 5), "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !same_ascii_case(host, "localhost")) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // "//name/..." would read as a share on another machine.
  if (!rest.starts_with('/') || rest.starts_with("//")) return std::nullopt;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c < 0x20 || c == 0x7f || c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      path += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hex_digit(rest[i + 1]);
    const int lo = hex_digit(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char d = static_cast<char>(hi * 16 + lo);
    // No file name holds a NUL or a "/".
    if (d == '\0' || d == '/') return std::nullopt;
    path += d;
    i += 2;
  }
  if (!orvdb::utf8::valid(path)) return std::nullopt;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view seg = std::string_view(path).substr(start, end - start);
    if (seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }
  return path;
}

}  // namespace

std::vector<std::string> dropped_paths(std::string_view uri_list) {
  while (!uri_list.empty() && uri_list.back() == '\0') uri_list.remove_suffix(1);
  if (uri_list.find('\0') != std::string_view::npos) return {};
  std::vector<std::string> out;
  while (!uri_list.empty()) {
    const size_t nl = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, nl);
    uri_list.remove_prefix(nl == std::string_view::npos ? uri_list.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (std::optional<std::string> p = local_path(line)) out.push_back(std::move(*p));
  }
  return out;
}

namespace {

constexpr const char* kUriList = "text/uri-list";

// One web view's drag of files from outside, from its first motion over
// the view to its drop or its leaving.
struct DropWatch {
  enum class Phase { over, leaving, left, dropping, done };

  GtkPort::Impl* impl;
  std::string label;
  GdkDragContext* drag = nullptr;  // the drag taken over last (held)
  Phase phase = Phase::done;
  bool have_data = false;  // the list asked for while over the view came
  bool entered = false;    // the page was told "enter" and no end yet
  std::vector<std::string> paths;
  int x = 0;
  int y = 0;
  guint leave_idle = 0;

  DropWatch(GtkPort::Impl* i, std::string l) : impl(i), label(std::move(l)) {}
  DropWatch(const DropWatch&) = delete;
  DropWatch& operator=(const DropWatch&) = delete;
  ~DropWatch() {
    if (leave_idle != 0) g_source_remove(leave_idle);
    if (drag != nullptr) g_object_unref(drag);
  }
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string(kUriList); }

// Drags that start in this program (a page dragging one of its links) stay
// the web view's; files from other programs are the shell's.
bool takes(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

void send(const DropWatch& w, std::string_view type) {
  Json payload = Json::object();
  payload.set("type", Json(type));
  if (type == "enter" || type == "drop") {
    Json list = Json::array();
    for (const std::string& p : w.paths) list.push(Json(p));
    payload.set("paths", std::move(list));
  }
  if (type != "leave") {
    Json pos = Json::object();
    pos.set("x", Json(w.x));
    pos.set("y", Json(w.y));
    payload.set("position", std::move(pos));
  }
  w.impl->emit(w.label, event_script(kDragDropEvent, payload));
}

void take(DropWatch& w, GdkDragContext* ctx) {
  if (w.drag != ctx) {
    if (w.drag != nullptr) g_object_unref(w.drag);
    w.drag = GDK_DRAG_CONTEXT(g_object_ref(ctx));
  }
  w.have_data = false;
  w.entered = false;
  w.paths.clear();
}

gboolean on_left(gpointer data) {
  auto& w = *static_cast<DropWatch*>(data);
  w.leave_idle = 0;
  w.phase = DropWatch::Phase::left;
  if (w.entered) send(w, "leave");
  w.entered = false;
  return G_SOURCE_REMOVE;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto& w = *static_cast<DropWatch*>(data);
  if (ctx == w.drag && w.phase == DropWatch::Phase::leaving) {
    g_source_remove(w.leave_idle);
    w.leave_idle = 0;
    w.phase = DropWatch::Phase::over;
  } else if (ctx != w.drag || w.phase != DropWatch::Phase::over) {
    if (!takes(ctx)) return FALSE;
    take(w, ctx);
    w.phase = DropWatch::Phase::over;
    // The paths decide whether the drop is taken; the status waits for them.
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  }
  w.x = x;
  w.y = y;
  if (w.have_data) {
    gdk_drag_status(ctx, w.paths.empty() ? GdkDragAction(0) : GDK_ACTION_COPY, time);
    if (w.entered) send(w, "over");
  }
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
  auto& w = *static_cast<DropWatch*>(data);
  if (ctx != w.drag) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (w.phase != DropWatch::Phase::over) return;
  // GTK sends a leave before every drop too: the page hears of it only
  // when no drop follows.
  w.phase = DropWatch::Phase::leaving;
  w.leave_idle = g_idle_add(on_left, &w);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto& w = *static_cast<DropWatch*>(data);
  if (ctx != w.drag) {
    if (!takes(ctx)) return FALSE;
    take(w, ctx);
  }
  if (w.leave_idle != 0) {
    g_source_remove(w.leave_idle);
    w.leave_idle = 0;
  }
  w.phase = DropWatch::Phase::dropping;
  w.x = x;
  w.y = y;
  gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
             gpointer data) {
  auto& w = *static_cast<DropWatch*>(data);
  if (ctx != w.drag) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  const gint length = gtk_selection_data_get_length(sel);
  if (length > 0 && gtk_selection_data_get_format(sel) == 8) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(sel));
    paths = dropped_paths(std::string_view(bytes, static_cast<size_t>(length)));
  }
  if (w.phase == DropWatch::Phase::dropping) {
    w.phase = DropWatch::Phase::done;
    w.paths = std::move(paths);
    if (!w.paths.empty()) send(w, "drop");
    else if (w.entered) send(w, "leave");
    w.entered = false;
    gtk_drag_finish(ctx, !w.paths.empty(), FALSE, time);
    return;
  }
  // The answer to the request made on entering; one that comes after a
  // leave still tells the page of the enter, and the leave follows.
  const bool over = w.phase == DropWatch::Phase::over;
  if ((!over && w.phase != DropWatch::Phase::leaving) || w.have_data) return;
  w.have_data = true;
  w.paths = std::move(paths);
  if (over) gdk_drag_status(ctx, w.paths.empty() ? GdkDragAction(0) : GDK_ACTION_COPY, time);
  if (!w.paths.empty()) {
    w.entered = true;
    send(w, "enter");
  }
}

void drop_watch(gpointer p) { delete static_cast<DropWatch*>(p); }

}  // namespace

void watch_drops(GtkPort::Impl& impl, WebKitWebView* view, const std::string& label) {
  auto* w = new DropWatch(&impl, label);
  // Freed with the view, after its handlers are gone.
  g_object_set_data_full(G_OBJECT(view), "orvalin-drop-watch", w, drop_watch);
  // Run before the web view's own handlers, which they stop for the drags
  // they take.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), w);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), w);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), w);
}

}  // namespace orvalin::desktop
