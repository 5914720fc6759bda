// Test mode (`--e2e`): WebKitWebDriver sessions. The first view a session asks for is the main window's; later
// ones ("New Window") get windows of their own.

#include "src/shell/gtk_shell_impl.hpp"

namespace orvek::shell {

// Runs when a WebDriver session starts. Clearing the flag lets each new session be given the main
// window's view first, even if an earlier session already had it.
void GtkShell::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  (void)livecore::run_guarded("automation session", [&] {
    auto* self = static_cast<Impl*>(data);
    self->automation_view_given = false;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    // The numbers repeat kAppVersion, "0.1.4", by hand and must change with it.
    webkit_application_info_set_version(info, 0, 1, 4);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_create_web_view), self);
  });
}

WebKitWebView* GtkShell::Impl::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return livecore::run_guarded_or(static_cast<WebKitWebView*>(nullptr), "automation view", [&]() -> WebKitWebView* {
    auto* self = static_cast<Impl*>(data);
    // Without a main view the flag stays unset and the request gets a window of its own.
    View* main = self->find(kMainWindow);
    if (!self->automation_view_given && main != nullptr) {
      self->automation_view_given = true;
      return main->view;
    }
    // The counter is not reset with the session, so labels go on rising: "automation-1", then
    // "automation-2", also across sessions.
    const std::string label = "automation-" + std::to_string(++self->automation_windows);
    WebKitWebView* view = self->create_view(label, "", nullptr);
    gtk_widget_show(self->find(label)->window);
    return view;
  });
}

}  // namespace orvek::shell
