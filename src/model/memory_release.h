#pragma once
// Gives memory the program has freed back to the system. glibc keeps freed blocks in its arenas
// (one per thread that allocated them), so a process that once held a few large payloads would
// otherwise stay that large for the rest of a long day.

#include <cstddef>

namespace zembrol {

// Blocks of this size and more are mapped on their own and unmapped when freed, whichever
// thread frees them; an arena gives back free memory at its top beyond kArenaTrimBytes.
inline constexpr std::size_t kOwnMappingBytes = 128 * 1024;
inline constexpr std::size_t kArenaTrimBytes = 128 * 1024;

// Holds the allocator to the two bounds above for the life of the process. Left to itself,
// glibc raises both after the first large block is freed, up to twice the largest block seen:
// from then on each broker connection thread's arena, which parsed a hook's payload, keeps a
// few megabytes at its top for good, and malloc_trim never shrinks a thread arena's top.
// Call once, first thing in main().
void keepLargeBlocksOutOfArenas();

// Returns free memory of every arena to the system. It walks the heap: call it after a large
// release, not after every free.
void releaseFreedMemory();

}  // namespace zembrol
