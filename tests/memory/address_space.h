#pragma once
// The committed private memory and the largest free block of the process's address space.
#include <windows.h>

#include <algorithm>
#include <cstdint>

struct AddressSpace {
    uint64_t committed_private = 0;
    uint64_t largest_free = 0;
};

// Walks the user address space: under WoW64 it is the 32-bit process's own 2 GB.
inline AddressSpace MeasureAddressSpace() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const uintptr_t top = reinterpret_cast<uintptr_t>(system.lpMaximumApplicationAddress);
    AddressSpace space;
    MEMORY_BASIC_INFORMATION region;
    for (uintptr_t at = 0; at < top; at += region.RegionSize) {
        if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) != sizeof region)
            break;
        at = reinterpret_cast<uintptr_t>(region.BaseAddress);
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            space.committed_private += region.RegionSize;
        if (region.State == MEM_FREE)
            space.largest_free = std::max<uint64_t>(space.largest_free, region.RegionSize);
    }
    return space;
}
