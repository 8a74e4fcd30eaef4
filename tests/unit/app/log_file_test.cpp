#include "app/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/log.h"
#include "platform/files.h"
#include "test_support.h"
#include "util/app_info.h"

namespace kelvane::app {
namespace {

using kelvane::testing::TempDir;

std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::uint64_t sizeOf(const std::filesystem::path& file) {
  return std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0;
}

// Every line whole, stamped, and numbered in order across the old file and
// the current one.
TEST(LogFile, KeepsOneOldFileAndNeverSplitsALineAtTheLimit) {
  TempDir dir;
  const auto current = dir / "config/connector.log";
  const auto old = dir / "config/connector.log.1";
  const std::string padding(200, 'x');
  int written = 0;
  {
    // The folder does not exist yet: the first line makes it.
    LogFile log(current.string());
    // A little over three limits: two turns of the file.
    for (; static_cast<std::uint64_t>(written) * 230 < 3 * kLogLimit + kLogLimit / 5; ++written) {
      log.write(std::to_string(written) + " " + padding);
      // At the pace of the disk: a burst past the backlog is counted, not kept.
      if (written % 500 == 499) log.flush();
    }
  }
  EXPECT_LE(sizeOf(current), kLogLimit);
  EXPECT_LE(sizeOf(old), kLogLimit);
  // Each file was filled to within one line of the limit before it turned.
  EXPECT_GT(sizeOf(old), kLogLimit - 300);

  auto lines = linesOf(old);
  const auto newer = linesOf(current);
  lines.insert(lines.end(), newer.begin(), newer.end());
  ASSERT_FALSE(lines.empty());
  const std::regex stamped("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (\\d+) x{200}");
  int expected = -1;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line.substr(0, 80);
    const int n = std::stoi(m[1]);
    if (expected >= 0) {
      EXPECT_EQ(n, expected);
    }
    expected = n + 1;
  }
  // The newest line is kept; the oldest went with the file before the old one.
  EXPECT_EQ(expected, written);
  EXPECT_GT(std::stoi(lines.front().substr(20)), 0);
}

TEST(LogFile, CutsALongLineAtACharacterAndKeepsGoingWhereItCannotWrite) {
  TempDir dir;
  const auto file = dir / "connector.log";
  {
    LogFile log(file.string());
    // A two-byte character across the cut.
    log.write(std::string(kLogLineLimit - 1, 'a') + "\xc3\xa9" + std::string(100, 'b'));
    log.write("after");
  }
  const auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), std::string(kLogLineLimit - 1, 'a') + "…");
  EXPECT_EQ(lines[1].substr(20), "after");

  // A file where the folder belongs: nothing is written, nothing fails.
  dir.put("blocked", "a file");
  {
    LogFile log((dir / "blocked/connector.log").string());
    log.write(startLine("C:\\Profiles"));
  }
  EXPECT_EQ(linesOf(dir / "blocked").size(), 1u);
  // No configuration folder: no log at all.
  LogFile none("");
  none.write("nowhere");
}

// A burst past the backlog never waits for the disk: what cannot be kept
// is counted, and the count is written once the disk catches up.
TEST(LogFile, ABurstIsKeptOrCountedNeverLost) {
  TempDir dir;
  const auto file = dir / "connector.log";
  const std::size_t burst = 3 * kLogBacklog;
  {
    LogFile log(file.string());
    for (std::size_t i = 0; i < burst; ++i) log.write("line " + std::to_string(i));
    log.flush();
  }
  std::size_t kept = 0;
  std::size_t counted = 0;
  const std::regex note(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (\\d+) lines were not "
      "written: the disk was too slow");
  for (const auto& line : linesOf(file)) {
    std::smatch m;
    if (std::regex_match(line, m, note)) {
      counted += std::stoul(m[1]);
    } else {
      ++kept;
    }
  }
  EXPECT_EQ(kept + counted, burst);
  EXPECT_GE(kept, kLogBacklog);
}

TEST(LogFile, LinesAreTheHeadlessModesLines) {
  EXPECT_EQ(startLine("C:\\Profiles"),
            "Kelvane Overlay Connector " + std::string(kAppVersion) +
                " listening on 127.0.0.1:4456 (shared folder: \"C:\\\\Profiles\")");
  EXPECT_EQ(sessionLine(2, "192.168.1.20:4455", "https://panel.kelvane.app"),
            "2 connected (last: 192.168.1.20:4455 from https://panel.kelvane.app)");
}

}  // namespace
}  // namespace kelvane::app
