// Placeholder until the decoder lands: every file is refused at open.
#include "codec/decode/decode.h"
#include "driver/driver.h"

namespace linejpeg {

int OpenDecoder(DriverContext&) { return IffErrNotImplemented; }
int DriveDecoder(DriverContext&, int) { return IffOk; }
bool RewindDecoderInPlace(DriverContext&) { return false; }

}  // namespace linejpeg
