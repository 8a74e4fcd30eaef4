// The message box and the folder dialog. Both run on the GTK thread, in a
// nested loop, and close themselves when the main loop is asked to end.
#pragma once

#include <string>
#include <utility>

#include "gtk_thread.h"

namespace kelvane::gtk_plugin {

void showAlert(GtkThread& thread, const std::string& title, const std::string& text);
// OK and Cancel: true for OK; a box closed any other way answers false.
bool showQuestion(GtkThread& thread, const std::string& title, const std::string& text);

// (local path, true), or ("", false) when cancelled, closed, or the choice
// is not a local folder.
std::pair<std::string, bool> chooseFolder(GtkThread& thread, const std::string& current);

}  // namespace kelvane::gtk_plugin
