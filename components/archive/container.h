// The container interface the deep scan walks. Each format is a ContainerReader: it recognises
// its content by the first bytes (or, inside another container, by the member's name where the
// format has no signature of its own) and reads it from memory, handing each member it finds to
// a MemberOut: Begin (name, declared size, encrypted), the member's bytes in order with Data,
// End; and the container's problems (damaged, encrypted, a limit of its own) with Problem.
// The walker behind MemberOut owns every limit (entries, bytes expanded, ratio, depth, time) and
// the nesting: a reader only stops when Data returns false or Stopped() says so.
//
// Two layer families: OLE2 compound files and the embedded objects of documents count against
// the OLE layer limit, every other container against the compressed layer limit.
//
// An executable unpacker is one more reader: it recognises the packed image and yields the
// unpacked one as its single member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace orvik::archive {

enum class Family : uint8_t { Compressed, Ole };

struct MemberInfo {
  std::string name;
  int64_t size = -1;  // declared size, -1 when the format does not say
  bool encrypted = false;
};

class MemberOut {
 public:
  virtual ~MemberOut() = default;
  // A new member (an open one is ended incomplete). False: its bytes are not wanted (skipped,
  // encrypted, a limit): the reader goes on with the next member, or stops if Stopped().
  virtual bool Begin(const MemberInfo& member) = 0;
  // The current member's next bytes. False: no more of this member is wanted.
  virtual bool Data(const void* data, size_t size) = 0;
  // The current member ends; complete: every byte of it was given.
  virtual void End(bool complete) = 0;
  // A problem of the container itself (damaged, encrypted, unsupported method).
  virtual void Problem(archive::Problem problem, const std::string& detail) = 0;
  // True: the walk of this container ends (a limit, a stop request, the time bound).
  virtual bool Stopped() = 0;
  // The content of the file named `name` (matched without regard to case) in the folder of the
  // container, for a format whose sets span several files. Only for the file on disk itself,
  // read from the folder it is in: false inside other containers, in memory, or when there is
  // no such regular file of the same owner (at most kFileReadLimit bytes).
  virtual bool ReadBeside(const std::string& name, std::vector<uint8_t>* content) {
    (void)name;
    (void)content;
    return false;
  }
};

class ContainerReader {
 public:
  virtual ~ContainerReader() = default;
  virtual const char* Name() const = 0;
  virtual Family family() const { return Family::Compressed; }
  // Whether content starting with head (n bytes: the first bytes of a file on disk, all of a
  // member held in memory) of total bytes named name is this format.
  virtual bool Sniff(const uint8_t* head, size_t n, uint64_t total, const std::string& name) const = 0;
  // The largest content this reader opens (a larger one is reported, not opened).
  virtual uint64_t MaxInput() const { return kFileReadLimit; }
  virtual void Read(const uint8_t* data, size_t size, const std::string& name, MemberOut& out) const = 0;
};

// The readers besides libarchive's formats, in the order they are tried.
const std::vector<const ContainerReader*>& Readers();

// The first reader taking this content, or null.
const ContainerReader* PickReader(const uint8_t* head, size_t n, uint64_t total, const std::string& name);

// Readers of their own translation units.
const ContainerReader& Ole2Reader();
const ContainerReader& OleNativeReader();
const ContainerReader& PowerPointReader();
const ContainerReader& MimeReader();
const ContainerReader& PdfReader();
const ContainerReader& SzddReader();
const ContainerReader& KwajReader();
const ContainerReader& ChmReader();
const ContainerReader& UuReader();
const ContainerReader& BinHexReader();
const ContainerReader& RtfReader();
const ContainerReader& ZipMethodsReader();
const ContainerReader& NsisReader();
const ContainerReader& ArjReader();
const ContainerReader& HtmlReader();
const ContainerReader& SisReader();
const ContainerReader& InstallShieldReader();
// Where a PE image's overlay starts, from its headers within the first n bytes.
bool PeOverlayStart(const uint8_t* head, size_t n, uint64_t* at);
// Whether 28 bytes are an NSIS installer's first header.
bool IsNsisFirstHeader(const uint8_t* p28);
// Whether a whole zip lists entries libarchive cannot expand (Deflate64, implode).
bool ZipHasUnreadMethods(const uint8_t* data, size_t size);

// Helpers shared by the readers.
uint16_t Le16(const uint8_t* p);
uint32_t Le32(const uint8_t* p);
bool StartsWithText(const uint8_t* h, size_t n, const char* text, size_t at = 0);
// Whether text occurs within the first n bytes (memchr on its first character: cheap on the
// content of plain files, where it seldom occurs).
bool ContainsText(const uint8_t* h, size_t n, const char* text);
// zlib data inflated and handed to `sink` in 64 KiB blocks: window_bits 15 with the zlib header,
// -15 raw deflate. Stopped when the sink said no.
enum class InflateResult { Done, Damaged, Stopped };
InflateResult InflateTo(const uint8_t* p, size_t n, int window_bits,
                        const std::function<bool(const uint8_t*, size_t)>& sink);
// Hands one member held in memory over in blocks; false when the walk stopped.
bool EmitMember(MemberOut& out, const std::string& name, const uint8_t* data, size_t size);

}  // namespace orvik::archive
