// Shared within the window area and its neighbours: the record of user-interface calls.
#pragma once

#include <cstdint>
#include <string>

namespace w32 {

// Counts the call, keeps its arguments, and appends "<pid> <function> <arguments>" to the
// runtime folder's uicalls.log.
void RecordUiCall(const char* function, const std::string& arguments);
std::string HexArg(uintptr_t v);

}  // namespace w32
