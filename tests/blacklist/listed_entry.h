#pragma once
// A listed entry read from a share of a list, for tests.
#include <gtest/gtest.h>

#include <string_view>

#include "blacklist/black_list_entries.h"

// The entry under path; a missing one fails the test and reads as a blank entry.
inline const BlackListEntry& ListedEntry(const BlackListEntries& entries, std::string_view path) {
    static const BlackListEntry kBlank;
    const auto found = entries.find(path);
    if (found != entries.end()) return *found->second;
    ADD_FAILURE() << "not listed: " << path;
    return kBlank;
}
