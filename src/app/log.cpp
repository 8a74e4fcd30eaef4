#include "app/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "app/startup.h"
#include "platform/calendar.h"
#include "util/app_info.h"
#include "util/utf8.h"

namespace kelvane::app {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "app/printable_table.inc"

// Letters, marks, numbers, punctuation, symbols and the ASCII space: what a
// reader can see. Other spaces, controls, format characters, private use and
// unassigned code points would hide in the line, so they are escaped.
bool printable(char32_t r) {
  const auto* range =
      std::lower_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), r,
                       [](const CodePointRange& c, char32_t v) { return c.last < v; });
  return range != std::end(kPrintableRanges) && range->first <= r;
}

void appendHex(std::string& out, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 15]);
  }
}

}  // namespace

std::string logPrefix(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  const std::tm local = platform::localCalendar(t);
  char text[32];
  const auto n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

void logLine(std::string_view text) {
  std::string line = logPrefix(std::chrono::system_clock::now());
  line.append(text).push_back('\n');
  // One call per line: stdio locks the stream, so concurrent lines stay whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto [rune, n] = util::decodeRune(text);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(rune)) {
          out.append(text.substr(0, n));
        } else if (rune < 0x80) {
          out += "\\x";
          appendHex(out, rune, 2);
        } else if (rune < 0x10000) {
          out += "\\u";
          appendHex(out, rune, 4);
        } else {
          out += "\\U";
          appendHex(out, rune, 8);
        }
    }
    text.remove_prefix(n);
  }
  out += "\"";
  return out;
}

std::string startLine(std::string_view folder) {
  std::string line(kAppName);
  line.append(" ").append(kAppVersion).append(" listening on ").append(kListenAddr);
  line.append(" (shared folder: ").append(quotedText(folder)).append(")");
  return line;
}

std::string_view stopLine(platform::TrayEnd why) {
  switch (why) {
    case platform::TrayEnd::quit:
      return "Stopped: Quit from the menu";
    case platform::TrayEnd::closedBySetup:
      return "Stopped: closed by the installer";
    case platform::TrayEnd::closedByUninstall:
      return "Stopped: closed by the uninstaller";
    case platform::TrayEnd::closedByOther:
      return "Stopped: closed by another program";
    case platform::TrayEnd::sessionEnd:
      return "Stopped: the session is ending (sign out or shut down)";
  }
  return "Stopped";
}

std::string_view stopLine(platform::EndCause why) {
  switch (why) {
    case platform::EndCause::interrupted:
      return "Stopped: interrupted (Ctrl+C)";
    case platform::EndCause::terminated:
      return "Stopped: asked to end by the system or another program";
    case platform::EndCause::consoleClosed:
      return "Stopped: its console window was closed";
    case platform::EndCause::sessionEnd:
      return stopLine(platform::TrayEnd::sessionEnd);
  }
  return "Stopped";
}

std::string watchLine(std::string_view why) {
  std::string line = "Not watching the shared folder for changes (";
  line.append(why).append("): changes on disk are found by reading it every 1.5 s");
  return line;
}

std::string sessionLine(int active, std::string_view obsAddress, std::string_view origin) {
  std::string line = std::to_string(active);
  line.append(" connected (last: ").append(obsAddress).append(" from ").append(origin);
  line.append(")");
  return line;
}

}  // namespace kelvane::app
