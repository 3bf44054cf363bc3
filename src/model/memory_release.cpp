#include "model/memory_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zembrol {

void keepLargeBlocksOutOfArenas() {
#if defined(__GLIBC__)
  // Either setting also stops glibc's own raising of both thresholds.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kArenaTrimBytes));
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace zembrol
