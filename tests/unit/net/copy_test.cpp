#include "net/copy.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

namespace kelvane::net {
namespace {

using testing::readAll;

TEST(CopyStream, CopiesBufferedBytesFirstThenTheStreamIntact) {
  auto source = connPair();
  auto sink = connPair();
  ASSERT_TRUE(source && sink);
  auto [sourceRemote, sourceLocal] = *source;
  auto [sinkLocal, sinkRemote] = *sink;
  sinkRemote->setDeadline(Clock::now() + std::chrono::seconds(20));

  std::string bulk(8 << 20, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(sourceRemote->write("early"));
  Reader reader(*sourceLocal);
  ASSERT_TRUE(reader.fill());  // "early" now sits in the reader's buffer
  std::jthread writer([&, remote = sourceRemote] {
    (void)remote->write(bulk);
    shutdownWrite(remote->handle());
  });
  std::jthread copier([&, local = sinkLocal] {
    copyStream(reader, *local);
    local->close();
  });
  EXPECT_TRUE(readAll(*sinkRemote) == "early" + bulk);
}

TEST(CopyStream, ForwardsEachSmallMessageWithoutWaitingForMore) {
  auto source = connPair();
  auto sink = connPair();
  ASSERT_TRUE(source && sink);
  auto [sourceRemote, sourceLocal] = *source;
  auto [sinkLocal, sinkRemote] = *sink;
  sinkRemote->setDeadline(Clock::now() + std::chrono::seconds(20));
  Reader reader(*sourceLocal);
  std::jthread copier([&, local = sinkLocal] {
    copyStream(reader, *local);
    local->close();
  });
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
  shutdownWrite(sourceRemote->handle());
}

TEST(CopyStream, EndsQuietlyWhenTheDestinationIsGone) {
  auto source = connPair();
  auto sink = connPair();
  ASSERT_TRUE(source && sink);
  auto [sourceRemote, sourceLocal] = *source;
  auto [sinkLocal, sinkRemote] = *sink;
  sinkRemote->close();  // the peer is gone: writing to it raises SIGPIPE unless handled
  ASSERT_TRUE(sourceRemote->write(std::string(64 << 10, 'x')));
  Reader reader(*sourceLocal);
  copyStream(reader, *sinkLocal);  // must return, not end the process
  SUCCEED();
}

}  // namespace
}  // namespace kelvane::net
