// Orvik.exe: the process of the real-time scan service "orvik".
#include "service/service.h"

int main() { return ServiceProcessEntry(); }
