// Test containers of every format the walk opens, each holding a payload: made at test time
// with the tools that write the formats (zip, 7z, gcab, msibuild, uuencode, binhex, mpack,
// qpdf, makensis, arj),
// with libgsf's OLE2 writer, or byte by byte where no tool writes the format.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace orvik::test::containers {

// The test signature's bytes ("<<ORVIK-SIG") and the pattern source line that detects them.
inline const std::string kSig = "<<ORVIK-SIG";
inline const char kSigSource[] = "signature Test.Sig Virus 3c3c4f5256494b2d534947\n";
// A payload: some text around the signature.
std::string Payload();

// Runs a shell command in dir; the command's standard output, or "" and a test failure.
std::string Run(const std::string& dir, const std::string& command);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

// Builders: each returns the container's bytes holding the given member.
std::string Zip(const std::string& name, const std::string& content);
// Zip entries written with Deflate64 (7z), not read by libarchive.
std::string ZipDeflate64(const std::string& name, const std::string& content);
// A zip of one imploded entry (an encoder of our own: no tool writes implode any more).
std::string ZipImplode(const std::string& name, const std::string& content);
std::string Cab(const std::string& name, const std::string& content);
std::string Msi(const std::string& stream, const std::string& content);
std::string Ole2(const std::vector<std::pair<std::string, std::string>>& streams);
// [MS-OVBA] compression (literals and copy tokens) and a Word document holding one VBA module.
std::string OvbaCompress(const std::string& in);
std::string VbaDocument(const std::string& module, const std::string& source);
// The same with the module's compressed source as given (to damage it on purpose).
std::string VbaDocumentCompressed(const std::string& module, const std::string& compressed);
std::string Ole10Native(const std::string& name, const std::string& content);  // an OLE2 file
std::string PowerPoint(const std::string& embedded, bool compressed = true);   // an OLE2 file
std::string Rtf(const std::string& name, const std::string& content);
std::string MimeBase64(const std::string& name, const std::string& content);
std::string MimeQuotedPrintable(const std::string& name, const std::string& content);
std::string Mbox(const std::vector<std::pair<std::string, std::string>>& attachments);
std::string Uuencode(const std::string& name, const std::string& content, bool base64 = false);
std::string MailWithUuencodedBody(const std::string& name, const std::string& content);
std::string BinHex(const std::string& name, const std::string& content);
std::string Pdf(const std::string& name, const std::string& content);
std::string Szdd(const std::string& content, char missing);
std::string SzddBomb(size_t expanded);
std::string Kwaj(const std::string& content);
// A Symbian installation file (release 6, UTF-16 names) installing one file, compressed or not.
std::string Sis(const std::string& dest, const std::string& content, bool compressed);
// An HTML page carrying the content as a base64 data URL (a download link).
std::string HtmlDataUrl(const std::string& name, const std::string& content);
// An ARJ archive (arj) of one file with the given method (0 stored, 1-3, 4).
std::string Arj(const std::string& name, const std::string& content, int method);
// An NSIS installer (makensis) installing one file: zlib blocks, or solid LZMA.
std::string Nsis(const std::string& name, const std::string& content, bool solid_lzma);
// A CHM help file with one file stored in its uncompressed section.
std::string Chm(const std::string& name, const std::string& content);
std::string BinHexRunBomb(size_t expanded);
// An InstallShield cabinet (byte by byte, after the layout libunshield reads: no tool writes
// them) of the given major version (5: 32-bit file descriptors in the file table; 6 and later:
// 64-bit descriptors after it; 17 and later: UTF-16 names), its files in directory "bin",
// stored or in chunks of raw deflate, obfuscated or not. hdr: the header goes there (the set's
// data1.hdr) and the cabinet holds none. volume: the descriptors' volume number (6 and later).
struct IsMember {
  std::string name, content;
  bool compressed = true, obfuscated = false;
};
std::string InstallShield(int major, const std::vector<IsMember>& files, std::string* hdr = nullptr, int volume = 1);

// The table: each format at depth 1, a nested case per family, damaged and truncated ones, a
// bomb per decompressor.
struct Case {
  std::string id;
  std::string disk_name;   // the file's Windows name
  std::function<std::string()> make;
  // A detection expected: the member's name (a prefix when it ends with '*') and its depth.
  std::string member;
  int depth = 0;
  // Otherwise (or as well) a problem expected; outer_sig: the signature is appended to the
  // file's own bytes (the outer scan must still find it).
  bool expect_problem = false;
  archive::Problem problem = archive::Problem::Damaged;
  bool outer_sig = false;
  std::function<void(archive::Limits&)> limits;
};
const std::vector<Case>& Table();
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.id; }
archive::Limits DefaultLimits();

}  // namespace orvik::test::containers
