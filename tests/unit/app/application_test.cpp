#include "app/application.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "test_support.h"
#include "ws_test_client.h"
#include "wsconn/ws_conn.h"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using testing::connectTo;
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

// A panel on "/files", registered with the shared folder.
struct Panel {
  explicit Panel(const std::string& address) : conn(connectTo(address)) {
    (void)conn->write(upgrade("/files"));
    EXPECT_TRUE(readUntil(*conn, "\r\n\r\n").starts_with("HTTP/1.1 101 "));
    ws = std::make_unique<testing::WsClient>(conn);
    // A reply to its own request shows the session is registered.
    (void)ws->sendText(R"({"op":"write","id":-1,"path":""})");
    EXPECT_TRUE(next().starts_with(R"({"error":)"));
  }
  std::string next() {
    conn->setReadDeadline(net::Clock::now() + 5s);
    auto msg = ws->read();
    return msg ? *msg : std::string();
  }
  // True when the program ends the connection within a few seconds.
  bool closed() {
    conn->setReadDeadline(net::Clock::now() + 5s);
    for (;;) {
      auto msg = ws->read();
      if (!msg) return msg.error().kind != net::Error::Kind::timeout;
    }
  }
  net::ConnPtr conn;
  std::unique_ptr<testing::WsClient> ws;
};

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

// The tray's part in a folder choice, played on a dialog that the test
// answers: a request opens it on a thread of its own, and the share is told
// what it returns.
class Chooser final : public share::FolderChooser {
 public:
  using Dialog = std::function<std::pair<std::string, bool>(const std::string& current)>;
  Chooser(share::Share& share, Dialog dialog) : share_(share), dialog_(std::move(dialog)) {
    share_.setChooser(this);
  }
  ~Chooser() override { join(); }
  void choose() override {
    const std::optional<std::string> current = share_.beginChoice();
    if (!current) return;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, current = *current] {
      auto [chosen, ok] = dialog_(current);
      if (!share_.finishChoice(ok ? chosen : "")) return;
      std::lock_guard taking(mu_);
      taken_.push_back(chosen);
    });
  }
  void join() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  share::Share& share_;
  const Dialog dialog_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> taken_;
};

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
  for (int i = 0; i < 500 && running.app->relaySessions() != 1; ++i)
    std::this_thread::sleep_for(10ms);

  running.app->stop();
  // Everything has ended by the time stop() returns, and told of it.
  const std::string address = "127.0.0.1:" + obs.port();
  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{"1 " + address + " " + std::string(kOrigin),
                                      "0 " + address + " " + std::string(kOrigin)}));
  EXPECT_EQ(running.app->relaySessions(), 0);
  EXPECT_TRUE(a.closed());
  EXPECT_TRUE(b.closed());
  EXPECT_EQ(readAll(*page), "");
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
  ASSERT_TRUE(a.ws->sendText(R"({"op":"write","id":-1,"path":""})"));
  EXPECT_TRUE(a.next().starts_with(R"({"error":)"));
  running.app->stop();
  EXPECT_TRUE(a.closed());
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
  ASSERT_TRUE(a.ws->sendText(R"({"op":"choose"})"));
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
  std::latch opened{1};
  std::latch closing{1};
  Running running(dir.str(), recorder);
  Chooser chooser(running.app->share(), [&](const std::string&) {
    opened.count_down();
    closing.wait();
    return std::pair{dir.str() + "/elsewhere", true};
  });
  Panel a(running.address);
  ASSERT_TRUE(a.ws->sendText(R"({"op":"choose"})"));
  opened.wait();

  auto stopped = std::async(std::launch::async, [&] { running.app->stop(); });
  const bool returned = stopped.wait_for(5s) == std::future_status::ready;
  closing.count_down();  // the user answers only now
  EXPECT_TRUE(returned) << "stop() waited for the dialog";
  stopped.wait();
  EXPECT_TRUE(a.closed());
  // The dialog ends touching nothing that is gone (the sanitizers watch),
  // and the folder it brings is not taken.
  chooser.join();
  EXPECT_EQ(chooser.taken(), std::vector<std::string>{});
  EXPECT_EQ(running.app->share().Dir(), dir.str());
  running.app.reset();
  EXPECT_EQ(recorder.events(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane::app
