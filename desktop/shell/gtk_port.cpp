/*
 * Runs the program's windows as GTK windows around WebKitGTK views and carries calls, events,
 * menus and the exit between the pages and the program. The GTK and WebKit state in Impl belongs
 * to the thread that calls run(); other threads reach it through post_main, call_main or
 * await_main. A page's message enters at on_invoke, which runs a "shell:" facility on the main
 * loop or queues the call on the single commands thread, and the answer comes back through
 * post_main to a PendingReply. Ending goes through request_exit. configure must come before run,
 * which gives an error without the assets.
 */
#include "desktop/shell/gtk_port.h"

#include <algorithm>
#include <cstdio>

#include "desktop/shell/gtk_impl.h"

#include "desktop/core/app_state.h"
#include "desktop/core/menu_cmds.h"
#include "desktop/shell/accel.h"

namespace orvalin::desktop {

namespace {

gboolean run_task(gpointer p) {
  (*static_cast<std::function<void()>*>(p))();
  // One run per post: with G_SOURCE_CONTINUE GLib would run the same task again.
  return G_SOURCE_REMOVE;
}

// The destroy notice that goes with run_task: GLib calls it when it is done with the task, which
// frees the function and whatever it captured.
void drop_task(gpointer p) { delete static_cast<std::function<void()>*>(p); }

}  // namespace

// The null context is GLib's default one, which gtk_main runs. Called from inside the loop, `fn`
// has finished before this returns, so a caller there must not hold a lock that `fn` takes. From
// another thread, while the loop runs, it is queued and this returns at once.
void post_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(fn)), drop_task);
}

bool GtkPort::Impl::call_main(const std::function<void()>& fn) {
  if (on_main()) {
    fn();
    return true;
  }
  // `fn` is captured by reference, which rests on await_main blocking this thread until `done` has
  // been called.
  return await_main([&fn](const std::function<void()>& done) {
    fn();
    done();
  });
}

bool GtkPort::Impl::await_main(const std::function<void(const std::function<void()>& done)>& start) {
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, not on the stack: when the loop ends first, the waiter returns false and leaves, while
  // the posted closure may still hold the mutex and the condition.
  auto sync = std::make_shared<Sync>();
  post_main([sync, start] {
    start([sync] {
      std::lock_guard<std::mutex> lk(sync->mu);
      sync->done = true;
      sync->cv.notify_all();
    });
  });
  std::unique_lock<std::mutex> lk(sync->mu);
  for (;;) {
    // Looked at before loop_over, so work that finished just before the loop ended still counts as
    // done.
    if (sync->done) return true;
    {
      std::lock_guard<std::mutex> lk2(loop_mu);
      if (loop_over) return false;
    }
    // run() sets loop_over without notifying this condition, so the wait wakes every 100 ms to
    // look at it. A finished task does notify and is seen without that delay.
    sync->cv.wait_for(lk, std::chrono::milliseconds(100));
  }
}

// Null for an unknown label. The pointer leads into the map and stays good until that entry is
// erased; adding or erasing other windows does not move it.
GtkPort::Impl::View* GtkPort::Impl::find(std::string_view label) {
  auto it = views.find(std::string(label));
  return it == views.end() ? nullptr : &it->second;
}

void GtkPort::Impl::emit(std::optional<std::string> label, std::string script) {
  // The label and the script are moved into the task, because the caller may be on another thread
  // and gone by the time it runs.
  post_main([this, label = std::move(label), script = std::move(script)] {
    for (auto& [name, v] : views) {
      if (label && name != *label) continue;
      const char* uri = webkit_web_view_get_uri(v.view);
      // A view that has no address yet, or shows something other than an entry page, gets nothing;
      // the event is not kept for it.
      if (uri == nullptr || !is_entry_url(uri)) continue;
      webkit_web_view_evaluate_javascript(v.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

namespace {

// Whether the state holds an in-process server; nothing when its slot
// cannot be read.
std::optional<bool> server_held(AppState* state) {
  if (state == nullptr) return std::nullopt;
  auto g = state->server.lock();
  if (!g) return std::nullopt;
  return **g != nullptr;
}

}  // namespace

// The status is stored at once, so the latest request decides it. The exit handling is posted to
// the commands thread: it comes after the calls already queued there, and it may block or use
// call_main while the main loop keeps turning.
void GtkPort::Impl::request_exit(int code) {
  status = code;
  commands.post([this] {
    // The self-test tells its driver what the exit handling did to an
    // in-process server.
    const std::optional<bool> before = opts.self_test ? server_held(port->managed()) : std::nullopt;
    if (exit_requested) exit_requested();
    if (opts.self_test) {
      // Read again after exit_requested to compare. Held before and not after gives "stopped",
      // held after gives "still running", not held either time gives "none", and a slot that could
      // not be read either time gives "unknown".
      const std::optional<bool> after = server_held(port->managed());
      const char* what = !before || !after ? "unknown" : *after ? "still running" : *before ? "stopped" : "none";
      std::fprintf(stderr, "orvalin self-test: exit handling ended (in-process server: %s)\n", what);
      std::fflush(stderr);
    }
    post_main([this] {
      // Several requests can each get this far, for instance a page's report and the timeout.
      // gtk_main_quit ends one loop level per call, so the flag lets it through once.
      if (quit_posted) return;
      quit_posted = true;
      gtk_main_quit();
    });
  });
}

// Builds the view, then its window, enters both in `views` and loads the page last. By then the
// message handler, the policy and the map entry that on_invoke searches are in place, so the
// page's first call finds them.
ShellResult<void> GtkPort::Impl::create_window(const WindowConfig& w, const std::string& fragment) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The form with a reply makes the page's postMessage return a promise, which
  // PendingReply::answer settles. The null world is the page's own script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), this);
  // These properties can be set only while the object is constructed, hence g_object_new in place
  // of a plain constructor and setters.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "is-controlled-by-automation", opts.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);  // the view holds it
  // window.open reaches the policy below, which refuses every new window.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  watch_drops(*this, view, w.label);
  // A WebDriver session closes its windows as a user would.
  if (opts.automation) g_signal_connect(view, "close", G_CALLBACK(on_automation_close), this);
  if (opts.self_test) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_bare), this);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry min{};
  min.min_width = w.min_width;
  min.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end and set to expand, so the view takes the height that a menu bar, added
  // later at the start, leaves over.
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), this);
  // `content` is kept as a bare pointer, owned by the view; on_invoke compares it to tell which
  // window a message came from. The bar and the accelerator group start as null and are filled by
  // attach_menu.
  View& made = views[w.label] = View{window, view, content, box, nullptr, nullptr};
  // A window made after the menu was installed gets it here; windows that exist earlier get it
  // from install_menu.
  if (menu_model != nullptr) attach_menu(made);
  gtk_widget_show_all(window);
  // For a w.url of "a.html" and the fragment "#self-test" this gives the origin followed by
  // "/a.html#self-test".
  std::string url = std::string(kAppOrigin) + "/" + w.url + fragment;
  webkit_web_view_load_uri(view, url.c_str());
  return {};
}

void GtkPort::Impl::focus(const std::string& label) {
  if (View* v = find(label)) gtk_window_present(GTK_WINDOW(v->window));
}

// Answers a request for the program's own scheme from the asset server. run() makes sure that
// `assets` holds a value before it registers this handler.
void GtkPort::Impl::on_scheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  AssetResponse r = impl->assets->serve_url(webkit_uri_scheme_request_get_uri(req));
  // g_bytes_new copies the body, so the stream can go on reading after `r` is gone.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), r.reason.c_str());
  webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  // The response takes over the headers, so they are not released below, unlike the response, the
  // stream and the bytes, whose references are still held here.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

// TRUE tells WebKit that the decision was made here. New windows are refused, and a navigation
// goes on only when its target is an entry page.
gboolean GtkPort::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                 gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    ++impl->refused_windows;
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // What is left are decisions about responses; FALSE leaves those to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_entry_url(uri)) {
    webkit_policy_decision_use(d);
  } else {
    // Kept only for the self-test: a page cannot grow it otherwise.
    if (impl->opts.self_test) impl->refused_navigations.emplace_back(uri ? uri : "");
    webkit_policy_decision_ignore(d);
  }
  return TRUE;
}

// Null means that no view is made. The count is shared with on_decide_policy, since the self-test
// asks only whether some attempt was refused.
GtkWidget* GtkPort::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self) {
  ++static_cast<Impl*>(self)->refused_windows;
  return nullptr;
}

void GtkPort::Impl::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  std::fprintf(stderr, "orvalin: the web content process ended (%d)\n", static_cast<int>(reason));
  auto* impl = static_cast<Impl*>(self);
  // Without its process the page can no longer report, so the self-test ends here with status 4
  // and does not wait for its timeout. Outside the self-test the line above is all that happens.
  if (impl->opts.self_test) impl->request_exit(4);
}

gboolean GtkPort::Impl::on_delete(GtkWidget* window, GdkEvent*, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  // The label is handed on as a copy, so that it outlasts whatever close_request does to the
  // windows.
  if (const std::string* label = impl->label_of(window)) impl->close_request(std::string(*label));
  // TRUE keeps GTK from destroying the window by itself.
  return TRUE;  // closed by close_request, if at all
}

void GtkPort::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, static_cast<Impl*>(self)->config.product.c_str());
  webkit_automation_session_set_application_info(session, info);
  // The session holds its own reference to the info by now; this gives up ours.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

WebKitWebView* GtkPort::Impl::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  // The session's first browsing context is the main window; like a page,
  // a session gets no new windows.
  if (impl->automation_view_given) return nullptr;
  View* v = impl->find(impl->config.main.label);
  if (v == nullptr) return nullptr;
  // Set only once a view is really handed out, so a request that comes before the main window
  // exists does not use up the session's one view.
  impl->automation_view_given = true;
  return v->view;
}

// Gone at once, so that the session's next look at its windows no longer
// finds it; the program ends with its main window, as when a user closes it.
void GtkPort::Impl::on_automation_close(WebKitWebView* view, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  // The signal names only the view, so the window is searched for by that pointer. A view no
  // longer in the map was closed already and is passed over.
  auto it = std::find_if(impl->views.begin(), impl->views.end(), [view](const auto& kv) { return kv.second.view == view; });
  if (it == impl->views.end()) return;
  if (it->first != impl->config.main.label) return impl->destroy_window(std::string(it->first));
  // The session waits for its window to go: the main window goes at once,
  // and the program ends after the exit handling.
  const View v = it->second;
  // The entry goes before the widget, so that nothing looking through `views` meets a window that
  // is being destroyed. The copy `v` keeps the pointers for the lines below.
  impl->views.erase(it);
  gtk_widget_destroy(v.window);
  // attach_menu keeps a reference of its own to the accelerator group besides the window's; this
  // gives it up.
  if (v.accels != nullptr) g_object_unref(v.accels);
  impl->request_exit(0);
}

gboolean GtkPort::Impl::on_bare(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  constexpr std::string_view kKeep = "keep:";
  const char* answer = "";
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    std::string_view t(text);
    // "keep:abc" stores "abc" and is answered with an empty string; a later "x" is then answered
    // with "abc".
    if (t.starts_with(kKeep)) impl->bare_reply.assign(t.substr(kKeep.size()));
    else answer = impl->bare_reply.c_str();
    // `answer` does not point into `text`: it is the empty literal or bare_reply, and the kept
    // part was copied.
    g_free(text);
  }
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), answer);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

// Null when no window is active and none is labelled "main"; on_standard_action checks for that.
GtkPort::Impl::View* GtkPort::Impl::menu_target() {
  for (auto& [name, v] : views)
    if (gtk_window_is_active(GTK_WINDOW(v.window))) return &v;
  return find("main");
}

// An id that is missing here gets no entry in install_menu. An id added here also needs its case
// in on_standard_action, or its entry does nothing when chosen.
const char* GtkPort::Impl::standard_text(std::string_view id) {
  static const std::pair<std::string_view, const char*> kTexts[] = {
      {"about", "About Orvalin"}, {"quit", "Quit"},       {"closeWindow", "Close Window"}, {"undo", "Undo"},
      {"redo", "Redo"},           {"cut", "Cut"},         {"copy", "Copy"},                {"paste", "Paste"},
      {"selectAll", "Select All"}, {"fullscreen", "Full Screen"}, {"minimize", "Minimize"}, {"zoom", "Zoom"},
  };
  for (const auto& [key, text] : kTexts)
    if (key == id) return text;
  return nullptr;  // services, hide, hide others, show all: no such entries here
}

void GtkPort::Impl::on_command_action(GSimpleAction* action, GVariant*, gpointer self) {
  // install_menu names the action of a command entry after the entry's id, so the action's name is
  // what on_menu needs.
  on_menu(*static_cast<Impl*>(self)->port, g_action_get_name(G_ACTION(action)));
}

void GtkPort::Impl::on_standard_action(GSimpleAction* action, GVariant*, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  // Relies on the prefix install_menu gives these actions: "std-copy" becomes "copy".
  const std::string_view id = std::string_view(g_action_get_name(G_ACTION(action))).substr(4);  // "std-"
  // Handled before a window is looked for, so quitting works with no window left.
  if (id == "quit") return impl->request_exit(0);
  View* v = impl->menu_target();
  if (v == nullptr) return;
  GtkWindow* window = GTK_WINDOW(v->window);
  static const std::pair<std::string_view, const char*> kEditing[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"selectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  for (const auto& [key, command] : kEditing) {
    // Editing goes to the web view, which applies it to the page's focused field or selection.
    if (key == id) return webkit_web_view_execute_editing_command(v->view, command);
  }
  GdkWindow* gdk = gtk_widget_get_window(v->window);
  // A window not yet realized has no GdkWindow. Its state then counts as empty, so the toggles
  // below choose full screen or maximize and not the way back.
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (id == "closeWindow") {
    // Goes through the "delete-event" signal and so through on_delete and close_request, which
    // lets the page hear of it as with the close button.
    gtk_window_close(window);
  } else if (id == "fullscreen") {
    if (state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(window);
    else gtk_window_fullscreen(window);
  } else if (id == "minimize") {
    gtk_window_iconify(window);
  } else if (id == "zoom") {
    if (state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  } else if (id == "about") {
    gtk_show_about_dialog(window, "program-name", impl->config.product.c_str(), "version",
                          impl->config.version.c_str(), "comments", "A store for structured Markdown texts.",
                          nullptr);
  }
}

gboolean GtkPort::Impl::on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* a = static_cast<AccelAction*>(data);
  // The group is looked up at the key press, not when the key was connected, so changes made by
  // enable_menu count without attaching the menu again.
  GActionGroup* group = G_ACTION_GROUP(a->impl->menu_actions);
  // A disabled entry leaves the key to the page.
  if (group == nullptr || !g_action_group_get_action_enabled(group, a->action.c_str())) return FALSE;
  // Takes the same path as a click: on_command_action or on_standard_action runs.
  g_action_group_activate_action(group, a->action.c_str(), nullptr);
  return TRUE;
}

// Can be run again on the same window: the old bar and accelerator group are removed before new
// ones are put in. It needs menu_model and menu_actions, so its callers run it only once a menu is
// installed.
void GtkPort::Impl::attach_menu(View& v) {
  if (v.bar != nullptr) gtk_widget_destroy(v.bar);
  v.bar = gtk_menu_bar_new_from_model(menu_model);
  gtk_box_pack_start(GTK_BOX(v.box), v.bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(v.box), v.bar, 0);
  gtk_widget_show_all(v.bar);
  // "app" is the first part of the "app.NAME" actions that the model's entries carry. A group
  // inserted under the same name takes the place of the former one.
  gtk_widget_insert_action_group(v.window, "app", G_ACTION_GROUP(menu_actions));
  if (v.accels != nullptr) {
    gtk_window_remove_accel_group(GTK_WINDOW(v.window), v.accels);
    g_object_unref(v.accels);
  }
  v.accels = gtk_accel_group_new();
  for (const auto& [action, accel] : menu_keys) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel.c_str(), &key, &mods);
    // gtk_accelerator_parse gives key 0 for text it cannot read. That entry goes without a key and
    // the others are still connected.
    if (key == 0) continue;
    // The closure owns the AccelAction and drop_accel deletes it along with the closure, so the
    // action's name lives as long as the key can fire.
    GClosure* c = g_cclosure_new(G_CALLBACK(on_accel), new AccelAction{this, action}, drop_accel);
    gtk_accel_group_connect(v.accels, key, mods, GTK_ACCEL_VISIBLE, c);
  }
  gtk_window_add_accel_group(GTK_WINDOW(v.window), v.accels);
}

// Builds the whole new model, its actions and its keys before touching the installed ones, then
// swaps them and puts the result on every window. It runs on the main loop; GtkPort::install_menu
// brings it there.
void GtkPort::Impl::install_menu(const Menu& menu) {
  GSimpleActionGroup* group = g_simple_action_group_new();
  GMenu* bar = g_menu_new();
  std::vector<std::pair<std::string, std::string>> keys;
  auto add_action = [&](const std::string& name, bool enabled, GCallback handler) {
    GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
    g_simple_action_set_enabled(a, enabled);
    g_signal_connect(a, "activate", handler, this);
    // The map takes its own reference, so the one from creation is given up on the next line.
    g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(a));
    g_object_unref(a);
  };
  for (const MenuItem& sub : menu.submenus) {
    GMenu* items = g_menu_new();
    GMenu* section = g_menu_new();
    auto close_section = [&] {
      // Only a section with entries is added. For the items A, separator, separator, B the first
      // separator adds the section with A, the second finds an empty one and drops it, and the
      // call after the loop adds B. Separators at either end leave nothing behind either.
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(items, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const MenuItem& it : sub.items) {
      std::string action, label;
      std::optional<std::string> accel;
      if (it.kind == MenuItem::Kind::separator) {
        close_section();
        continue;
      }
      if (it.kind == MenuItem::Kind::command) {
        action = it.id;
        label = it.label.value_or(it.id);
        add_action(action, it.enabled, G_CALLBACK(on_command_action));
        if (it.accelerator) accel = gtk_accel(*it.accelerator);
      } else if (it.kind == MenuItem::Kind::standard) {
        const char* text = standard_text(it.id);
        if (text == nullptr) continue;
        // The prefix keeps standard entries apart from commands of the same id, and keeps them out
        // of enable_menu. on_standard_action cuts it off again.
        action = "std-" + it.id;
        label = it.label.value_or(text);
        add_action(action, true, G_CALLBACK(on_standard_action));
        // Only these two standard entries get a key here; the others, such as copy and paste, are
        // left without one in the menu, and those keys go to the page.
        if (it.id == "quit") accel = "<Primary>q";
        if (it.id == "closeWindow") accel = "<Primary>w";
      } else {
        continue;
      }
      GMenuItem* entry = g_menu_item_new(label.c_str(), ("app." + action).c_str());
      if (accel) {
        // The attribute only shows the key beside the entry. What makes the key work is menu_keys,
        // which attach_menu connects.
        g_menu_item_set_attribute(entry, "accel", "s", accel->c_str());
        keys.emplace_back(action, *accel);
      }
      g_menu_append_item(section, entry);
      g_object_unref(entry);
    }
    close_section();
    // close_section always leaves a new, empty section behind; this releases the last one.
    g_object_unref(section);
    g_menu_append_submenu(bar, sub.label.value_or(sub.id).c_str(), G_MENU_MODEL(items));
    g_object_unref(items);
  }
  // Windows still showing the old bar hold references of their own, so the old model and actions
  // last until attach_menu replaces them below.
  if (menu_model != nullptr) g_object_unref(menu_model);
  if (menu_actions != nullptr) g_object_unref(menu_actions);
  menu_model = G_MENU_MODEL(bar);
  menu_actions = group;
  menu_keys = std::move(keys);
  for (auto& [name, v] : views) attach_menu(v);
}

// The list is the full set of enabled commands: a command whose id is not in it is disabled. Does
// nothing before a menu is installed.
void GtkPort::Impl::enable_menu(const std::vector<std::string>& ids) {
  if (menu_actions == nullptr) return;
  gchar** names = g_action_group_list_actions(G_ACTION_GROUP(menu_actions));
  for (gchar** n = names; n != nullptr && *n != nullptr; ++n) {
    const std::string_view name = *n;
    // Actions without this prefix, among them the "std-" ones, keep their state.
    if (!name.starts_with(kMenuCmdPrefix)) continue;
    const std::string_view id = name.substr(kMenuCmdPrefix.size());
    const bool on = std::find(ids.begin(), ids.end(), id) != ids.end();
    GAction* a = g_action_map_lookup_action(G_ACTION_MAP(menu_actions), *n);
    if (a != nullptr) g_simple_action_set_enabled(G_SIMPLE_ACTION(a), on);
  }
  // `name` and `id` are views into this array, so it is freed only after the loop.
  g_strfreev(names);
}

// Checks a message in steps: it must come from a window showing an entry page, be a JSON text with
// a "cmd" string, and come from a window the configuration admits. A message that fails one of
// them is answered with a text, so the page's promise does not stay open. TRUE says that the reply
// is taken care of here.
gboolean GtkPort::Impl::on_invoke(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  // Released on the main loop, whichever thread lets go of it last.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(value)),
                                        [](PendingReply* p) { post_main([p] { delete p; }); });
  const std::string* label = nullptr;
  const View* view = nullptr;
  for (const auto& [name, v] : impl->views) {
    // Each window has its own content manager, so this tells the sender. The label comes from the
    // map and not from the message, so a page cannot speak for another window.
    if (v.content == content) {
      label = &name;
      view = &v;
    }
  }
  const char* uri = view ? webkit_web_view_get_uri(view->view) : nullptr;
  if (label == nullptr || uri == nullptr || !is_entry_url(uri)) {
    pending->answer(reply_envelope(ReplyForm::text, Json("calls come only from the program's own pages")));
    return TRUE;
  }
  std::optional<Json> req;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // A text that does not parse leaves `req` empty and gets the same answer as a message without
    // "cmd".
    if (auto parsed = Json::parse(text)) req = std::move(*parsed);
    g_free(text);
  }
  const Json* cmd = req ? req->find("cmd") : nullptr;
  if (cmd == nullptr || cmd->if_string() == nullptr) {
    pending->answer(reply_envelope(ReplyForm::text, Json("a call is a JSON text {\"cmd\": name, \"args\": object}")));
    return TRUE;
  }
  const Json* args = req->find("args");
  Call call;
  call.name = *cmd->if_string();
  // Missing or null arguments become an empty object. Other kinds of value are passed on as they
  // are; only the "shell:" branch below insists on an object.
  call.args = args && !args->is_null() ? *args : Json::object();
  call.window = Window{*label};
  call.port = impl->port;
  // Stands before the split into shell facilities and program commands, so it holds for both.
  if (!window_allowed(impl->config, *label)) {
    pending->answer(reply_envelope(ReplyForm::text, Json("the window " + *label + " may not call the program")));
    return TRUE;
  }
  if (call.name.starts_with(kShellPrefix)) {
    if (call.args.if_object() == nullptr) {
      pending->answer(reply_envelope(ReplyForm::text, Json(std::string("the arguments of a call are an object"))));
      return TRUE;
    }
    impl->shell_call(FacilityCall{call.name, *label, call.args, pending});
    return TRUE;
  }
  // May be called from the thread that runs the command: the envelope is built there and only the
  // answer itself goes to the main loop. The closure shares ownership of `pending`, which keeps
  // the reply open until then.
  call.reply = [pending](ReplyForm form, Json v) {
    post_main([pending, text = reply_envelope(form, v)] { pending->answer(text); });
  };
  // The commands thread takes calls one at a time and in order. Off the main loop a command can
  // wait on call_main without stopping the windows.
  impl->commands.post([call = std::move(call)]() mutable { deliver(std::move(call)); });
  return TRUE;
}

void GtkPort::Impl::shell_call(const FacilityCall& call) {
  for (const FacilityRow& row : facility_rows()) {
    // A test-only row is passed over where the test facilities are off, so its name gets the same
    // unknown-command answer as one that does not exist.
    if (row.name != call.name || (row.test_only && !test_facilities())) continue;
    row.run(*this, call);
    return;
  }
  call.fail(unknown_command_text(call.name));
}

void FacilityCall::resolve(const Json& value) const {
  // Facilities that already run on the main loop have answered when this returns. The shared
  // `pending` keeps the reply alive for those that answer later from elsewhere.
  post_main([p = pending, text = reply_envelope(ReplyForm::value, value)] { p->answer(text); });
}

void FacilityCall::fail(const std::string& text) const {
  post_main([p = pending, text = reply_envelope(ReplyForm::text, Json(text))] { p->answer(text); });
}

namespace {

// The self-test's page reports its result; the shell adds what it saw of
// the page's attempts to leave.
void self_test_result(GtkPort::Impl& impl, const FacilityCall& call) {
  const Json* ok = call.args.find("ok");
  std::string detail = text_of(call.args, "detail");
  // A missing "ok", or one that is not a boolean, counts as a failure.
  bool page_passed = ok && ok->if_bool() && *ok->if_bool();
  // A named test checks only what its module checks.
  const bool base = impl.opts.self_test_name.empty();
  bool navigation_refused = !base;
  for (const std::string& u : impl.refused_navigations) navigation_refused |= u.starts_with("https://example.org");
  auto add = [&detail](std::string_view what) { detail += (detail.empty() ? "" : "; ") + std::string(what); };
  if (!page_passed && detail.empty()) add("the page reported a failure");
  if (!navigation_refused) add("the navigation to https://example.org was not refused by the shell");
  if (base && impl.refused_windows == 0) add("no new window was refused by the shell");
  // In the base test, a page that passed and a refused navigation with refused_windows at 0 still
  // give FAILED and status 1, with the missing window refusal named in the detail.
  bool passed = page_passed && navigation_refused && (!base || impl.refused_windows > 0);
  std::fprintf(stderr, "orvalin self-test: %s%s%s\n", passed ? "passed" : "FAILED", detail.empty() ? "" : ": ",
               detail.c_str());
  // The answer below still reaches the page: this runs on the main loop, so resolve sends at once,
  // while the quit first has to come back from the commands thread.
  impl.request_exit(passed ? 0 : 1);
  call.resolve(Json());
}

void menu_titles(GtkPort::Impl& impl, const FacilityCall& call) {
  if (impl.menu_model == nullptr) return call.resolve(Json());
  Json titles = Json::array();
  for (gint i = 0, n = g_menu_model_get_n_items(impl.menu_model); i < n; ++i) {
    gchar* label = nullptr;
    // An item without a text label is left out of the list. The label is a copy that must be freed
    // here.
    if (g_menu_model_get_item_attribute(impl.menu_model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
      titles.push(Json(std::string(label)));
      g_free(label);
    }
  }
  call.resolve(titles);
}

// As a click on the entry: a disabled one does nothing.
void menu_activate(GtkPort::Impl& impl, const FacilityCall& call) {
  // The id is the action's name as install_menu made it, so a standard entry needs its prefix, as
  // in "std-quit". The answer tells whether the entry was activated.
  const std::string id = text_of(call.args, "id");
  GActionGroup* group = impl.menu_actions ? G_ACTION_GROUP(impl.menu_actions) : nullptr;
  const bool enabled = group != nullptr && g_action_group_has_action(group, id.c_str()) &&
                       g_action_group_get_action_enabled(group, id.c_str());
  if (enabled) g_action_group_activate_action(group, id.c_str(), nullptr);
  call.resolve(Json(enabled));
}

// A line on standard error, so that a driver outside the program can follow
// the page's steps.
void self_test_log(GtkPort::Impl&, const FacilityCall& call) {
  std::fprintf(stderr, "orvalin self-test step: %s\n", text_of(call.args, "text").c_str());
  std::fflush(stderr);
  call.resolve(Json());
}

// What the page tried to load besides its own document, in order.
void refused_navigations(GtkPort::Impl& impl, const FacilityCall& call) {
  Json list = Json::array();
  // on_decide_policy fills this list only in the self-test, so under automation alone the answer
  // is an empty array.
  for (const std::string& u : impl.refused_navigations) list.push(Json(u));
  call.resolve(list);
}

// The last column marks each row as test-only, which shell_call checks at every call.
constexpr FacilityRow kSelfTestRows[] = {
    {"shell:self_test_result", self_test_result, true},
    {"shell:self_test_log", self_test_log, true},
    {"shell:menu_titles", menu_titles, true},
    {"shell:menu_activate", menu_activate, true},
    {"shell:refused_navigations", refused_navigations, true},
};

}  // namespace

std::span<const FacilityRow> self_test_facilities() { return kSelfTestRows; }

GtkPort::GtkPort(GtkPortOptions opts) : impl_(std::make_unique<Impl>(this, opts)) {}

// Joins the threads while Impl is still whole, since tasks left in the queues use its members.
// After run() both are stopped already, and this does nothing more.
GtkPort::~GtkPort() {
  impl_->commands.stop();
  impl_->pool.stop();
}

void GtkPort::configure(AppConfig config, std::span<const Asset> table) {
  // Reads the policy before the next line moves the configuration away.
  impl_->assets.emplace(table, config.policy);
  impl_->config = std::move(config);
}

// With the usual XDG defaults this is ~/.config/orvalin. The path is only named, not created.
ShellResult<std::filesystem::path> GtkPort::config_dir() {
  const char* base = g_get_user_config_dir();
  if (base == nullptr || *base == '\0') return orvdb::unexpected(std::string("no user configuration folder"));
  return std::filesystem::path(base) / "orvalin";
}

// With the usual XDG defaults this is ~/.local/share/orvalin; run() creates the web view's two
// folders below it.
ShellResult<std::filesystem::path> GtkPort::data_dir() {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || *base == '\0') return orvdb::unexpected(std::string("no user data folder"));
  return std::filesystem::path(base) / "orvalin";
}

void GtkPort::emit_all(std::string_view event, const Json& payload) {
  impl_->emit(std::nullopt, event_script(event, payload));
}

void GtkPort::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  impl_->emit(std::string(label), event_script(event, payload));
}

ShellResult<void> GtkPort::install_menu(const Menu& menu) {
  // Blocks until the menu stands, so capturing `menu` by reference is enough. A false result means
  // that the loop ended first.
  if (!impl_->call_main([&] { impl_->install_menu(menu); })) {
    return orvdb::unexpected(std::string("the window system has ended"));
  }
  return {};
}

ShellResult<void> GtkPort::enable_menu(const std::vector<std::string>& ids) {
  if (!impl_->call_main([&] { impl_->enable_menu(ids); })) {
    return orvdb::unexpected(std::string("the window system has ended"));
  }
  return {};
}

std::vector<WindowInfo> GtkPort::windows() {
  std::vector<WindowInfo> out;
  // The result is not checked: once the loop has ended the list simply stays empty.
  impl_->call_main([&] {
    for (const auto& [label, v] : impl_->views) {
      out.push_back({label, gtk_window_is_active(GTK_WINDOW(v.window)) != FALSE});
    }
  });
  return out;
}

ShellResult<void> GtkPort::set_theme(const Window& w, Theme theme) {
  // Starts as the error for a loop that has ended; the task overwrites it, so it remains only if
  // the task did not run.
  ShellResult<void> r = orvdb::unexpected(std::string("the window system has ended"));
  impl_->call_main([&] {
    if (impl_->find(w.label) == nullptr) {
      r = orvdb::unexpected("no window " + w.label);
      return;
    }
    GtkSettings* s = gtk_settings_get_default();
    if (s == nullptr) {
      r = orvdb::unexpected(std::string("no theme settings"));
      return;
    }
    // GtkSettings belongs to the whole program, so the theme changes for all windows. The window
    // given is only checked to exist.
    g_object_set(s, "gtk-application-prefer-dark-theme", theme == Theme::dark ? TRUE : FALSE, nullptr);
    r = {};
  });
  return r;
}

ShellResult<void> GtkPort::print(const Window& w) {
  ShellResult<void> r = orvdb::unexpected(std::string("the window system has ended"));
  impl_->call_main([&] {
    Impl::View* v = impl_->find(w.label);
    if (v == nullptr) {
      r = orvdb::unexpected("no window " + w.label);
      return;
    }
    // The dialog runs its own loop: opened after this call has answered.
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref(v->view));
    GtkWidget* window = GTK_WIDGET(g_object_ref(v->window));
    post_main([view, window] {
      WebKitPrintOperation* op = webkit_print_operation_new(view);
      webkit_print_operation_run_dialog(op, GTK_WINDOW(window));
      g_object_unref(op);
      g_object_unref(view);
      g_object_unref(window);
    });
    r = {};
  });
  return r;
}

namespace {

// Asked of the page by the program, so the content policy does not apply.
constexpr const char* kFirstPaintScript =
    "(() => { const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');"
    " return e && location.protocol === 'orvalin:' ? performance.timeOrigin + e.startTime : null; })()";

void on_first_paint_answer(GObject* view, GAsyncResult* result, gpointer self) {
  auto* impl = static_cast<GtkPort::Impl*>(self);
  // Cleared before anything can return, so that the timer in watch_first_paint may ask again after
  // an error or an answer without a paint.
  impl->first_paint_asked = false;
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error != nullptr) g_error_free(error);
  if (v == nullptr) return;
  // The script gives null until there is a paint, and then a time in milliseconds since the Unix
  // epoch. Only a number ends the watch.
  if (jsc_value_is_number(v) && !impl->first_paint_seen) {
    impl->first_paint_seen = true;
    std::fprintf(stderr, "orvalin first paint: %.3f\n", jsc_value_to_double(v));
    std::fflush(stderr);
    impl->request_exit(0);
  }
  g_object_unref(v);
}

}  // namespace

// Sets two timers on the main loop: one asks the page every 10 ms, the other gives up after
// self_test_seconds with status 3. Neither needs cancelling when the other decides, since both
// look at first_paint_seen.
void GtkPort::Impl::watch_first_paint() {
  g_timeout_add(
      10,
      [](gpointer self) -> gboolean {
        auto* impl = static_cast<Impl*>(self);
        if (impl->first_paint_seen) return G_SOURCE_REMOVE;
        View* v = impl->find(impl->config.main.label);
        // One question at a time: a slow page is not asked again until on_first_paint_answer has
        // cleared the flag.
        if (v != nullptr && !impl->first_paint_asked) {
          impl->first_paint_asked = true;
          webkit_web_view_evaluate_javascript(v->view, kFirstPaintScript, -1, nullptr, nullptr, nullptr,
                                              on_first_paint_answer, impl);
        }
        return G_SOURCE_CONTINUE;
      },
      this);
  g_timeout_add_seconds(
      opts.self_test_seconds,
      [](gpointer self) -> gboolean {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->first_paint_seen) {
          std::fprintf(stderr, "orvalin first paint: none within %u seconds\n", impl->opts.self_test_seconds);
          impl->request_exit(3);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkPort::exit(int status) { impl_->request_exit(status); }

// The pool has more than one thread, so tasks may overlap and finish out of order, unlike those on
// the commands thread.
void GtkPort::spawn(std::function<void()> task) { impl_->pool.post(std::move(task)); }

int GtkPort::exit_status() const noexcept { return impl_->status; }

// Sets up the web context, makes the main window, runs `setup` and then the loop, and takes
// everything down afterwards. The result tells whether the start succeeded; the code passed to
// request_exit is read through exit_status.
ShellResult<void> GtkPort::run(std::function<ShellResult<void>()> setup, std::function<void()> exit_requested) {
  Impl& m = *impl_;
  if (!m.assets) return orvdb::unexpected(std::string("the port was not configured"));
  // Must be set before on_main is asked, as call_main in `setup` does: with another id it would
  // wait for a loop that has not started.
  m.main_thread = std::this_thread::get_id();
  m.exit_requested = std::move(exit_requested);
  if (!gtk_init_check(nullptr, nullptr)) return orvdb::unexpected(std::string("no display"));

  ShellResult<std::filesystem::path> data = data_dir();
  if (!data) return orvdb::unexpected(data.error());
  std::string web_data = (*data / "web").string();
  std::string web_cache = (*data / "web-cache").string();
  for (const std::string& dir : {web_data, web_cache}) {
    // A folder that exists already is no error. New ones get mode 0700, so only the user can open
    // them.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return orvdb::unexpected("cannot create the folder " + dir);
  }
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                    "base-cache-directory", web_cache.c_str(), nullptr);
  m.web = webkit_web_context_new_with_website_data_manager(store);
  g_object_unref(store);
  std::string scheme(kAppScheme);
  // Registered before create_window loads the first page, which has an address in this scheme.
  webkit_web_context_register_uri_scheme(m.web, scheme.c_str(), Impl::on_scheme, &m, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m.web);
  // Lets pages of this scheme count as a secure context, as https pages do, and so use the web
  // features limited to those.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (m.opts.automation) {
    webkit_web_context_set_automation_allowed(m.web, TRUE);
    g_signal_connect(m.web, "automation-started", G_CALLBACK(Impl::on_automation_started), &m);
  }

  // The fragment tells the page what to run: nothing outside the self-test, "#self-test" for the
  // base test, and "#self-test-menu" for a test named "menu".
  ShellResult<void> made = m.create_window(
      m.config.main, !m.opts.self_test                ? ""
                     : m.opts.self_test_name.empty() ? "#self-test"
                                                     : "#self-test-" + m.opts.self_test_name);
  // `setup` runs with the main window in place but before the loop. If it fails, the loop is
  // skipped and the clean-up below still runs.
  if (made) made = setup();
  if (made) {
    m.focus(m.config.main.label);
    if (m.opts.first_paint) m.watch_first_paint();
    if (m.opts.self_test) {
      g_timeout_add_seconds(
          m.opts.self_test_seconds,
          [](gpointer self) -> gboolean {
            auto* impl = static_cast<Impl*>(self);
            std::fprintf(stderr, "orvalin self-test: FAILED: no report within %u seconds\n",
                         impl->opts.self_test_seconds);
            impl->request_exit(3);
            return G_SOURCE_REMOVE;
          },
          &m);
    }
    gtk_main();
  }

  {
    std::lock_guard<std::mutex> lk(m.loop_mu);
    // Must come before the threads are joined: a command waiting in await_main sees this and
    // returns false, while without it the join would wait for a task that the ended loop does not
    // run.
    m.loop_over = true;
  }
  m.commands.stop();
  m.pool.stop();
  for (auto& [label, v] : m.views) {
    // The handlers were connected with &m as their data, which is how they are found here.
    g_signal_handlers_disconnect_by_data(v.window, &m);  // no close or focus work as they go
    gtk_widget_destroy(v.window);
  }
  m.views.clear();
  // Released after the windows, whose views use this context.
  g_object_unref(m.web);
  m.web = nullptr;
  return made;
}

}  // namespace orvalin::desktop
