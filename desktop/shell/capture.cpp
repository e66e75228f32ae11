// Pictures of windows. An X11 window is raised, painted afresh and read
// back from the X server whole (menu bar included); without an X11 window,
// or when the server gives no picture, the window's own drawing stands
// instead. Either way the web view's own snapshot is placed where the view
// sits: the page's latest frame may not have reached the server yet (seen
// on a loaded machine). The PNG has the window's size.
#include <chrono>

#include "desktop/core/tour.h"
#include "desktop/shell/gtk_impl.h"
#include "engine/platform/fileutil.h"

// Last: Xlib defines macros (None, Bool) that the headers above use as names.
#include <gdk/gdkx.h>

namespace orvalin::desktop {

namespace {

using Done = std::function<void(ShellResult<std::string>)>;

// A picture that has not come after this long is taken as the window is.
constexpr guint kPaintWaitMs = 2000;

ShellResult<std::string> png_of(GdkPixbuf* pixbuf) {
  gchar* buf = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buf, &size, "png", &err, nullptr)) {
    std::string text = err != nullptr ? err->message : "the picture could not be encoded as PNG";
    g_clear_error(&err);
    return orvdb::unexpected(std::move(text));
  }
  std::string out(buf, size);
  g_free(buf);
  return out;
}

// One picture on its way; holds the window and its view until it is done.
struct Shot {
  GtkWidget* window;
  WebKitWebView* view;
  Done done;
  GdkFrameClock* clock = nullptr;
  gulong painted = 0;
  guint timer = 0;
  GdkPixbuf* base = nullptr;  // the window as the X server holds it

  Shot(GtkWidget* w, WebKitWebView* v, Done d)
      : window(GTK_WIDGET(g_object_ref(w))), view(WEBKIT_WEB_VIEW(g_object_ref(v))), done(std::move(d)) {}
  ~Shot() {
    if (clock != nullptr) {
      if (painted != 0) g_signal_handler_disconnect(clock, painted);
      g_object_unref(clock);
    }
    if (timer != 0) g_source_remove(timer);
    if (base != nullptr) g_object_unref(base);
    g_object_unref(view);
    g_object_unref(window);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
};

void finish(Shot* s, ShellResult<std::string> r) {
  Done done = std::move(s->done);
  delete s;
  done(std::move(r));
}

void window_size(GtkWidget* window, int& w, int& h) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk != nullptr) {
    w = gdk_window_get_width(gdk);
    h = gdk_window_get_height(gdk);
  } else {
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  }
}

void on_snapshot(GObject* source, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Shot*>(data);
  GError* err = nullptr;
  cairo_surface_t* snap = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (snap == nullptr) {
    std::string text = err != nullptr ? err->message : "the web view gave no snapshot";
    g_clear_error(&err);
    return finish(s, orvdb::unexpected("snapshot: " + text));
  }
  int w = 0;
  int h = 0;
  if (s->base != nullptr) {
    w = gdk_pixbuf_get_width(s->base);
    h = gdk_pixbuf_get_height(s->base);
  } else {
    window_size(s->window, w, h);
  }
  if (w <= 0 || h <= 0) {
    cairo_surface_destroy(snap);
    return finish(s, orvdb::unexpected(std::string("the window has no size")));
  }
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(img);
  // The window as the server shows it, else its background and its own
  // drawing where it is shown (the menu bar); the page on top where the
  // view sits.
  if (s->base != nullptr) {
    gdk_cairo_set_source_pixbuf(cr, s->base, 0, 0);
    cairo_paint(cr);
  } else {
    gtk_render_background(gtk_widget_get_style_context(s->window), cr, 0, 0, w, h);
    if (gtk_widget_is_drawable(s->window)) gtk_widget_draw(s->window, cr);
  }
  GtkAllocation at{};
  gtk_widget_get_allocation(GTK_WIDGET(s->view), &at);
  const int x = at.x;
  const int y = at.y;
  cairo_set_source_surface(cr, snap, x, y);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(snap);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(img, 0, 0, w, h);
  cairo_surface_destroy(img);
  if (pixbuf == nullptr) return finish(s, orvdb::unexpected(std::string("the snapshot could not be read")));
  ShellResult<std::string> png = png_of(pixbuf);
  g_object_unref(pixbuf);
  finish(s, std::move(png));
}

void from_snapshot(Shot* s) {
  webkit_web_view_get_snapshot(s->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, s);
}

// After the window's paint (or the wait for it): read it back.
void take(Shot* s) {
  if (s->clock != nullptr && s->painted != 0) {
    g_signal_handler_disconnect(s->clock, s->painted);
    s->painted = 0;
  }
  if (s->timer != 0) {
    g_source_remove(s->timer);
    s->timer = 0;
  }
  GdkWindow* gdk = gtk_widget_get_window(s->window);
  if (gdk != nullptr && gdk_window_is_viewable(gdk)) {
    s->base = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  }
  from_snapshot(s);
}

void on_after_paint(GdkFrameClock*, gpointer data) {
  // Read back once the loop is idle again: the paint has reached the server.
  auto* s = static_cast<Shot*>(data);
  g_signal_handler_disconnect(s->clock, s->painted);
  s->painted = 0;
  if (s->timer != 0) {
    g_source_remove(s->timer);
    s->timer = 0;
  }
  post_main([s] { take(s); });
}

gboolean on_paint_wait(gpointer data) {
  auto* s = static_cast<Shot*>(data);
  s->timer = 0;
  take(s);
  return G_SOURCE_REMOVE;
}

}  // namespace

void GtkPort::Impl::capture(const std::string& label, std::function<void(ShellResult<std::string>)> done) {
  View* v = find(label);
  if (v == nullptr) return done(orvdb::unexpected("no window " + label));
  auto* s = new Shot(v->window, v->view, std::move(done));
  GdkWindow* gdk = gtk_widget_get_window(v->window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk) || !gdk_window_is_viewable(gdk)) return from_snapshot(s);
  // The server keeps no hidden parts of a window: bring it to the top and
  // let it paint before reading it.
  gdk_window_raise(gdk);
  s->clock = GDK_FRAME_CLOCK(g_object_ref(gdk_window_get_frame_clock(gdk)));
  s->painted = g_signal_connect(s->clock, "after-paint", G_CALLBACK(on_after_paint), s);
  s->timer = g_timeout_add(kPaintWaitMs, on_paint_wait, s);
  gtk_widget_queue_draw(v->window);
}

ShellResult<std::string> GtkPort::capture_png(std::string_view label) {
  Impl& m = *impl_;
  // The picture comes from the main loop; waiting for it there would stop it.
  if (m.on_main()) return orvdb::unexpected(std::string("a picture cannot be awaited on the window system's thread"));
  // Shared: the picture may come after the loop has ended and this has
  // returned.
  auto result = std::make_shared<std::optional<ShellResult<std::string>>>();
  const bool ended = !m.await_main([&m, label = std::string(label), result](const std::function<void()>& done) {
    m.capture(label, [result, done](ShellResult<std::string> r) {
      *result = std::move(r);
      done();
    });
  });
  if (ended || !*result) return orvdb::unexpected(std::string("the window system has ended"));
  return std::move(**result);
}

namespace {

Json rect(int x, int y, int w, int h) {
  return Json::object({{"height", Json(h)}, {"width", Json(w)}, {"x", Json(x)}, {"y", Json(y)}});
}

// The window as the X server reports it, and where the web view sits in it.
void window_geometry(GtkPort::Impl& impl, const FacilityCall& call) {
  GtkPort::Impl::View* v = impl.find(text_of(call.args, "label"));
  GdkWindow* gdk = v != nullptr ? gtk_widget_get_window(v->window) : nullptr;
  if (gdk == nullptr) return call.fail("no shown window " + text_of(call.args, "label"));
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  gdk_window_get_geometry(gdk, &x, &y, &w, &h);
  Json out = Json::object();
  out.set("server", rect(x, y, w, h));
  int vx = 0;
  int vy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(v->view), v->window, 0, 0, &vx, &vy);
  out.set("view", rect(vx, vy, gtk_widget_get_allocated_width(GTK_WIDGET(v->view)),
                       gtk_widget_get_allocated_height(GTK_WIDGET(v->view))));
  call.resolve(out);
}

// Shows or hides the window, as a window system may when it is minimised.
void window_shown(GtkPort::Impl& impl, const FacilityCall& call) {
  GtkPort::Impl::View* v = impl.find(text_of(call.args, "label"));
  if (v == nullptr) return call.fail("no window " + text_of(call.args, "label"));
  const Json* on = call.args.find("shown");
  if (on != nullptr && on->if_bool() != nullptr && *on->if_bool()) {
    gtk_widget_show(v->window);
  } else {
    gtk_widget_hide(v->window);
  }
  call.resolve(Json());
}

uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}

// A picture the tour wrote, read back: the size its PNG header gives and
// the colours at the points asked for. Only files inside the tour's output
// folder are read.
void tour_picture(GtkPort::Impl&, const FacilityCall& call) {
  std::optional<fototour::TourConfig> tour = fototour::config();
  const std::string file = text_of(call.args, "file");
  if (!tour) return call.fail("the tour is off");
  if (file.empty() || file.find("..") != std::string::npos || file.front() == '/') {
    return call.fail("not a file of the tour: " + file);
  }
  const std::string path = (std::filesystem::path(tour->out) / file).string();
  auto bytes = orvdb::fileutil::read_regular(path, uint64_t{64} << 20);
  if (!bytes) return call.fail(bytes.error().to_string());
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes->size() < 24 || !bytes->starts_with(kSignature) || bytes->compare(12, 4, "IHDR") != 0) {
    return call.fail("no PNG header in " + path);
  }
  Json out = Json::object();
  out.set("width", Json(uint64_t{be32(*bytes, 16)}));
  out.set("height", Json(uint64_t{be32(*bytes, 20)}));
  GError* err = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &err);
  if (pixbuf == nullptr) {
    std::string text = err != nullptr ? err->message : "unreadable";
    g_clear_error(&err);
    return call.fail(path + ": " + text);
  }
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  Json colours = Json::array();
  const Json* points = call.args.find("points");
  if (points != nullptr && points->if_array() != nullptr) {
    for (const Json& p : *points->if_array()) {
      const Json::Array* xy = p.if_array();
      std::optional<uint64_t> x = xy && xy->size() == 2 ? (*xy)[0].as_u64() : std::nullopt;
      std::optional<uint64_t> y = xy && xy->size() == 2 ? (*xy)[1].as_u64() : std::nullopt;
      if (!x || !y || *x >= static_cast<uint64_t>(w) || *y >= static_cast<uint64_t>(h)) {
        colours.push(Json());
        continue;
      }
      const guchar* c = px + *y * stride + *x * channels;
      colours.push(Json::array({Json(unsigned{c[0]}), Json(unsigned{c[1]}), Json(unsigned{c[2]})}));
    }
  }
  g_object_unref(pixbuf);
  out.set("colours", std::move(colours));
  call.resolve(out);
}

constexpr FacilityRow kCaptureRows[] = {
    {"shell:window_geometry", window_geometry, true},
    {"shell:tour_picture", tour_picture, true},
    {"shell:window_shown", window_shown, true},
};

}  // namespace

std::span<const FacilityRow> capture_facilities() { return kCaptureRows; }

}  // namespace orvalin::desktop
