// The shell's dialogs and clipboard for pages: file choosers, message
// boxes and reading the clipboard's text. Each dialog is modal to the
// calling window and answers its call when it closes; the main loop keeps
// running meanwhile.
//
// File choosers are GtkFileChooserNative: inside a sandbox or where the
// desktop asks for it, they go through the desktop's file chooser portal;
// elsewhere they are GTK's own chooser dialog. Message boxes are
// GtkMessageDialog with the page's buttons: GTK 3 has no portal for them.
//
// In self-tests and WebDriver sessions a page may queue answers
// (shell:dialog_respond): while any are queued a dialog is not shown but
// answered from the queue, and what it was asked for is kept for
// shell:dialog_requests.
#include <memory>
#include <utility>

#include "desktop/shell/dialog_options.h"
#include "desktop/shell/gtk_impl.h"

namespace orvalin::desktop {

namespace {

GtkWindow* parent_of(GtkPort::Impl& impl, const std::string& label) {
  GtkPort::Impl::View* v = impl.find(label);
  return v ? GTK_WINDOW(v->window) : nullptr;
}

// Answers from the test responder's queue; false when none is queued.
bool answered_by_responder(GtkPort::Impl& impl, const FacilityCall& call, std::string_view kind) {
  if (!impl.test_facilities() || impl.dialog_answers.empty()) return false;
  Json request = Json::object();
  request.set("kind", Json(kind));
  request.set("options", call.args);
  impl.dialog_requests.push(std::move(request));
  Json answer = std::move(impl.dialog_answers.front());
  impl.dialog_answers.pop_front();
  call.resolve(answer);
  return true;
}

// ---- file choosers ----

struct FileChooser {
  FacilityCall call;
  bool multiple;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileChooser> f(static_cast<FileChooser*>(data));
  Json answer;  // null: cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* n = names; n != nullptr; n = n->next) paths.push(Json(std::string(static_cast<char*>(n->data))));
    g_slist_free_full(names, g_free);
    const Json::Array& list = *paths.if_array();
    if (f->multiple) answer = list.empty() ? Json() : std::move(paths);
    else if (!list.empty()) answer = list.front();
  }
  f->call.resolve(answer);
  g_object_unref(dialog);  // the reference taken when it was made
}

void run_file_chooser(GtkPort::Impl& impl, const FacilityCall& call, const FileRequest& r) {
  const GtkFileChooserAction action = r.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = r.title && !r.title->empty() ? *r.title : impl.config.product;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent_of(impl, call.label), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, r.multiple ? TRUE : FALSE);
  if (r.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
  }
  for (const FileFilter& ff : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, ff.name.c_str());
    for (const std::string& e : ff.extensions) gtk_file_filter_add_pattern(filter, extension_glob(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (r.default_path) {
    const bool folder = g_file_test(r.default_path->c_str(), G_FILE_TEST_IS_DIR) != FALSE;
    const DefaultPlace place = default_place(*r.default_path, folder);
    if (place.folder && g_file_test(place.folder->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, place.folder->c_str());
    }
    if (place.name && r.save) {
      gtk_file_chooser_set_current_name(chooser, place.name->c_str());
    } else if (place.name && g_file_test(r.default_path->c_str(), G_FILE_TEST_EXISTS)) {
      gtk_file_chooser_set_filename(chooser, r.default_path->c_str());
    }
  }
  auto* pending = new FileChooser{call, r.multiple};
  g_signal_connect(native, "response", G_CALLBACK(on_file_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void dialog_open(GtkPort::Impl& impl, const FacilityCall& call) {
  ShellResult<FileRequest> r = open_request(call.args);
  if (!r) return call.fail(r.error());
  if (answered_by_responder(impl, call, "open")) return;
  run_file_chooser(impl, call, *r);
}

void dialog_save(GtkPort::Impl& impl, const FacilityCall& call) {
  ShellResult<FileRequest> r = save_request(call.args);
  if (!r) return call.fail(r.error());
  if (answered_by_responder(impl, call, "save")) return;
  run_file_chooser(impl, call, *r);
}

// ---- message boxes ----

struct MessageBox {
  FacilityCall call;
  MessageRequest request;
};

gint response_of(ButtonRole role) {
  switch (role) {
    case ButtonRole::ok: return GTK_RESPONSE_OK;
    case ButtonRole::cancel: return GTK_RESPONSE_CANCEL;
    case ButtonRole::yes: return GTK_RESPONSE_YES;
    case ButtonRole::no: return GTK_RESPONSE_NO;
  }
  return GTK_RESPONSE_OK;
}

// GTK's own words for the presets, in the user's language.
const char* toolkit_label(ButtonRole role) {
  switch (role) {
    case ButtonRole::ok: return g_dgettext("gtk30", "_OK");
    case ButtonRole::cancel: return g_dgettext("gtk30", "_Cancel");
    case ButtonRole::yes: return g_dgettext("gtk30", "_Yes");
    case ButtonRole::no: return g_dgettext("gtk30", "_No");
  }
  return "";
}

// A page's label is shown as written: no underscore becomes a mnemonic.
std::string literal_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* box = static_cast<MessageBox*>(data);
  ButtonRole chosen = closed_role(box->request);
  for (const MessageButton& b : box->request.buttons) {
    if (response_of(b.role) == response) chosen = b.role;
  }
  box->call.resolve(Json(role_name(chosen)));
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees the box with the handler
}

void drop_message_box(gpointer data, GClosure*) { delete static_cast<MessageBox*>(data); }

void dialog_message(GtkPort::Impl& impl, const FacilityCall& call) {
  ShellResult<MessageRequest> r = message_request(call.args);
  if (!r) return call.fail(r.error());
  if (answered_by_responder(impl, call, "message")) return;
  static const std::pair<MessageKind, GtkMessageType> kTypes[] = {
      {MessageKind::info, GTK_MESSAGE_INFO}, {MessageKind::warning, GTK_MESSAGE_WARNING},
      {MessageKind::error, GTK_MESSAGE_ERROR}};
  GtkMessageType type = GTK_MESSAGE_INFO;
  for (const auto& [kind, t] : kTypes)
    if (kind == r->kind) type = t;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_of(impl, call.label), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                             GTK_BUTTONS_NONE, "%s", r->text.c_str());
  const std::string title = r->title && !r->title->empty() ? *r->title : impl.config.product;
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  for (const MessageButton& b : r->buttons) {
    const std::string label = b.label.empty() ? toolkit_label(b.role) : literal_label(b.label);
    gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), response_of(b.role));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), response_of(default_role(*r)));
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), new MessageBox{call, std::move(*r)},
                        drop_message_box, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

// ---- clipboard ----

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<FacilityCall> call(static_cast<FacilityCall*>(data));
  call->resolve(text != nullptr ? Json(std::string(text)) : Json());
}

// The clipboard's text, or null when it holds none.
void clipboard_read_text(GtkPort::Impl& impl, const FacilityCall& call) {
  GtkWindow* parent = parent_of(impl, call.label);
  GdkDisplay* display = parent ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_text(clipboard, on_clipboard_text, new FacilityCall(call));
}

// ---- the test responder ----

// Queues answers for the next dialogs, in order.
void dialog_respond(GtkPort::Impl& impl, const FacilityCall& call) {
  const Json* answers = call.args.find("answers");
  if (!answers || !answers->if_array()) return call.fail("answers is not a list");
  for (const Json& a : *answers->if_array()) impl.dialog_answers.push_back(a);
  call.resolve(Json(static_cast<uint64_t>(impl.dialog_answers.size())));
}

// The requests answered from the queue since the last look, oldest first.
void dialog_requests(GtkPort::Impl& impl, const FacilityCall& call) {
  Json seen = std::exchange(impl.dialog_requests, Json::array());
  call.resolve(seen);
}

constexpr FacilityRow kDialogRows[] = {
    {"shell:dialog_open", dialog_open, false},
    {"shell:dialog_save", dialog_save, false},
    {"shell:dialog_message", dialog_message, false},
    {"shell:clipboard_read_text", clipboard_read_text, false},
    {"shell:dialog_respond", dialog_respond, true},
    {"shell:dialog_requests", dialog_requests, true},
};

}  // namespace

std::span<const FacilityRow> dialog_facilities() { return kDialogRows; }

}  // namespace orvalin::desktop
