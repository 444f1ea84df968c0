/*
 * Makes sample files of many container formats around a payload that carries a signature, and
 * lists them in Table() with the member and depth, or the problem, that a walk should report. Each
 * builder returns the finished file as a string, so nesting is a matter of passing one builder's
 * result to another as content. Some formats are written byte by byte with Put16 and Put32, some
 * by command-line tools that Run starts in a fresh Scratch folder, and the OLE2 ones by libgsf
 * through Ole2. Failures inside a builder show up as gtest expectations, so builders belong inside
 * a running test.
 */
#include "container_fixtures.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvik_test.h"

namespace fs = std::filesystem;

namespace orvik::test::containers {

// The signature stands between other text, so it is neither at the start nor at the end of what a
// scanner gets to see.
std::string Payload() { return "dropped payload: " + kSig + " end of payload\n"; }

// A file that cannot be opened gives an empty string and no error, so a tool that wrote nothing
// leads to an empty fixture.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// The stream is a temporary that closes at the end of the statement, so the data is in the file
// before a tool is started on it.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

namespace {

// A fresh folder for one tool run.
std::string Scratch() {
  // The process id and the counter together give each call its own folder, so output names such as
  // out.zip can be reused without meeting an older file.
  static int n = 0;
  std::string d = TestRoot() + "/fixture-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  fs::create_directories(d);
  return d;
}

// Low byte first, so 0x1011 is written as 11 10. BinHexRunBomb needs the opposite order and pushes
// its bytes itself.
void Put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, uint16_t(v & 0xFFFF));
  Put16(s, uint16_t(v >> 16));
}

std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size and not i < size - 2, which would wrap around for inputs shorter than
  // two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(t[(v >> (6 * k)) & 63]);
  }
  // One or two bytes are left over, padded with zero bits and then with '='. A lone "M" gives
  // "TQ==", and "Ma" gives "TWE=".
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | (i + 1 < in.size() ? uint8_t(in[i + 1]) << 8 : 0);
    out.push_back(t[(v >> 18) & 63]);
    out.push_back(t[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? t[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The packager's native data of a file.
std::string Package(const std::string& name, const std::string& content) {
  std::string p;
  Put16(p, 2);
  // Adding '\0' as a char really appends a zero byte, whereas a string literal would end before
  // it. The names in this format are zero-terminated.
  p += name + '\0';
  p += "C:\\Users\\x\\" + name + '\0';
  Put32(p, 0x00030000);
  std::string tmp = "C:\\Temp\\" + name + '\0';
  // The length counts the terminator: for "inner.com" the temporary path has 17 characters, so 18
  // is written.
  Put32(p, uint32_t(tmp.size()));
  p += tmp;
  Put32(p, uint32_t(content.size()));
  p += content;
  return p;
}

std::string Deflate(const std::string& in) {
  // n goes in as the room available, which compressBound makes large enough for any input of this
  // size, and comes back as the length used. The result has the zlib header and checksum, unlike
  // that of RawDeflate.
  uLongf n = compressBound(uLong(in.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                      uLong(in.size()), 9),
            Z_OK);
  out.resize(n);
  return out;
}

}  // namespace

// Runs a shell command inside dir and returns what it printed. Error output is discarded, and a
// non-zero exit status fails the test, though the output read so far is still returned. dir and
// the file names that callers quote must not contain a single quote, since they are pasted between
// such quotes.
std::string Run(const std::string& dir, const std::string& command) {
  std::string full = "cd '" + dir + "' && " + command + " 2>/dev/null";
  FILE* p = popen(full.c_str(), "r");
  EXPECT_TRUE(p) << command;
  if (!p) return {};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output has been read to its end by now, so the child cannot be stuck on a full pipe while
  // pclose waits for it.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << command;
  return out;
}

std::string Zip(const std::string& name, const std::string& content) {
  std::string d = Scratch();
  WriteAll(d + "/" + name, content);
  // The name is relative because Run changes into the folder first, so the archive stores it
  // without a path.
  Run(d, "zip -q -9 out.zip '" + name + "'");
  return ReadAll(d + "/out.zip");
}

std::string ZipDeflate64(const std::string& name, const std::string& content) {
  std::string d = Scratch();
  WriteAll(d + "/" + name, content);
  // A second file beside the payload, so a reader also has to get past an entry that is not the
  // one wanted.
  WriteAll(d + "/readme.txt", std::string(5000, 'r'));
  Run(d, "7z a -bd -tzip -mm=Deflate64 out.zip readme.txt '" + name + "' >/dev/null");
  return ReadAll(d + "/out.zip");
}

std::string ZipImplode(const std::string& name, const std::string& content) {
  // No tool writes implode any more: an encoder of our own, after APPNOTE, with three trees of
  // equal lengths (literals 8 bits, lengths and distances 6), the 4 KiB window, greedy matches.
  // With equal lengths the tree gives value i the code (values - 1 - i), read MSB first.
  std::string bits_out;
  // acc collects bits from its lowest position upward, and nbits says how many it holds. Between
  // calls nbits is 0 to 7, because raw puts out a byte as soon as eight are there.
  uint32_t acc = 0;
  int nbits = 0;
  auto raw = [&](uint32_t v, int k) {  // LSB first
    for (int i = 0; i < k; ++i) {
      acc |= ((v >> i) & 1u) << nbits;
      if (++nbits == 8) bits_out.push_back(char(acc)), acc = 0, nbits = 0;
    }
  };
  // With 256 values, 'A' (65) gets the code 190, or 10111110, sent from its left end. With 64
  // values, 0 gives six ones and 63 gives six zeros. Each bit goes through raw on its own, because
  // raw by itself would reverse the order.
  auto code = [&](uint32_t value, int values, int len) {  // MSB first
    uint32_t c = uint32_t(values - 1) - value;
    for (int i = len - 1; i >= 0; --i) raw((c >> i) & 1u, 1);
  };
  // A tree starts with its number of bytes less one. In each further byte the high half is a count
  // less one and the low half a code length less one: 0xF7 stands for 16 codes of 8 bits, and 16
  // such bytes cover all 256 literals. The length and distance trees are identical, so their order
  // makes no difference.
  std::string trees;
  trees.push_back(char(15));
  trees += std::string(16, char(0xF7));  // 256 values of 8 bits
  for (int t = 0; t < 2; ++t) {
    trees.push_back(char(3));
    trees += std::string(4, char(0xF5));  // 64 values of 6 bits
  }
  const char* c = content.data();
  size_t n = content.size();
  for (size_t p = 0; p < n;) {
    size_t best = 0, best_d = 0;
    // The distance cannot reach back before the start of the content. A match may be longer than
    // its distance and so overlap itself, which is how the run of 'z' in the test text is packed.
    // The comparison below is strict, so among equal matches the nearest wins.
    for (size_t d = 1; d <= p && d <= 4096; ++d) {
      size_t l = 0;
      while (l < 3 + 63 + 255 && p + l < n && c[p + l] == c[p + l - d]) ++l;
      if (l > best) best = l, best_d = d;
    }
    // 3 is the shortest match this form can express; the length is written less 3. Anything
    // shorter goes out as literals.
    if (best >= 3) {
      raw(0, 1);
      // The distance is stored less one, its low 6 bits as they are and the upper 6 through the
      // tree. A distance of 100 becomes 99, which is 35 in the low part and 1 in the upper.
      uint32_t d = uint32_t(best_d - 1);
      raw(d & 63, 6);
      code(d >> 6, 64, 6);
      uint32_t l = uint32_t(best - 3);
      // 63 is an escape that says another 8 bits follow. A match of 100 bytes gives l = 97,
      // written as code 63 and then 34. The longest match, 321, gives 318 and so 255, the most
      // that 8 bits can hold.
      if (l >= 63) {
        code(63, 64, 6);
        raw(l - 63, 8);
      } else {
        code(l, 64, 6);
      }
      p += best;
    } else {
      raw(1, 1);
      code(uint8_t(c[p]), 256, 8);
      ++p;
    }
  }
  // The last partial byte is written with its unused high bits zero.
  if (nbits) bits_out.push_back(char(acc));
  std::string data = trees + bits_out;
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
  // Local and central headers share their middle fields, so one function writes both. The central
  // form adds a version in front and 14 bytes before the name, giving 46 bytes against 30, plus
  // the name.
  auto header = [&](bool central) {
    std::string h = central ? std::string("PK\x01\x02", 4) : std::string("PK\x03\x04", 4);
    if (central) Put16(h, 0x0014);
    Put16(h, 0x000A);  // version needed
    Put16(h, 0x0004);  // flags: literal tree, 4 KiB window
    Put16(h, 6);       // implode
    Put32(h, 0);       // time, date
    Put32(h, crc);
    Put32(h, uint32_t(data.size()));
    Put32(h, uint32_t(content.size()));
    Put16(h, uint16_t(name.size()));
    Put16(h, 0);
    if (central) {
      Put16(h, 0);  // comment
      Put16(h, 0);  // disk
      Put16(h, 0);  // internal attributes
      Put32(h, 0);  // external attributes
      Put32(h, 0);  // local header offset
    }
    return h + name;
  };
  // The end record names one entry, the directory's size, and its offset, which equals the size of
  // the local part because the directory follows it directly.
  std::string local = header(false) + data, cd = header(true), end("PK\x05\x06", 4);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, 1);
  Put16(end, 1);
  Put32(end, uint32_t(cd.size()));
  Put32(end, uint32_t(local.size()));
  Put16(end, 0);
  return local + cd + end;
}

std::string Cab(const std::string& name, const std::string& content) {
  std::string d = Scratch();
  WriteAll(d + "/" + name, content);
  Run(d, "gcab -c -z out.cab '" + name + "'");
  return ReadAll(d + "/out.cab");
}

std::string Msi(const std::string& stream, const std::string& content) {
  std::string d = Scratch();
  WriteAll(d + "/in", content);
  // The file is always called "in"; the name under which it is found in the package is the
  // separate stream argument.
  Run(d, "msibuild out.msi -a '" + stream + "' in");
  return ReadAll(d + "/out.msi");
}

std::string Ole2(const std::vector<std::pair<std::string, std::string>>& streams) {
  gsf_init();
  GsfOutput* mem = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(mem);
  // "A/B/Name": a stream inside storages, each storage made once and closed at the end.
  std::vector<std::pair<std::string, GsfOutfile*>> storages;
  // Walks the path one slash at a time and returns the innermost storage with the rest of the
  // name. "Macros/VBA/dir" finds or creates "Macros", then "Macros/VBA", and returns the latter
  // with "dir". Without a slash the result is the root and the whole name. Storages are looked up
  // by full path, so equal names under different parents stay apart.
  auto storage = [&](const std::string& path) {
    GsfOutfile* parent = ole;
    std::string at;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      at = path.substr(0, slash);
      GsfOutfile* found = nullptr;
      for (auto& [p, f] : storages)
        if (p == at) found = f;
      if (!found) {
        found = GSF_OUTFILE(gsf_outfile_new_child(parent, path.substr(start, slash - start).c_str(), TRUE));
        storages.push_back({at, found});
      }
      parent = found;
    }
    return std::make_pair(parent, path.substr(start));
  };
  for (auto& [name, content] : streams) {
    auto [parent, leaf] = storage(name);
    GsfOutput* s = gsf_outfile_new_child(parent, leaf.c_str(), FALSE);
    gsf_output_write(s, content.size(), reinterpret_cast<const guint8*>(content.data()));
    // A stream is closed before its reference is dropped, and before the next one is opened.
    gsf_output_close(s);
    g_object_unref(s);
  }
  // A storage is always added after its parent, so going backwards closes the inner ones first and
  // no parent is closed while a child is open.
  for (auto it = storages.rbegin(); it != storages.rend(); ++it) {
    gsf_output_close(GSF_OUTPUT(it->second));
    g_object_unref(it->second);
  }
  // Closing the root completes the OLE2 file in mem, so the bytes can be read only after this.
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  // The bytes belong to mem, so they are copied into the string before mem is released.
  std::string out(reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(mem))),
                  size_t(gsf_output_size(mem)));
  g_object_unref(mem);
  return out;
}

std::string OvbaCompress(const std::string& in) {
  // Chunks of up to 4096 bytes, each with literals and copy tokens (greedy longest match).
  std::string out(1, '\x01');
  // Each chunk is packed on its own: positions count from its start, so no copy token reaches back
  // into the chunk before.
  for (size_t base = 0; base < in.size() || base == 0; base += 4096) {
    size_t n = std::min<size_t>(4096, in.size() - base);
    const char* c = in.data() + base;
    std::string body;
    size_t p = 0;
    while (p < n) {
      // One flag byte precedes up to eight items. It is added as zero and a bit is set for each
      // item that turns out to be a copy token. An index is kept because body moves as it grows.
      size_t flag_at = body.size();
      body.push_back('\0');
      for (int bit = 0; bit < 8 && p < n; ++bit) {
        // How the 16 bits of a token are split depends on the position in the chunk. At p = 100
        // seven bits are enough for the offset, since 128 >= 100, and nine are left for the
        // length, so max_len is 511 + 3 = 514. A reader works out the same split from its own
        // position.
        int bits = 4;
        while (bits < 12 && (size_t(1) << bits) < p) ++bits;
        size_t max_len = (0xFFFFu >> bits) + 3, best = 0, best_off = 0;
        for (size_t off = 1; off <= p && off <= (size_t(1) << bits); ++off) {
          size_t l = 0;
          while (l < max_len && p + l < n && c[p + l] == c[p + l - off]) ++l;
          if (l > best) best = l, best_off = off;
        }
        if (best >= 3) {
          // Offset less one on top, length less three below. At p = 100, offset 20 and length 5
          // give 19 << 9 | 2, which is 0x2602.
          uint16_t token = uint16_t(((best_off - 1) << (16 - bits)) | (best - 3));
          Put16(body, token);
          body[flag_at] = char(body[flag_at] | (1 << bit));
          p += best;
        } else {
          body.push_back(c[p++]);
        }
      }
    }
    // The low 12 bits hold the chunk's size less 3, where the size includes these two header
    // bytes. A body of 10 bytes gives 9, so the header is 0xB009.
    Put16(out, uint16_t((body.size() + 2 - 3) | 0xB000));  // compressed, signature 3
    out += body;
    if (in.empty()) break;
  }
  return out;
}

// Takes the module source already compressed, so that a caller can also supply a stream it made in
// some other way. The dir stream tells a reader which modules exist, in which stream each is kept
// and where its source starts. It is compressed by the same method as the source.
std::string VbaDocumentCompressed(const std::string& module, const std::string& compressed) {
  auto rec = [](std::string& s, uint16_t id, const std::string& data) {
    Put16(s, id);
    Put32(s, uint32_t(data.size()));
    s += data;
  };
  std::string dir, u32(4, '\0');
  rec(dir, 0x0001, std::string("\x01\0\0\0", 4));  // PROJECTSYSKIND: win32
  // This record does not go through rec, because its size field says 4 although six bytes follow,
  // a 4-byte major and a 2-byte minor version. A reader that trusts the size loses its place by
  // two bytes.
  Put16(dir, 0x0009);                                 // PROJECTVERSION
  Put32(dir, 4);
  Put32(dir, 0x5A);
  Put16(dir, 2);
  rec(dir, 0x000F, std::string("\x01\0", 2));  // PROJECTMODULES
  rec(dir, 0x0019, module);                     // MODULENAME
  rec(dir, 0x001A, module);                     // MODULESTREAMNAME
  std::string wide;
  // A zero after each byte makes UTF-16 of plain ASCII names; other characters would come out
  // wrong.
  for (char ch : module) wide += ch, wide += '\0';
  rec(dir, 0x0032, wide);
  // The filler forces a reader to use MODULEOFFSET: reading the stream from its start would meet
  // 333 bytes of 0xCC and no compressed source.
  const std::string cache(333, '\xCC');  // the module's performance cache before its source
  std::string off;
  Put32(off, uint32_t(cache.size()));
  rec(dir, 0x0031, off);  // MODULEOFFSET
  rec(dir, 0x002B, "");   // module terminator
  rec(dir, 0x0010, "");   // dir terminator
  // The stream's name under Macros/VBA has to be the same module name as in the records above,
  // since that is how the source is found.
  return Ole2({{"WordDocument", "plain text of the document"},
               {"Macros/VBA/dir", OvbaCompress(dir)},
               {"Macros/VBA/_VBA_PROJECT", std::string("\xCC\x61\xFF\xFF\x00", 5)},
               {"Macros/VBA/" + module, cache + compressed}});
}

std::string VbaDocument(const std::string& module, const std::string& source) {
  return VbaDocumentCompressed(module, OvbaCompress(source));
}

// The package is stored behind a 4-byte length in a stream of an OLE2 file.
std::string Ole10Native(const std::string& name, const std::string& content) {
  std::string pkg = Package(name, content);
  std::string stream;
  Put32(stream, uint32_t(pkg.size()));
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the C of CompObj is one.
  return Ole2({{"\x01" "CompObj", "package"}, {"\x01" "Ole10Native", stream + pkg}});
}

std::string PowerPoint(const std::string& embedded, bool compressed) {
  // DocumentContainer (a container record) holding ExObjList ... and the object's storage atom.
  std::string atom;
  if (compressed) {
    std::string z = Deflate(embedded);
    Put16(atom, 0x0010);  // recVer 0, recInstance 1
    Put16(atom, 0x1011);
    // The record's length covers the 4-byte unpacked size as well as the zlib data. Only the
    // instance in the first field tells this form from the plain one; the record type is the same
    // in both.
    Put32(atom, uint32_t(4 + z.size()));
    Put32(atom, uint32_t(embedded.size()));
    atom += z;
  } else {
    Put16(atom, 0x0000);
    Put16(atom, 0x1011);
    Put32(atom, uint32_t(embedded.size()));
    atom += embedded;
  }
  std::string other;  // an unrelated atom before it
  Put16(other, 0x0000);
  Put16(other, 0x0FF5);
  Put32(other, 4);
  Put32(other, 7);
  std::string doc;
  Put16(doc, 0x000F);
  Put16(doc, 0x03E8);
  // The container holds just the 12-byte atom made above, and the object's atom follows after it.
  // A reader has to step over whole records by their lengths to get there.
  Put32(doc, uint32_t(other.size()));
  doc += other;
  return Ole2({{"Current User", std::string(20, '\0')}, {"PowerPoint Document", doc + atom}});
}

std::string Rtf(const std::string& name, const std::string& content) {
  std::string native = Package(name, content);
  std::string obj;
  Put32(obj, 0x00000501);  // OLEVersion
  Put32(obj, 2);           // embedded
  std::string cls = std::string("Package") + '\0';
  // The class name is counted with its terminator, so "Package" gives 8.
  Put32(obj, uint32_t(cls.size()));
  obj += cls;
  Put32(obj, 0);  // topic
  Put32(obj, 0);  // item
  Put32(obj, uint32_t(native.size()));
  obj += native;
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (size_t i = 0; i < obj.size(); ++i) {
    h.push_back(hex[uint8_t(obj[i]) >> 4]);
    h.push_back(hex[uint8_t(obj[i]) & 15]);
    // A line break after every 64 bytes, or 128 digits, so a reader has to skip white space inside
    // the hex data.
    if (i % 64 == 63) h += "\r\n";
  }
  return "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\pard Text before.\\par\n{\\object\\objemb\\objw100\\objh100"
         "{\\*\\objclass Package}{\\*\\objdata\r\n" + h + "\r\n}{\\result {\\pict\\wmetafile8 0102}}}\\par}\r\n";
}

std::string MimeBase64(const std::string& name, const std::string& content) {
  std::string d = Scratch();
  WriteAll(d + "/" + name, content);
  Run(d, "mpack -s 'your invoice' -o out.eml '" + name + "'");
  return ReadAll(d + "/out.eml");
}

// Encodes '=' and everything outside the range 32 to 126, line ends included, so the payload's
// newline becomes "=0A" and the encoded part is one long line. The loop variable is unsigned so
// that bytes from 128 up give two digits; a negative value would print as more.
std::string MimeQuotedPrintable(const std::string& name, const std::string& content) {
  std::string qp;
  for (unsigned char c : content) {
    if (c == '=' || c < 32 || c > 126) {
      char b[4];
      snprintf(b, sizeof b, "=%02X", c);
      qp += b;
    } else {
      qp.push_back(char(c));
    }
  }
  return "From: a@example.org\r\nTo: b@example.org\r\nSubject: qp\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
         "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: quoted-printable\r\n"
         "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" + qp + "\r\n--b1--\r\n";
}

std::string Mbox(const std::vector<std::pair<std::string, std::string>>& attachments) {
  std::string out;
  int i = 0;
  for (auto& [name, content] : attachments) {
    // Counting starts at 1, so the third attachment belongs to the third message. The mbox case in
    // Table relies on this with its member "message3/inner.com".
    ++i;
    out += "From sender" + std::to_string(i) + "@example.org Thu Dec 17 10:00:00 2026\n";
    out += "From: sender" + std::to_string(i) + "@example.org\nSubject: m" + std::to_string(i) +
           "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"z\"\n\n--z\nContent-Type: text/plain\n\n"
           "see attached\n--z\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
           "Content-Disposition: attachment; filename=\"" + name + "\"\n\n";
    std::string b = Base64(content);
    // Base64 lines of 76 characters, the most that MIME allows. The blank line written after the
    // closing boundary separates the message from the next "From " line.
    for (size_t k = 0; k < b.size(); k += 76) out += b.substr(k, 76) + "\n";
    out += "--z--\n\n";
  }
  return out;
}

// The tool prints its result, so it is Run's return value and no output file is read. The name in
// the result is the argument, not that of the input file "in".
std::string Uuencode(const std::string& name, const std::string& content, bool base64) {
  std::string d = Scratch();
  WriteAll(d + "/in", content);
  return Run(d, std::string("uuencode ") + (base64 ? "-m " : "") + "in '" + name + "'");
}

// The encoded file stands in the plain body between ordinary lines, and no MIME header announces
// it, so it can be found only by looking at the text itself.
std::string MailWithUuencodedBody(const std::string& name, const std::string& content) {
  return "From: a@example.org\nTo: b@example.org\nSubject: old style\n\nHere it is:\n\n" +
         Uuencode(name, content) + "\nbye\n";
}

std::string BinHex(const std::string& name, const std::string& content) {
  std::string d = Scratch();
  WriteAll(d + "/" + name, content);
  return Run(d, "binhex -d '" + name + "'");
}

std::string Pdf(const std::string& name, const std::string& content) {
  std::string d = Scratch();
  WriteAll(d + "/" + name, content);
  Run(d, "qpdf --empty --add-attachment '" + name + "' -- out.pdf");
  return ReadAll(d + "/out.pdf");
}

// Uses literals only: each group of eight bytes gets a flag byte of 0xFF, and the last group may
// be shorter. The header is 14 bytes: 8 of signature, the two characters and the unpacked length.
// missing is the last letter of the original name, so "inner.co_" with 'm' stands for "inner.com".
std::string Szdd(const std::string& content, char missing) {
  std::string s("SZDD\x88\xf0\x27\x33", 8);
  s.push_back('A');
  s.push_back(missing);
  Put32(s, uint32_t(content.size()));
  for (size_t i = 0; i < content.size(); i += 8) {
    s.push_back(char(0xFF));  // eight literals
    s += content.substr(i, 8);
  }
  return s;
}

std::string SzddBomb(size_t expanded) {
  std::string s("SZDD\x88\xf0\x27\x33", 8);
  s.push_back('A');
  s.push_back('x');
  Put32(s, uint32_t(expanded));
  // Each group is 17 bytes long and expands to 8 * 18 = 144, a ratio of about 8.5. The output is
  // rounded up to whole groups, so it can run a little past expanded.
  for (size_t out = 0; out < expanded; out += 8 * 18) {
    s.push_back('\0');  // eight matches of 18 bytes from the window
    for (int k = 0; k < 8; ++k) {
      s.push_back('\0');
      s.push_back(char(0x0F));
    }
  }
  return s;
}

std::string Kwaj(const std::string& content) {
  std::string s("KWAJ\x88\xf0\x27\xd1", 8);
  Put16(s, 0);   // stored
  // 8 bytes of signature and three 16-bit fields make 14, so the data starts right after the
  // header.
  Put16(s, 14);  // data offset
  Put16(s, 0);   // no optional headers
  return s + content;
}

std::string Nsis(const std::string& name, const std::string& content, bool solid_lzma) {
  std::string d = Scratch();
  WriteAll(d + "/" + name, content);
  // The script installs one file. With /SOLID everything is compressed as one stream, so a reader
  // has to unpack from its start to reach the file; with zlib the file is compressed on its own.
  WriteAll(d + "/setup.nsi", std::string("OutFile \"setup.exe\"\n") +
                                 (solid_lzma ? "SetCompressor /SOLID lzma\n" : "SetCompressor zlib\n") +
                                 "Section\nSetOutPath $TEMP\nFile \"" + name + "\"\nSectionEnd\n");
  Run(d, "makensis -V1 setup.nsi >/dev/null");
  return ReadAll(d + "/setup.exe");
}

std::string Arj(const std::string& name, const std::string& content, int method) {
  std::string d = Scratch();
  WriteAll(d + "/" + name, content);
  Run(d, "arj a -y -m" + std::to_string(method) + " out.arj '" + name + "' >/dev/null");
  return ReadAll(d + "/out.arj");
}

// The download attribute holds a file name, but Table expects "data1.octet-stream", which is made
// from a number and the MIME subtype in the URL.
std::string HtmlDataUrl(const std::string& name, const std::string& content) {
  return "<!DOCTYPE html>\n<html><head><title>invoice</title></head><body>\n<p>Your document:</p>\n"
         "<a download=\"" + name + "\" href=\"data:application/octet-stream;base64," + Base64(content) +
         "\">open</a>\n</body></html>\n";
}

std::string Sis(const std::string& dest, const std::string& content, bool compressed) {
  std::string data = compressed ? Deflate(content) : content;
  std::string wide;
  for (char c : dest) wide += c, wide += '\0';
  // Everything is laid out in advance: a 100-byte header, one file record of 48 bytes, the name,
  // then the data. For "c:\inner.app" the name starts at 148 and, at 24 bytes in UTF-16, the data
  // at 172. A field added to the record has to be added to record_size as well, or both offsets go
  // wrong.
  const uint32_t header = 0x64, records = header, record_size = 4 + 6 * 4 + 4 + 4 + 4 + 8;
  const uint32_t name_at = records + record_size, data_at = name_at + uint32_t(wide.size());
  std::string s;
  Put32(s, 0x10201234);  // the application's UID
  Put32(s, 0x10003A12);
  Put32(s, 0x10000419);
  Put32(s, 0);  // UID checksum
  Put16(s, 0);  // checksum
  Put16(s, 1);  // languages
  Put16(s, 1);  // files
  Put16(s, 0);  // requisites
  Put16(s, 0);  // installation language
  Put16(s, 0);
  Put16(s, 0);
  Put16(s, 0);
  Put32(s, 200);                                   // installer version
  // The bit with value 8 says that the data is not compressed, so it is set in the stored case.
  Put16(s, uint16_t(1 | (compressed ? 0 : 8)));    // options: UTF-16 names, compression
  Put16(s, 0);                                     // type
  Put16(s, 1);
  Put16(s, 0);
  Put32(s, 0);                                     // variant
  Put32(s, 0);                                     // languages pointer
  Put32(s, records);                               // files pointer
  // The fields so far take 56 bytes; the rest of the header is filled with zeros so that the
  // record starts where the files pointer says.
  s.resize(header, '\0');
  Put32(s, 0);  // a simple file
  Put32(s, 0);  // standard file
  Put32(s, 0);  // details
  Put32(s, 0);  // source name (none)
  Put32(s, 0);
  Put32(s, uint32_t(wide.size()));
  Put32(s, name_at);
  Put32(s, uint32_t(data.size()));
  Put32(s, data_at);
  // Differs from the stored size above only when the data is compressed.
  Put32(s, uint32_t(content.size()));  // original length
  Put32(s, 0);                         // MIME type
  Put32(s, 0);
  return s + wide + data;
}

namespace {

// One chunk of raw deflate, ended with a final block.
std::string RawDeflate(const std::string& in) {
  z_stream z{};
  // Negative window bits leave out the zlib header and checksum; each InstallShield chunk holds
  // bare deflate data.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, uLong(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  // The buffer comes from deflateBound, so a single call with Z_FINISH can take all the input and
  // end the stream. Any other result fails the test.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void Put64(std::string& s, uint64_t v) {
  Put32(s, uint32_t(v));
  Put32(s, uint32_t(v >> 32));
}

// Overwrites four bytes in place, low byte first. The string has to reach at least to at + 4
// already, as it is not extended.
void Set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

// Returns the 16 raw bytes of the digest, not hex text.
std::string Md5(const std::string& in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

// Builds a cabinet of the given major version. With hdr null everything goes into the returned
// string. Otherwise the descriptor is written to *hdr, and the returned cabinet has only its
// headers and the data. The stored data and names are made first, then the descriptor region,
// which needs to know where the data will start. volume is written only into the descriptors of
// versions after 5.
std::string InstallShield(int major, const std::vector<IsMember>& files, std::string* hdr, int volume) {
  const bool v5 = major <= 5;
  const bool unicode = major >= 17;
  // Version 5 gives 0x01005000; from 6 on the low part is a hundred times the major number, so 12
  // gives 0x020004B0.
  const uint32_t version = v5 ? 0x01000000u | uint32_t(major << 12) : 0x02000000u | uint32_t(major * 100);
  // The members' stored data: chunks of a 16-bit length and raw deflate, or the bytes as they are;
  // obfuscated after that where asked.
  std::vector<std::string> stored;
  for (const IsMember& f : files) {
    std::string d;
    if (f.compressed) {
      // One chunk for every 32 KiB of input, so that the packed size fits the 16-bit length even
      // when the data does not shrink. An empty member still gets one chunk, an empty deflate
      // stream; without the second condition it would get none.
      for (size_t at = 0; at < f.content.size() || (at == 0 && f.content.empty()); at += 32768) {
        std::string c = RawDeflate(f.content.substr(at, 32768));
        Put16(d, uint16_t(c.size()));
        d += c;
        if (f.content.empty()) break;
      }
    } else {
      d = f.content;
    }
    if (f.obfuscated)
      for (size_t i = 0; i < d.size(); ++i) {
        // The position i runs over the whole stored data, chunk lengths included, and does not
        // restart with a chunk. A byte 0x41 at position 0 is rotated left by two to 0x05 and xored
        // to 0xD0. A reader undoes the steps in reverse: xor, rotate right, subtract.
        uint8_t b = uint8_t(uint8_t(d[i]) + i % 0x47);
        d[i] = char(uint8_t(((b << 2) | (b >> 6)) ^ 0xD5));
      }
    stored.push_back(d);
  }
  // The header: the cabinet descriptor at 0x200, its file table 0x300 after it.
  const uint32_t cdo = 0x200, fto = 0x300;
  // From version 17 on, names are UTF-16 with a two-byte terminator, so "bin" takes 8 bytes there
  // and 4 before. Only ASCII names come out right.
  auto text = [&](const std::string& t) {
    std::string o;
    for (char c : t) {
      o += c;
      if (unicode) o += '\0';
    }
    o += unicode ? std::string(2, '\0') : std::string(1, '\0');
    return o;
  };
  // The file table: the directory's name offset (and in version 5 the descriptors' offsets),
  // then the names, then (version 5) the descriptors.
  const uint32_t entries = v5 ? 1 + uint32_t(files.size()) : 1;
  std::string table(4 * entries, '\0');
  // Slot 0 receives the table's size just before the directory name is appended, and so points at
  // it. For one file in version 5 there are two slots, with "bin" at 8 and the file's name at 12.
  Set32(table, 0, uint32_t(table.size()));
  table += text("bin");
  std::vector<uint32_t> name_at;
  for (const IsMember& f : files) {
    name_at.push_back(uint32_t(table.size()));
    table += text(f.name);
  }
  // The descriptor region (at cdo) for the data starting at data_start.
  std::vector<uint64_t> data_at;
  const std::string names = table;
  // Called twice: once with 0 to learn the region's size, then with the real start of the data.
  // That works because the size does not depend on data_start. Each call starts from a fresh copy
  // of names and clears data_at, so nothing is left over from the first call, and the headers
  // below use the offsets of the second.
  auto make_region = [&](uint32_t data_start) {
    std::string table = names;
    data_at.clear();
    uint64_t at = data_start;
    for (const std::string& d : stored) data_at.push_back(at), at += d.size();
    std::string descriptors;
    for (size_t i = 0; i < files.size(); ++i) {
      const IsMember& f = files[i];
      const uint16_t flags = uint16_t((f.compressed ? 4 : 0) | (f.obfuscated ? 2 : 0));
      if (v5) {
        // The slot is filled before the descriptor is appended, when the table's size is exactly
        // the descriptor's offset.
        Set32(table, 4 * (1 + i), uint32_t(table.size()));
        Put32(table, name_at[i]);
        Put32(table, 0);  // directory 0
        Put16(table, flags);
        Put32(table, uint32_t(f.content.size()));
        Put32(table, uint32_t(stored[i].size()));
        table += std::string(0x14, '\0');
        Put32(table, uint32_t(data_at[i]));
        // Only version 5 itself has a digest here; lower versions end after the data offset.
        table += major == 5 ? Md5(f.content) : std::string();
      } else {
        // Descriptors of the newer versions are all 87 bytes long and stand one after another, so
        // a reader finds one by its index and needs no slots. A field of the wrong width would
        // shift every descriptor after the first.
        std::string e;
        Put16(e, flags);
        Put64(e, f.content.size());
        Put64(e, stored[i].size());
        Put64(e, data_at[i]);
        e += Md5(f.content);
        e += std::string(16, '\0');
        Put32(e, name_at[i]);
        Put16(e, 0);  // directory 0
        e += std::string(12, '\0');
        Put32(e, 0);  // no links
        Put32(e, 0);
        e += '\0';
        Put16(e, uint16_t(volume));
        descriptors += e;
      }
    }
    // Taken before the descriptors are appended, so it is their offset within the file table.
    // Version 5 writes 0 for it and uses the slots.
    const uint32_t fto2 = uint32_t(table.size());
    table += descriptors;
    std::string desc(fto, '\0');
    Set32(desc, 0x0c, fto);
    Set32(desc, 0x14, uint32_t(table.size()));
    Set32(desc, 0x18, uint32_t(table.size()));
    Set32(desc, 0x1c, 1);  // directories
    Set32(desc, 0x28, uint32_t(files.size()));
    Set32(desc, 0x2c, v5 ? 0 : fto2);
    // One file group of every file ("Program"): an offset list entry, then the group's descriptor.
    const uint32_t list = fto + uint32_t(table.size()), group = list + 12;
    // The group's name comes after its name offset, the skipped bytes and the first and last file
    // index, which are the 4 and the 8 here. The skipped part is longer in version 5.
    const uint32_t skip = major == 5 ? 0x48 : 0x12, group_name = group + 4 + skip + 8;
    std::string groups;
    Put32(groups, group_name);
    Put32(groups, group);
    Put32(groups, 0);
    Put32(groups, group_name);
    groups += std::string(skip, '\0');
    Put32(groups, 0);
    // The group's range includes its last index, so two files give 0 to 1.
    Put32(groups, files.empty() ? 0 : uint32_t(files.size() - 1));
    groups += text("Program");
    Set32(desc, 0x3e, list);
    return desc + table + groups;
  };
  // The data right after the header when the cabinet holds it.
  const uint32_t data_start = hdr ? 0x200 : uint32_t(cdo + make_region(0).size() + 15) / 16 * 16;
  const std::string region = make_region(data_start);
  auto common = [&](bool with_descriptor) {
    std::string c;
    Put32(c, 0x28635349);
    Put32(c, version);
    Put32(c, 0);
    // Offset and size are zero in a cabinet whose descriptor is kept in *hdr.
    Put32(c, with_descriptor ? cdo : 0);
    Put32(c, with_descriptor ? uint32_t(region.size()) : 0);
    return c;
  };
  std::string cab = common(!hdr);  // common header, volume header, then the data
  const size_t last = files.empty() ? 0 : files.size() - 1;
  auto lo = [&](uint64_t v) { return uint32_t(v); };
  // The volume header repeats where the first and last file's data lie and how large they are.
  // Version 5 uses 32-bit fields for this and later versions 64-bit ones, apart from the file
  // indexes.
  if (v5) {
    Put32(cab, data_start);
    Put32(cab, 0);
    Put32(cab, 0);  // first file
    Put32(cab, uint32_t(last));
    Put32(cab, files.empty() ? 0 : lo(data_at[0]));
    Put32(cab, files.empty() ? 0 : uint32_t(files[0].content.size()));
    Put32(cab, files.empty() ? 0 : uint32_t(stored[0].size()));
    Put32(cab, files.empty() ? 0 : lo(data_at[last]));
    Put32(cab, files.empty() ? 0 : uint32_t(files[last].content.size()));
    Put32(cab, files.empty() ? 0 : uint32_t(stored[last].size()));
  } else {
    Put64(cab, data_start);
    Put32(cab, 0);
    Put32(cab, uint32_t(last));
    Put64(cab, files.empty() ? 0 : data_at[0]);
    Put64(cab, files.empty() ? 0 : files[0].content.size());
    Put64(cab, files.empty() ? 0 : stored[0].size());
    Put64(cab, files.empty() ? 0 : data_at[last]);
    Put64(cab, files.empty() ? 0 : files[last].content.size());
    Put64(cab, files.empty() ? 0 : stored[last].size());
  }
  if (hdr) {
    *hdr = common(true);
    hdr->resize(cdo, '\0');
    *hdr += region;
  } else {
    cab.resize(cdo, '\0');
    cab += region;
  }
  // Fills up to data_start so that the offsets in the descriptors are true. The data follows in
  // the order of stored, which is also how data_at was counted.
  cab.resize(data_start, '\0');
  for (const std::string& d : stored) cab += d;
  return cab;
}

std::string Chm(const std::string& name, const std::string& content) {
  auto put64 = [](std::string& s, uint64_t v) {
    Put32(s, uint32_t(v));
    Put32(s, uint32_t(v >> 32));
  };
  // Seven bits per byte, highest group first, with the top bit set on all but the last byte. 300
  // is 2 * 128 + 44 and becomes 82 2C; zero is a single 00.
  auto encint = [](std::string& s, uint64_t v) {
    std::string b;
    b.push_back(char(v & 0x7F));
    while (v >>= 7) b.insert(b.begin(), char(0x80 | (v & 0x7F)));
    s += b;
  };
  const uint32_t chunk = 4096;
  // The parts follow one another without gaps: a 96-byte header, 24 bytes of section 0, and the
  // directory with its 84-byte header and one chunk. The directory therefore starts at 120 and the
  // content at 4300, and these offsets hold only while the fields below add up to the same sizes.
  const uint64_t hs0 = 0x60, dir = hs0 + 0x18, dir_len = 0x54 + chunk, content_at = dir + dir_len;
  std::string f = "ITSF";
  Put32(f, 3);
  Put32(f, 0x60);
  Put32(f, 1);
  Put32(f, 0);
  Put32(f, 0x409);
  f += std::string("\x10\xfd\x01\x7c\xaa\x7b\xd0\x11\x9e\x0c\x00\xa0\xc9\x22\xe6\xec", 16);
  f += std::string("\x11\xfd\x01\x7c\xaa\x7b\xd0\x11\x9e\x0c\x00\xa0\xc9\x22\xe6\xec", 16);
  put64(f, hs0);
  put64(f, 0x18);
  put64(f, dir);
  put64(f, dir_len);
  put64(f, content_at);
  // Header section 0: the file's length.
  Put32(f, 0x01FE);
  Put32(f, 0);
  put64(f, content_at + content.size());
  Put32(f, 0);
  Put32(f, 0);
  // The directory: one listing chunk.
  f += "ITSP";
  Put32(f, 1);
  Put32(f, 0x54);
  Put32(f, 0x0A);
  Put32(f, chunk);
  Put32(f, 2);
  Put32(f, 1);           // depth: no index chunks
  Put32(f, 0xFFFFFFFF);  // root index chunk
  Put32(f, 0);           // first listing chunk
  Put32(f, 0);           // last
  Put32(f, 0xFFFFFFFF);
  Put32(f, 1);  // chunks
  Put32(f, 0x409);
  f += std::string("\x6a\x92\x02\x5d\x2e\x21\xd0\x11\x9d\xf9\x00\xa0\xc9\x22\xe6\xec", 16);
  Put32(f, 0x54);
  Put32(f, 0xFFFFFFFF);
  Put32(f, 0xFFFFFFFF);
  Put32(f, 0xFFFFFFFF);
  std::string entries;
  std::string path = "/" + name;
  encint(entries, path.size());
  entries += path;
  encint(entries, 0);  // section 0: stored
  // The entry's offset counts from content_at, so the first and only file has 0.
  encint(entries, 0);
  encint(entries, content.size());
  std::string pmgl = "PMGL";
  // The free space in the chunk after its 20-byte header and the entries. It includes the final
  // two bytes, which hold the entry count, and that is why the chunk is filled only to chunk - 2
  // below.
  Put32(pmgl, uint32_t(chunk - 20 - entries.size()));
  Put32(pmgl, 0);
  Put32(pmgl, 0xFFFFFFFF);
  Put32(pmgl, 0xFFFFFFFF);
  pmgl += entries;
  pmgl.resize(chunk - 2, '\0');
  Put16(pmgl, 1);  // entries in the chunk
  return f + pmgl + content;
}

std::string BinHexRunBomb(size_t expanded) {
  // Encodes a decoded stream of our own: a header, then a data fork of one byte repeated in
  // runs of 255 (0x90 0xFF each).
  auto crc = [](const std::string& s) {
    uint16_t c = 0;
    for (unsigned char b : s) {
      c ^= uint16_t(b) << 8;
      for (int k = 0; k < 8; ++k) c = uint16_t(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
    }
    return c;
  };
  std::string hdr;
  hdr.push_back(4);
  hdr += "bomb";
  hdr.push_back('\0');
  hdr += "TEXTttxt";
  hdr += std::string(2, '\0');
  uint32_t len = uint32_t(expanded);
  // Lengths are big-endian in BinHex, and so is the CRC below. The four zero bytes that follow are
  // the length of an empty resource fork.
  for (int k = 3; k >= 0; --k) hdr.push_back(char(len >> (8 * k)));
  hdr += std::string(4, '\0');
  uint16_t c = crc(hdr);
  std::string raw = hdr;
  raw.push_back(char(c >> 8));
  raw.push_back(char(c & 0xFF));
  raw.push_back('A');
  // A run marker gives the total count of the byte before it, including the one already written,
  // so each 90 FF adds 254 to the output. For 8 MiB that makes 33027 markers, about 66 KB.
  for (size_t out = 1; out < expanded; out += 254) raw += "\x90\xFF";
  static const char* alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string enc = "(This file must be converted with BinHex 4.0)\r\n:";
  uint32_t acc = 0;
  // col starts at 1 because the opening colon already takes the first place on the line.
  int bits = 0, col = 1;
  for (unsigned char b : raw) {
    acc = acc << 8 | b;
    bits += 8;
    // Only the lowest bits of acc are still wanted; older ones shift out at the top of the
    // unsigned value and do no harm, because each character is masked to six bits.
    while (bits >= 6) {
      bits -= 6;
      enc.push_back(alphabet[(acc >> bits) & 63]);
      if (++col == 64) enc += "\r\n", col = 0;
    }
  }
  if (bits) enc.push_back(alphabet[(acc << (6 - bits)) & 63]);
  return enc + ":\r\n";
}

// Sets both layer limits, so that the cases in Table do not depend on the defaults for them. Three
// is enough for the deepest case listed, ole_in_ppt.
archive::Limits DefaultLimits() {
  archive::Limits l;
  l.layers = 3;
  l.ole_layers = 3;
  return l;
}

// The cases are built on the first call and kept for the rest of the run, so the reference stays
// valid. A case holds only a function that makes its file; the tools run when make is called, not
// when the table is built. These functions capture by value, since the strings they use are gone
// once the table is finished.
const std::vector<Case>& Table() {
  using P = archive::Problem;
  const std::string pay = Payload();
  static const std::vector<Case> cases = [pay] {
    std::vector<Case> t;
    // Adds a case in which the payload must be found in the given member at the given depth.
    auto hit = [&](std::string id, std::string disk, std::function<std::string()> make, std::string member, int depth) {
      Case c;
      c.id = id;
      c.disk_name = "C:\\in\\" + disk;
      c.make = std::move(make);
      c.member = member;
      c.depth = depth;
      t.push_back(c);
    };
    // Adds a case in which the walk must report problem p. lim, if given, is there to tighten the
    // limits for this case alone. outer is true for the damaged files and false for those that run
    // into a limit.
    auto problem = [&](std::string id, std::string disk, std::function<std::string()> make, P p, bool outer,
                       std::function<void(archive::Limits&)> lim = {}) {
      Case c;
      c.id = id;
      c.disk_name = "C:\\in\\" + disk;
      c.make = std::move(make);
      c.expect_problem = true;
      c.problem = p;
      c.outer_sig = outer;
      c.limits = std::move(lim);
      t.push_back(c);
    };
    // Each format at depth 1.
    hit("zip", "a.zip", [pay] { return Zip("inner.com", pay); }, "inner.com", 1);
    // Compressible around the signature, so 7z really uses Deflate64 for it.
    const std::string text = pay + std::string(3000, 'z') + pay;
    hit("zip_deflate64", "d.zip", [text] { return ZipDeflate64("inner.com", text); }, "inner.com", 1);
    hit("zip_implode", "i.zip", [text] { return ZipImplode("inner.com", text); }, "inner.com", 1);
    hit("cab", "a.cab", [pay] { return Cab("inner.com", pay); }, "inner.com", 1);
    hit("msi", "a.msi", [pay] { return Msi("payload", pay); }, "payload", 1);
    hit("ole2", "a.doc", [pay] { return Ole2({{"WordDocument", pay}}); }, "WordDocument", 1);
    hit("ole2_storage", "b.doc", [pay] { return Ole2({{"Macros/VBA", pay}}); }, "Macros/VBA", 1);
    // Depth 2, because the packaged file lies inside a stream of the OLE2 document, which is a
    // layer of its own. The PowerPoint cases below count the same way.
    hit("ole10native", "c.doc", [pay] { return Ole10Native("inner.com", pay); }, "inner.com", 2);
    // Macro source repeating itself (copy tokens) around the signature: not visible compressed.
    const std::string macro = "Sub AutoOpen()\r\n  Shell \"cmd /c echo " + pay + "\"\r\n" +
                              std::string(40, ' ') + "Shell \"cmd /c echo again\"\r\nEnd Sub\r\n" +
                              "Sub AutoOpen2()\r\n  Shell \"cmd /c echo again\"\r\nEnd Sub\r\n";
    hit("vba_macro", "m.doc", [macro] { return VbaDocument("Module1", macro); }, "Macros/VBA/Module1.vba", 1);
    hit("ppt_plain", "a.ppt", [pay] { return PowerPoint(pay, false); }, "ExOleObjStg1", 2);
    hit("ppt_compressed", "b.ppt", [pay] { return PowerPoint(pay, true); }, "ExOleObjStg1", 2);
    hit("rtf", "a.rtf", [pay] { return Rtf("inner.com", pay); }, "inner.com", 1);
    hit("mime_base64", "a.eml", [pay] { return MimeBase64("inner.com", pay); }, "inner.com", 1);
    hit("mime_qp", "b.eml", [pay] { return MimeQuotedPrintable("inner.com", pay); }, "inner.com", 1);
    hit("mbox", "inbox", [pay] { return Mbox({{"a.txt", "nothing"}, {"b.txt", "none"}, {"inner.com", pay}}); },
        "message3/inner.com", 1);
    hit("uuencode", "a.uue", [pay] { return Uuencode("inner.com", pay); }, "inner.com", 1);
    hit("uuencode_base64", "b.uue", [pay] { return Uuencode("inner.com", pay, true); }, "inner.com", 1);
    hit("binhex", "a.hqx", [pay] { return BinHex("inner.com", pay); }, "inner.com", 1);
    hit("pdf", "a.pdf", [pay] { return Pdf("inner.com", pay); }, "object *", 1);
    hit("szdd", "inner.co_", [pay] { return Szdd(pay, 'm'); }, "inner.com", 1);
    hit("nsis_zlib", "setup1.exe", [text] { return Nsis("inner.com", text, false); }, "file1", 1);
    hit("nsis_lzma_solid", "setup2.exe", [text] { return Nsis("inner.com", text, true); }, "file1", 1);
    hit("arj_stored", "a.arj", [pay] { return Arj("inner.com", pay, 0); }, "inner.com", 1);
    hit("arj_method1", "b.arj", [text] { return Arj("inner.com", text, 1); }, "inner.com", 1);
    hit("arj_method4", "c.arj", [text] { return Arj("inner.com", text, 4); }, "inner.com", 1);
    hit("html_data_url", "a.htm", [pay] { return HtmlDataUrl("inner.com", pay); }, "data1.octet-stream", 1);
    hit("zip_in_html", "n9.htm", [pay] { return HtmlDataUrl("x.zip", Zip("inner.com", pay)); }, "inner.com", 2);
    hit("sis", "a.sis", [text] { return Sis("!:\\system\\apps\\x\\inner.app", text, true); }, "inner.app", 1);
    hit("sis_stored", "b.sis", [pay] { return Sis("c:\\inner.app", pay, false); }, "inner.app", 1);
    hit("chm", "a.chm", [pay] { return Chm("inner.htm", pay); }, "inner.htm", 1);
    hit("kwaj", "inner.kwj", [pay] { return Kwaj(pay); }, "inner.kwj", 1);
    hit("iscab5_compressed", "data1.cab", [text] { return InstallShield(5, {{"inner.com", text}}); }, "bin/inner.com", 1);
    hit("iscab6_stored", "data1.cab", [pay] {
      return InstallShield(12, {{"readme.txt", "read me", false}, {"inner.com", pay, false}});
    }, "bin/inner.com", 1);
    hit("iscab17_obfuscated", "data1.cab", [text] { return InstallShield(17, {{"inner.com", text, true, true}}); },
        "bin/inner.com", 1);
    // Nested, one per family.
    hit("zip_in_mail", "n1.eml", [pay] { return MimeBase64("x.zip", Zip("inner.com", pay)); }, "inner.com", 2);
    hit("doc_in_zip", "n2.zip", [pay] { return Zip("x.doc", Ole2({{"WordDocument", pay}})); }, "WordDocument", 2);
    // Three layers: the presentation, the object stored in it, and the stream in that object. The
    // same file with ole_layers at 2 is the ole_layer_limit case further down.
    hit("ole_in_ppt", "n3.ppt", [pay] { return PowerPoint(Ole2({{"Payload", pay}})); }, "Payload", 3);
    hit("zip_in_uue", "n4.uue", [pay] { return Uuencode("x.zip", Zip("inner.com", pay)); }, "inner.com", 2);
    hit("uue_in_mail_body", "n5.eml", [pay] { return MailWithUuencodedBody("inner.com", pay); }, "inner.com", 2);
    hit("zip_in_pdf", "n6.pdf", [pay] { return Pdf("x.zip", Zip("inner.com", pay)); }, "inner.com", 2);
    hit("doc_in_rtf", "n7.rtf", [pay] {
      // An RTF object whose package holds an OLE2 document.
      return Rtf("x.doc", Ole2({{"WordDocument", pay}}));
    }, "WordDocument", 2);
    hit("mail_in_mbox", "n8", [pay] { return Mbox({{"fwd.eml", MimeBase64("inner.com", pay)}}); }, "inner.com", 2);
    hit("zip_in_iscab", "n10.cab", [pay] { return InstallShield(12, {{"x.zip", Zip("inner.com", pay)}}); }, "inner.com", 2);
    // Damaged and truncated: reported, the file's own bytes still scanned.
    problem("ole2_truncated", "t1.doc", [pay] {
      std::string o = Ole2({{"WordDocument", std::string(20000, 'w') + pay}});
      return o.substr(0, o.size() / 2);
    }, P::Damaged, true);
    problem("uue_truncated", "t2.uue", [pay] {
      // Six bytes are the closing marker line and "end", so the data lines are all present and
      // only the proper end is missing.
      std::string u = Uuencode("inner.com", pay);
      return u.substr(0, u.size() - 6);
    }, P::Damaged, true);
    problem("binhex_truncated", "t3.hqx", [pay] {
      std::string h = BinHex("inner.com", pay);
      return h.substr(0, h.size() / 2);
    }, P::Damaged, true);
    problem("pdf_damaged", "t4.pdf", [] { return std::string("%PDF-1.7\n1 0 obj\n<< /Length 99999 >>\nstream\nxx"); },
            P::Damaged, true);
    problem("rtf_object_cut", "t5.rtf", [pay] {
      std::string r = Rtf("inner.com", pay);
      // After the control word and line break this leaves 188 hex digits, or 94 bytes. That is
      // past the object's 32-byte header but short of the length the header declares.
      return r.substr(0, r.find("\\objdata") + 200);
    }, P::Damaged, true);
    problem("ppt_record_damaged", "t6.ppt", [pay] {
      std::string doc;
      Put16(doc, 0x0010);
      Put16(doc, 0x1011);
      Put32(doc, 0x7FFFFFF0);  // longer than the stream
      doc += "junk";
      return Ole2({{"PowerPoint Document", doc}});
    }, P::Damaged, true);
    problem("zip_deflate64_truncated", "t8.zip", [pay] {
      std::string z = ZipDeflate64("inner.com", pay + std::string(3000, 'z') + pay);
      // The end record kept, the last entry's data cut: its directory entry points past the end.
      std::string tail = z.substr(z.size() - 22);
      return z.substr(0, z.size() / 2) + tail;
    }, P::Damaged, true);
    // The header is 14 bytes long, so the cut falls inside the field for the unpacked length.
    problem("szdd_truncated", "t7.ex_", [pay] { return Szdd(pay, 'e').substr(0, 12); }, P::Damaged, true);
    problem("iscab_truncated", "t10.cab", [pay] {
      std::string c = InstallShield(12, {{"inner.com", pay + std::string(3000, 'z') + pay, false}});
      // The stored data is the last thing in the cabinet and longer than 3000 bytes, so the cut
      // takes only data and leaves headers and descriptors whole.
      return c.substr(0, c.size() - 2000);
    }, P::Damaged, true);
    problem("iscab_chunk_damaged", "t11.cab", [pay] {
      std::string c = InstallShield(5, {{"inner.com", std::string(5000, 'a') + pay}});
      // The last chunk's deflate bytes (after its length) made a block of the reserved type.
      for (size_t i = c.size() - 8; i < c.size(); ++i) c[i] = char(0xFF);
      return c;
    }, P::Damaged, true);
    // Bombs, one per decompressor.
    problem("ppt_zlib_bomb", "b1.ppt", [] { return PowerPoint(std::string(64u << 20, '\0')); }, P::Ratio, false);
    problem("pdf_flate_bomb", "b2.pdf", [] { return Pdf("zeros.bin", std::string(64u << 20, '\0')); }, P::Ratio, false);
    problem("zip_deflate64_bomb", "b7.zip", [] { return ZipDeflate64("zeros.bin", std::string(64u << 20, '\0')); },
            P::Ratio, false);
    problem("nsis_zlib_bomb", "b8.exe", [] { return Nsis("zeros.bin", std::string(64u << 20, '\0'), false); },
            P::Ratio, false);
    problem("iscab_deflate_bomb", "b12.cab", [] { return InstallShield(12, {{"zeros.bin", std::string(64u << 20, '\0')}}); },
            P::Ratio, false);
    problem("arj_lzh_bomb", "b9.arj", [] { return Arj("zeros.bin", std::string(16u << 20, '\0'), 1); }, P::Ratio, false);
    problem("arj_truncated", "t9.arj", [] {
      std::string a = Arj("inner.com", Payload() + std::string(3000, 'z') + Payload(), 1);
      return a.substr(0, a.size() - 30);
    }, P::Damaged, true);
    // 3000 messages against a limit of one millisecond, so that the time runs out before the walk
    // is through, even on a fast machine.
    problem("time_limit", "b10", [] {
      std::vector<std::pair<std::string, std::string>> many;
      for (int i = 0; i < 3000; ++i) many.push_back({"f" + std::to_string(i), std::string(2000, 'q')});
      return Mbox(many);
    }, P::Time, false, [](archive::Limits& l) { l.max_millis = 1; });
    // At about 8.5 to 1 this expands too mildly to count on the ratio limit. The total is lowered
    // to 1 MiB so that the 8 MiB pass it.
    problem("szdd_lzss_bomb", "b3.ex_", [] { return SzddBomb(8u << 20); }, P::TotalSize, false,
            [](archive::Limits& l) { l.max_total = 1u << 20; });
    problem("binhex_rle_bomb", "b4.hqx", [] { return BinHexRunBomb(8u << 20); }, P::TotalSize, false,
            [](archive::Limits& l) { l.max_total = 1u << 20; });
    problem("mbox_entry_count", "b5", [] {
      std::vector<std::pair<std::string, std::string>> many;
      for (int i = 0; i < 50; ++i) many.push_back({"f" + std::to_string(i), "x"});
      return Mbox(many);
    }, P::EntryCount, false, [](archive::Limits& l) { l.max_entries = 20; });
    problem("large_doc_in_zip", "b11.zip", [] {
      std::string noise(9u << 20, '\0');  // does not compress: no ratio limit before the size
      uint32_t x = 1;
      // Takes the top byte of each step, because the low bits of such a generator repeat after
      // short periods and would compress. The start value is fixed, so the bytes are the same in
      // every run.
      for (char& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);
      return Zip("big.doc", Ole2({{"WordDocument", noise}}));
    }, P::EntrySize, false);
    problem("ole_layer_limit", "b6.ppt", [pay] { return PowerPoint(Ole2({{"Payload", pay}})); }, P::LayerLimit, false,
            [](archive::Limits& l) { l.ole_layers = 2; });
    return t;
  }();
  return cases;
}

}  // namespace orvik::test::containers
