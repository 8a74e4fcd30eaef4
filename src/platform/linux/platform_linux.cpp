#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/linux/gui_loader.h"
#include "platform/platform.h"

namespace kelvane::platform {

namespace {

constexpr std::string_view kLegacyImageNames[] = {"Kelvane OBS Connector",
                                                  "Kelvane OBS Connector.exe"};

std::string executableName(const std::filesystem::path& procEntry) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(procEntry / "exe", ec).string();
  if (ec) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return std::filesystem::path(target).filename().string();
}

bool isLegacyImage(std::string_view name) {
  for (const auto legacy : kLegacyImageNames) {
    if (name == legacy) return true;
  }
  return false;
}

}  // namespace

void alert(std::string_view title, std::string_view text) {
  // Start-up messages come before the tray exists: a desktop dialog of its
  // own when there is a display and the GTK plugin loads; otherwise, so that
  // a headless start never blocks, where a terminal user sees them. Once the
  // tray runs, messages go through its Desktop instead.
  if (auto gui = linux_gui::openGui()) {
    (*gui)->alert(title, text);
    return;
  }
  std::string line(title);
  line.append("\n").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void useParentConsole() {
  // The standard streams are always the starting terminal's or redirected.
}

void quitLegacy() {
  std::vector<int> pidfds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!isLegacyImage(executableName(entry.path()))) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A pidfd names this very process even if its number is reused later,
    // and becomes readable when it exits.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
      pidfds.push_back(pidfd);
    } else {
      ::close(pidfd);
    }
  }
  for (const int pidfd : pidfds) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, 5000);
    ::close(pidfd);
  }
}

void tuneAllocator() {
  // glibc raises its mmap threshold after each large free, after which a
  // multi-megabyte snapshot is carved from the heap and kept; a fixed
  // threshold keeps such buffers mapped separately. Called at start-up,
  // before any other thread exists.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe)
}

// The environment is only read, never changed, by this program, so getenv
// cannot race.
std::optional<std::string> configDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
  if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) {
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home != nullptr && *home != '\0') return (std::filesystem::path(home) / ".config").string();
  return std::nullopt;
}

std::optional<std::string> executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path.string();
}

std::vector<std::string> arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace kelvane::platform
