// The options section of a cleanup run, both sides.
#include "cleanup/qsc_section.h"

#include <cstring>

#include "maintenance/patterns.h"

namespace {

// Largest data area a tool accepts from its parent: far above any option list (every text is
// at most a few KiB), so a damaged header cannot make it map or walk the unreasonable.
constexpr DWORD kMaxDataArea = 16u << 20;

// Assembled byte by byte because records sit back to back: an 11-byte record at offset 12 puts the
// next one at 23, which is not aligned. Each byte is widened before its shift so that the top one
// cannot reach an int's sign bit.
DWORD GetU32(const BYTE* p) {
  return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}

void PutU32(BYTE* p, DWORD v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
  p[2] = BYTE(v >> 16);
  p[3] = BYTE(v >> 24);
}

}  // namespace

DWORD QSCChecksum(const void* data, size_t length) { return PatternCrc(0, data, length); }

QSCSharedSection::~QSCSharedSection() {
  if (m_pView) UnmapViewOfFile(m_pView);
  CloseSectionHandle();
}

bool QSCSharedSection::Create(DWORD dataSize) {
  // One object carries one section. The size limit keeps the sum below from wrapping: a dataSize
  // of 0xFFFFFFF4 plus 12 would give 0.
  if (m_pView || m_hSection || dataSize > 0xFFFFFFFFu - kQSCSectionHeaderSize) return false;
  const DWORD total = kQSCSectionHeaderSize + dataSize;
  m_hSection = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, total, nullptr);
  if (!m_hSection) return false;
  m_pView = static_cast<BYTE*>(MapViewOfFile(m_hSection, FILE_MAP_ALL_ACCESS, 0, 0, total));
  if (!m_pView) {
    CloseSectionHandle();
    return false;
  }
  m_cbView = total;
  PutU32(m_pView, kQSCSectionHeaderSize);
  PutU32(m_pView + 4, dataSize);
  PutU32(m_pView + 8, 0);
  m_dwWriteOffset = kQSCSectionHeaderSize;
  ResetCurrentRecord();
  return true;
}

// A mapped view outlives its handle, so the records stay readable and writable after this.
// Clearing the member lets the destructor call it again.
void QSCSharedSection::CloseSectionHandle() {
  if (m_hSection) CloseHandle(m_hSection);
  m_hSection = nullptr;
}

bool QSCSharedSection::WriteRecord(const QSCRecordBase& record) {
  if (!m_pView) return false;
  const DWORD size = record.Size();
  // A size under 8 would wrap the value length below. The room left is found by subtraction, which
  // cannot wrap because the write offset never passes the end of the view.
  if (size < kQSCRecordHeaderSize || size > m_cbView - m_dwWriteOffset) return false;
  BYTE* p = m_pView + m_dwWriteOffset;
  PutU32(p, record.Id());
  PutU32(p + 4, size - kQSCRecordHeaderSize);
  // The value's bytes go in as they lie in memory, so a DWORD record relies on a little-endian
  // machine to match what GetU32 reads back.
  std::memcpy(p + kQSCRecordHeaderSize, record.Value(), size - kQSCRecordHeaderSize);
  m_dwWriteOffset += size;
  return true;
}

bool QSCSharedSection::Seal() {
  // Create's dataSize must therefore be the sum of Size() over the records, terminator included,
  // and the caller writes that terminator itself. A text "abc" takes 8 + 4 bytes and the
  // terminator 12, so dataSize is 24.
  if (!m_pView || m_dwWriteOffset != m_cbView) return false;
  PutU32(m_pView + 8, QSCChecksum(m_pView + kQSCSectionHeaderSize, m_cbView - kQSCSectionHeaderSize));
  return true;
}

bool QSCSharedSection::OpenFromParent(DWORD parentPid, HANDLE parentHandle) {
  if (m_pView || m_hSection) return false;
  m_hSection = OrvikOpenParentSection(parentPid, parentHandle);
  if (!m_hSection) return false;
  // The header says how much to map; a mapping beyond the section is refused by the system.
  auto* head = static_cast<BYTE*>(MapViewOfFile(m_hSection, FILE_MAP_READ, 0, 0, kQSCSectionHeaderSize));
  if (!head) {
    CloseSectionHandle();
    return false;
  }
  const DWORD offset = GetU32(head), dataSize = GetU32(head + 4);
  UnmapViewOfFile(head);
  // The cap also keeps header plus data from wrapping in the second mapping. The checksum is not
  // looked at here; that is left to Verify.
  if (offset != kQSCSectionHeaderSize || dataSize > kMaxDataArea) {
    SetLastError(ERROR_INVALID_DATA);
    CloseSectionHandle();
    return false;
  }
  m_pView = static_cast<BYTE*>(MapViewOfFile(m_hSection, FILE_MAP_READ, 0, 0, kQSCSectionHeaderSize + dataSize));
  if (!m_pView) {
    CloseSectionHandle();
    return false;
  }
  m_cbView = kQSCSectionHeaderSize + dataSize;
  ResetCurrentRecord();
  return true;
}

bool QSCSharedSection::Verify() const {
  if (!m_pView || m_cbView < kQSCSectionHeaderSize) return false;
  // The checksum covers only the data area, so the two header fields are compared on their own
  // with the size that was mapped.
  if (GetU32(m_pView) != kQSCSectionHeaderSize || GetU32(m_pView + 4) != m_cbView - kQSCSectionHeaderSize)
    return false;
  return GetU32(m_pView + 8) == QSCChecksum(m_pView + kQSCSectionHeaderSize, m_cbView - kQSCSectionHeaderSize);
}

void QSCSharedSection::ResetCurrentRecord() {
  m_dwCurrent = 0;
  // Records start at 12, so offset 0 is free to mean "no current record" in one member and "list
  // ended" in the other. Once ended, reading fails until this is called.
  m_dwNext = kQSCSectionHeaderSize;
}

bool QSCSharedSection::ReadNextRecord(DWORD* id) {
  if (!m_pView || m_dwNext == 0) return false;
  const DWORD at = m_dwNext;
  if (at > m_cbView || m_cbView - at < kQSCRecordHeaderSize) {
    m_dwNext = 0;
    return false;
  }
  const DWORD recId = GetU32(m_pView + at), length = GetU32(m_pView + at + 4);
  // The length is compared with the room left rather than added to the offset, since a huge length
  // could wrap the sum. With "abc" first, the record at 12 has length 4 and the next offset is 24.
  if (length > m_cbView - at - kQSCRecordHeaderSize || recId == 0) {
    // The terminator, or a record that runs past the data area: the end of the list.
    m_dwNext = 0;
    m_dwCurrent = 0;
    return false;
  }
  m_dwCurrent = at;
  m_dwNext = at + kQSCRecordHeaderSize + length;
  if (id) *id = recId;
  return true;
}

DWORD QSCSharedSection::CurrentRecordId() const { return m_dwCurrent ? GetU32(m_pView + m_dwCurrent) : 0; }

const BYTE* QSCSharedSection::CurrentValue() const {
  return m_dwCurrent ? m_pView + m_dwCurrent + kQSCRecordHeaderSize : nullptr;
}

DWORD QSCSharedSection::CurrentLength() const { return m_dwCurrent ? GetU32(m_pView + m_dwCurrent + 4) : 0; }

std::string QSCSharedSection::CurrentText() const {
  const BYTE* v = CurrentValue();
  if (!v) return std::string();
  const DWORD n = CurrentLength();
  // The search is bounded by the record's length, so a value without a NUL is taken whole and
  // never read past its end.
  const void* nul = std::memchr(v, 0, n);
  return std::string(reinterpret_cast<const char*>(v), nul ? size_t(static_cast<const BYTE*>(nul) - v) : n);
}

// On false the caller's variable keeps its earlier value.
bool QSCSharedSection::CurrentDword(DWORD* value) const {
  if (!CurrentValue() || CurrentLength() != 4) return false;
  *value = GetU32(CurrentValue());
  return true;
}
