// Placeholder until the encoder lands.
#include "codec/encode/encode.h"
#include "driver/driver.h"

namespace linejpeg {

int SetCompressDefaults(CompressState&, int) { return IffOk; }
int SetQuality(CompressState&, int) { return IffOk; }
void SetGrayFrame(CompressState&) {}
// The only step here that reports failure; the setters before it leave the state untouched.
int PrepareEncoder(DriverContext&) { return IffErrNotImplemented; }
// Ignores mode, so finish and release also return IffOk after PrepareEncoder has refused.
int DriveEncoder(DriverContext&, int) { return IffOk; }

}  // namespace linejpeg
