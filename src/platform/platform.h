// Everything the program asks of the operating system, in one place.
// Portable code calls only this header; each OS implements it in a folder
// of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform {

// Shows a message to the user and waits until it is dismissed. Without a
// desktop to show it on, the title and text go to standard error.
void alert(std::string_view title, std::string_view text);

// Gives a program started from a console, but built without one of its own,
// that console for standard output and error; streams already redirected stay.
void useParentConsole();

// Ends every running process of the predecessor product and waits until
// they are gone. Failures are ignored.
void quitLegacy();

// Sets up the memory allocator for a long-running process that now and then
// builds large transient buffers (snapshots of the shared folder): those go
// back to the system when freed instead of staying resident.
void tuneAllocator();

// The user's configuration folder; nullopt when it cannot be determined.
std::optional<std::string> configDir();

// The running program's executable path.
std::optional<std::string> executablePath();

// The command line's arguments after the program's name, in UTF-8. Windows
// hands `argv` over in the ANSI code page, where a folder named outside it
// would arrive mangled; its own wide command line is read instead.
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace kelvane::platform
