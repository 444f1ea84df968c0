// PDF through qpdf (Debian libqpdf-dev): every stream object decoded through its filters (Flate,
// LZW, RunLength, ASCII85, ASCIIHex, predictors; images' lossy filters are left encoded) and
// handed over as a member "object <number> <generation>" (embedded files among them). A file with
// a damaged cross-reference table is reconstructed by qpdf; one it cannot read is reported.
#define POINTERHOLDER_TRANSITION 4  // std::shared_ptr throughout, no PointerHolder
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstring>
#include <string>

#include "archive/container.h"

namespace orvik::archive {
namespace {

struct StopPipe {};  // not a std::exception: nothing inside qpdf takes it for a decoding error

class MemberPipe : public Pipeline {
 public:
  explicit MemberPipe(MemberOut& out) : Pipeline("member", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    if (!ok_ || !out_.Data(data, len)) {
      ok_ = false;
      throw StopPipe{};
    }
  }
  void finish() override {}
  bool ok() const { return ok_; }

 private:
  MemberOut& out_;
  bool ok_ = true;
};

class Pdf : public ContainerReader {
 public:
  const char* Name() const override { return "PDF document"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    return ContainsText(h, std::min<size_t>(n, 1024), "%PDF-");
  }
  void Read(const uint8_t* d, size_t size, const std::string& name, MemberOut& out) const override {
    try {
      QPDF pdf;
      pdf.setSuppressWarnings(true);
      pdf.setAttemptRecovery(true);
      pdf.processMemoryFile(name.c_str(), reinterpret_cast<const char*>(d), size);
      for (QPDFObjectHandle& o : pdf.getAllObjects()) {
        if (out.Stopped()) return;
        if (!o.isStream()) continue;
        MemberInfo m;
        m.name = "object " + std::to_string(o.getObjectID()) + " " + std::to_string(o.getGeneration());
        if (!out.Begin(m)) continue;
        MemberPipe pipe(out);
        bool decoded = false;
        try {
          decoded = o.pipeStreamData(&pipe, 0, qpdf_dl_specialized, true, false);
        } catch (StopPipe&) {
        } catch (std::exception&) {
          decoded = false;
        }
        if (!decoded && pipe.ok()) out.Problem(Problem::Damaged, m.name + ": stream data undecodable");
        out.End(decoded && pipe.ok());
      }
    } catch (QPDFExc& e) {
      bool pw = e.getErrorCode() == qpdf_e_password;
      out.Problem(pw ? Problem::Encrypted : Problem::Damaged, e.what());
    } catch (StopPipe&) {
    } catch (std::exception& e) {
      out.Problem(Problem::Damaged, e.what());
    }
  }
};

}  // namespace

const ContainerReader& PdfReader() {
  static const Pdf r;
  return r;
}

}  // namespace orvik::archive
