#include "platform/dispatch/EventLoopPool.h"

#include <gtest/gtest.h>

#include <set>

using namespace pelko::platform;

TEST(EventLoopPool, GivesEachPieceOfWorkToTheLoopCarryingTheFewest) {
    EventLoopPool pool("test.pool", 3);
    ASSERT_EQ(pool.size(), 3u);
    std::vector<EventLoopPool::Share> shares;
    std::set<EventLoop*> used;
    for (int i = 0; i < 3; ++i) {
        shares.push_back(pool.assign());
        used.insert(&shares.back().loop());
    }
    EXPECT_EQ(used.size(), 3u);
    for (std::size_t i = 0; i < pool.size(); ++i)
        EXPECT_EQ(pool.load(i), 1);

    // A share let go of frees its loop for the next piece of work.
    EventLoop* freed = &shares[1].loop();
    shares[1].release();
    EXPECT_FALSE(shares[1]);
    EXPECT_EQ(&pool.assign().loop(), freed);
    // The share above went out of scope, so the freed loop carries nothing again.
    EXPECT_EQ(&pool.assign().loop(), freed);

    EventLoopPool::Share moved = std::move(shares[0]);
    EXPECT_FALSE(shares[0]);
    shares.clear();
    long total = 0;
    for (std::size_t i = 0; i < pool.size(); ++i)
        total += pool.load(i);
    EXPECT_EQ(total, 1) << "only the moved share still counts";
}

TEST(EventLoopPool, KeepsWorkArrivingOnALoopThereUnlessItCarriesTwoMoreThanTheFewest) {
    EventLoopPool pool("test.pool", 3);
    for (std::size_t index = 0; index < pool.size(); ++index) {
        EventLoop* chosen = nullptr;
        pool.at(index).run([&] { chosen = &pool.assign().loop(); });
        EXPECT_EQ(chosen, &pool.at(index));
    }
    // Work arriving on the first loop: it takes the first two pieces, then the others get theirs.
    std::vector<EventLoop*> chosen;
    pool.front().run([&] {
        std::vector<EventLoopPool::Share> shares;
        for (int i = 0; i < 4; ++i) {
            shares.push_back(pool.assign());
            chosen.push_back(&shares.back().loop());
        }
    });
    ASSERT_EQ(chosen.size(), 4u);
    EXPECT_EQ(chosen[0], &pool.front());
    EXPECT_EQ(chosen[1], &pool.front());
    EXPECT_NE(chosen[2], &pool.front());
    EXPECT_NE(chosen[3], &pool.front());
    EXPECT_NE(chosen[2], chosen[3]);
}
