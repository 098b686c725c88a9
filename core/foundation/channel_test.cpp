/*
 * Checks the order of values in a channel and how each end learns that the other has gone. Most
 * cases run on one thread, which works because a send only queues its value and does not wait for
 * the receiver.
 */
#include "core/foundation/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace korva {
namespace {

TEST(ChannelTest, ValuesArriveInOrderFromEverySender) {
  Channel<std::unique_ptr<std::string>> channel = make_channel<std::unique_ptr<std::string>>();
  ChannelSender<std::unique_ptr<std::string>> second = channel.sender;
  EXPECT_TRUE(channel.sender.send(std::make_unique<std::string>("a")));
  EXPECT_TRUE(second.send(std::make_unique<std::string>("b")));
  EXPECT_EQ(*channel.receiver.try_recv().value(), "a");
  EXPECT_EQ(*channel.receiver.try_recv().value(), "b");
  // An empty queue is not a dead channel: both senders are still alive here.
  EXPECT_FALSE(channel.receiver.try_recv());
  EXPECT_FALSE(channel.receiver.senders_gone());
}

TEST(ChannelTest, ReceiverSeesTheLastSenderGoAndKeepsWhatWasQueued) {
  Channel<int> channel = make_channel<int>();
  {
    ChannelSender<int> copy = channel.sender;
    // A move hands over the core without counting a new sender, so the count stays at two and
    // falls to zero when the block ends.
    ChannelSender<int> moved = std::move(channel.sender);
    EXPECT_TRUE(copy.send(7));
    EXPECT_FALSE(channel.receiver.senders_gone());
  }
  EXPECT_TRUE(channel.receiver.senders_gone());
  EXPECT_EQ(channel.receiver.try_recv(), 7);
  // With no sender left a wait ends at once instead of running out.
  EXPECT_EQ(channel.receiver.recv_for(std::chrono::hours(1)), std::nullopt);
}

TEST(ChannelTest, SendFailsOnceTheReceiverHasGone) {
  Channel<int> channel = make_channel<int>();
  ChannelSender<int> sender = channel.sender;
  { ChannelReceiver<int> gone = std::move(channel.receiver); }
  EXPECT_FALSE(sender.send(1));
  EXPECT_FALSE(channel.sender.send(2));
}

TEST(ChannelTest, WaitingReceiverWakesForAValueFromAnotherThread) {
  Channel<int> channel = make_channel<int>();
  // The original sender stays alive in channel, so the wait below cannot end early for want of
  // senders.
  std::thread producer([sender = channel.sender]() mutable { sender.send(42); });
  EXPECT_EQ(channel.receiver.recv_for(std::chrono::hours(1)), 42);
  producer.join();
}

}  // namespace
}  // namespace korva
