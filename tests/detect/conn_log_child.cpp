// Child of the connection-log tests: writes entries through a ConnLog of its own, as another
// process of the product does.
//   conn_log_child PROGRAM-FOLDER COUNT ACTION PAD
// Entry i has the result "entry i " followed by PAD "x" characters. PROGRAM-FOLDER is the Windows path (with its trailing backslash) of a program folder holding
// "Orvik.dll", whose folder the log takes as the executable's. Prints "done <written>".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "detect/conn_log.h"
#include "platform/helpers.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: conn_log_child PROGRAM-FOLDER COUNT ACTION PAD\n");
    return 2;
  }
  const std::u16string folder = Utf8ToUtf16(argv[1]);
  HMODULE module = LoadLibraryW((folder + u"Orvik.dll").c_str());
  if (!module) {
    std::fprintf(stderr, "conn_log_child: cannot load %sOrvik.dll (%u)\n", argv[1], unsigned(GetLastError()));
    return 1;
  }
  SetProgramModule(module);
  const int count = std::atoi(argv[2]);
  const std::u16string action = Utf8ToUtf16(argv[3]);
  const std::u16string pad(static_cast<size_t>(std::atoi(argv[4])), u'x');
  int written = 0;
  {
    ConnLog log;
    for (int i = 0; i < count; ++i) {
      const std::u16string result = u"entry " + Utf8ToUtf16(std::to_string(i)) + u" " + pad;
      written += log.WriteEntry(1, TRUE, action.c_str(), result.c_str()) ? 1 : 0;
    }
  }
  std::printf("done %d\n", written);
  SetProgramModule(nullptr);
  FreeLibrary(module);
  return 0;
}
