// The export's queue between an audio track's encoder thread and the muxer, which wakes each
// side only once a batch is there for it: every packet arrives, in order, whatever the counts
// and capacities, and neither side is left waiting (a lost wake-up hangs the test).

#include "media/linux/export_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace {

using media::exporting::allocatePacket;
using media::exporting::Packet;
using media::exporting::PacketQueue;

struct Case {
    std::size_t capacity;
    std::size_t packets;
    bool slowConsumer; // the producer waits on a full queue, else the consumer on an empty one
};

TEST(PacketQueue, EveryPacketArrivesInOrderWhicheverSideWaits)
{
    const Case cases[] = {{1, 0, false},  {1, 5, false},  {1, 5, true},    {2, 3, true},    {3, 7, false},
                          {64, 31, false}, {64, 32, true}, {64, 33, false}, {64, 64, true}, {64, 65, false},
                          {64, 1000, false}, {64, 1000, true}, {5, 101, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.packets << " packets, "
                                        << (c.slowConsumer ? "slow consumer" : "slow producer"));
        PacketQueue queue(c.capacity);
        std::vector<const void*> sent;
        std::thread producer([&] {
            for (std::size_t i = 0; i < c.packets; ++i) {
                Packet packet = allocatePacket();
                sent.push_back(packet.get());
                if (!c.slowConsumer && i % 7 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                ASSERT_TRUE(queue.push(std::move(packet)));
            }
            queue.finish();
        });
        std::vector<Packet> received;
        while (Packet packet = queue.pop()) {
            received.push_back(std::move(packet));
            if (c.slowConsumer && received.size() % 7 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        producer.join();
        ASSERT_EQ(received.size(), c.packets);
        for (std::size_t i = 0; i < c.packets; ++i)
            EXPECT_EQ(received[i].get(), sent[i]) << "packet " << i;
    }
}

TEST(PacketQueue, TheProducersErrorFollowsItsLastPacket)
{
    PacketQueue queue(64);
    std::thread producer([&] {
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(queue.push(allocatePacket()));
        queue.finish(media::PlatformError::posix(EIO, "track"));
    });
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(queue.pop(), nullptr);
    EXPECT_THROW(queue.pop(), media::PlatformError);
    producer.join();
}

TEST(PacketQueue, CancellingReleasesAProducerWaitingOnAFullQueue)
{
    PacketQueue queue(4);
    std::size_t pushed = 0;
    bool refused = false;
    std::thread producer([&] {
        for (;;) {
            if (!queue.push(allocatePacket())) {
                refused = true;
                return;
            }
            ++pushed;
        }
    });
    // One packet taken, fewer than a batch: the producer stays waiting on the full queue (once
    // it has filled it again, if the packet was taken before it first filled it).
    EXPECT_NE(queue.pop(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.cancel();
    producer.join();
    EXPECT_TRUE(refused);
    EXPECT_GE(pushed, 4u);
    EXPECT_LE(pushed, 5u);
}

} // namespace
