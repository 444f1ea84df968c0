// Step: the product's resource DLL "brxntres.dll" in the program folder, with the product
// language in its version resource: --lang when given, else the language of the copy already
// installed, else the build's (0x0409). The language is written into the first entry of the
// "\VarFileInfo\Translation" value (and the name of its string table) of the installed copy.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "program_folder.h"
#include "setup.h"

namespace {

const char16_t* const kName = u"brxntres.dll";

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string Utf16Bytes(const char* ascii) {
  std::string s;
  for (const char* p = ascii; *p; ++p) s += std::string{*p, '\0'};
  return s;
}

// Offset of the Translation value's first DWORD, or npos. The Var block is 32-bit aligned:
// 6 header bytes (wValueLength 4), the key "Translation" with its terminator, padding to the
// next 32-bit boundary, then the value.
size_t TranslationOffset(const std::vector<char>& data) {
  const std::string key = Utf16Bytes("Translation") + std::string(2, '\0');
  const std::string_view all(data.data(), data.size());
  for (size_t at = all.find(key); at != std::string_view::npos; at = all.find(key, at + 1)) {
    if (at < 6 || at + 26 + 4 > data.size()) continue;
    uint16_t valueLength;
    std::memcpy(&valueLength, data.data() + at - 4, 2);
    if (valueLength >= 4) return at + 26;
  }
  return std::string::npos;
}

bool SetLanguage(std::vector<char>& data, LANGID lang) {
  const size_t at = TranslationOffset(data);
  if (at == std::string::npos) return false;
  uint16_t old, codepage;
  std::memcpy(&old, data.data() + at, 2);
  std::memcpy(&codepage, data.data() + at + 2, 2);
  std::memcpy(data.data() + at, &lang, 2);
  // The string table is named after language and code page ("040904B0" or "040904b0").
  for (const char* fmt : {"%04X%04X", "%04x%04x"}) {
    char from[16], to[16];
    std::snprintf(from, sizeof from, fmt, unsigned(old), unsigned(codepage));
    std::snprintf(to, sizeof to, fmt, unsigned(lang), unsigned(codepage));
    const std::string a = Utf16Bytes(from), b = Utf16Bytes(to);
    std::string_view all(data.data(), data.size());
    for (size_t p = all.find(a); p != std::string_view::npos; p = all.find(a, p + 1)) std::memcpy(data.data() + p, b.data(), b.size());
  }
  return true;
}

bool Language(const std::vector<char>& data, LANGID* lang) {
  const size_t at = TranslationOffset(data);
  if (at == std::string::npos) return false;
  std::memcpy(lang, data.data() + at, 2);
  return true;
}

void Resources(setup::Context& ctx) {
  const std::string source = ctx.build_out + "/brxntres.dll";
  std::vector<char> data = ReadAll(source);
  if (data.empty()) {
    ctx.Fail("missing in the build: " + source);
    return;
  }
  const std::u16string target = std::u16string(setup::kProgramFolder) + kName;
  const std::string targetHost = setup::HostOf(target);
  std::vector<char> installed = targetHost.empty() ? std::vector<char>() : ReadAll(targetHost);
  LANGID lang = 0x0409;
  if (ctx.options.lang_given) lang = ctx.options.lang;
  else if (!installed.empty()) Language(installed, &lang);
  if (!SetLanguage(data, lang)) {
    ctx.Fail("no version resource in " + source);
    return;
  }
  if (installed != data) {
    const std::u16string temporary = target + u".new";
    const std::string tempHost = setup::HostOf(std::u16string(setup::kProgramFolder)) + "/brxntres.dll.new";
    {
      std::ofstream f(tempHost, std::ios::binary | std::ios::trunc);
      f.write(data.data(), std::streamsize(data.size()));
      if (!f) {
        ctx.Fail("cannot write " + tempHost);
        return;
      }
    }
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      ctx.Fail("cannot replace " + setup::Narrow(target) + ": error " + std::to_string(GetLastError()));
      DeleteFileW(temporary.c_str());
      return;
    }
  }
  char line[96];
  std::snprintf(line, sizeof line, "Resources:         brxntres.dll, product language 0x%04X", unsigned(lang));
  ctx.Report(line);
}

}  // namespace

ORVIK_SETUP_STEP("resources", 61, Resources);
