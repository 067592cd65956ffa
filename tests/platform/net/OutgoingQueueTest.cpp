#include "platform/net/OutgoingQueue.h"

#include <gtest/gtest.h>

using qel::platform::net::OutgoingQueue;
using Push = OutgoingQueue::Push;

TEST(OutgoingQueue, TheFirstWriteWakesAndTheBoundCountsWhatWaitsUntilSent)
{
    OutgoingQueue q;
    q.SetMaxBytes(100);
    EXPECT_EQ(q.Add(OutgoingQueue::Buffer(60)), Push::QueuedFirst);
    EXPECT_EQ(q.Add(OutgoingQueue::Buffer(40)), Push::Queued);
    EXPECT_EQ(q.Add(OutgoingQueue::Buffer(1)), Push::OverBound);
    std::deque<OutgoingQueue::Buffer> taken;
    q.TakeInto(taken, 1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(q.Bytes(), 100u) << "taken is not yet sent";
    q.Sent(60);
    EXPECT_EQ(q.Add(OutgoingQueue::Buffer(60)), Push::Queued);
    q.TakeInto(taken, 10);
    EXPECT_EQ(taken.size(), 3u);
    q.Sent(100);
    EXPECT_EQ(q.Bytes(), 0u);
    EXPECT_EQ(q.Add(OutgoingQueue::Buffer(1)), Push::QueuedFirst) << "all sent: the next write wakes again";
}

TEST(OutgoingQueue, AMessageLargerThanTheBoundGoesIntoAnEmptyQueue)
{
    OutgoingQueue q;
    q.SetMaxBytes(10);
    EXPECT_EQ(q.Add(OutgoingQueue::Buffer(1000)), Push::QueuedFirst);
    EXPECT_EQ(q.Add(OutgoingQueue::Buffer(1)), Push::OverBound);
}

TEST(OutgoingQueue, ClosedRefusesAndDroppingForgetsWhatWaits)
{
    for (bool drop : {false, true}) {
        OutgoingQueue q;
        q.Add(OutgoingQueue::Buffer(5));
        q.Close(drop);
        EXPECT_TRUE(q.Closed());
        EXPECT_EQ(q.Add(OutgoingQueue::Buffer(1)), Push::Closed);
        std::deque<OutgoingQueue::Buffer> taken;
        q.TakeInto(taken, 10);
        EXPECT_EQ(taken.size(), drop ? 0u : 1u) << "a graceful close still sends what waits";
        EXPECT_EQ(q.Bytes(), drop ? 0u : 5u);
    }
}
