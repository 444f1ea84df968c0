// Internal interface of the module area: reading the .winres section of an ELF file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/types.h"

namespace w32::modules {

enum class ElfKind { NotElf, SharedObject, Executable, Other };

struct ElfFacts {
  ElfKind kind = ElfKind::NotElf;
  bool has_resources = false;
  std::vector<uint8_t> resources;  // the .winres section's bytes
};

// Reads the ELF headers of a host file (32- or 64-bit, little-endian) and its .winres
// section. False with *error (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...) when the file
// cannot be read; a readable non-ELF file gives true with kind NotElf.
bool ReadElf(const std::string& host, ElfFacts* facts, DWORD* error);

// Checks a .winres image: header, directory inside the data, sorted entries.
bool ValidResources(const std::vector<uint8_t>& data);

}  // namespace w32::modules
