// Mail through GMime (Debian libgmime-3.0-dev): a message or an mbox of several, every leaf part
// decoded from its transfer encoding (base64, quoted-printable, uuencode, ...) and handed over as
// a member named by its file name; an attached message (message/rfc822) is a member of its own,
// opened in turn. Text parts are members like any other, so uuencoded data inside a body is
// found by the uuencode reader one layer down.
#include <gmime/gmime.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "archive/container.h"

namespace orvik::archive {
namespace {

bool HeaderLine(const uint8_t* h, size_t n) {
  // A header name is letters, digits and '-' up to its ':' (the longest known is 23 long).
  size_t i = 0;
  while (i < n && i < 24 && (isalnum(h[i]) || h[i] == '-')) ++i;
  if (i == 0 || i >= n || h[i] != ':') return false;
  static const char* kNames[] = {"received:",     "return-path:", "from:",         "to:",         "subject:",
                                 "date:",         "message-id:",  "mime-version:", "content-type:", "delivered-to:",
                                 "reply-to:",     "sender:",      "dkim-signature:", "envelope-to:", "x-mailer:",
                                 "authentication-results:", "arc-seal:", "x-received:"};
  for (const char* k : kNames) {
    size_t m = strlen(k);
    if (n >= m && strncasecmp(reinterpret_cast<const char*>(h), k, m) == 0) return true;
  }
  return false;
}

class Mime : public ContainerReader {
 public:
  const char* Name() const override { return "mail"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    if (n >= 5 && memcmp(h, "From ", 5) == 0) return memchr(h, '\n', n) != nullptr;  // mbox
    return HeaderLine(h, n);
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
    bool mbox = size >= 5 && memcmp(d, "From ", 5) == 0;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(d), size);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_object_unref(stream);
    g_mime_parser_set_format(parser, mbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
    int messages = 0;
    while (!out.Stopped() && !g_mime_parser_eos(parser)) {
      GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
      if (!msg) {
        if (messages == 0) out.Problem(Problem::Damaged, "no mail message could be read");
        break;
      }
      ++messages;
      int part = 0;
      std::string prefix = mbox ? "message" + std::to_string(messages) + "/" : "";
      if (GMimeObject* body = g_mime_message_get_mime_part(msg)) Walk(body, prefix, &part, 0, out);
      g_object_unref(msg);
      if (!mbox) break;
    }
    g_object_unref(parser);
  }

 private:
  static void Walk(GMimeObject* o, const std::string& prefix, int* part, int depth, MemberOut& out) {
    if (out.Stopped()) return;
    if (depth > 64) return out.Problem(Problem::Damaged, "mail parts nested too deep");
    if (GMIME_IS_MULTIPART(o)) {
      GMimeMultipart* mp = GMIME_MULTIPART(o);
      int n = g_mime_multipart_get_count(mp);
      for (int i = 0; i < n && !out.Stopped(); ++i)
        if (GMimeObject* c = g_mime_multipart_get_part(mp, i)) Walk(c, prefix, part, depth + 1, out);
      return;
    }
    ++*part;
    if (GMIME_IS_MESSAGE_PART(o)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
      if (!inner) return;
      GMimeStream* ms = g_mime_stream_mem_new();
      g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, ms);
      GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(ms));
      EmitMember(out, prefix + "message" + std::to_string(*part) + ".eml", a->data, a->len);
      g_object_unref(ms);
      return;
    }
    if (!GMIME_IS_PART(o)) return;
    GMimePart* p = GMIME_PART(o);
    GMimeDataWrapper* w = g_mime_part_get_content(p);
    if (!w) return;
    const char* fn = g_mime_part_get_filename(p);
    std::string name;
    if (fn && *fn) {
      name = fn;
    } else {
      GMimeContentType* ct = g_mime_object_get_content_type(o);
      const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
      name = "part" + std::to_string(*part) + "." + (sub && *sub ? sub : "bin");
    }
    GMimeStream* ms = g_mime_stream_mem_new();
    if (g_mime_data_wrapper_write_to_stream(w, ms) < 0) out.Problem(Problem::Damaged, "mail part " + name + " undecodable");
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(ms));
    EmitMember(out, prefix + name, a->data, a->len);
    g_object_unref(ms);
  }
};

}  // namespace

const ContainerReader& MimeReader() {
  static const Mime r;
  return r;
}

}  // namespace orvik::archive
