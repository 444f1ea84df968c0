// The code pages the layer knows, their conversion tables (built from glibc's iconv converters
// the first time a code page is used), the ANSI/OEM code page settings and the code page
// information functions.
#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "text_internal.h"
#include "win32/codepage.h"
#include "win32/internal/root.h"
#include "win32/registry.h"
#include "win32/errors.h"

namespace orvik::text {
namespace {

constexpr char16_t kKatakanaMiddleDot = 0x30FB;

// Lead byte ranges (pairs, zero-terminated).
#define LEAD_NONE {0}
#define LEAD_932 {0x81, 0x9F, 0xE0, 0xFC, 0}
#define LEAD_DB {0x81, 0xFE, 0}

// glibc's CP950 is its BIG5 converter. It matches Windows' 950 for the characters the layer
// meets (euro sign at A3E1, U+2027 at A145, the box-drawing row F9F9-F9FE, the user-defined
// area as private-use characters); rarely used one-way mappings of Windows' table may differ.
CodePageInfo g_codePages[] = {
    {CP_UTF8, CpKind::Utf8, nullptr, "65001 (UTF-8)", false, LEAD_NONE, u'?'},
    {CP_UTF7, CpKind::Utf7, nullptr, "65000 (UTF-7)", false, LEAD_NONE, u'?'},
    {874, CpKind::Sbcs, "CP874", "874 (ANSI/OEM - Thai)", false, LEAD_NONE, u'?'},
    {932, CpKind::Dbcs, "CP932", "932 (ANSI/OEM - Japanese Shift-JIS)", false, LEAD_932,
     kKatakanaMiddleDot},
    {936, CpKind::Dbcs, "CP936", "936 (ANSI/OEM - Simplified Chinese GBK)", false, LEAD_DB, u'?'},
    {949, CpKind::Dbcs, "CP949", "949 (ANSI/OEM - Korean)", false, LEAD_DB, u'?'},
    {950, CpKind::Dbcs, "CP950", "950 (ANSI/OEM - Traditional Chinese Big5)", false, LEAD_DB, u'?'},
    {1250, CpKind::Sbcs, "CP1250", "1250 (ANSI - Central Europe)", false, LEAD_NONE, u'?'},
    {1251, CpKind::Sbcs, "CP1251", "1251 (ANSI - Cyrillic)", false, LEAD_NONE, u'?'},
    {1252, CpKind::Sbcs, "CP1252", "1252 (ANSI - Latin I)", false, LEAD_NONE, u'?'},
    {1253, CpKind::Sbcs, "CP1253", "1253 (ANSI - Greek)", false, LEAD_NONE, u'?'},
    {1254, CpKind::Sbcs, "CP1254", "1254 (ANSI - Turkish)", false, LEAD_NONE, u'?'},
    {1255, CpKind::Sbcs, "CP1255", "1255 (ANSI - Hebrew)", false, LEAD_NONE, u'?'},
    {1256, CpKind::Sbcs, "CP1256", "1256 (ANSI - Arabic)", false, LEAD_NONE, u'?'},
    {1257, CpKind::Sbcs, "CP1257", "1257 (ANSI - Baltic)", false, LEAD_NONE, u'?'},
    {1258, CpKind::Sbcs, "CP1258", "1258 (ANSI/OEM - Viet Nam)", false, LEAD_NONE, u'?'},
    {437, CpKind::Sbcs, "IBM437", "437 (OEM - United States)", true, LEAD_NONE, u'?'},
    {737, CpKind::Sbcs, "CP737", "737 (OEM - Greek 437G)", true, LEAD_NONE, u'?'},
    {775, CpKind::Sbcs, "CP775", "775 (OEM - Baltic)", true, LEAD_NONE, u'?'},
    {850, CpKind::Sbcs, "IBM850", "850 (OEM - Multilingual Latin I)", true, LEAD_NONE, u'?'},
    {852, CpKind::Sbcs, "IBM852", "852 (OEM - Latin II)", true, LEAD_NONE, u'?'},
    {855, CpKind::Sbcs, "IBM855", "855 (OEM - Cyrillic)", true, LEAD_NONE, u'?'},
    {857, CpKind::Sbcs, "IBM857", "857 (OEM - Turkish)", true, LEAD_NONE, u'?'},
    {858, CpKind::Sbcs, "IBM858", "858 (OEM - Multilingual Latin I + Euro)", true, LEAD_NONE, u'?'},
    {860, CpKind::Sbcs, "IBM860", "860 (OEM - Portuguese)", true, LEAD_NONE, u'?'},
    {861, CpKind::Sbcs, "IBM861", "861 (OEM - Icelandic)", true, LEAD_NONE, u'?'},
    {862, CpKind::Sbcs, "IBM862", "862 (OEM - Hebrew)", true, LEAD_NONE, u'?'},
    {863, CpKind::Sbcs, "IBM863", "863 (OEM - Canadian French)", true, LEAD_NONE, u'?'},
    {865, CpKind::Sbcs, "IBM865", "865 (OEM - Nordic)", true, LEAD_NONE, u'?'},
    {866, CpKind::Sbcs, "IBM866", "866 (OEM - Russian)", true, LEAD_NONE, u'?'},
    {869, CpKind::Sbcs, "IBM869", "869 (OEM - Modern Greek)", true, LEAD_NONE, u'?'},
    {10000, CpKind::Sbcs, "MACINTOSH", "10000 (MAC - Roman)", false, LEAD_NONE, u'?'},
    {20866, CpKind::Sbcs, "KOI8-R", "20866 (Russian - KOI8)", false, LEAD_NONE, u'?'},
    {21866, CpKind::Sbcs, "KOI8-U", "21866 (Ukrainian - KOI8-U)", false, LEAD_NONE, u'?'},
    {28591, CpKind::Sbcs, "ISO-8859-1", "28591 (ISO 8859-1 Latin I)", false, LEAD_NONE, u'?'},
    {28592, CpKind::Sbcs, "ISO-8859-2", "28592 (ISO 8859-2 Central Europe)", false, LEAD_NONE, u'?'},
    {28593, CpKind::Sbcs, "ISO-8859-3", "28593 (ISO 8859-3 Latin 3)", false, LEAD_NONE, u'?'},
    {28594, CpKind::Sbcs, "ISO-8859-4", "28594 (ISO 8859-4 Baltic)", false, LEAD_NONE, u'?'},
    {28595, CpKind::Sbcs, "ISO-8859-5", "28595 (ISO 8859-5 Cyrillic)", false, LEAD_NONE, u'?'},
    {28596, CpKind::Sbcs, "ISO-8859-6", "28596 (ISO 8859-6 Arabic)", false, LEAD_NONE, u'?'},
    {28597, CpKind::Sbcs, "ISO-8859-7", "28597 (ISO 8859-7 Greek)", false, LEAD_NONE, u'?'},
    {28598, CpKind::Sbcs, "ISO-8859-8", "28598 (ISO 8859-8 Hebrew: Visual Ordering)", false, LEAD_NONE, u'?'},
    {28599, CpKind::Sbcs, "ISO-8859-9", "28599 (ISO 8859-9 Latin 5)", false, LEAD_NONE, u'?'},
    {28605, CpKind::Sbcs, "ISO-8859-15", "28605 (ISO 8859-15 Latin 9)", false, LEAD_NONE, u'?'},
};

#undef LEAD_NONE
#undef LEAD_932
#undef LEAD_DB

constexpr size_t kCodePageCount = sizeof(g_codePages) / sizeof(g_codePages[0]);

struct TableSlot {
  std::once_flag once;
  std::unique_ptr<CodePageTables> tables;
};
TableSlot g_slots[kCodePageCount];

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr const char* kUtf16 = "UTF-16LE";
#else
constexpr const char* kUtf16 = "UTF-16BE";
#endif

// One iconv descriptor, closed on scope exit.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Converts in completely; returns the output length or -1.
  long Convert(const void* in, size_t inLen, void* out, size_t outCap) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* ip = const_cast<char*>(static_cast<const char*>(in));
    char* op = static_cast<char*>(out);
    size_t il = inLen, ol = outCap;
    size_t r = iconv(cd_, &ip, &il, &op, &ol);
    if (r == static_cast<size_t>(-1) || il != 0) return -1;
    // Flush any shift state (none for the code pages here, but harmless).
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return -1;
    return static_cast<long>(outCap - ol);
  }

 private:
  iconv_t cd_;
};

char16_t DecodeWith(Iconv& dec, const uint8_t* bytes, size_t n) {
  char16_t out[4];
  long r = dec.Convert(bytes, n, out, sizeof(out));
  if (r != 2) return CodePageTables::kNoChar;  // nothing, or more than one unit
  if (out[0] == CodePageTables::kNoChar || out[0] == CodePageTables::kLead) return CodePageTables::kNoChar;
  return out[0];
}

std::unique_ptr<CodePageTables> BuildTables(const CodePageInfo& cp) {
  Iconv dec(kUtf16, cp.converter);
  Iconv enc(cp.converter, kUtf16);
  if (!dec.ok() || !enc.ok()) return nullptr;

  auto t = std::make_unique<CodePageTables>();
  const bool dbcs = cp.kind == CpKind::Dbcs;
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    if (dbcs && cp.IsLead(byte)) {
      t->single[b] = CodePageTables::kLead;
      continue;
    }
    t->single[b] = DecodeWith(dec, &byte, 1);
  }
  // Windows' ANSI tables give the undefined positions of the 0x80-0x9F row the C1 control of
  // the same value, so those bytes round-trip.
  if (!cp.oem && cp.kind == CpKind::Sbcs && (cp.id == 874 || (cp.id >= 1250 && cp.id <= 1258))) {
    for (int b = 0x80; b <= 0x9F; ++b)
      if (t->single[b] == CodePageTables::kNoChar) t->single[b] = static_cast<char16_t>(b);
  }
  // Windows' 932 maps its otherwise unused single bytes.
  if (cp.id == 932) {
    const std::pair<uint8_t, char16_t> extra[] = {
        {0x80, 0x0080}, {0xA0, 0xF8F0}, {0xFD, 0xF8F1}, {0xFE, 0xF8F2}, {0xFF, 0xF8F3}};
    for (auto [b, w] : extra)
      if (t->single[b] == CodePageTables::kNoChar) t->single[b] = w;
  }
  for (int b = 0; b < 0x80; ++b)
    if (t->single[b] != static_cast<char16_t>(b)) t->asciiIdentity = false;

  if (dbcs) {
    t->dbl.assign(128 * 256, CodePageTables::kNoChar);
    for (int lead = 0x81; lead < 0x100; ++lead) {
      if (!cp.IsLead(static_cast<uint8_t>(lead))) continue;
      for (int trail = 0x40; trail < 0x100; ++trail) {
        const uint8_t pair[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
        t->dbl[(lead - 0x80) * 256 + trail] = DecodeWith(dec, pair, 2);
      }
    }
  }

  // Encoding: the inverse of the decoding tables first (single bytes before pairs, the lowest
  // sequence when several decode to the same character); then the converter's own choice
  // overrides it where that round-trips, as its preferred form is the one Windows produces for
  // the duplicates of 932 (NEC and IBM extensions) and 950.
  t->encode.assign(0x10000, CodePageTables::kNoCode);
  t->bestFit.assign(0x10000 / 64, 0);
  for (int b = 0xFF; b >= 0; --b) {
    char16_t w = t->single[b];
    if (w != CodePageTables::kNoChar && w != CodePageTables::kLead) t->encode[w] = static_cast<uint16_t>(b);
  }
  if (dbcs) {
    for (int idx = 0; idx < 128 * 256; ++idx) {
      char16_t w = t->dbl[idx];
      if (w != CodePageTables::kNoChar && t->encode[w] == CodePageTables::kNoCode)
        t->encode[w] = static_cast<uint16_t>(((idx / 256) + 0x80) << 8 | (idx % 256));
    }
  }
  auto decodeCode = [&](uint16_t code) -> char16_t {
    if (code < 0x100) return t->single[code];
    return t->Double(static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF));
  };
  // glibc's single-byte converters have no one-way mappings, so only the double-byte ones are
  // asked about every character (which costs some ten milliseconds once per code page).
  for (uint32_t w = 0; dbcs && w < 0x10000; ++w) {
    if (w >= 0xD800 && w < 0xE000) continue;
    const char16_t unit = static_cast<char16_t>(w);
    uint8_t out[8];
    long r = enc.Convert(&unit, sizeof(unit), out, sizeof(out));
    uint16_t code;
    if (r == 1) {
      code = out[0];
    } else if (r == 2 && dbcs && cp.IsLead(out[0])) {
      code = static_cast<uint16_t>(out[0] << 8 | out[1]);
    } else {
      continue;
    }
    if (decodeCode(code) == unit) {
      t->encode[w] = code;
    } else if (t->encode[w] == CodePageTables::kNoCode) {
      t->encode[w] = code;  // the converter's one-way mapping
      t->bestFit[w >> 6] |= uint64_t{1} << (w & 63);
    }
  }
  // Best fit for the rest: base letters without their marks, ASCII for fullwidth forms, ...
  for (size_t i = 0; i < unidata::kBestFitCount; ++i) {
    const auto& bf = unidata::kBestFit[i];
    if (t->encode[bf.from] != CodePageTables::kNoCode) continue;
    if (t->encode[bf.to] == CodePageTables::kNoCode || t->IsBestFit(bf.to)) continue;
    t->encode[bf.from] = t->encode[bf.to];
    t->bestFit[bf.from >> 6] |= uint64_t{1} << (bf.from & 63);
  }
  return t;
}

std::atomic<UINT> g_acpOverride{0};
std::atomic<UINT> g_oemOverride{0};

bool UsableAsProcessCodePage(UINT cp) {
  if (cp == CP_ACP || cp == CP_OEMCP || cp == CP_MACCP || cp == CP_THREAD_ACP || cp == CP_UTF7)
    return false;
  const CodePageInfo* info = FindCodePage(cp);
  return info != nullptr;
}

UINT CodePageFromEnvironment(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || n > 0xFFFFFFFFul) return 0;
  return UsableAsProcessCodePage(static_cast<UINT>(n)) ? static_cast<UINT>(n) : 0;
}

// The root's own setting, HKLM "SYSTEM\CurrentControlSet\Control\Nls\CodePage" "ACP": read once
// per process and root (Windows, too, takes a new code page only at the next start).
// 0xFFFFFFFF = not read yet.
std::atomic<UINT> g_registryAcp{0xFFFFFFFFu};
thread_local bool t_readingRegistryAcp = false;

UINT RegistryAnsiCodePage() {
  UINT cp = g_registryAcp.load(std::memory_order_acquire);
  if (cp != 0xFFFFFFFFu) return cp;
  if (t_readingRegistryAcp) return 0;  // a conversion inside the registry read itself
  static std::once_flag hook;
  std::call_once(hook, [] { w32::OnRootChange([] { g_registryAcp.store(0xFFFFFFFFu); }); });
  t_readingRegistryAcp = true;
  cp = OrvikRegistryAnsiCodePage();
  t_readingRegistryAcp = false;
  if (cp != 0 && !UsableAsProcessCodePage(cp)) cp = 0;
  g_registryAcp.store(cp, std::memory_order_release);
  return cp;
}

// The one place the process's code pages are looked up, in order of precedence: the
// process override, the environment, the root's registry (ANSI only), the default.
UINT LookupProcessCodePage(bool oem) {
  UINT cp = (oem ? g_oemOverride : g_acpOverride).load(std::memory_order_acquire);
  if (cp != 0) return cp;
  cp = CodePageFromEnvironment(oem ? "ORVIK_OEMCP" : "ORVIK_ACP");
  if (cp != 0) return cp;
  if (!oem && (cp = RegistryAnsiCodePage()) != 0) return cp;
  return oem ? 437 : 1252;
}

}  // namespace

const CodePageTables* CodePageInfo::Tables() const {
  if (kind != CpKind::Sbcs && kind != CpKind::Dbcs) return nullptr;
  const size_t index = static_cast<size_t>(this - g_codePages);
  TableSlot& slot = g_slots[index];
  std::call_once(slot.once, [&] {
    try {
      slot.tables = BuildTables(*this);
    } catch (const std::bad_alloc&) {
      slot.tables.reset();  // out of memory: the code page stays unavailable
    }
  });
  return slot.tables.get();
}

UINT ResolveCodePage(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
      return LookupProcessCodePage(false);
    case CP_OEMCP:
      return LookupProcessCodePage(true);
    case CP_MACCP:
      return 10000;
    default:
      return codePage;
  }
}

const CodePageInfo* FindCodePage(UINT codePage) {
  for (auto& cp : g_codePages) {
    if (cp.id != codePage) continue;
    if ((cp.kind == CpKind::Sbcs || cp.kind == CpKind::Dbcs) && cp.Tables() == nullptr) return nullptr;
    return &cp;
  }
  return nullptr;
}

size_t AnsiLeadLength(uint8_t b) {
  if (b < 0x80) return 1;
  const CodePageInfo* cp = FindCodePage(ResolveCodePage(CP_ACP));
  if (cp == nullptr) return 1;
  if (cp->kind == CpKind::Dbcs) return cp->IsLead(b) ? 2 : 1;
  if (cp->kind == CpKind::Utf8) return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return 1;
}

size_t AnsiCharLength(const char* s, size_t n) {
  if (n == 0) return 0;
  const uint8_t b = static_cast<uint8_t>(s[0]);
  if (b < 0x80 || n == 1) return 1;
  const CodePageInfo* cp = FindCodePage(ResolveCodePage(CP_ACP));
  if (cp == nullptr) return 1;
  if (cp->kind == CpKind::Dbcs) return (cp->IsLead(b) && s[1] != '\0') ? 2 : 1;
  if (cp->kind == CpKind::Utf8) {
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    size_t i = 1;
    while (i < len && i < n && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
  }
  return 1;
}

}  // namespace orvik::text

using orvik::text::CodePageInfo;
using orvik::text::CpKind;
using orvik::text::FindCodePage;
using orvik::text::ResolveCodePage;

UINT WINAPI GetACP(void) { return orvik::text::ResolveCodePage(CP_ACP); }

UINT WINAPI GetOEMCP(void) { return orvik::text::ResolveCodePage(CP_OEMCP); }

void OrvikSetAnsiCodePage(UINT codePage) {
  if (codePage != 0 && !orvik::text::UsableAsProcessCodePage(codePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  orvik::text::g_acpOverride.store(codePage, std::memory_order_release);
}

void OrvikSetOemCodePage(UINT codePage) {
  if (codePage != 0 && !orvik::text::UsableAsProcessCodePage(codePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  orvik::text::g_oemOverride.store(codePage, std::memory_order_release);
}

BOOL WINAPI IsValidCodePage(UINT codePage) {
  // The symbolic values are not code pages of their own.
  if (codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_MACCP || codePage == CP_THREAD_ACP)
    return FALSE;
  return FindCodePage(codePage) != nullptr;
}

BOOL WINAPI IsDBCSLeadByteEx(UINT codePage, BYTE b) {
  const CodePageInfo* cp = FindCodePage(ResolveCodePage(codePage));
  if (cp == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return cp->kind == CpKind::Dbcs && cp->IsLead(b);
}

BOOL WINAPI IsDBCSLeadByte(BYTE b) { return IsDBCSLeadByteEx(CP_ACP, b); }

namespace {

bool FillInfo(UINT codePage, UINT* maxCharSize, BYTE* defaultChar, BYTE* leadBytes, WCHAR* unicodeDefault,
              UINT* resolvedOut, const char** name) {
  const UINT resolved = ResolveCodePage(codePage);
  const CodePageInfo* cp = FindCodePage(resolved);
  if (cp == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  switch (cp->kind) {
    case CpKind::Utf8: *maxCharSize = 4; break;
    case CpKind::Utf7: *maxCharSize = 5; break;
    case CpKind::Dbcs: *maxCharSize = 2; break;
    case CpKind::Sbcs: *maxCharSize = 1; break;
  }
  defaultChar[0] = '?';
  defaultChar[1] = 0;
  std::memset(leadBytes, 0, MAX_LEADBYTES);
  if (cp->kind == CpKind::Dbcs) std::memcpy(leadBytes, cp->lead, MAX_LEADBYTES);
  if (unicodeDefault) *unicodeDefault = cp->unicodeDefault;
  if (resolvedOut) *resolvedOut = resolved;
  if (name) *name = cp->name;
  return true;
}

}  // namespace

BOOL WINAPI GetCPInfo(UINT codePage, LPCPINFO info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CPINFO tmp{};
  if (!FillInfo(codePage, &tmp.MaxCharSize, tmp.DefaultChar, tmp.LeadByte, nullptr, nullptr, nullptr))
    return FALSE;
  *info = tmp;
  return TRUE;
}

BOOL WINAPI GetCPInfoExW(UINT codePage, DWORD flags, LPCPINFOEXW info) {
  if (info == nullptr || flags != 0) {
    SetLastError(flags != 0 ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CPINFOEXW tmp{};
  const char* name = nullptr;
  if (!FillInfo(codePage, &tmp.MaxCharSize, tmp.DefaultChar, tmp.LeadByte, &tmp.UnicodeDefaultChar,
                &tmp.CodePage, &name))
    return FALSE;
  size_t i = 0;
  for (; name[i] != '\0' && i + 1 < MAX_PATH; ++i) tmp.CodePageName[i] = static_cast<WCHAR>(name[i]);
  tmp.CodePageName[i] = 0;
  *info = tmp;
  return TRUE;
}
