// Resources of modules and files: lookup in the .winres directory, string tables with
// Windows' LoadString rules, and version resources (GetFileVersionInfoW, VerQueryValueW).
#include <algorithm>
#include <cstring>
#include <vector>

#include "../file/files_internal.h"
#include "module_internal.h"
#include "win32/internal/path.h"
#include "win32/module.h"
#include "win32/resource.h"

namespace {

namespace winres = w32::winres;

// Finds resources in a module's directory and reads version blocks from files. ViewOf gets the
// directory and Pick chooses an entry by type, name and language; an HRSRC is a pointer to that
// entry, which EntryOf checks before LoadResource or SizeofResource uses it. Resource pointers
// lead into the module's own data and last only while it stays loaded. The version calls copy a
// block into the caller's buffer, where VerQueryValueW walks it as a tree of nodes. The variable
// here is the thread's language for Pick, 0 when unset.
thread_local LANGID t_ui_language = 0;

// Borrows the directory's bytes. The entries must follow the header directly, and count is taken
// from the header.
struct View {
  const BYTE* data = nullptr;
  size_t size = 0;
  uint32_t count = 0;
  const winres::Entry* Entries() const { return reinterpret_cast<const winres::Entry*>(data + sizeof(winres::Header)); }
};

// The module's resource directory; false with the Windows error when it has none.
bool ViewOf(HMODULE module, View* v, DWORD* err) {
  if (!w32::ModuleResources(module, &v->data, &v->size)) {
    *err = ERROR_RESOURCE_DATA_NOT_FOUND;
    return false;
  }
  winres::Header h;
  memcpy(&h, v->data, sizeof h);
  v->count = h.count;
  return true;
}

// Picks the entry of (type, name) for the language rules: the wanted language when given,
// else neutral, the thread's UI language, US English, then the first one.
const winres::Entry* Pick(const View& v, uint16_t type, uint16_t name, int wanted, DWORD* err) {
  const winres::Entry* first = nullptr;
  bool type_seen = false;
  std::vector<const winres::Entry*> langs;
  for (uint32_t i = 0; i < v.count; ++i) {
    const winres::Entry* e = v.Entries() + i;
    if (e->type != type) continue;
    type_seen = true;
    if (e->name != name) continue;
    if (!first) first = e;
    langs.push_back(e);
  }
  if (!type_seen) {
    *err = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return nullptr;
  }
  if (!first) {
    *err = ERROR_RESOURCE_NAME_NOT_FOUND;
    return nullptr;
  }
  auto with = [&](int lang) -> const winres::Entry* {
    for (auto* e : langs)
      if (e->language == lang) return e;
    return nullptr;
  };
  // -1 asks for no particular language and 0 for neutral with fallback; any other value must
  // match. With only 0x0409 present, wanted 0x0407 fails, while 0 goes on to the list below and
  // finds it.
  if (wanted >= 0) {
    if (auto* e = with(wanted)) return e;
    if (wanted != 0) {
      *err = ERROR_RESOURCE_LANG_NOT_FOUND;
      return nullptr;
    }
  }
  for (int lang : {0, static_cast<int>(t_ui_language), 0x0409})
    if (auto* e = with(lang)) return e;
  return first;
}

// Accepts an integer passed as a pointer or text such as "#16"; other names are refused, as
// entries are compared by number only. The limit is tested after each digit, so v cannot overflow:
// "#65536" fails, and so do "#" and "#0".
bool IdOf(LPCWSTR r, uint16_t* id) {
  if (IS_INTRESOURCE(r)) {
    *id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(r));
    return *id != 0;
  }
  if (r[0] != u'#') return false;
  uint32_t v = 0;
  size_t i = 1;
  for (; r[i]; ++i) {
    if (r[i] < u'0' || r[i] > u'9') return false;
    v = v * 10 + (r[i] - u'0');
    if (v > 0xFFFF) return false;
  }
  if (i == 1 || v == 0) return false;
  *id = static_cast<uint16_t>(v);
  return true;
}

// The text of string id in the module: pointer into the resource and length.
bool FindString(HMODULE module, UINT id, const WCHAR** text, size_t* len) {
  View v;
  DWORD err = 0;
  if (!ViewOf(module, &v, &err)) {
    SetLastError(err);
    return false;
  }
  if (id > 0xFFFF) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return false;
  }
  // Strings are stored sixteen to an entry: id 100 is in entry 100 / 16 + 1 = 7 at position 100 %
  // 16 = 4, reached by stepping over strings 0 to 3.
  const winres::Entry* e = Pick(v, 6, static_cast<uint16_t>(id / 16 + 1), -1, &err);
  if (!e) {
    SetLastError(err);
    return false;
  }
  const BYTE* p = v.data + e->offset;
  const BYTE* end = p + e->size;
  // Each string is a 16-bit length in UTF-16 units followed by the units, with no terminator. Both
  // reads are checked against the entry's end first.
  for (UINT i = 0; i <= id % 16; ++i) {
    if (end - p < 2) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return false;
    }
    uint16_t n;
    memcpy(&n, p, 2);
    p += 2;
    if (static_cast<size_t>(end - p) < static_cast<size_t>(n) * 2) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return false;
    }
    if (i == id % 16) {
      // An unused slot and an empty string look the same here, so both count as not found.
      if (n == 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
      }
      *text = reinterpret_cast<const WCHAR*>(p);
      *len = n;
      return true;
    }
    p += static_cast<size_t>(n) * 2;
  }
  return false;
}

}  // namespace

LANGID WINAPI SetThreadUILanguage(LANGID lang) {
  t_ui_language = lang;
  return lang;
}

LANGID WINAPI GetThreadUILanguage(void) { return t_ui_language ? t_ui_language : 0x0409; }

int WINAPI LoadStringW(HINSTANCE module, UINT id, LPWSTR buf, int max) {
  if (!buf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const WCHAR* text = nullptr;
  size_t len = 0;
  if (!FindString(module, id, &text, &len)) {
    if (max > 0) buf[0] = 0;
    return 0;
  }
  // With max 0, buf is the place for a pointer: the caller gets the address of the text inside the
  // resource and its length, and must not expect a terminator after the text.
  if (max == 0) {
    const WCHAR* p = text;
    memcpy(buf, &p, sizeof p);
    return static_cast<int>(len);
  }
  if (max < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // One unit is kept for the terminator: a text of 10 units with max 5 copies 4 and returns 4.
  size_t n = std::min(len, static_cast<size_t>(max) - 1);
  memcpy(buf, text, n * sizeof(WCHAR));
  buf[n] = 0;
  return static_cast<int>(n);
}

int WINAPI LoadStringA(HINSTANCE module, UINT id, LPSTR buf, int max) {
  if (!buf || max <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const WCHAR* text = nullptr;
  size_t len = 0;
  if (!FindString(module, id, &text, &len)) {
    buf[0] = 0;
    return 0;
  }
  std::u16string w(len, 0);
  memcpy(w.data(), text, len * sizeof(WCHAR));
  // Whole characters only: convert character by character until the next would not fit.
  std::string out;
  // A surrogate pair is converted as one piece, so it is not split. With max 4 there is room for 3
  // bytes: of two 2-byte characters the first is copied and the second ends the loop.
  for (size_t i = 0; i < w.size(); ++i) {
    size_t units = (w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < w.size()) ? 2 : 1;
    std::string piece = w32::files::ToAnsi(std::u16string_view(w).substr(i, units));
    if (out.size() + piece.size() > static_cast<size_t>(max) - 1) break;
    out += piece;
    i += units - 1;
  }
  memcpy(buf, out.data(), out.size());
  buf[out.size()] = 0;
  return static_cast<int>(out.size());
}

HRSRC WINAPI FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD lang) {
  uint16_t t, n;
  if (!type || !name || !IdOf(type, &t)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  if (!IdOf(name, &n)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  View v;
  DWORD err = 0;
  if (!ViewOf(module, &v, &err)) {
    SetLastError(err);
    return nullptr;
  }
  const winres::Entry* e = Pick(v, t, n, lang, &err);
  if (!e) {
    SetLastError(err);
    return nullptr;
  }
  return reinterpret_cast<HRSRC>(const_cast<winres::Entry*>(e));
}

// Takes name before type, the reverse of FindResourceExW. Language 0 allows the fallback in Pick.
HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  return FindResourceExW(module, type, name, 0);
}

namespace {

// The entry behind an HRSRC, checked against the module's directory.
const winres::Entry* EntryOf(HMODULE module, HRSRC res, View* v) {
  DWORD err = 0;
  if (!res || !ViewOf(module, v, &err)) return nullptr;
  auto* e = reinterpret_cast<const winres::Entry*>(res);
  const winres::Entry* begin = v->Entries();
  // The range test refuses handles that belong to another module's directory.
  if (e < begin || e >= begin + v->count) return nullptr;
  return e;
}

}  // namespace

HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC res) {
  View v;
  const winres::Entry* e = EntryOf(module, res, &v);
  if (!e) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  return const_cast<BYTE*>(v.data + e->offset);
}

// A loaded resource is already a pointer, so locking changes nothing and there is nothing to free.
LPVOID WINAPI LockResource(HGLOBAL data) { return data; }
BOOL WINAPI FreeResource(HGLOBAL) { return FALSE; }

DWORD WINAPI SizeofResource(HMODULE module, HRSRC res) {
  View v;
  const winres::Entry* e = EntryOf(module, res, &v);
  if (!e) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  return e->size;
}

// ---------------------------------------------------------------------------------------------
// Version resources.

namespace {

// Reads the version block of a file: its bytes, or false with the last error.
bool FileVersionBlock(LPCWSTR file, std::vector<BYTE>* out) {
  if (!file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string host;
  std::u16string_view f(file);
  if (!f.empty() && f[0] == u'/') {
    host = w32::files::ToHost(f);
  } else {
    w32::ResolvedPath r;
    DWORD err = 0;
    if (!w32::ResolveWindowsPathEx(file, &r, &err)) {
      SetLastError(err);
      return false;
    }
    if (!r.exists) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    host = r.host;
  }
  w32::modules::ElfFacts facts;
  DWORD err = 0;
  if (!w32::modules::ReadElf(host, &facts, &err)) {
    SetLastError(err);
    return false;
  }
  if (facts.kind == w32::modules::ElfKind::NotElf) {
    SetLastError(ERROR_BAD_FORMAT);
    return false;
  }
  if (!facts.has_resources) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  View v;
  v.data = facts.resources.data();
  v.size = facts.resources.size();
  winres::Header h;
  memcpy(&h, v.data, sizeof h);
  v.count = h.count;
  const winres::Entry* e = Pick(v, 16, 1, -1, &err);
  if (!e) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  if (e->size < 6) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  out->assign(v.data + e->offset, v.data + e->offset + e->size);
  return true;
}

uint16_t Rd16(const BYTE* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

size_t Align4(size_t v) { return (v + 3) & ~static_cast<size_t>(3); }

// One node of a VS_VERSIONINFO tree, located by offsets from the block start.
struct Node {
  size_t start = 0, end = 0;  // [start, end) within the block
  uint16_t value_length = 0, type = 0;
  std::u16string key;
  size_t value = 0, value_bytes = 0, children = 0;
};

// Reads one node at start: length, value length and type, then the key up to its zero, then value
// and children, each on a 4-byte boundary counted from the block's start. For a node at 0, the key
// "abc" ends at 6 + 8 = 14, so the value begins at 16.
bool ParseNode(const BYTE* block, size_t start, size_t limit, Node* n) {
  if (start + 6 > limit) return false;
  uint16_t len = Rd16(block + start);
  // The length covers the header, so less than 6 is broken; refusing it also guarantees that
  // VerQueryValueW moves forward from child to child.
  if (len < 6 || start + len > limit) return false;
  n->start = start;
  n->end = start + len;
  n->value_length = Rd16(block + start + 2);
  n->type = Rd16(block + start + 4);
  size_t p = start + 6;
  n->key.clear();
  for (;;) {
    if (p + 2 > n->end) return false;
    uint16_t c = Rd16(block + p);
    p += 2;
    if (!c) break;
    n->key.push_back(static_cast<char16_t>(c));
  }
  n->value = Align4(p);
  // For type 1 the length counts 16-bit units, otherwise bytes: 5 means 10 bytes or 5.
  n->value_bytes = n->type == 1 ? static_cast<size_t>(n->value_length) * 2 : n->value_length;
  if (n->value > n->end || n->value_bytes > n->end - n->value) {
    // A value that claims more than the node holds is cut to the node.
    n->value = std::min(n->value, n->end);
    n->value_bytes = n->end - n->value;
  }
  // May lie past end when there are no children; the loop in VerQueryValueW tests for that.
  n->children = Align4(n->value + n->value_bytes);
  return true;
}

}  // namespace

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
  if (handle) *handle = 0;
  std::vector<BYTE> block;
  if (!FileVersionBlock(file, &block)) return 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(block.size());
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR file, DWORD, DWORD len, LPVOID data) {
  if (!data || len == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<BYTE> block;
  if (!FileVersionBlock(file, &block)) return FALSE;
  size_t n = std::min<size_t>(len, block.size());
  memcpy(data, block.data(), n);
  if (n < block.size() && n >= 2) {
    // A cut copy says so in its own length, so that lookups stay within it.
    uint16_t cut = static_cast<uint16_t>(std::min<size_t>(n, Rd16(block.data())) & ~static_cast<size_t>(1));
    memcpy(data, &cut, 2);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR sub, LPVOID* out, UINT* out_len) {
  if (out_len) *out_len = 0;
  if (out) *out = nullptr;
  if (!block || !sub || !out || !out_len) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BYTE* b = static_cast<const BYTE*>(block);
  Node node;
  // The buffer's size is not passed in, so the block's own first field is the limit for the whole
  // walk.
  if (!ParseNode(b, 0, Rd16(b), &node)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::u16string_view path(sub);
  size_t i = 0;
  // Goes down one level for each part between backslashes. Empty parts are skipped, so "\" alone
  // stays at the root and returns its value.
  while (i < path.size()) {
    while (i < path.size() && path[i] == u'\\') ++i;
    if (i >= path.size()) break;
    size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    std::u16string_view want = path.substr(i, j - i);
    i = j;
    bool found = false;
    size_t c = node.children;
    while (c + 6 <= node.end) {
      Node child;
      // A broken child ends the search at this level, since its length is needed to find the next.
      if (!ParseNode(b, c, node.end, &child)) break;
      if (w32::files::EqualNoCase(child.key, want)) {
        node = child;
        found = true;
        break;
      }
      c = Align4(child.end);
    }
    if (!found) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return FALSE;
    }
  }
  *out = const_cast<BYTE*>(b + node.value);
  *out_len = node.type == 1 ? static_cast<UINT>(node.value_bytes / 2) : static_cast<UINT>(node.value_bytes);
  if (node.value_bytes == 0 && node.start != 0) {
    // A block without a value (StringFileInfo, a table): found, but nothing to hand out.
    *out_len = 0;
  }
  // A nested node without a value still counts as found; a root without one does not.
  return node.value_bytes > 0 || node.start != 0 ? TRUE : FALSE;
}
