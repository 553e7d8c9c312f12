/*
 * Implements a copy-on-write sorted list: a lookup picks one chunk by its first key, then searches
 * that chunk's map. Lookups copy nothing, while changes pass through ChunkToChange, which swaps a
 * chunk also held elsewhere for a private clone. Insert splits a full chunk, and Erase joins a
 * small one to its neighbour or drops it when empty, since lookup and iteration read a chunk's
 * first entry without testing for one.
 */
#include "black_list_entries.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

// A chunk this small after an erase joins its neighbour when both fit one chunk, so that erases
// cannot leave a long run of tiny chunks for every share's copy to walk.
constexpr size_t kMergeBelow = BlackListEntries::MAX_CHUNK_ENTRIES / 4;

// The map owns its entries through unique_ptr, so it cannot be copied itself. The source is walked
// in key order, so the end is the right hint each time.
BlackListEntryMap Clone(const BlackListEntryMap& entries) {
    BlackListEntryMap clone(entries.key_comp());
    for (const auto& [path, entry] : entries)
        clone.emplace_hint(clone.end(), path, std::make_unique<BlackListEntry>(*entry));
    return clone;
}

}  // namespace

BlackListEntries::const_iterator& BlackListEntries::const_iterator::operator++() {
    if (++m_entry == (*m_chunk)->cend()) {
        ++m_chunk;
        // Stepping off the last chunk gives the value-initialized iterator that end() carries, so
        // the two compare equal.
        m_entry = m_chunk == m_last ? BlackListEntryMap::const_iterator() : (*m_chunk)->cbegin();
    }
    return *this;
}

BlackListEntries::const_iterator BlackListEntries::begin() const {
    if (m_chunks.empty()) return end();
    return const_iterator(m_chunks.begin(), m_chunks.end(), m_chunks.front()->cbegin());
}

BlackListEntries::const_iterator BlackListEntries::end() const {
    return const_iterator(m_chunks.end(), m_chunks.end(), BlackListEntryMap::const_iterator());
}

BlackListEntries::const_iterator BlackListEntries::find(std::string_view key) const {
    if (m_chunks.empty()) return end();
    const auto chunk = m_chunks.begin() + ChunkIndex(key);
    const auto found = std::as_const(**chunk).find(key);
    if (found == (*chunk)->cend()) return end();
    return const_iterator(chunk, m_chunks.end(), found);
}

size_t BlackListEntries::ChunkIndex(std::string_view key) const {
    const auto after =
        std::upper_bound(m_chunks.begin(), m_chunks.end(), key,
                         [](std::string_view k, const std::shared_ptr<BlackListEntryMap>& chunk) {
                             return chunk->key_comp()(k, chunk->begin()->first);
                         });
    // With chunks starting at b, m and t, key p stops at t (index 2) and gives 1. A key below b
    // stops at the first chunk and gives 0, so it is inserted there.
    return after == m_chunks.begin() ? 0 : static_cast<size_t>(after - m_chunks.begin()) - 1;
}

BlackListEntryMap& BlackListEntries::ChunkToChange(size_t index) {
    std::shared_ptr<BlackListEntryMap>& chunk = m_chunks[index];
    if (chunk.use_count() == 1) {
        // Orders the reads of the last other copy, released with its count, before this change.
        std::atomic_thread_fence(std::memory_order_acquire);
    } else {
        chunk = std::make_shared<BlackListEntryMap>(Clone(*chunk));
    }
    return *chunk;
}

BlackListEntry* BlackListEntries::FindToChange(std::string_view key) {
    if (find(key) == end()) return nullptr;
    return ChunkToChange(ChunkIndex(key)).find(key)->second.get();
}

bool BlackListEntries::Insert(std::string_view key, std::unique_ptr<BlackListEntry> entry) {
    if (find(key) != end()) return false;
    if (m_chunks.empty()) {
        auto first = std::make_shared<BlackListEntryMap>();
        first->emplace(std::string(key), std::move(entry));
        m_chunks.push_back(std::move(first));
        ++m_size;
        return true;
    }
    // Everything that can fail comes first: room for a split, the chunk's copy, the path's.
    m_chunks.reserve(m_chunks.size() + 1);
    const size_t index = ChunkIndex(key);
    BlackListEntryMap& chunk = ChunkToChange(index);
    std::shared_ptr<BlackListEntryMap> upper;
    // Tested before the new entry goes in: a chunk of 64 grows to 65, of which 32 stay and 33 move
    // to upper.
    if (chunk.size() >= MAX_CHUNK_ENTRIES)
        upper = std::make_shared<BlackListEntryMap>(chunk.key_comp());
    chunk.emplace(std::string(key), std::move(entry));
    ++m_size;
    if (!upper) return true;
    // Moving nodes allocates nothing.
    auto move = std::next(chunk.begin(), static_cast<std::ptrdiff_t>(chunk.size() / 2));
    while (move != chunk.end()) upper->insert(upper->end(), chunk.extract(move++));
    m_chunks.insert(m_chunks.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(upper));
    return true;
}

void BlackListEntries::Erase(std::string_view key) {
    const size_t index = ChunkIndex(key);
    const size_t left = m_chunks[index]->size() - 1;
    const bool has_neighbour = m_chunks.size() > 1;
    // The last chunk pairs with the one before it. For a lone chunk index - 1 wraps around, but
    // has_neighbour then keeps the value from being used.
    const size_t neighbour = index + 1 < m_chunks.size() ? index + 1 : index - 1;
    // With 15 entries left, a neighbour of 49 makes 64 and is joined; one of 50 is not.
    const bool merge = has_neighbour && left < kMergeBelow &&
                       m_chunks[neighbour]->size() + left <= MAX_CHUNK_ENTRIES;
    // Both copies, when needed, before the erase.
    BlackListEntryMap& chunk = ChunkToChange(index);
    BlackListEntryMap* into = merge ? &ChunkToChange(neighbour) : nullptr;
    chunk.erase(chunk.find(key));
    --m_size;
    if (into) into->merge(chunk);
    // Empty after a merge, as no key is in both chunks, or after losing its only entry.
    if (chunk.empty()) m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(index));
}

BlackListEntryMap BlackListEntries::TakeAll() {
    // Merging takes nodes out of a chunk, which another copy reading that chunk must not see.
    for (size_t i = 0; i < m_chunks.size(); ++i) ChunkToChange(i);
    BlackListEntryMap all;
    for (const std::shared_ptr<BlackListEntryMap>& chunk : m_chunks) all.merge(*chunk);
    m_chunks.clear();
    m_size = 0;
    return all;
}
