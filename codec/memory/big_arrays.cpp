// Whole-image arrays under the memory budget. Not yet available: requests fail, so the
// multi-scan decoder refuses such files before touching an array.
#include "codec/memory/memory.h"

namespace linejpeg {

void InstallBigArrayMethods(MemoryMethods* mm) {
    mm->RequestBigSampleArray = nullptr;
    mm->RequestBigBlockArray = nullptr;
    mm->AllocBigArrays = nullptr;
    mm->AccessBigSampleArray = nullptr;
    mm->AccessBigBlockArray = nullptr;
    mm->FreeBigSampleArray = nullptr;
    mm->FreeBigBlockArray = nullptr;
}

}  // namespace linejpeg
