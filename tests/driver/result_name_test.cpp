// The header's IffResultName: every result code by name and meaning, IFFOpen's negated
// codes alike, and anything else as unknown.
#include <gtest/gtest.h>

#include <climits>

#include "linejpeg/linejpeg.h"

namespace linejpeg {
namespace {

// Compares names and meanings as full text, so any rewording of a message has to be made in this
// table too.
TEST(ResultName, NamesEveryCodeWithItsMeaning) {
    struct Case {
        int32_t code;
        const char* name;
        const char* meaning;
    };
    const Case cases[] = {
        {IffOk, "IffOk", "success"},
        {IffErrNoHandle, "IffErrNoHandle", "all four handles are in use"},
        {IffErrInvalid, "IffErrInvalid",
         "invalid handle or argument, or a scan or MCU structure the decoder cannot handle"},
        {IffErrUnsupported, "IffErrUnsupported",
         "not 8-bit grey or RGB, an unsupported format code or open mode, an unknown "
         "control code, or a backward seek without a working seek callback"},
        {IffErrNotImplemented, "IffErrNotImplemented",
         "arithmetic coding, or an unknown density unit when the resolution is asked for"},
        {IffErrNoMemory, "IffErrNoMemory",
         "the heap refused memory, or the temporary file of a multi-scan image failed"},
        {IffErrBadData, "IffErrBadData", "malformed or unsupported JPEG stream"},
        {IffErrOpenFailed, "IffErrOpenFailed", "the open callback failed"},
        {IffErrCloseFailed, "IffErrCloseFailed", "the close callback failed"},
        {IffErrDataEnded, "IffErrDataEnded",
         "the file ended early, or a restart marker came out of sequence"},
        {IffErrWriteFailed, "IffErrWriteFailed", "the write callback wrote fewer bytes than asked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Reset for each case, so that a call which stores nothing fails the comparison instead of
        // passing on the previous case's text.
        const char* meaning = nullptr;
        EXPECT_STREQ(IffResultName(c.code, &meaning), c.name);
        EXPECT_STREQ(meaning, c.meaning);
        // For IffOk the negated value is again 0, so success reads the same with either sign.
        EXPECT_STREQ(IffResultName(-c.code, &meaning), c.name);  // as IFFOpen returns it
        // The meaning is optional: a null pointer there must neither crash nor change the returned
        // name.
        EXPECT_STREQ(IffResultName(c.code, nullptr), c.name);
    }
}

TEST(ResultName, OtherValuesAreUnknown) {
    // INT32_MIN has no positive counterpart in 32 bits, so a lookup that simply negates negative
    // codes would overflow on it. The pair 6 and -6 checks that an unknown number stays unknown
    // with either sign.
    for (int32_t code : {6, 12, -6, 100, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(code);
        const char* meaning = nullptr;
        // Unknown codes still yield two real strings, so a caller can print both without a null
        // check.
        EXPECT_STREQ(IffResultName(code, &meaning), "unknown result code");
        EXPECT_STREQ(meaning, "not a result code of this library version");
    }
}

}  // namespace
}  // namespace linejpeg
