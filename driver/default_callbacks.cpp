// The callbacks installed when the host gives a file name: thin layers over the platform's
// file functions, with the C runtime's open flags (0x8000 read an existing file; 0x8302
// create or truncate for reading and writing).
#include "driver/driver.h"
#include "platform/platform.h"

namespace linejpeg {
namespace {

int32_t LINEJPEG_CALL DefaultOpen(const void* source, int32_t flags, int32_t /*permission*/) {
    return platform::FileOpen(static_cast<const char*>(source), flags);
}
int32_t LINEJPEG_CALL DefaultClose(int32_t file) {
    return platform::FileClose(file);
}
int32_t LINEJPEG_CALL DefaultRead(int32_t file, void* buffer, int32_t count) {
    return platform::FileRead(file, buffer, count);
}
int32_t LINEJPEG_CALL DefaultWrite(int32_t file, const void* buffer, int32_t count) {
    return platform::FileWrite(file, buffer, count);
}
int32_t LINEJPEG_CALL DefaultSeek(int32_t file, int32_t offset, int32_t origin) {
    return platform::FileSeek(file, offset, origin);
}

}  // namespace

const IoCallbacks kDefaultCallbacks = {DefaultOpen, DefaultClose, DefaultRead, DefaultWrite,
                                       DefaultSeek};

}  // namespace linejpeg
