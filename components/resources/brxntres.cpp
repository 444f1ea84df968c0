// brxntres.dll, the product's resource DLL. The service reads only the language of its
// version resource; orvik-setup --lang rewrites that language in the installed copy.
#include "win32/types.h"

// The language the library was built with (the installed copy's version resource may say
// another one).
WIN32_EXTERN_C WIN32_EXPORT LANGID brxntres_BuildLanguage(void) { return 0x0409; }
