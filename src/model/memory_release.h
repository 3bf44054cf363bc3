#pragma once
// Gives memory the program has freed back to the system. glibc keeps freed blocks in its arenas
// (one per thread that allocated them), so a process that once held a few large payloads would
// otherwise stay that large for the rest of a long day.

namespace zembrol {

// Returns free memory of every arena to the system. It walks the heap: call it after a large
// release, not after every free.
void releaseFreedMemory();

}  // namespace zembrol
