// Placeholder until the marker reader lands.
#include "codec/markers/markers.h"
#include "driver/driver.h"

namespace linejpeg {

int ReadFileHeader(DriverContext&, DecompressState&) { return IffErrNotImplemented; }
int ReadScanHeader(DriverContext&, DecompressState&, bool* scanRead) {
    *scanRead = false;
    return IffErrNotImplemented;
}

}  // namespace linejpeg
