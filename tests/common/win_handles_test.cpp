#include "win_handles.h"

#include <gtest/gtest.h>

namespace {

struct KindCase {
    const char* kind;
    HANDLE empty;
    bool null_valid;
    bool invalid_handle_value_valid;
};

template <typename Handle>
KindCase Observe(const char* kind) {
    return {kind, Handle().Get(), Handle(nullptr).IsValid(),
            Handle(INVALID_HANDLE_VALUE).IsValid()};
}

// An empty owner holds the value its kind's opening functions give on failure, which callers
// compare Get() with; the kinds closed with CloseHandle take neither null nor
// INVALID_HANDLE_VALUE for a handle, so neither is ever closed.
TEST(WinHandles, EachKindKnowsItsInvalidValues) {
    const KindCase expected[] = {
        {"file", INVALID_HANDLE_VALUE, false, false},
        {"kernel", nullptr, false, false},
    };
    const KindCase observed[] = {
        Observe<FileHandle>("file"),
        Observe<KernelHandle>("kernel"),
    };
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        SCOPED_TRACE(expected[i].kind);
        EXPECT_EQ(expected[i].empty, observed[i].empty);
        EXPECT_EQ(expected[i].null_valid, observed[i].null_valid);
        EXPECT_EQ(expected[i].invalid_handle_value_valid, observed[i].invalid_handle_value_valid);
    }
}

}  // namespace
