/*
 * Checks when an owning handle closes what it holds, using integers in place of real handles.
 * FakeTraits::Close appends to a shared log, so both the number and the order of closings can be
 * seen. Each case runs a lambda whose owners are destroyed before it returns, and only then is the
 * log compared with the expected list. Checks inside a lambda see just the closings made so far.
 */
#include "unique_handle.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace {

// The log shared by all cases; it has to be emptied before each one, or closings of the case
// before would be counted again.
std::vector<int> g_closed;

// A kind with two invalid values, like the kernel handles: -1 (an empty owner) and 0.
struct FakeTraits {
    using Value = int;
    static int Empty() noexcept { return -1; }
    static bool IsValid(int value) noexcept { return value != -1 && value != 0; }
    static void Close(int value) noexcept { g_closed.push_back(value); }
};
using FakeHandle = UniqueHandle<FakeTraits>;

struct OwnerCase {
    const char* name;
    // Runs with owners in scope; what their destructors close counts too.
    std::function<void()> run;
    std::vector<int> closed;
};

// Each handle is closed exactly once, at the moment its last owner lets it go; a moved-from
// owner is empty.
TEST(UniqueHandle, ClosesEachHandleOnce) {
    const OwnerCase cases[] = {
        {"destructor", [] { FakeHandle held(7); }, {7}},
        {"move construction",
         [] {
             FakeHandle source(7);
             FakeHandle target(std::move(source));
             EXPECT_FALSE(source.IsValid());
             EXPECT_EQ(-1, source.Get());
             EXPECT_EQ(7, target.Get());
         },
         {7}},
        {"move onto a held handle closes the held one first",
         [] {
             FakeHandle source(7);
             FakeHandle target(8);
             target = std::move(source);
             // Only 8 is logged here, by the assignment itself; target closes 7 when the scope
             // ends, which gives {8, 7}.
             EXPECT_EQ(std::vector<int>{8}, g_closed);
             EXPECT_FALSE(source.IsValid());
         },
         {8, 7}},
        {"move onto itself",
         [] {
             FakeHandle held(7);
             // The reference makes this a move onto itself without writing it in a form that
             // compilers warn about.
             FakeHandle& alias = held;
             held = std::move(alias);
             EXPECT_EQ(7, held.Get());
         },
         {7}},
        {"reset closes the old handle",
         [] {
             FakeHandle held(7);
             held.Reset(8);
             EXPECT_EQ(std::vector<int>{7}, g_closed);
         },
         {7, 8}},
        {"release hands the handle over unclosed",
         [] {
             FakeHandle held(7);
             EXPECT_EQ(7, held.Release());
             EXPECT_FALSE(held.IsValid());
         },
         {}},
        {"out-parameter closes what was held",
         [] {
             FakeHandle held(7);
             *held.Out() = 9;
             // Out() closes 7 before the new value is written; the 9 stored through the pointer is
             // then owned and closed by the destructor.
             EXPECT_EQ(std::vector<int>{7}, g_closed);
         },
         {7, 9}},
        {"neither invalid value is closed",
         [] {
             FakeHandle empty;
             FakeHandle zero(0);
             EXPECT_FALSE(empty.IsValid());
             EXPECT_FALSE(zero.IsValid());
             // Replaces 0 with -1, so neither the old nor the new value may reach Close.
             zero.Reset(-1);
         },
         {}},
    };
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_closed.clear();
        c.run();
        EXPECT_EQ(c.closed, g_closed);
    }
}

}  // namespace
