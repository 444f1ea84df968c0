// Where orvik-setup puts the product: the program folder (a Windows path ending in "\").
#pragma once

namespace setup {
extern const char16_t* const kProgramFolder;
}
