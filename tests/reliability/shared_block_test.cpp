// The block every process shares, corrupted: random images with the wrong
// layout, an absurd busy flag, owners that do not exist. The next call
// repairs it and goes through without hanging. A busy flag of a live owner
// is honoured until that owner is gone.
#include <gtest/gtest.h>

#include <random>

#include "reliability/rig.h"

namespace zeph::rel {
namespace {

TEST(SharedBlock, RandomImagesAreRepairedAndTheCallGoesThrough) {
    Rig rig;
    rig.setup();
    auto* info = dynamic_cast<test::FakeProcessInfo*>(&process().info());
    ASSERT_NE(info, nullptr);
    std::mt19937 rng(11);
    int kept_layout = 0;
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        auto* raw = rig.lock->block.data();
        for (std::size_t i = 0; i < sizeof(SharedCells); ++i) raw[i] = static_cast<std::uint8_t>(rng());
        SharedCells& c = rig.cells();
        // Half of the images keep a valid layout, so their fields reach the logic.
        if (round % 2 == 0) {
            c.magic = SharedCells::kMagic;
            c.version = SharedCells::kVersion;
            c.size = sizeof(SharedCells);
            ++kept_layout;
        }
        // The pids in the block belong to no process.
        if (c.busy_pid == info->pid) ++c.busy_pid;
        if (c.owner_pid == info->pid) ++c.owner_pid;
        info->dead = {c.busy_pid, c.owner_pid};
        const std::uint64_t slept = rig.clock->slept;
        DEVINFO di{};
        EXPECT_EQ(SKF_GetDevInfo(rig.dev, &di), 0u);
        EXPECT_EQ(c.magic, SharedCells::kMagic);
        EXPECT_EQ(c.version, SharedCells::kVersion);
        EXPECT_EQ(c.size, sizeof(SharedCells));
        EXPECT_EQ(c.busy, 0u);
        EXPECT_EQ(c.lock_owner, 0u);
        EXPECT_LT(rig.clock->slept - slept, 200u);
        EXPECT_EQ(rig.lock->held, 0);
    }
    info->dead.clear();
    EXPECT_EQ(kept_layout, 500);
}

TEST(SharedBlock, ABusyFlagIsWaitedForWhileItsOwnerLivesAndTakenOnceItIsGone) {
    Rig rig;
    rig.setup();
    auto* info = dynamic_cast<test::FakeProcessInfo*>(&process().info());
    ASSERT_NE(info, nullptr);
    // A process of another session (its own call lock) is on the wire for
    // a long command, then dies without clearing the flag.
    rig.cells().busy = 1;
    rig.cells().busy_pid = 31337;
    const std::uint64_t slept = rig.clock->slept;
    rig.clock->on_sleep = [&](std::uint32_t) {
        if (rig.clock->slept - slept >= 2000 && info->dead.empty()) info->dead = {31337};
    };
    DEVINFO di{};
    EXPECT_EQ(SKF_GetDevInfo(rig.dev, &di), 0u);
    EXPECT_GE(rig.clock->slept - slept, 2000u) << "the flag was taken from a live owner";
    EXPECT_EQ(rig.cells().busy, 0u);
    EXPECT_TRUE(rig.lock_free());
    rig.clock->on_sleep = nullptr;
    info->dead.clear();
}

}  // namespace
}  // namespace zeph::rel
