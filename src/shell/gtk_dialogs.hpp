#pragma once
// Native file dialogs (GtkFileChooserNative: the desktop portal where there is one). Main thread; `done` comes
// on the main thread with the chosen paths, or none when the user cancelled.

#include <gtk/gtk.h>

#include "src/shell/shell.hpp"

namespace orvek::shell {

void show_open_dialog(GtkWindow* parent, OpenDialogOptions options, OpenDialogDone done);
void show_save_dialog(GtkWindow* parent, SaveDialogOptions options, SaveDialogDone done);

// The glob pattern of an extension that matches any letter case: "pdf" → "*.[pP][dD][fF]".
std::string extension_pattern(std::string_view extension);

}  // namespace orvek::shell
