#include "share/share.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "alloc_seam.h"
#include "front/front_door.h"
#include "open_dialog.h"
#include "share/panels.h"
#include "share/profiles.h"
#include "share/share_service.h"
#include "test_support.h"

namespace kelvane::share {
namespace {

using namespace std::chrono_literals;
using testing::folder;
using testing::Panel;
using testing::Service;
using testing::TempDir;
namespace fs = std::filesystem;

using testing::Chooser;

TEST(ShareSession, GreetingsFollowTheFolderState) {
  TempDir dir;
  dir.put("Kelvane Overlay Profiles/g/p.json", "[1]");
  const std::string all =
      R"({"op":"all","files":{"g/p.json":{"v":")" + version("[1]") + R"(","data":[1]}}})";
  Service svc(dir.str());

  // First refresh of the process: folder to all, snapshot, folder from greet.
  Panel a(svc.server.address());
  a.send(R"({"op":"hello","sync":true})");
  EXPECT_EQ(a.take(3), (std::vector<std::string>{folder(dir.str(), FolderState::ok), all,
                                                 folder(dir.str(), FolderState::ok)}));
  EXPECT_TRUE(a.quiet());

  // State already ok: folder then snapshot; nobody else hears of it.
  Panel b(svc.server.address());
  b.send(R"({"op":"sync"})");
  EXPECT_EQ(b.take(2), (std::vector<std::string>{folder(dir.str(), FolderState::ok), all}));
  EXPECT_TRUE(a.quiet());

  // Not syncing: folder messages only. A second hello of a ready panel gets
  // no second snapshot; "hello" without sync after "sync" keeps it syncing.
  Panel c(svc.server.address());
  c.send(R"({"op":"hello"})");
  EXPECT_EQ(c.take(1), std::vector<std::string>{folder(dir.str(), FolderState::ok)});
  b.send(R"({"op":"hello","sync":false})");
  EXPECT_EQ(b.take(1), std::vector<std::string>{folder(dir.str(), FolderState::ok)});
  EXPECT_TRUE(b.quiet());
  EXPECT_TRUE(c.quiet());

  // Case-insensitive member names; op itself is exact.
  c.send(R"({"op":"Hello"})");
  EXPECT_TRUE(c.quiet());
  c.send(R"({"Op":"hello","Sync":true})");
  EXPECT_EQ(c.take(2), (std::vector<std::string>{folder(dir.str(), FolderState::ok), all}));
}

TEST(ShareSession, MissingAndUnsetFolders) {
  TempDir dir;
  const std::string gone = (dir / "gone").string();
  Service svc(gone);
  Panel a(svc.server.address());
  a.send(R"({"op":"hello","sync":true})");
  EXPECT_EQ(a.take(2), (std::vector<std::string>{folder(gone, FolderState::missing),
                                                 folder(gone, FolderState::missing)}));
  EXPECT_TRUE(a.quiet());

  Service none("");
  Panel b(none.server.address());
  b.send(R"({"op":"choose"})");  // without a picker: the folder message again
  EXPECT_EQ(b.take(1), std::vector<std::string>{folder("", FolderState::unchecked)});
  b.send(R"({"op":"sync"})");
  EXPECT_EQ(b.take(2), (std::vector<std::string>{folder("", FolderState::none),
                                                 folder("", FolderState::none)}));
}

TEST(ShareSession, WritesReachTheOtherReadyPanelsOnly) {
  TempDir dir;
  Service svc(dir.str());
  Panel a(svc.server.address());
  Panel b(svc.server.address());
  Panel watcher(svc.server.address());  // connected, never syncing
  a.send(R"({"op":"hello","sync":true})");
  EXPECT_EQ(a.take(3).size(), 3u);
  // b was connected during the first refresh: its folder message, then its greeting.
  b.send(R"({"op":"sync"})");
  EXPECT_EQ(b.take(3).size(), 3u);
  EXPECT_EQ(watcher.take(1), std::vector<std::string>{folder(dir.str(), FolderState::ok)});

  a.send(
      R"({"op":"write","id":7,"path":"show/lower-third.json","data":{"title":"Welcome","size":2}})");
  EXPECT_EQ(a.next(),
            R"({"id":7,"op":"wrote","path":"show/lower-third.json","v":"b9c46a84da75a210"})");
  EXPECT_EQ(
      b.next(),
      R"({"op":"changed","path":"show/lower-third.json","v":"b9c46a84da75a210","data":{"title":"Welcome","size":2}})");
  EXPECT_EQ(dir.get("Kelvane Overlay Profiles/show/lower-third.json"),
            R"({"title":"Welcome","size":2})");
  EXPECT_TRUE(a.quiet());
  EXPECT_TRUE(watcher.quiet());

  // Garbage is dropped without a reply and the session goes on.
  for (const char* junk :
       {"not json", "[1]", R"({"op":"write"} x)", R"({"op":"write","id":"7"})"}) {
    a.send(junk);
  }
  a.send(R"({"op":"write","path":"x.txt"})");
  EXPECT_EQ(a.next(), R"({"error":"Not a profile file","id":0,"op":"error","path":"x.txt"})");
}

TEST(ShareSession, RefreshTimerReportsDiskChangesAndFolderLoss) {
  TempDir dir;
  const std::string root = (dir / "Kelvane Overlay Profiles").string();
  dir.put("Kelvane Overlay Profiles/g/p.json", "[1]");
  Service svc(dir.str(), {.refreshPeriod = 100ms});
  Panel a(svc.server.address());
  a.send(R"({"op":"hello","sync":true})");
  EXPECT_EQ(a.take(3).size(), 3u);

  dir.put("Kelvane Overlay Profiles/g/p.json", "[2]");
  EXPECT_EQ(a.next(),
            R"({"op":"changed","path":"g/p.json","v":")" + version("[2]") + R"(","data":[2]})");
  fs::rename(dir.str(), dir.str() + ".away");
  EXPECT_EQ(a.next(), folder(dir.str(), FolderState::missing));
  fs::rename(dir.str() + ".away", dir.str());
  EXPECT_EQ(a.take(2), (std::vector<std::string>{folder(dir.str(), FolderState::ok),
                                                 R"({"op":"all","files":{"g/p.json":{"v":")" +
                                                     version("[2]") + R"(","data":[2]}}})"}));
  EXPECT_TRUE(a.quiet());
}

TEST(ShareSession, APanelThatStopsReadingHoldsUpNobodyAndIsDroppedFarBehind) {
  TempDir dir;
  // More than a loopback connection's buffers hold, so a snapshot to a panel
  // that does not read stays unwritten.
  const std::string big = "\"" + std::string(8 << 20, 'x') + "\"";
  dir.put("Kelvane Overlay Profiles/g/big.json", big);
  Service svc(dir.str(),
              {.refreshPeriod = 1h, .durability = Durability::noFlush, .outboxBytes = 1 << 20});
  const std::string all =
      R"({"op":"all","files":{"g/big.json":{"v":")" + version(big) + R"(","data":)" + big + "}}}";
  Panel stalled(svc.server.address());
  stalled.send(R"({"op":"hello","sync":true})");
  EXPECT_EQ(stalled.next(),
            folder(dir.str(), FolderState::ok));  // the first refresh; then it reads no more

  Panel a(svc.server.address());
  a.send(R"({"op":"sync"})");
  const auto greeting = a.take(2);
  ASSERT_EQ(greeting.size(), 2u) << "the greeting";
  EXPECT_EQ(greeting[0], folder(dir.str(), FolderState::ok));
  EXPECT_TRUE(greeting[1] == all) << "a snapshot of " << greeting[1].size() << " bytes";

  // Its outbox fills behind the snapshot it cannot take, up to the bound;
  // the next message closes its connection. The writer is answered at once.
  const std::string half = "\"" + std::string(1 << 19, 'y') + "\"";
  for (const std::string path : {"g/b.json", "g/c.json", "g/d.json"}) {
    a.send(R"({"op":"write","path":")" + path + R"(","data":)" + half + "}");
    EXPECT_EQ(a.next(),
              R"({"id":0,"op":"wrote","path":")" + path + R"(","v":")" + version(half) + R"("})");
  }
  EXPECT_TRUE(stalled.closedWithin(10s));

  Panel b(svc.server.address());
  b.send(R"({"op":"sync"})");
  const auto late = b.take(2);
  ASSERT_EQ(late.size(), 2u);
  for (const std::string path : {"g/b.json", "g/c.json", "g/d.json"}) {
    EXPECT_NE(late[1].find("\"" + path + R"(":{"v":")" + version(half) + R"(","data":)" + half),
              std::string::npos)
        << path;
  }
}

TEST(ShareSession, ChooseRunsThePickerAndSetsTheFolder) {
  TempDir first;
  TempDir second;
  second.put("Kelvane Overlay Profiles/g/p.json", "{}");
  Service svc(first.str());
  Chooser chooser(svc.share, [&](const std::string& current) {
    EXPECT_EQ(current, first.str());
    return std::pair{second.str(), true};
  });
  Panel a(svc.server.address());
  a.send(R"({"op":"hello","sync":true})");
  EXPECT_EQ(a.take(3).size(), 3u);
  a.send(R"({"op":"choose"})");
  auto got = a.take(3);
  // The greeting's last step may still be under way when the dialog answers:
  // its snapshot of the first folder then comes before the new folder's.
  if (got.size() == 3 && got[1] == R"({"op":"all","files":{}})") {
    got.erase(got.begin() + 1);
    got.push_back(a.next());
  }
  EXPECT_EQ(got, (std::vector<std::string>{folder(first.str(), FolderState::ok, true, true),
                                           folder(second.str(), FolderState::ok, true, false),
                                           R"({"op":"all","files":{"g/p.json":{"v":")" +
                                               version("{}") + R"(","data":{}}}})"}));
  EXPECT_TRUE(a.quiet());
  EXPECT_EQ(svc.share.Dir(), second.str());
  chooser.join();
  EXPECT_EQ(chooser.taken(), std::vector<std::string>{second.str()});
}

TEST(ShareSession, StopEndsThePanelsAndLeavesAnOpenDialogBehind) {
  TempDir dir;
  auto dialog = std::make_shared<testing::OpenDialog>();
  dialog->answer = (dir / "other").string();
  auto svc = std::make_unique<Service>(dir.str());
  Chooser chooser(svc->share, testing::showing(dialog));
  Panel a(svc->server.address());
  Panel b(svc->server.address());
  a.send(R"({"op":"choose"})");
  EXPECT_TRUE(testing::stopsWithTheDialogOpen(*dialog, [&] { svc->share.stop(); }))
      << "stop() waited for the dialog";
  EXPECT_TRUE(a.closedWithin(5s));
  EXPECT_TRUE(b.closedWithin(5s));
  // The dialog's answer comes too late to be taken.
  chooser.join();
  EXPECT_EQ(svc->share.Dir(), dir.str());
  EXPECT_EQ(chooser.taken(), std::vector<std::string>{});
  EXPECT_FALSE(svc->share.beginChoice()) << "no choice opens on a stopped share";
}

// Holds the job worker at the end of the next refresh once `hold` is called,
// so that requests pile up behind it.
struct HeldWorker {
  void hold() { holding = true; }
  // For ShareOptions::refreshed.
  void refreshed() {
    ++refreshes;
    if (holding.exchange(false)) {
      inside.set();
      (void)release.waitFor(10s);
    }
  }
  std::atomic<bool> holding{false};
  std::atomic<int> refreshes{0};
  testing::Flag inside;
  testing::Flag release;
};

TEST(ShareSession, HellosWaitingTogetherShareOneRefreshAndKeepEachPanelsOrder) {
  TempDir dir;
  dir.put("Kelvane Overlay Profiles/g/p.json", "[1]");
  HeldWorker worker;
  Service svc(dir.str(), {.refreshPeriod = 1h, .refreshed = [&] { worker.refreshed(); }});
  Panel holder(svc.server.address());
  Panel a(svc.server.address());
  Panel b(svc.server.address());
  holder.send(R"({"op":"hello","sync":true})");
  EXPECT_EQ(holder.take(3).size(), 3u);
  EXPECT_EQ(a.take(1).size(), 1u);  // the first refresh's folder message
  EXPECT_EQ(b.take(1).size(), 1u);

  worker.hold();
  holder.send(R"({"op":"hello"})");
  ASSERT_TRUE(worker.inside.waitFor(5s));
  const int before = worker.refreshes;
  // a's second hello comes after its write: it must not be answered first.
  a.send(R"({"op":"hello"})");
  a.send(R"({"op":"write","id":1,"path":"x.txt","data":1})");
  a.send(R"({"op":"hello"})");
  constexpr int kFlood = 3000;
  for (int i = 0; i < kFlood; ++i) b.send(R"({"op":"hello"})");
  b.send(R"({"op":"write","id":2,"path":"g/q.json","data":[2]})");
  // Answered by b's session itself (no dialog here): once it is, the
  // session has dealt with everything b sent before it.
  b.send(R"({"op":"choose"})");
  const std::string ok = folder(dir.str(), FolderState::ok);
  // It reaches every panel before any answer of the worker's.
  for (Panel* p : {&b, &a, &holder}) ASSERT_EQ(p->next(), ok);
  worker.release.set();

  EXPECT_EQ(a.take(3),
            (std::vector<std::string>{
                ok, R"({"error":"Not a profile file","id":1,"op":"error","path":"x.txt"})", ok}));
  const auto flood = b.take(kFlood + 1);
  ASSERT_EQ(flood.size(), std::size_t{kFlood + 1});
  EXPECT_EQ(std::count(flood.begin(), flood.end() - 1, ok), kFlood) << "one folder message a hello";
  EXPECT_EQ(flood.back(),
            R"({"id":2,"op":"wrote","path":"g/q.json","v":")" + version("[2]") + R"("})");
  EXPECT_EQ(holder.take(1), std::vector<std::string>{ok});
  // One refresh per greeting job, not per hello: a's two hellos and b's
  // flood need three, and b's write may bring one refresh of the watch.
  EXPECT_LE(worker.refreshes - before, 4);
  EXPECT_TRUE(a.quiet());
}

// Each panel's greetings are its own: its hellos join its newest greeting
// while nothing of its own is queued behind it, never another panel's, and
// a greeting whose panel has gone answers nobody.
TEST(Panels, GreetingsAreEachPanelsOwnAndGoWithIt) {
  Panels panels;
  const auto a = std::make_shared<ShareClient>(nullptr, kOutboxBytes);
  const auto b = std::make_shared<ShareClient>(nullptr, kOutboxBytes);
  panels.add(a);
  panels.add(b);
  std::uint64_t place = 0;
  const auto queued = [&](const ClientPtr& c, std::uint64_t id) {
    EXPECT_NE(id, 0u);
    c->lastJob = ++place;
    panels.greetingQueued(id, place);
    return id;
  };
  const std::uint64_t first = queued(a, panels.hello(a));
  EXPECT_EQ(panels.hello(a), 0u) << "a's second hello joins its greeting";
  const std::uint64_t ofB = queued(b, panels.hello(b));
  EXPECT_EQ(panels.hello(b), 0u);
  a->lastJob = ++place;  // a write of a's behind its greeting
  const std::uint64_t second = queued(a, panels.hello(a));
  EXPECT_NE(second, first);

  EXPECT_EQ(panels.takeGreeting(first), (Hellos{{a, 2}}));
  panels.remove(b);
  EXPECT_EQ(panels.takeGreeting(ofB), Hellos{}) << "b has gone";
  EXPECT_EQ(panels.takeGreeting(second), (Hellos{{a, 1}}));
}

// Stale writes piled up by one panel against a large profile: another
// panel's save runs after one of them, not after all.
TEST(ShareSession, AFloodOfOnePanelHoldsAnothersSaveBackByOneJob) {
  TempDir dir;
  const std::string big = "[\"" + std::string(1 << 20, 'x') + "\"]";
  dir.put("Kelvane Overlay Profiles/g/p.json", big);
  HeldWorker worker;
  Service svc(dir.str(), {.refreshPeriod = 1h, .refreshed = [&] { worker.refreshed(); }});
  Panel holder(svc.server.address());
  Panel flood(svc.server.address());
  const std::string ok = folder(dir.str(), FolderState::ok);
  flood.send(R"({"op":"hello","sync":true})");
  for (std::string m = flood.next(); !m.starts_with(R"({"op":"all")"); m = flood.next()) {
    ASSERT_EQ(m, ok);
  }
  // The folder state is known now: nothing but answers comes to the
  // flooding panel or to a panel that connects from here on.
  Panel saver(svc.server.address());

  worker.hold();
  holder.send(R"({"op":"hello"})");
  ASSERT_TRUE(worker.inside.waitFor(5s));
  constexpr int kFlood = 20;
  for (int i = 0; i < kFlood; ++i) {
    flood.send(R"({"op":"write","id":)" + std::to_string(i) +
               R"(,"path":"g/p.json","base":"0000000000000000","data":[1]})");
  }
  // Answered by the session itself, to every panel: once it is, everything
  // sent before it is queued.
  flood.send(R"({"op":"choose"})");
  ASSERT_EQ(flood.next(), ok);
  saver.send(R"({"op":"write","id":1,"path":"g/q.json","data":[2]})");
  saver.send(R"({"op":"choose"})");
  EXPECT_EQ(saver.take(2), (std::vector<std::string>{ok, ok}));
  ASSERT_EQ(flood.next(), ok);
  worker.release.set();

  EXPECT_EQ(saver.next(),
            R"({"id":1,"op":"wrote","path":"g/q.json","v":")" + version("[2]") + R"("})");
  // The worker's answers to the flood and the save's notice, in the order
  // they reached the flooding panel (folder messages and its snapshot
  // aside, whenever they came).
  std::vector<std::string> seen;
  while (seen.size() < kFlood + 1) {
    std::string m = flood.next();
    ASSERT_FALSE(m.empty()) << seen.size() << " answers";
    if (m.starts_with(R"({"op":"conflict")") || m.starts_with(R"({"op":"changed")")) {
      seen.push_back(std::move(m));
    }
  }
  const auto notice = std::find_if(seen.begin(), seen.end(), [](const std::string& m) {
    return m.starts_with(R"({"op":"changed")");
  });
  ASSERT_NE(notice, seen.end());
  EXPECT_LE(notice - seen.begin(), 1) << "the save waited for more than one stale write";
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& m) { return m.starts_with(R"({"op":"changed")"); }),
            1);
}

TEST(ShareSession, OneFolderDialogAtATimeWhoeverAsks) {
  TempDir dir;
  Service svc(dir.str());
  std::atomic<int> picks{0};
  testing::Flag opened, answered;
  Chooser chooser(svc.share, [&](const std::string&) {
    ++picks;
    opened.set();
    (void)answered.waitFor(10s);
    return std::pair{std::string(), false};
  });
  Panel a(svc.server.address());
  a.send(R"({"op":"choose"})");
  ASSERT_TRUE(opened.waitFor(5s));
  const std::string picking = folder(dir.str(), FolderState::unchecked, true, true);
  EXPECT_EQ(a.next(), picking);

  // Further requests, a panel's or the menu's, only tell the panels again;
  // none waits for the dialog.
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) a.send(R"({"op":"choose"})");
  chooser.choose();
  chooser.choose();
  const auto again = a.take(kRequests + 2);
  EXPECT_EQ(again, std::vector<std::string>(kRequests + 2, picking));
  answered.set();
  EXPECT_EQ(a.next(), folder(dir.str(), FolderState::unchecked, true, false));
  EXPECT_EQ(picks.load(), 1);
}

TEST(ShareSession, AWriteBeyondTheQueuedBytesWaitsAndItsPanelStopsReading) {
  TempDir dir;
  HeldWorker worker;
  // Messages over 64 KiB count, twice their size: room for one of these.
  Service svc(dir.str(), {.refreshPeriod = 1h, .queuedWriteBytes = 200 << 10, .refreshed = [&] {
                            worker.refreshed();
                          }});
  Panel holder(svc.server.address());
  Panel a(svc.server.address());
  holder.send(R"({"op":"hello"})");
  EXPECT_EQ(holder.take(2).size(), 2u);
  EXPECT_EQ(a.take(1).size(), 1u);

  worker.hold();
  holder.send(R"({"op":"hello"})");
  ASSERT_TRUE(worker.inside.waitFor(5s));
  const std::string data = "\"" + std::string(70 << 10, 'x') + "\"";
  a.send(R"({"op":"write","id":1,"path":"g/a.json","data":)" + data + "}");
  a.send(R"({"op":"write","id":2,"path":"g/b.json","data":)" + data + "}");
  // Answered by the session itself, were it still reading.
  a.send(R"({"op":"choose"})");
  EXPECT_TRUE(a.quiet()) << "the panel's requests were read past a write with no room";
  worker.release.set();

  const auto got = a.take(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], R"({"id":1,"op":"wrote","path":"g/a.json","v":")" + version(data) + R"("})");
  EXPECT_NE(std::find(got.begin(), got.end(),
                      R"({"id":2,"op":"wrote","path":"g/b.json","v":")" + version(data) + R"("})"),
            got.end());
  EXPECT_EQ(dir.get("Kelvane Overlay Profiles/g/b.json"), data);
}

// A page that begins a large message and sends no more of it holds its room
// in the budget only for the message's time; then its session ends and the
// room goes to the others. Either panel may take the room first: the other
// waits for it.
TEST(ShareSession, ALargeMessageThatStallsGivesUpItsRoom) {
  TempDir dir;
  Service svc(dir.str(),
              {.refreshPeriod = 1h, .queuedWriteBytes = 200 << 10, .largeMessageTime = 500ms});
  Panel staller(svc.server.address());
  Panel a(svc.server.address());
  // The head and mask of a 90 KiB text frame (twice that fills the budget),
  // and none of its payload.
  constexpr std::uint64_t kLength = 90 << 10;
  std::string head{'\x81', static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((kLength >> shift) & 0xFF);
  staller.sendRaw(head + "\x01\x02\x03\x04");
  const std::string data = "\"" + std::string(70 << 10, 'x') + "\"";
  a.send(R"({"op":"write","id":1,"path":"g/a.json","data":)" + data + "}");
  std::string reply = a.next(10s);
  while (reply.starts_with(R"({"op":"folder")")) reply = a.next(10s);
  EXPECT_EQ(reply, R"({"id":1,"op":"wrote","path":"g/a.json","v":")" + version(data) + R"("})");
  EXPECT_TRUE(staller.closedWithin(10s)) << "a stalled message kept its session";
}

TEST(ShareSession, APageWithAllItsSessionsOpenIsToldToTryLaterAndKeepsNoOtherPageOut) {
  TempDir dir;
  Service svc(dir.str(), {.refreshPeriod = 1h, .sessionsPerOrigin = 2});
  const auto refused = [&](std::string_view origin) {
    const auto conn = testing::connectTo(svc.server.address());
    (void)conn->write(Panel::upgrade(origin));
    conn->setReadDeadline(testing::in(5s));
    return testing::refusal(testing::readAll(*conn));
  };
  const std::pair<int, std::string> tooMany{kCloseTooManyPanels, std::string(kTooManyPanels)};
  auto first = std::make_unique<Panel>(svc.server.address());
  Panel second(svc.server.address());
  EXPECT_EQ(refused(testing::kPageOrigin), tooMany);
  // Another page is counted apart.
  Panel other(svc.server.address(), "http://127.0.0.1:3000");
  other.send(R"({"op":"hello"})");
  EXPECT_EQ(other.next(), folder(dir.str(), FolderState::ok));
  // A session that ends makes room for the next, once its end is through.
  first.reset();
  for (int attempt = 1;; ++attempt) {
    const auto conn = testing::connectTo(svc.server.address());
    (void)conn->write(Panel::upgrade());
    const std::string head = testing::readUntil(*conn, "\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    testing::WsClient ws(conn);
    ASSERT_TRUE(ws.sendText(R"({"op":"write","id":-1,"path":""})"));
    conn->setReadDeadline(testing::in(5s));
    if (ws.read()) break;  // answered: a session; refused: the close frame
    ASSERT_LT(attempt, 1000) << "the ended session's place was never given back";
  }
}

TEST(ShareSession, RunningOutOfMemoryEndsOneConnectionOrFailsOneWrite) {
  TempDir dir;
  const std::string big = "\"" + std::string(2 << 20, 'x') + "\"";
  dir.put("Kelvane Overlay Profiles/g/big.json", big);
  Service svc(dir.str(), {.refreshPeriod = 1h, .durability = Durability::noFlush});
  Panel a(svc.server.address());
  a.send(R"({"op":"hello","sync":true})");
  EXPECT_EQ(a.take(3).size(), 3u);
  Panel late(svc.server.address());
  Panel sender(svc.server.address());
  {
    testing::FailLargeAllocations shortage(1 << 20);
    // A snapshot that cannot be built: that panel goes, and only that one.
    late.send(R"({"op":"sync"})");
    EXPECT_TRUE(late.closedWithin(5s));
    // A message that cannot be taken in: the same.
    sender.send(R"({"op":"write","path":"g/c.json","data":)" + big + "}");
    EXPECT_TRUE(sender.closedWithin(5s));
    // A write whose job cannot read the file it is checked against fails,
    // and says why.
    a.send(R"({"op":"write","id":5,"path":"g/big.json","base":"0000000000000000","data":1})");
    EXPECT_EQ(a.next(), R"({"error":"Not enough memory","id":5,"op":"error","path":"g/big.json"})");
  }
  EXPECT_EQ(dir.get("Kelvane Overlay Profiles/g/big.json"), big);
  // Memory back: everything works, and the folder is read afresh, so nothing
  // taken in during the shortage goes unannounced.
  a.send(R"({"op":"write","id":6,"path":"g/small.json","data":[6]})");
  EXPECT_EQ(a.next(),
            R"({"id":6,"op":"wrote","path":"g/small.json","v":")" + version("[6]") + R"("})");
  Panel c(svc.server.address());
  c.send(R"({"op":"sync"})");
  const auto greeting = c.take(3);
  ASSERT_FALSE(greeting.empty());
  EXPECT_NE(std::find_if(greeting.begin(), greeting.end(),
                         [&](const std::string& m) {
                           return m.starts_with(R"({"op":"all")") &&
                                  m.find(R"("g/big.json")") != std::string::npos &&
                                  m.find(R"("g/small.json")") != std::string::npos;
                         }),
            greeting.end());
}

// Counts calls of a callback, and waits for a count with a deadline.
class Calls {
 public:
  void add(std::string what = {}) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::scaled(wait), [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

std::string changed(const std::string& path, std::optional<std::string> data) {
  if (!data) return R"({"op":"changed","path":")" + path + R"(","v":null,"data":null})";
  return R"({"op":"changed","path":")" + path + R"(","v":")" + version(*data) + R"(","data":)" +
         *data + "}";
}

// Two ready panels on a folder whose refresh timer never fires in a test's
// time: only the watch can bring them a notice.
struct WatchedFolder {
  explicit WatchedFolder(ShareOptions options = {.refreshPeriod = 1h}) {
    dir.put("Kelvane Overlay Profiles/g/a.json", "[1]");
    dir.put("Kelvane Overlay Profiles/g/b.json", "[1]");
    options.watchStarted = [this] { started.add(); };
    options.watchFailed = [this](const std::string& why) { failed.add(why); };
    svc.emplace(dir.str(), options);
    for (auto& p : panels) p.emplace(svc->server.address());
    // Each greeting brings its panel the snapshot; the folder messages
    // around it depend on which refresh came first (a failed watch queues
    // one too), and are read past.
    for (auto& p : panels) {
      p->send(R"({"op":"hello","sync":true})");
      std::string m;
      for (int i = 0; i < 5 && !m.starts_with(R"({"op":"all")"); ++i) m = p->next();
      EXPECT_TRUE(m.starts_with(R"({"op":"all")")) << m;
    }
    for (auto& p : panels) {
      while (!p->next(300ms).empty()) {
      }
    }
  }
  std::filesystem::path root(const std::string& rel = "") const {
    return dir / ("Kelvane Overlay Profiles/" + rel);
  }
  void put(const std::string& rel, std::string_view bytes) const {
    dir.put("Kelvane Overlay Profiles/" + rel, bytes);
  }
  // Whether the watch reports changes. One that has started may still miss
  // what changes in its first moments (under Wine its system watch is
  // armed a little after it opens); a probe it reports shows it live. The
  // probe then goes, and every notice it caused is read past.
  bool live() {
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
      put("probe/p.json", "[" + std::to_string(i) + "]");
      seen = !panels[0]->next(200ms).empty();
    }
    if (!seen) return false;
    std::filesystem::remove_all(root("probe"));
    const std::string gone = changed("probe/p.json", {});
    for (auto& p : panels) {
      std::string m;
      for (int i = 0; i < 60 && m != gone; ++i) m = p->next();
      if (m != gone) return false;
      while (!p->next(300ms).empty()) {
      }
    }
    return true;
  }
  // Every panel gets exactly these notices, in any order, and no more.
  void expectNotices(std::vector<std::string> expected, const std::string& what) {
    std::sort(expected.begin(), expected.end());
    for (auto& p : panels) {
      auto got = p->take(expected.size());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected) << what;
      EXPECT_TRUE(p->quiet()) << what << ": more notices than changes";
    }
  }

  TempDir dir;
  Calls started;
  Calls failed;
  std::optional<Service> svc;
  std::array<std::optional<Panel>, 2> panels;
};

TEST(ShareWatch, ChangesOnDiskReachThePanelsWithoutTheTimer) {
  using Steps =
      std::vector<std::pair<std::function<void(WatchedFolder&)>, std::vector<std::string>>>;
  const std::string pieces = R"({"title":"Welcome","size":2})";
  struct Case {
    const char* name;
    Steps steps;
  };
  const std::vector<Case> cases = {
      {"create", {{[](auto& f) { f.put("g/new.json", "[5]"); }, {changed("g/new.json", "[5]")}}}},
      {"replace by rename",
       {{[](auto& f) {
           f.put("g/.a.json.part", "[2]");
           fs::rename(f.root("g/.a.json.part"), f.root("g/a.json"));
         },
         {changed("g/a.json", "[2]")}}}},
      {"write in place in pieces",
       {{[&](auto& f) {
           std::ofstream out(f.root("g/a.json"), std::ios::binary | std::ios::trunc);
           for (std::size_t at = 0; at < pieces.size(); at += 7) {
             out << pieces.substr(at, 7) << std::flush;
           }
         },
         {changed("g/a.json", pieces)}}}},
      {"delete", {{[](auto& f) { fs::remove(f.root("g/b.json")); }, {changed("g/b.json", {})}}}},
      {"new group folder with files",
       {{[](auto& f) {
           fs::create_directories(f.root("h/sub"));
           f.put("h/x.json", "[3]");
           f.put("h/sub/y.json", "[4]");
         },
         {changed("h/x.json", "[3]"), changed("h/sub/y.json", "[4]")}},
        // Its folders are watched from then on.
        {[](auto& f) { f.put("h/sub/z.json", "[5]"); }, {changed("h/sub/z.json", "[5]")}}}},
      {"group folder renamed",
       {{[](auto& f) { fs::rename(f.root("g"), f.root("k")); },
         {changed("g/a.json", {}), changed("g/b.json", {}), changed("k/a.json", "[1]"),
          changed("k/b.json", "[1]")}},
        {[](auto& f) { f.put("k/c.json", "[6]"); }, {changed("k/c.json", "[6]")}}}},
      {"root renamed away and back",
       {{[](auto& f) { fs::rename(f.root(), f.dir / "away"); },
         {changed("g/a.json", {}), changed("g/b.json", {})}},
        {[](auto& f) { fs::rename(f.dir / "away", f.root()); },
         {changed("g/a.json", "[1]"), changed("g/b.json", "[1]")}},
        {[](auto& f) { f.put("g/c.json", "[7]"); }, {changed("g/c.json", "[7]")}}}},
  };
  for (const auto& c : cases) {
    WatchedFolder f;
    ASSERT_TRUE(f.started.waitFor(1) && f.live()) << c.name;
    for (const auto& [act, notices] : c.steps) {
      act(f);
      f.expectNotices(notices, c.name);
    }
    EXPECT_TRUE(f.failed.seen().empty()) << c.name;
  }
}

TEST(ShareWatch, ABurstOfChangesIsAnnouncedOnceEach) {
  WatchedFolder f;
  ASSERT_TRUE(f.started.waitFor(1) && f.live());
  constexpr int kBurst = 1000;
  std::vector<std::string> expected;
  for (int i = 0; i < kBurst; ++i) {
    const std::string path = "g/f-" + std::to_string(i) + ".json";
    const std::string data = "[" + std::to_string(i) + "]";
    f.put(path, data);
    expected.push_back(changed(path, data));
  }
  f.expectNotices(expected, "burst");
}

TEST(ShareWatch, AFailedWatchFallsBackToThePeriodicRefreshAndSaysSoOnce) {
  // Fewer watches than folders: the watch cannot start. The timer still
  // finds every change, and the failure is told once however often it runs.
  WatchedFolder f({.refreshPeriod = 50ms, .maxWatches = 1});
  ASSERT_TRUE(f.failed.waitFor(1));
  f.put("g/c.json", "[8]");
  f.expectNotices({changed("g/c.json", "[8]")}, "fallback");
  fs::create_directories(f.root("h"));
  f.put("h/d.json", "[9]");
  f.expectNotices({changed("h/d.json", "[9]")}, "fallback");
  EXPECT_EQ(f.failed.seen().size(), 1u);
  EXPECT_EQ(f.started.seen().size(), 0u);
}

}  // namespace
}  // namespace kelvane::share
