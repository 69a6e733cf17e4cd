#pragma once
// Random version-4 UUIDs (libuuid).

#include <string>

namespace kivo::support {

// A fresh random version-4 UUID in lower-case hyphenated form, e.g.
// "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string new_uuid_v4();

}  // namespace kivo::support
