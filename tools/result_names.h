// Names and one-line meanings of the library's result codes, for messages to users.
#pragma once

#include <cstdint>
#include <string>

namespace linejpeg::tool {

// The code's name ("IffErrBadData"), or "unknown result code" for a value outside the table.
const char* ResultName(int32_t code);

// What the code means to a user ("malformed or unsupported JPEG stream").
const char* ResultMeaning(int32_t code);

// "IffErrBadData (7): malformed or unsupported JPEG stream".
std::string DescribeResult(int32_t code);

}  // namespace linejpeg::tool
