// TestNoEntry.sys: a loadable image without the driver entry, which the kernel must refuse.
extern "C" __attribute__((visibility("default"))) int NotADriverEntry() { return 0; }
