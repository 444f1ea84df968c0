// The options section the cleanup library hands to QSC.EXE: serialised option records and the
// anonymous shared section that carries them, with the operations of both sides (the library
// creates and writes it; the tool opens it from its parent, checks it and reads it).
//
// Section: u32 offset of the data area (12), u32 size of the data area, u32 checksum of the data
// area, then the records back to back: u32 id, u32 length n, n bytes of value. Booleans and
// integers are 4-byte little-endian values; a string is its text with the NUL. The records end
// with the terminator record (id 0, length 4, value 0), counted in the data size.
#pragma once

#include <memory>
#include <string>

#include "win32/windows.h"

inline constexpr DWORD kQSCSectionHeaderSize = 12;
inline constexpr DWORD kQSCRecordHeaderSize = 8;

// CRC-32 of the reflected polynomial 0xEDB88320, from 0, not inverted at the end.
DWORD QSCChecksum(const void* data, size_t length);

// One serialised option.
class QSCRecordBase {
 public:
  explicit QSCRecordBase(DWORD id) : m_dwId(id) {}
  virtual ~QSCRecordBase() = default;
  virtual const void* Value() const = 0;
  virtual DWORD Size() const = 0;  // 8 + value length
  virtual void Nop() {}
  DWORD Id() const { return m_dwId; }
  DWORD ValueLength() const { return Size() - kQSCRecordHeaderSize; }

 private:
  DWORD m_dwId;
};

class QSCStringRecord : public QSCRecordBase {
 public:
  QSCStringRecord(DWORD id, std::string text) : QSCRecordBase(id), m_text(std::move(text)) {}
  const void* Value() const override { return m_text.c_str(); }
  DWORD Size() const override { return kQSCRecordHeaderSize + DWORD(m_text.size()) + 1; }

 private:
  std::string m_text;
};

// Booleans and integers: a 4-byte value.
class QSCDwordRecord : public QSCRecordBase {
 public:
  QSCDwordRecord(DWORD id, DWORD value) : QSCRecordBase(id), m_dwValue(value) {}
  const void* Value() const override { return &m_dwValue; }
  DWORD Size() const override { return kQSCRecordHeaderSize + 4; }

 private:
  DWORD m_dwValue;
};
using QSCBoolRecord = QSCDwordRecord;
using QSCIntRecord = QSCDwordRecord;

class QSCSectionBase {
 public:
  virtual ~QSCSectionBase() = default;
  // Library side.
  virtual bool Create(DWORD dataSize) = 0;
  virtual void CloseSectionHandle() = 0;
  // Tool side: maps the section that process parentPid knows as handle parentHandle.
  virtual bool OpenFromParent(DWORD parentPid, HANDLE parentHandle) = 0;
  // Moves to the next record; false at the terminator or at the end of the data area.
  virtual bool ReadNextRecord(DWORD* id) = 0;
  virtual void ResetCurrentRecord() = 0;
  virtual DWORD CurrentRecordId() const = 0;
  virtual bool WriteRecord(const QSCRecordBase& record) = 0;
  virtual HANDLE SectionHandle() const = 0;
  virtual DWORD HeaderSize() const { return kQSCSectionHeaderSize; }
};

class QSCSharedSection : public QSCSectionBase {
 public:
  QSCSharedSection() = default;
  ~QSCSharedSection() override;  // unmaps the view and closes the handle
  QSCSharedSection(const QSCSharedSection&) = delete;
  QSCSharedSection& operator=(const QSCSharedSection&) = delete;

  // An anonymous read-write section of 12 + dataSize bytes, mapped whole, header written with
  // checksum 0; records then follow with WriteRecord and Seal stores the checksum.
  bool Create(DWORD dataSize) override;
  void CloseSectionHandle() override;
  bool OpenFromParent(DWORD parentPid, HANDLE parentHandle) override;
  bool ReadNextRecord(DWORD* id) override;
  void ResetCurrentRecord() override;
  DWORD CurrentRecordId() const override;
  bool WriteRecord(const QSCRecordBase& record) override;
  HANDLE SectionHandle() const override { return m_hSection; }

  // Library side: computes the checksum of the data area and stores it in the header. True
  // when the records written fill the data area exactly.
  bool Seal();
  // Tool side: the header's offset is 12, its size fits the mapping and the checksum matches.
  bool Verify() const;
  // The current record's value (valid until the section goes) and its length.
  const BYTE* CurrentValue() const;
  DWORD CurrentLength() const;
  // The current record's value as text (a string record without its NUL) or as a DWORD
  // (false when its length is not 4).
  std::string CurrentText() const;
  bool CurrentDword(DWORD* value) const;
  // The whole section, header included.
  const BYTE* View() const { return m_pView; }
  DWORD ViewSize() const { return m_cbView; }

 private:
  HANDLE m_hSection = nullptr;
  BYTE* m_pView = nullptr;
  DWORD m_cbView = 0;
  DWORD m_dwWriteOffset = 0;  // next write, from the start of the section
  DWORD m_dwCurrent = 0;      // offset of the current record, 0 before the first
  DWORD m_dwNext = 0;         // offset of the record ReadNextRecord reads next
};
