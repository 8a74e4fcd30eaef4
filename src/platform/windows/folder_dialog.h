// The system's folder dialog (the common item dialog in folder mode), in
// front of every other window, for choosing the shared folder.
#pragma once

#include <string>
#include <utility>

#include "platform/windows/win32.h"

struct IShellItem;

namespace kelvane::platform::windows {

inline constexpr wchar_t kFolderDialogTitle[] =
    L"Choose the shared folder for the Kelvane Overlay profiles";
inline constexpr wchar_t kFolderDialogButton[] = L"Choose";

// Shows the dialog at `current` (when it names a folder) and blocks until
// it closes: (folder, true), or ("", false) when the user cancelled, the
// choice has no file-system path or anything failed. Everything happens on
// the calling thread, which it makes a single-threaded COM apartment for
// the call (or uses as it is, when it already is another kind).
std::pair<std::string, bool> pickFolderHere(const std::string& current);

// The invisible owner of the dialog: topmost, in the foreground, placed so
// that the dialog comes up near the middle of the primary screen. Null when
// it could not be made. The caller destroys it.
HWND ownerWindow();

// The file-system path of a shell item, UTF-8; "" for an item that has
// none (a computer's top level, a library).
std::string fileSystemPath(IShellItem* item);

}  // namespace kelvane::platform::windows
