#pragma once
// The black list's entries by path, in key order, kept as a run of small sorted chunks.
//
// A value type whose copies are cheap and independent: a copy shares the chunks, and a change of
// an entry copies only the chunks it touches that another copy still holds (one, or two when an
// erase joins a chunk to its neighbour; at most MAX_CHUNK_ENTRIES entries each), never the whole
// list. So a share of the list costs its holder nothing and a change made under the list's lock
// while a share is out costs a chunk or two, not the list.
//
// Not thread-safe itself: a change needs the only hold on this object. A chunk that another copy
// holds is never written, so copies may be read and destroyed on other threads meanwhile.
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "path_case.h"

// One listed file; the path is the key under which the list holds it.
struct BlackListEntry {
    std::string m_threat_name;     // "Unknown" when none was given
    bool m_released = false;       // false: blocked
    std::string m_detection_time;  // 14 digits, "00000000000000" when the clock failed
    // Added, blocked or released by an administrator (over the command pipe); such an entry
    // survives overflows. A released entry is always one.
    bool m_by_administrator = false;
};

// Keyed by path under Windows' case-blind rule: the key is the spelling first recorded, and
// every spelling finds it. Looked up by std::string_view as well, so a lookup copies no path.
using BlackListEntryMap = std::map<std::string, std::unique_ptr<BlackListEntry>, CaseBlindPathLess>;

class BlackListEntries {
    using Chunks = std::vector<std::shared_ptr<BlackListEntryMap>>;

public:
    // A chunk splits in two above this many entries; the copy a change may make is this long.
    static constexpr size_t MAX_CHUNK_ENTRIES = 64;

    // Walks every entry in key order, as a BlackListEntryMap's iterator does.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = BlackListEntryMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return *m_entry; }
        pointer operator->() const { return &*m_entry; }
        const_iterator& operator++();
        bool operator==(const const_iterator& other) const {
            return m_chunk == other.m_chunk && m_entry == other.m_entry;
        }
        bool operator!=(const const_iterator& other) const { return !(*this == other); }

    private:
        friend class BlackListEntries;
        const_iterator(Chunks::const_iterator chunk, Chunks::const_iterator last,
                       BlackListEntryMap::const_iterator entry)
            : m_chunk(chunk), m_last(last), m_entry(entry) {}

        Chunks::const_iterator m_chunk;
        Chunks::const_iterator m_last;  // the end of the chunks
        BlackListEntryMap::const_iterator m_entry;
    };

    const_iterator begin() const;
    const_iterator end() const;
    const_iterator find(std::string_view key) const;
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // The entry under key (any spelling), in a chunk no other copy holds, so it can be changed;
    // null when there is none. Throws when a copy of its chunk cannot be made; nothing changes.
    BlackListEntry* FindToChange(std::string_view key);
    // False when key is listed already (entry is then dropped). Throws std::bad_alloc when
    // memory fails, before anything changes.
    bool Insert(std::string_view key, std::unique_ptr<BlackListEntry> entry);
    // Removes key's entry, which must exist. Throws when memory fails, before anything changes.
    void Erase(std::string_view key);
    // Every entry in one map, this object left empty. Throws when memory fails, before anything
    // changes; moves the entries of chunks no other copy holds, copies the others.
    BlackListEntryMap TakeAll();

private:
    // The chunk that holds key, or would: the last whose first key is not above key.
    size_t ChunkIndex(std::string_view key) const;
    // The chunk at index, copied first when another copy holds it.
    BlackListEntryMap& ChunkToChange(size_t index);

    Chunks m_chunks;  // each non-empty, in key order
    size_t m_size = 0;
};
