/*
 * Turns numeric result codes into text through a linear search of one constant table, with fixed
 * fallback text for a code that has no row.
 */
#include "result_names.h"

#include <linejpeg/linejpeg.h>

namespace linejpeg::tool {
namespace {

struct ResultText {
    int32_t code;
    const char* name;
    const char* meaning;
};

// Row order matters only if two rows share a code, when the first one wins.
constexpr ResultText kResults[] = {
    {IffOk, "IffOk", "success"},
    {IffErrNoHandle, "IffErrNoHandle", "all four handles are in use"},
    {IffErrInvalid, "IffErrInvalid",
     "invalid argument, or a scan or MCU structure the decoder cannot handle"},
    {IffErrUnsupported, "IffErrUnsupported",
     "not an 8-bit grey or RGB image, or an unsupported mode or control code"},
    {IffErrNotImplemented, "IffErrNotImplemented",
     "feature not implemented (arithmetic coding, unknown density unit)"},
    {IffErrNoMemory, "IffErrNoMemory", "out of memory"},
    {IffErrBadData, "IffErrBadData", "malformed or unsupported JPEG stream"},
    {IffErrOpenFailed, "IffErrOpenFailed", "the file could not be opened"},
    {IffErrCloseFailed, "IffErrCloseFailed", "the file could not be closed"},
    {IffErrDataEnded, "IffErrDataEnded",
     "the file ended early, or a restart marker came out of sequence"},
    {IffErrWriteFailed, "IffErrWriteFailed", "the file could not be written completely"},
};

// The pointer refers to static storage, so it stays valid; it is null for an unlisted code, and
// callers must test it before use.
const ResultText* Find(int32_t code) {
    for (const ResultText& r : kResults) {
        if (r.code == code) return &r;
    }
    return nullptr;
}

}  // namespace

// Both outcomes are string literals, so the caller may keep the pointer and must not free it.
const char* ResultName(int32_t code) {
    const ResultText* r = Find(code);
    return r != nullptr ? r->name : "unknown result code";
}

const char* ResultMeaning(int32_t code) {
    const ResultText* r = Find(code);
    return r != nullptr ? r->meaning : "not a result code of this library version";
}

// An unlisted code stays identifiable because its number is printed between the two fallback
// texts.
std::string DescribeResult(int32_t code) {
    // The std::string wrapper is needed because + cannot join two const char* operands.
    return std::string(ResultName(code)) + " (" + std::to_string(code) +
           "): " + ResultMeaning(code);
}

}  // namespace linejpeg::tool
