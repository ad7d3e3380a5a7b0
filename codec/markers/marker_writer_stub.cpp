// Placeholder until the marker writer lands.
#include "codec/markers/markers.h"
#include "driver/driver.h"

namespace linejpeg {

void WriteFileHeader(DriverContext&, CompressState&) {}
void WriteScanHeader(DriverContext&, CompressState&) {}
void WriteEndOfImage(DriverContext& ctx) { WriteMarker(ctx, 0xD9); }

}  // namespace linejpeg
