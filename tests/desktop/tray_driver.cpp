// Drives the desktop backend for the desktop tests: opens it as the tray
// mode does, builds a small menu, and takes commands on standard input from
// a thread of its own (as the program's workers would call the tray):
//   title ID TEXT | enabled ID 0|1 | checked ID 0|1 | tooltip TEXT |
//   icon ICO-PATH | alert TEXT | pick FOLDER | quit
// Events and answers go to standard output, one line each: ready,
// clicked ID, done COMMAND, alerted, picked 0|1 PATH, ended.
// It exits after the loop ended and standard input reached quit or its end.
// With no tray: the reason on standard error, exit status 2.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"

namespace {

using kelvane::platform::Desktop;
using kelvane::platform::MenuItem;
using kelvane::platform::Tray;

class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::cout << text << std::endl;
  }

 private:
  std::mutex mutex_;
};

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// One command line, run on the calling (non-GTK) thread. False on quit.
bool command(const std::string& line, Desktop& desktop, Output& out,
             std::vector<std::thread>& pickers) {
  Tray& tray = desktop.tray();
  std::istringstream in(line);
  std::string name;
  in >> name;
  std::string rest;
  std::getline(in >> std::ws, rest);
  if (name == "title" || name == "enabled" || name == "checked") {
    std::istringstream args(rest);
    int id = -1;
    args >> id;
    std::string value;
    std::getline(args >> std::ws, value);
    if (name == "title") tray.setTitle(MenuItem{id}, value);
    if (name == "enabled") tray.setEnabled(MenuItem{id}, value == "1");
    if (name == "checked") tray.setChecked(MenuItem{id}, value == "1");
  } else if (name == "tooltip") {
    tray.setTooltip(rest);
  } else if (name == "icon") {
    tray.setIcon(readFile(rest));
  } else if (name == "alert") {
    desktop.alert("Kelvane test", rest);
    out.line("alerted");
    return true;
  } else if (name == "pick") {
    // A worker of its own, so that commands (quit) go on while it waits.
    pickers.emplace_back([&desktop, &out, rest] {
      const auto [path, chosen] = desktop.pickFolder(rest);
      out.line("picked " + std::to_string(chosen ? 1 : 0) + " " + path);
    });
    return true;
  } else if (name == "quit") {
    tray.quit();
    return false;
  } else {
    out.line("unknown " + name);
    return true;
  }
  out.line("done " + name);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto opened = kelvane::platform::openDesktop();
  if (!opened) {
    std::cerr << "no tray: " << opened.error() << "\n";
    return 2;
  }
  Desktop& desktop = **opened;
  Tray& tray = desktop.tray();
  Output out;
  if (argc > 1) tray.setIcon(readFile(argv[1]));
  tray.setTooltip("Kelvane driver");
  tray.addItem("Open panel", "Opens the panel");
  tray.addCheckbox("Start at login", "", false);
  tray.addSeparator();
  const MenuItem quit = tray.addItem("Quit", "");

  std::thread commands([&] {
    std::vector<std::thread> pickers;
    std::string line;
    while (std::getline(std::cin, line) && command(line, desktop, out, pickers)) {
    }
    // A picker waiting when the loop ends gets its answer then.
    for (auto& picker : pickers) picker.join();
  });
  tray.run({.ready = [&] { out.line("ready"); },
            .clicked =
                [&](MenuItem item) {
                  out.line("clicked " + std::to_string(item.id));
                  if (item == quit) tray.quit();
                },
            .unseen = {},
            .ending = {}});
  out.line("ended");
  // After a quit from the menu the commands end with standard input.
  commands.join();
  return 0;
}
