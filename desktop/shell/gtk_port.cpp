#include "desktop/shell/gtk_port.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/core/menu_cmds.h"
#include "desktop/shell/accel.h"

namespace orvalin::desktop {

namespace {

constexpr std::string_view kShellPrefix = "shell:";
constexpr unsigned kPoolThreads = 2;

// A queue of tasks worked off by `n` threads, in order when n is 1.
class Workers {
 public:
  explicit Workers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Workers() { stop(); }
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (quit_) return;
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  // Runs what is queued, then joins.
  void stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

gboolean run_task(gpointer p) {
  (*static_cast<std::function<void()>*>(p))();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer p) { delete static_cast<std::function<void()>*>(p); }

// Runs `fn` on the main loop (at once when called there).
void post_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(fn)), drop_task);
}

// One pending answer to a page's call; answered on the main loop.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void answer(const std::string& text) {
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

std::string text_of(const Json& args, std::string_view key) {
  const Json* j = args.find(key);
  return j && j->if_string() ? *j->if_string() : std::string();
}

}  // namespace

struct GtkPort::Impl {
  struct View {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* box = nullptr;            // the menu bar above the view
    GtkWidget* bar = nullptr;            // none until a menu is installed
    GtkAccelGroup* accels = nullptr;
  };

  // An accelerator's action, handed to its closure.
  struct AccelAction {
    Impl* impl;
    std::string action;  // without the "app." prefix
  };

  GtkPort* port;
  GtkPortOptions opts;
  AppConfig config;
  std::optional<AssetServer> assets;
  std::function<void()> exit_requested;

  Workers commands{1};
  Workers pool{kPoolThreads};

  std::thread::id main_thread;
  std::atomic<int> status{0};
  // The loop has ended: work marshalled to it from now on is never run.
  std::mutex loop_mu;
  std::condition_variable loop_cv;
  bool loop_over = false;
  bool quit_posted = false;  // main thread only

  // Main thread only.
  WebKitWebContext* web = nullptr;
  std::map<std::string, View> views;
  // The installed menu: its model, its actions (group "app") and the keys
  // of its entries as (action, GTK accelerator).
  GMenuModel* menu_model = nullptr;
  GSimpleActionGroup* menu_actions = nullptr;
  std::vector<std::pair<std::string, std::string>> menu_keys;
  std::vector<std::string> refused_navigations;
  size_t refused_windows = 0;

  Impl(GtkPort* p, GtkPortOptions o) : port(p), opts(o) {}

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Runs `fn` on the main loop and waits for it; false when the loop has
  // ended before running it.
  bool call_main(const std::function<void()>& fn) {
    if (on_main()) {
      fn();
      return true;
    }
    struct Sync {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto sync = std::make_shared<Sync>();
    post_main([sync, fn] {
      fn();
      std::lock_guard<std::mutex> lk(sync->mu);
      sync->done = true;
      sync->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(sync->mu);
    for (;;) {
      if (sync->done) return true;
      {
        std::lock_guard<std::mutex> lk2(loop_mu);
        if (loop_over) return false;
      }
      sync->cv.wait_for(lk, std::chrono::milliseconds(100));
    }
  }

  View* find(std::string_view label) {
    auto it = views.find(std::string(label));
    return it == views.end() ? nullptr : &it->second;
  }

  void emit(std::optional<std::string> label, std::string script) {
    post_main([this, label = std::move(label), script = std::move(script)] {
      for (auto& [name, v] : views) {
        if (label && name != *label) continue;
        const char* uri = webkit_web_view_get_uri(v.view);
        if (uri == nullptr || !is_entry_url(uri)) continue;
        webkit_web_view_evaluate_javascript(v.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

  void request_exit(int code) {
    status = code;
    commands.post([this] {
      if (exit_requested) exit_requested();
      post_main([this] {
        if (quit_posted) return;
        quit_posted = true;
        gtk_main_quit();
      });
    });
  }

  // ---- the web views ----

  ShellResult<void> create_window(const WindowConfig& w, const std::string& fragment) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), this);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                              "is-controlled-by-automation", opts.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);  // the view holds it
    // window.open reaches the policy below, which refuses every new window.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkGeometry min{};
    min.min_width = w.min_width;
    min.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    View& made = views[w.label] = View{window, view, content, box, nullptr, nullptr};
    if (menu_model != nullptr) attach_menu(made);
    gtk_widget_show_all(window);
    std::string url = std::string(kAppOrigin) + "/" + w.url + fragment;
    webkit_web_view_load_uri(view, url.c_str());
    return {};
  }

  void focus(const std::string& label) {
    if (View* v = find(label)) gtk_window_present(GTK_WINDOW(v->window));
  }

  static void on_scheme(WebKitURISchemeRequest* req, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    AssetResponse r = impl->assets->serve_url(webkit_uri_scheme_request_get_uri(req));
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), r.reason.c_str());
    webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(in);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      ++impl->refused_windows;
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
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

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self) {
    ++static_cast<Impl*>(self)->refused_windows;
    return nullptr;
  }

  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    std::fprintf(stderr, "orvalin: the web content process ended (%d)\n", static_cast<int>(reason));
    auto* impl = static_cast<Impl*>(self);
    if (impl->opts.self_test) impl->request_exit(4);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Impl*>(self)->request_exit(0);
    return TRUE;  // the window goes with the loop, after the exit handling
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, static_cast<Impl*>(self)->config.product.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    View* v = impl->find(impl->config.main.label);
    return v ? v->view : nullptr;
  }

  // ---- the menu ----

  // The window whose entries act: the focused one, else "main".
  View* menu_target() {
    for (auto& [name, v] : views)
      if (gtk_window_is_active(GTK_WINDOW(v.window))) return &v;
    return find("main");
  }

  static const char* standard_text(std::string_view id) {
    static const std::pair<std::string_view, const char*> kTexts[] = {
        {"about", "About Orvalin"}, {"quit", "Quit"},       {"closeWindow", "Close Window"}, {"undo", "Undo"},
        {"redo", "Redo"},           {"cut", "Cut"},         {"copy", "Copy"},                {"paste", "Paste"},
        {"selectAll", "Select All"}, {"fullscreen", "Full Screen"}, {"minimize", "Minimize"}, {"zoom", "Zoom"},
    };
    for (const auto& [key, text] : kTexts)
      if (key == id) return text;
    return nullptr;  // services, hide, hide others, show all: no such entries here
  }

  static void on_command_action(GSimpleAction* action, GVariant*, gpointer self) {
    on_menu(*static_cast<Impl*>(self)->port, g_action_get_name(G_ACTION(action)));
  }

  static void on_standard_action(GSimpleAction* action, GVariant*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string_view id = std::string_view(g_action_get_name(G_ACTION(action))).substr(4);  // "std-"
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
      if (key == id) return webkit_web_view_execute_editing_command(v->view, command);
    }
    GdkWindow* gdk = gtk_widget_get_window(v->window);
    const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
    if (id == "closeWindow") {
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

  static gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* a = static_cast<AccelAction*>(data);
    GActionGroup* group = G_ACTION_GROUP(a->impl->menu_actions);
    // A disabled entry leaves the key to the page.
    if (group == nullptr || !g_action_group_get_action_enabled(group, a->action.c_str())) return FALSE;
    g_action_group_activate_action(group, a->action.c_str(), nullptr);
    return TRUE;
  }

  static void drop_accel(gpointer data, GClosure*) { delete static_cast<AccelAction*>(data); }

  // Puts the installed menu's bar, actions and keys on one window.
  void attach_menu(View& v) {
    if (v.bar != nullptr) gtk_widget_destroy(v.bar);
    v.bar = gtk_menu_bar_new_from_model(menu_model);
    gtk_box_pack_start(GTK_BOX(v.box), v.bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(v.box), v.bar, 0);
    gtk_widget_show_all(v.bar);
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
      if (key == 0) continue;
      GClosure* c = g_cclosure_new(G_CALLBACK(on_accel), new AccelAction{this, action}, drop_accel);
      gtk_accel_group_connect(v.accels, key, mods, GTK_ACCEL_VISIBLE, c);
    }
    gtk_window_add_accel_group(GTK_WINDOW(v.window), v.accels);
  }

  void install_menu(const Menu& menu) {
    GSimpleActionGroup* group = g_simple_action_group_new();
    GMenu* bar = g_menu_new();
    std::vector<std::pair<std::string, std::string>> keys;
    auto add_action = [&](const std::string& name, bool enabled, GCallback handler) {
      GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
      g_simple_action_set_enabled(a, enabled);
      g_signal_connect(a, "activate", handler, this);
      g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(a));
      g_object_unref(a);
    };
    for (const MenuItem& sub : menu.submenus) {
      GMenu* items = g_menu_new();
      GMenu* section = g_menu_new();
      auto close_section = [&] {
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
          action = "std-" + it.id;
          label = it.label.value_or(text);
          add_action(action, true, G_CALLBACK(on_standard_action));
          if (it.id == "quit") accel = "<Primary>q";
          if (it.id == "closeWindow") accel = "<Primary>w";
        } else {
          continue;
        }
        GMenuItem* entry = g_menu_item_new(label.c_str(), ("app." + action).c_str());
        if (accel) {
          g_menu_item_set_attribute(entry, "accel", "s", accel->c_str());
          keys.emplace_back(action, *accel);
        }
        g_menu_append_item(section, entry);
        g_object_unref(entry);
      }
      close_section();
      g_object_unref(section);
      g_menu_append_submenu(bar, sub.label.value_or(sub.id).c_str(), G_MENU_MODEL(items));
      g_object_unref(items);
    }
    if (menu_model != nullptr) g_object_unref(menu_model);
    if (menu_actions != nullptr) g_object_unref(menu_actions);
    menu_model = G_MENU_MODEL(bar);
    menu_actions = group;
    menu_keys = std::move(keys);
    for (auto& [name, v] : views) attach_menu(v);
  }

  void enable_menu(const std::vector<std::string>& ids) {
    if (menu_actions == nullptr) return;
    gchar** names = g_action_group_list_actions(G_ACTION_GROUP(menu_actions));
    for (gchar** n = names; n != nullptr && *n != nullptr; ++n) {
      const std::string_view name = *n;
      if (!name.starts_with(kMenuCmdPrefix)) continue;
      const std::string_view id = name.substr(kMenuCmdPrefix.size());
      const bool on = std::find(ids.begin(), ids.end(), id) != ids.end();
      GAction* a = g_action_map_lookup_action(G_ACTION_MAP(menu_actions), *n);
      if (a != nullptr) g_simple_action_set_enabled(G_SIMPLE_ACTION(a), on);
    }
    g_strfreev(names);
  }

  // ---- calls from pages ----

  static gboolean on_invoke(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Released on the main loop, whichever thread lets go of it last.
    std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(value)),
                                          [](PendingReply* p) { post_main([p] { delete p; }); });
    const std::string* label = nullptr;
    const View* view = nullptr;
    for (const auto& [name, v] : impl->views) {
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
    call.args = args && !args->is_null() ? *args : Json::object();
    call.window = Window{*label};
    call.port = impl->port;
    if (call.name.starts_with(kShellPrefix)) {
      pending->answer(impl->shell_call(call));
      return TRUE;
    }
    call.reply = [pending](ReplyForm form, Json v) {
      post_main([pending, text = reply_envelope(form, v)] { pending->answer(text); });
    };
    impl->commands.post([call = std::move(call)]() mutable { deliver(std::move(call)); });
    return TRUE;
  }

  // The shell's own calls, on the main loop.
  std::string shell_call(const Call& call) {
    if (opts.self_test && call.name == "shell:self_test_result") {
      const Json* ok = call.args.find("ok");
      std::string detail = text_of(call.args, "detail");
      bool page_passed = ok && ok->if_bool() && *ok->if_bool();
      bool navigation_refused = false;
      for (const std::string& u : refused_navigations) navigation_refused |= u.starts_with("https://example.org");
      auto add = [&detail](std::string_view what) { detail += (detail.empty() ? "" : "; ") + std::string(what); };
      if (!page_passed && detail.empty()) add("the page reported a failure");
      if (!navigation_refused) add("the navigation to https://example.org was not refused by the shell");
      if (refused_windows == 0) add("no new window was refused by the shell");
      bool passed = page_passed && navigation_refused && refused_windows > 0;
      std::fprintf(stderr, "orvalin self-test: %s%s%s\n", passed ? "passed" : "FAILED", detail.empty() ? "" : ": ",
                   detail.c_str());
      request_exit(passed ? 0 : 1);
      return reply_envelope(ReplyForm::value, Json());
    }
    if (opts.self_test && call.name == "shell:menu_titles") {
      if (menu_model == nullptr) return reply_envelope(ReplyForm::value, Json());
      Json titles = Json::array();
      for (gint i = 0, n = g_menu_model_get_n_items(menu_model); i < n; ++i) {
        gchar* label = nullptr;
        if (g_menu_model_get_item_attribute(menu_model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
          titles.push(Json(std::string(label)));
          g_free(label);
        }
      }
      return reply_envelope(ReplyForm::value, titles);
    }
    if (opts.self_test && call.name == "shell:menu_activate") {
      // As a click on the entry: a disabled one does nothing.
      const std::string id = text_of(call.args, "id");
      GActionGroup* group = menu_actions ? G_ACTION_GROUP(menu_actions) : nullptr;
      const bool enabled = group != nullptr && g_action_group_has_action(group, id.c_str()) &&
                           g_action_group_get_action_enabled(group, id.c_str());
      if (enabled) g_action_group_activate_action(group, id.c_str(), nullptr);
      return reply_envelope(ReplyForm::value, Json(enabled));
    }
    return reply_envelope(ReplyForm::text, Json(unknown_command_text(call.name)));
  }
};

GtkPort::GtkPort(GtkPortOptions opts) : impl_(std::make_unique<Impl>(this, opts)) {}

GtkPort::~GtkPort() {
  impl_->commands.stop();
  impl_->pool.stop();
}

void GtkPort::configure(AppConfig config, std::span<const Asset> table) {
  impl_->assets.emplace(table, config.policy);
  impl_->config = std::move(config);
}

ShellResult<std::filesystem::path> GtkPort::config_dir() {
  const char* base = g_get_user_config_dir();
  if (base == nullptr || *base == '\0') return orvdb::unexpected(std::string("no user configuration folder"));
  return std::filesystem::path(base) / "orvalin";
}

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
  impl_->call_main([&] {
    for (const auto& [label, v] : impl_->views) {
      out.push_back({label, gtk_window_is_active(GTK_WINDOW(v.window)) != FALSE});
    }
  });
  return out;
}

ShellResult<void> GtkPort::set_theme(const Window& w, Theme theme) {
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

void GtkPort::exit(int status) { impl_->request_exit(status); }

void GtkPort::spawn(std::function<void()> task) { impl_->pool.post(std::move(task)); }

int GtkPort::exit_status() const noexcept { return impl_->status; }

ShellResult<void> GtkPort::run(std::function<ShellResult<void>()> setup, std::function<void()> exit_requested) {
  Impl& m = *impl_;
  if (!m.assets) return orvdb::unexpected(std::string("the port was not configured"));
  m.main_thread = std::this_thread::get_id();
  m.exit_requested = std::move(exit_requested);
  if (!gtk_init_check(nullptr, nullptr)) return orvdb::unexpected(std::string("no display"));

  ShellResult<std::filesystem::path> data = data_dir();
  if (!data) return orvdb::unexpected(data.error());
  std::string web_data = (*data / "web").string();
  std::string web_cache = (*data / "web-cache").string();
  for (const std::string& dir : {web_data, web_cache}) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return orvdb::unexpected("cannot create the folder " + dir);
  }
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                    "base-cache-directory", web_cache.c_str(), nullptr);
  m.web = webkit_web_context_new_with_website_data_manager(store);
  g_object_unref(store);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(m.web, scheme.c_str(), Impl::on_scheme, &m, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m.web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (m.opts.automation) {
    webkit_web_context_set_automation_allowed(m.web, TRUE);
    g_signal_connect(m.web, "automation-started", G_CALLBACK(Impl::on_automation_started), &m);
  }

  ShellResult<void> made = m.create_window(m.config.main, m.opts.self_test ? "#self-test" : "");
  if (made) made = setup();
  if (made) {
    m.focus(m.config.main.label);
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
    m.loop_over = true;
  }
  m.commands.stop();
  m.pool.stop();
  for (auto& [label, v] : m.views) gtk_widget_destroy(v.window);
  m.views.clear();
  g_object_unref(m.web);
  m.web = nullptr;
  return made;
}

}  // namespace orvalin::desktop
