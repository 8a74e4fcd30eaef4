#include "net/copy.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <tuple>

#include "memory_stream.h"
#include "platform/sockets.h"
#include "test_support.h"

namespace kelvane::net {
namespace {

using testing::readAll;

struct CopyPath {
  const char* name;
  void (*copy)(Reader&, Conn&);
};

// Each case runs on the OS's kernel path (where there is one) and on the
// portable buffered copy, which is the only path on some systems.
// The test writes at sourceRemote; the copy reads sourceLocal through
// `reader` and writes sinkLocal; the test reads at sinkRemote.
class CopyStreamTest : public ::testing::TestWithParam<CopyPath> {
 protected:
  void SetUp() override {
    auto source = connPair();
    auto sink = connPair();
    ASSERT_TRUE(source && sink);
    std::tie(sourceRemote, sourceLocal) = *source;
    std::tie(sinkLocal, sinkRemote) = *sink;
    sinkRemote->setDeadline(testing::in(std::chrono::seconds(20)));
    reader = std::make_unique<Reader>(*sourceLocal);
  }

  void TearDown() override {
    // Ends a copy that a failed assertion left waiting for input.
    if (sourceRemote) sourceRemote->close();
    if (sinkRemote) sinkRemote->close();
    if (copier.joinable()) copier.join();
  }

  // Copies on a thread of its own, closing the sink when the copy ends.
  void startCopy() {
    copier = std::jthread([this] {
      GetParam().copy(*reader, *sinkLocal);
      sinkLocal->close();
    });
  }

  ConnPtr sourceRemote, sourceLocal, sinkLocal, sinkRemote;
  std::unique_ptr<Reader> reader;
  std::jthread copier;
};

TEST_P(CopyStreamTest, CopiesBufferedBytesFirstThenTheStreamIntact) {
  std::string bulk(8 << 20, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(sourceRemote->write("early"));
  ASSERT_TRUE(reader->fill());  // "early" now sits in the reader's buffer
  std::jthread writer([&, remote = sourceRemote] {
    (void)remote->write(bulk);
    platform::shutdownSend(remote->handle());
  });
  startCopy();
  EXPECT_TRUE(readAll(*sinkRemote) == "early" + bulk);
}

TEST_P(CopyStreamTest, ForwardsEachSmallMessageWithoutWaitingForMore) {
  startCopy();
  // Lockstep, as a chat of small frames: the next byte is sent only after
  // the last one came through.
  Reader out(*sinkRemote);
  for (int i = 0; i < 200; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(sourceRemote->write(std::string_view(&byte, 1)));
    char got = 0;
    ASSERT_TRUE(out.read(std::span<char>(&got, 1)).value_or(0) == 1) << i;
    ASSERT_EQ(got, byte);
  }
  platform::shutdownSend(sourceRemote->handle());
}

TEST_P(CopyStreamTest, EndsQuietlyWhenTheDestinationIsGone) {
  // The peer is gone, its socket closed: writing to it raises SIGPIPE unless
  // handled.
  sinkRemote.reset();
  // Must return, not end the process; the source stays open, so only a
  // failed write can end the copy. Over TCP the first write after the close
  // may still succeed (the peer's reset comes back later): more data follows
  // until the copy returns.
  auto copied = std::async(std::launch::async, [this] { GetParam().copy(*reader, *sinkLocal); });
  const auto end = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(10));
  bool returned = false;
  while (!returned && std::chrono::steady_clock::now() < end) {
    if (!sourceRemote->write(std::string(64 << 10, 'x'))) break;
    returned = copied.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
  }
  EXPECT_TRUE(returned || copied.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  sourceLocal->close();  // ends a copy that did not return, so the test does
}

// Streams that are not sockets are copied through a buffer.
TEST(CopyStreamOverStreams, CopiesBufferedBytesFirstThenTheRestInOrder) {
  std::string bulk(1 << 20, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string input = "early" + bulk;
  auto source = testing::MemoryStream::inPieces(input, 1000);
  Reader reader(*source);
  char first[2];
  ASSERT_TRUE(reader.readFull(first));  // the rest of the first piece sits in the buffer
  testing::MemoryStream sink;
  copyStreamBuffered(reader, sink);
  EXPECT_TRUE(sink.written() == input.substr(2));
}

TEST(CopyStreamOverStreams, EndsWhenEitherSideFails) {
  struct Case {
    std::string name;
    std::size_t sourceFailsFrom;
    std::size_t sinkFailsFrom;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"source fails at once", 0, 99, ""},
      {"source fails after two pieces", 2, 99, "abcdef"},
      {"sink fails at once", 99, 0, ""},
      {"sink fails at its second write", 99, 1, "abc"},
  };
  for (const auto& c : cases) {
    auto source =
        testing::MemoryStream::inPieces("abcdefghijkl", 3, testing::MemoryStream::End::silence);
    source->failFrom(c.sourceFailsFrom);
    testing::MemoryStream sink;
    sink.failFrom(c.sinkFailsFrom);
    Reader reader(*source);
    copyStreamBuffered(reader, sink);  // returns rather than waiting on the silence
    EXPECT_EQ(sink.written(), c.written) << c.name;
  }
}

TEST(CopyStreamOverStreams, ASocketDestinationTakesAnyStreamAsItsSource) {
  auto pair = connPair();
  ASSERT_TRUE(pair);
  auto [local, remote] = *pair;
  remote->setDeadline(testing::in(std::chrono::seconds(20)));
  const std::string input(300'000, 'q');
  auto source = testing::MemoryStream::inPieces(input, 4096);
  Reader reader(*source);
  std::jthread copier([&, to = local] {
    copyStream(reader, *to);
    to->close();
  });
  EXPECT_TRUE(readAll(*remote) == input);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CopyStreamTest,
    ::testing::Values(CopyPath{"kernel", copyStream},
                      CopyPath{"buffered", [](Reader& r, Conn& c) { copyStreamBuffered(r, c); }}),
    [](const auto& path) { return std::string(path.param.name); });

}  // namespace
}  // namespace kelvane::net
