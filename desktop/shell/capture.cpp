// Pictures of windows. An X11 window is raised, painted afresh and read
// back from the X server whole (menu bar included); without an X11 window,
// or when the server gives no picture, the web view's own snapshot is
// placed where the view sits in the window's drawing. Either way the PNG
// has the window's size.
#include <chrono>

#include "desktop/shell/gtk_impl.h"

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

  Shot(GtkWidget* w, WebKitWebView* v, Done d)
      : window(GTK_WIDGET(g_object_ref(w))), view(WEBKIT_WEB_VIEW(g_object_ref(v))), done(std::move(d)) {}
  ~Shot() {
    if (clock != nullptr) {
      if (painted != 0) g_signal_handler_disconnect(clock, painted);
      g_object_unref(clock);
    }
    if (timer != 0) g_source_remove(timer);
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
  window_size(s->window, w, h);
  if (w <= 0 || h <= 0) {
    cairo_surface_destroy(snap);
    return finish(s, orvdb::unexpected(std::string("the window has no size")));
  }
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(img);
  // The window's background, its own drawing where it is shown (the menu
  // bar), and the page on top where the view sits.
  gtk_render_background(gtk_widget_get_style_context(s->window), cr, 0, 0, w, h);
  if (gtk_widget_is_drawable(s->window)) gtk_widget_draw(s->window, cr);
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
    GdkPixbuf* pixbuf =
        gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (pixbuf != nullptr) {
      ShellResult<std::string> png = png_of(pixbuf);
      g_object_unref(pixbuf);
      return finish(s, std::move(png));
    }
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
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ShellResult<std::string>> result;
  };
  auto wait = std::make_shared<Wait>();
  post_main([&m, label = std::string(label), wait] {
    m.capture(label, [wait](ShellResult<std::string> r) {
      std::lock_guard<std::mutex> lk(wait->mu);
      wait->result = std::move(r);
      wait->cv.notify_all();
    });
  });
  std::unique_lock<std::mutex> lk(wait->mu);
  for (;;) {
    if (wait->result) return std::move(*wait->result);
    {
      std::lock_guard<std::mutex> lk2(m.loop_mu);
      if (m.loop_over) return orvdb::unexpected(std::string("the window system has ended"));
    }
    wait->cv.wait_for(lk, std::chrono::milliseconds(100));
  }
}

}  // namespace orvalin::desktop
