// Q.931 message printer: name tables shared with the tests.
#pragma once

#include <cstdint>

namespace zorvath::q931 {

const char* pdName(int pd);           // 7-character names, or nullptr
const char* messageTypeName(int mt);  // or nullptr
const char* elementName(int key);     // key = codeset * 256 + identifier, or nullptr
const char* q931CauseText(int cause); // 0..127
const char* tr6CauseText(int cause);  // 0..127

} // namespace zorvath::q931
