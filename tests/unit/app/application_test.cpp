#include "app/application.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "files_panel.h"
#include "open_dialog.h"
#include "test_support.h"
#include "wsconn/ws_conn.h"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using testing::connectTo;
using testing::Panel;
using testing::readAll;
using testing::readUntil;
using testing::TempDir;

constexpr std::string_view kOrigin = "http://localhost:5173";

std::string upgrade(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Origin: " +
         std::string(kOrigin) + "\r\n\r\n";
}

// Answers every connection as OBS would, then holds it open.
class AcceptingObs {
 public:
  AcceptingObs() : listener_(std::move(*net::Listener::listen("127.0.0.1", 0))) {
    thread_ = std::jthread([this] {
      while (auto conn = listener_->accept()) {
        readUntil(**conn, "\r\n\r\n");
        (void)(*conn)->write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
        conns_.push_back(*conn);
      }
    });
  }
  ~AcceptingObs() {
    listener_->close();
    thread_.join();
  }
  std::string port() const { return std::to_string(listener_->port()); }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::vector<net::ConnPtr> conns_;  // the accepting thread's alone
  std::jthread thread_;
};

// Events as text, in the order delivered.
struct Recorder {
  void operator()(const Event& e) {
    std::lock_guard lock(mu);
    if (const auto* c = std::get_if<relay::SessionChange>(&e)) {
      seen.push_back(std::to_string(c->active) + " " + c->obsAddress + " " + c->origin);
    } else if (const auto* w = std::get_if<WatchFailed>(&e)) {
      seen.push_back("watch " + w->why);
    } else {
      seen.push_back("ended " + std::get<ServingEnded>(e).error.message);
    }
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

using testing::Chooser;

struct Running {
  explicit Running(std::string folder, Recorder& recorder, ApplicationOptions options = {}) {
    auto listener = net::Listener::listen("127.0.0.1", 0);
    EXPECT_TRUE(listener);
    address = "127.0.0.1:" + std::to_string((*listener)->port());
    socket = listener->get();
    app = std::make_unique<Application>(
        std::move(*listener), std::move(folder), *front::OriginPolicy::built(),
        [&recorder](const Event& e) { recorder(e); }, std::move(options));
    app->start();
  }
  std::string address;
  net::Listener* socket = nullptr;  // owned by the application
  std::unique_ptr<Application> app;
};

TEST(Application, ServesUntilStoppedAndEndsEveryConnection) {
  TempDir dir;
  AcceptingObs obs;
  Recorder recorder;
  Running running(dir.str(), recorder);
  Panel a(running.address);
  Panel b(running.address);
  auto page = connectTo(running.address);
  ASSERT_TRUE(page->write(upgrade("/obs?host=127.0.0.1&port=" + obs.port())));
  EXPECT_EQ(readUntil(*page, "\r\n\r\n"), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  EXPECT_TRUE(testing::eventually([&] { return running.app->relaySessions() == 1; }));

  running.app->stop();
  // Everything has ended by the time stop() returns, and told of it.
  const std::string address = "127.0.0.1:" + obs.port();
  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{"1 " + address + " " + std::string(kOrigin),
                                      "0 " + address + " " + std::string(kOrigin)}));
  EXPECT_EQ(running.app->relaySessions(), 0);
  EXPECT_TRUE(a.closedWithin(5s));
  EXPECT_TRUE(b.closedWithin(5s));
  // Told that the program ends, then closed once it has had its moment.
  EXPECT_EQ(readAll(*page), std::string("\x88\x0c\x03\xe9going away", 14));
  EXPECT_EQ(running.app->wait().kind, net::Error::Kind::closed);
}

// A listener that fails under the server is told of once, with why; the
// connections already there go on until stop().
TEST(Application, TellsWhenServingEndsByItself) {
  TempDir dir;
  Recorder recorder;
  Running running(dir.str(), recorder);
  Panel a(running.address);
  running.socket->close();
  EXPECT_EQ(running.app->wait().kind, net::Error::Kind::closed);
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "ended " + running.app->wait().message);
  a.send(R"({"op":"write","id":-1,"path":""})");
  EXPECT_TRUE(a.next().starts_with(R"({"error":)"));
  running.app->stop();
  EXPECT_TRUE(a.closedWithin(5s));
  EXPECT_EQ(recorder.events().size(), 1u);
}

TEST(Application, APanelsChoiceReachesTheShellsChooser) {
  TempDir first;
  TempDir second;
  Recorder recorder;
  Running running(first.str(), recorder);
  Chooser chooser(running.app->share(), [&](const std::string&) {
    return std::pair{second.str(), true};
  });
  Panel a(running.address);
  a.send(R"({"op":"choose"})");
  EXPECT_NE(a.next().find(R"("picking":true)"), std::string::npos);
  EXPECT_NE(a.next().find(R"("picking":false,"state":"ok")"), std::string::npos);
  running.app->stop();
  chooser.join();
  EXPECT_EQ(chooser.taken(), std::vector<std::string>{second.str()});
  EXPECT_EQ(recorder.events(), std::vector<std::string>{});
  EXPECT_EQ(running.app->share().Dir(), second.str());
}

TEST(Application, StopsWithoutWaitingForAnOpenFolderDialog) {
  TempDir dir;
  Recorder recorder;
  auto dialog = std::make_shared<testing::OpenDialog>();
  dialog->answer = dir.str() + "/elsewhere";
  Running running(dir.str(), recorder);
  Chooser chooser(running.app->share(), testing::showing(dialog));
  Panel a(running.address);
  a.send(R"({"op":"choose"})");
  EXPECT_TRUE(testing::stopsWithTheDialogOpen(*dialog, [&] { running.app->stop(); }))
      << "stop() waited for the dialog";
  EXPECT_TRUE(a.closedWithin(5s));
  // The dialog ends touching nothing that is gone (the sanitizers watch),
  // and the folder it brings is not taken.
  chooser.join();
  EXPECT_EQ(chooser.taken(), std::vector<std::string>{});
  EXPECT_EQ(running.app->share().Dir(), dir.str());
  EXPECT_EQ(recorder.events(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane::app
