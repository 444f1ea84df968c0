// QxPreFlt.sys: the pre-filter driver of the XP family. It loads and unloads; the filter does
// the work.
#include "win32/ddk.h"

namespace {
void Unload(PDRIVER_OBJECT) {}
}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT obj, PUNICODE_STRING) {
  obj->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
