#pragma once
// The state behind `GtkShell`, shared by the files that carry out its roles (private to the GTK shell):
//   gtk_shell.cpp              the public interface and `create`
//   gtk_main_loop.cpp          the main-loop task queue, the loop's start and its end (exit, restart)
//   gtk_web_context.cpp        the web context, the page scheme and the navigation policy
//   gtk_views.cpp              windows and their views, drops, the shared web process and its crash recovery
//   gtk_page_bridge.cpp        events to the pages and calls from them, the event operations
//   gtk_window_operations.cpp  the page's window operations (hide, show, position, dragging…)
//   gtk_file_operations.cpp    the page's file dialogs and its write of a granted file
//   gtk_automation.cpp         WebDriver sessions in test mode
// Everything runs on the main thread but `post`, `on_main` and the queue they guard.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "livecore/guard.hpp"
#include "src/assets/asset_provider.hpp"
#include "src/platform/gtk_window_layer.hpp"
#include "src/shell/app_config.hpp"
#include "src/shell/gtk_shell.hpp"
#include "src/shell/gtk_shortcuts.hpp"
#include "src/shell/gtk_tray.hpp"
#include "src/shell/page_grant.hpp"

namespace orvek::shell {

inline constexpr std::string_view kShellLog = "orvek_desktop_lib::shell";

// Whether an address belongs to the application origin ("orvek://localhost" followed by nothing, "/", "?" or "#").
bool same_origin(std::string_view uri);

// Answers a page's call to an operation, and tells that the operation was handled (true): with an error text, with
// a value (JSON text), or with what a result says (null or its error).
bool refused(const std::shared_ptr<Reply>& reply, std::string error_text);
bool resolved(const std::shared_ptr<Reply>& reply, std::string value_json);
bool answered(const std::shared_ptr<Reply>& reply, const livecore::Result<void>& r);

// A page operation's arguments: a number, and a flag (false unless it is `true`).
std::optional<double> number_arg(const nlohmann::json& args, const char* key);
bool flag_arg(const nlohmann::json& args, const char* key);

struct GtkShell::Impl : std::enable_shared_from_this<Impl> {
  struct View {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    gulong message_handler = 0;
    // The secret of the page script in the top frame, and the files the document now shown was given.
    std::string key = new_page_key();
    std::shared_ptr<PageGrants> grants = std::make_shared<PageGrants>();
    // The events the page now shown has listeners for, once it has told (until then it is handed every event).
    std::optional<std::set<std::string, std::less<>>> listening;
    bool dropping = false;
    std::optional<std::pair<int, int>> last_position;
    std::optional<std::pair<int, int>> last_size;
    // What the view was made from, to make it anew (none for a test driver's own windows).
    const WindowConfig* config = nullptr;
    std::string url;
  };

  GtkShellOptions options;
  Shell* owner = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();
  std::shared_ptr<platform::GtkWindowLayer> layer;
  std::shared_ptr<platform::EventBroadcaster> broadcaster;
  std::unique_ptr<assets::AssetProvider> assets;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views;
  CommandHandler command_handler;
  RunEventFn on_event;
  std::unique_ptr<GtkTray> tray;
  std::unique_ptr<X11Shortcuts> shortcuts;

  std::mutex mu;  // guards the task queue and its flags
  std::deque<std::function<void()>> tasks;
  bool wake_pending = false;
  bool closed = false;

  // Whether the machine has a GPU render node (read once, at start).
  bool render_node = false;
  // Windows whose page went with a crashed web process, until they are restored (main thread).
  std::set<std::string> crashed_pages;

  // Main thread only.
  livecore::LoopGuard task_guard{"shell task"};  // the queued tasks: one that throws is logged, the rest run
  bool exiting = false;
  int exit_code = 0;
  bool restart_requested = false;
  bool automation_view_given = false;
  int automation_windows = 0;

  // ---- the main-loop queue and the end of the loop (gtk_main_loop.cpp) ----

  [[nodiscard]] bool on_main() const { return std::this_thread::get_id() == main_thread; }
  static gboolean drain(gpointer data);
  // Queues a task for the main loop, in order. False once the shell has ended.
  bool post(std::function<void()> task);
  void request_exit(int code, bool restart);
  // The exit run event while windows and tray still exist, then their clean-up and the end of the loop.
  void finish(int code, bool restart);
  void teardown();
  [[noreturn]] void exec_again();

  // ---- the web context, the page scheme and navigation (gtk_web_context.cpp) ----

  void make_context();
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  void open_outside(const std::string& uri);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);

  // ---- windows and their views (gtk_views.cpp) ----

  View* find(std::string_view label);
  void create_windows();
  WebKitWebView* create_view(const std::string& label, std::string_view url, const WindowConfig* config);
  // Puts a new web view for the page into the view's window and loads the page.
  void add_page_view(View& v);
  void restore_pages();
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                                    gpointer data);
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static void on_window_destroy(GtkWidget* widget, gpointer data);

  // ---- the page bridge (gtk_page_bridge.cpp) ----

  void run_script(View& v, const std::string& script);
  livecore::Result<void> emit(std::string event, std::string payload, std::optional<std::string> target);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  void handle_message(View& v, JSCValue* value, WebKitScriptMessageReply* reply);
  // Checks a call and hands it to the operation or command it names, which answers it through `handle`.
  void route_message(View& v, JSCValue* value, const std::shared_ptr<Reply>& handle);
  // One of the shell's own operations, granted: handed to the operations of its kind.
  void shell_operation(View& v, const std::string& cmd, const nlohmann::json& args,
                       const std::shared_ptr<Reply>& reply);
  // event.listen, event.unlisten, event.emit_to. Each kind of operation answers false for a name not its own.
  bool event_operation(View& v, std::string_view cmd, const nlohmann::json& args, const std::shared_ptr<Reply>& reply);

  // ---- the page's window operations (gtk_window_operations.cpp) ----

  bool window_operation(View& v, std::string_view cmd, const nlohmann::json& args, const std::shared_ptr<Reply>& reply);

  // ---- the page's dialogs and files (gtk_file_operations.cpp) ----

  bool file_operation(View& v, std::string_view cmd, const nlohmann::json& args, const std::shared_ptr<Reply>& reply);

  // ---- test mode (gtk_automation.cpp) ----

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);
};

}  // namespace orvek::shell
