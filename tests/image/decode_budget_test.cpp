// The order in which the shared decoding memory serves those who wait for
// it: what fits goes ahead, and the one waiting longest is not passed over
// for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/image.hpp"

namespace img = quibbet::image;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t mib = 1u << 20;

// Reservations asked on threads of their own, in the order they were given.
class Askers {
public:
    ~Askers() {
        for (auto& thread : threads_) thread.join();
    }
    // Asks for `bytes` on a thread of its own, and holds them until
    // `release`; returns once it has them or waits for them.
    void ask(const std::string& name, std::size_t bytes, std::shared_future<void> release) {
        const auto waiting = img::decode_memory_use().waiting;
        threads_.emplace_back([this, name, bytes, release] {
            auto held = img::reserve_decode_memory(bytes);
            {
                std::lock_guard lock(mutex_);
                order_.push_back(name);
            }
            release.wait();
        });
        while (!has(name) && img::decode_memory_use().waiting <= waiting) std::this_thread::sleep_for(1ms);
    }
    bool has(const std::string& name) {
        for (const auto& taken : this->taken())
            if (taken == name) return true;
        return false;
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    // Waits until `count` have their memory.
    void wait_for(std::size_t count) {
        while (taken().size() < count) std::this_thread::sleep_for(1ms);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> order_;
    std::vector<std::thread> threads_;
};

}  // namespace

TEST(DecodeBudget, WhatFitsGoesAheadUntilTheLongestWaitingHasWaitedItsPatience) {
    ASSERT_EQ(img::decode_memory_use().reserved, 0u);
    std::promise<void> first_done, large_done, rest_done;
    const auto rest = rest_done.get_future().share();
    Askers askers;
    askers.ask("first", 300 * mib, first_done.get_future().share());
    askers.wait_for(1);
    // 400 MiB do not fit beside the 300 held: the large one waits...
    askers.ask("large", 400 * mib, large_done.get_future().share());
    EXPECT_EQ(askers.taken(), std::vector<std::string>{"first"});
    // ...and a small one that fits goes ahead of it.
    askers.ask("small", 100 * mib, rest);
    askers.wait_for(2);
    EXPECT_EQ(askers.taken(), (std::vector<std::string>{"first", "small"}));
    // Once the large one has waited its patience, what would leave it no
    // room waits behind it, though it fits now.
    std::this_thread::sleep_for(img::decode_patience + 100ms);
    askers.ask("late", 10 * mib, rest);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(askers.taken(), (std::vector<std::string>{"first", "small"}));
    // The first gives its memory back: the large one takes it, and beside
    // it there is room for the late one. Both are woken together, so which
    // of their threads counts itself first is not the budget's order.
    first_done.set_value();
    askers.wait_for(4);
    auto taken = askers.taken();
    std::sort(taken.begin() + 2, taken.end());
    EXPECT_EQ(taken, (std::vector<std::string>{"first", "small", "large", "late"}));
    large_done.set_value();
    rest_done.set_value();
}

TEST(DecodeBudget, ATurnThatMustWaitGivesItsThreadBackAndKeepsItsPlace) {
    ASSERT_EQ(img::decode_memory_use().reserved, 0u);
    auto held = img::reserve_decode_memory(300 * mib);
    img::DecodeTurn turn;
    EXPECT_TRUE(turn.ready());
    auto try_turn = [&] {
        img::DecodeTurn::Running running(turn);
        return img::reserve_decode_memory(400 * mib);
    };
    // Not free: the caller hears so at once, and the turn waits in line.
    EXPECT_THROW(try_turn(), img::DecodeMemoryBusy);
    EXPECT_FALSE(turn.ready());
    EXPECT_EQ(img::decode_memory_use().waiting, 1u);
    // Outside the turn, the same thread waits as ever: here it fits.
    { auto fits = img::reserve_decode_memory(100 * mib); }
    // Past its patience, the turn keeps a newcomer that would take its
    // room waiting, though the turn's thread does other work.
    std::this_thread::sleep_for(img::decode_patience + 100ms);
    auto newcomer = std::async(std::launch::async, [] { return img::reserve_decode_memory(150 * mib); });
    EXPECT_EQ(newcomer.wait_for(200ms), std::future_status::timeout);
    held = img::DecodeReservation();
    EXPECT_TRUE(turn.ready());
    auto mine = try_turn();
    EXPECT_EQ(mine.bytes(), 400 * mib);
    EXPECT_EQ(newcomer.wait_for(200ms), std::future_status::timeout);
    mine = img::DecodeReservation();
    EXPECT_EQ(newcomer.get().bytes(), 150 * mib);
    EXPECT_EQ(img::decode_memory_use().waiting, 0u);
}

TEST(DecodeBudget, ATurnGivenUpLeavesTheLine) {
    ASSERT_EQ(img::decode_memory_use().reserved, 0u);
    auto held = img::reserve_decode_memory(400 * mib);
    {
        img::DecodeTurn turn;
        img::DecodeTurn::Running running(turn);
        EXPECT_THROW(img::reserve_decode_memory(200 * mib), img::DecodeMemoryBusy);
        EXPECT_EQ(img::decode_memory_use().waiting, 1u);
    }
    EXPECT_EQ(img::decode_memory_use().waiting, 0u);
    // Long after, nobody is kept waiting behind it.
    std::this_thread::sleep_for(img::decode_patience + 100ms);
    auto fits = img::reserve_decode_memory(100 * mib);
    EXPECT_EQ(fits.bytes(), 100 * mib);
}
