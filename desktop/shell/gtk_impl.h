// The inside of the GTK port, shared by the files that build its parts:
// the windows and menu (gtk_port.cpp) and the shell's own facilities that
// pages call by "shell:" names (one file per group, listed in
// facilities.cpp). Not for use outside desktop/shell.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/shell/gtk_port.h"

namespace orvalin::desktop {

inline constexpr std::string_view kShellPrefix = "shell:";
inline constexpr unsigned kPoolThreads = 2;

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

// Runs `fn` on the main loop (at once when called there).
void post_main(std::function<void()> fn);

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

inline std::string text_of(const Json& args, std::string_view key) {
  const Json* j = args.find(key);
  return j && j->if_string() ? *j->if_string() : std::string();
}

// A call of one of the shell's own facilities, taken on the main loop from
// a window the capability admits. Answered exactly once, now or later (a
// dialog answers when it closes); the answer goes back on the main loop.
struct FacilityCall {
  std::string name;
  std::string label;  // the calling window
  Json args;          // an object
  std::shared_ptr<PendingReply> pending;

  void resolve(const Json& value) const;
  // The shell's plain text: the page's promise rejects with it.
  void fail(const std::string& text) const;
};

using Facility = void (*)(GtkPort::Impl& impl, const FacilityCall& call);

struct FacilityRow {
  std::string_view name;  // with its "shell:" prefix
  Facility run;
  bool test_only;         // only where test_facilities() holds
};

// Every facility row, from the groups listed in facilities.cpp.
std::span<const FacilityRow> facility_rows();

// The groups.
std::span<const FacilityRow> self_test_facilities();
std::span<const FacilityRow> window_facilities();
std::span<const FacilityRow> dialog_facilities();
std::span<const FacilityRow> capture_facilities();
std::span<const FacilityRow> probe_facilities();

// Takes drags of files from other programs over `view` away from WebKit
// and tells the page of window `label` about them (drop.h).
void watch_drops(GtkPort::Impl& impl, WebKitWebView* view, const std::string& label);

struct GtkPort::Impl {
  struct View {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* box = nullptr;            // the menu bar above the view
    GtkWidget* bar = nullptr;            // none until a menu is installed
    GtkAccelGroup* accels = nullptr;
    bool holds_close = false;            // the page decides on close requests
  };

  // An accelerator's action, handed to its closure.
  struct AccelAction {
    Impl* impl;
    std::string action;  // without the "app." prefix
  };

  GtkPort* port;
  GtkPortOptions opts;
  // The test-only facilities (dialog responder, menu activation, ...): for
  // self-test pages and for pages a WebDriver session drives.
  bool test_facilities() const { return opts.self_test || opts.automation; }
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
  // Test facilities: answers queued for the next dialogs, and what the
  // dialogs they answered were asked for.
  std::deque<Json> dialog_answers;
  Json dialog_requests = Json::array();
  bool automation_view_given = false;
  // Self-test only: what the "bare" handler answers.
  std::string bare_reply;
  // First paint watch only: a question to the page is under way; the
  // answer came.
  bool first_paint_asked = false;
  bool first_paint_seen = false;

  Impl(GtkPort* p, GtkPortOptions o) : port(p), opts(o) {}

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Asks the main window's page for its first contentful paint until it
  // has one (GtkPortOptions::first_paint).
  void watch_first_paint();

  // Runs `fn` on the main loop and waits for it; false when the loop has
  // ended before running it.
  bool call_main(const std::function<void()>& fn);
  // Runs `start` on the main loop and waits, off the loop only, until it
  // calls the `done` it is given (later, from the loop, if need be); false
  // when the loop ends first.
  bool await_main(const std::function<void(const std::function<void()>& done)>& start);

  View* find(std::string_view label);

  void emit(std::optional<std::string> label, std::string script);

  void request_exit(int code);

  // ---- the web views ----

  ShellResult<void> create_window(const WindowConfig& w, const std::string& fragment);

  void focus(const std::string& label);

  const std::string* label_of(GtkWidget* window) const;

  // The close button, the menu's Close Window and a page's close call: the
  // page hears of it while it holds close requests, else the window goes.
  void close_request(const std::string& label);

  // Closes at once; the main window ends the program (exit handling first).
  void destroy_window(const std::string& label);

  static void on_active(GtkWidget* window, GParamSpec*, gpointer self);

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  static void on_scheme(WebKitURISchemeRequest* req, gpointer self);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer self);

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);

  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

  static void on_automation_close(WebKitWebView* view, gpointer self);

  // Self-test only: the page's channel without the dispatcher, for
  // measuring the channel itself. "keep:TEXT" keeps TEXT; any other
  // message is answered with the kept text.
  static gboolean on_bare(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);

  // ---- the menu ----

  // The window whose entries act: the focused one, else "main".
  View* menu_target();

  static const char* standard_text(std::string_view id);

  static void on_command_action(GSimpleAction* action, GVariant*, gpointer self);

  static void on_standard_action(GSimpleAction* action, GVariant*, gpointer self);

  static gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data);

  static void drop_accel(gpointer data, GClosure*) { delete static_cast<AccelAction*>(data); }

  // Puts the installed menu's bar, actions and keys on one window.
  void attach_menu(View& v);

  void install_menu(const Menu& menu);

  void enable_menu(const std::vector<std::string>& ids);

  // ---- pictures (capture.cpp) ----

  // Makes a PNG picture of the window at its size and hands it to `done`
  // on the main loop, now or once the window has painted.
  void capture(const std::string& label, std::function<void(ShellResult<std::string>)> done);

  // ---- calls from pages ----

  static gboolean on_invoke(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);

  // The shell's own calls, on the main loop: a facility row answers it, or
  // the unknown-command text.
  void shell_call(const FacilityCall& call);
};


}  // namespace orvalin::desktop
