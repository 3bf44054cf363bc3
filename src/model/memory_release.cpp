#include "model/memory_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zembrol {

void releaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace zembrol
