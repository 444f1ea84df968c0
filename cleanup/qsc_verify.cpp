// The signature check of QSC.EXE: MD5 of the body and RSA PKCS #1 v1.5 verification with the
// built-in public key, through OpenSSL's EVP interfaces. The file is read through the system's
// file functions; OpenSSL only computes.
#include "cleanup/qsc_verify.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cleanup/qsc_lib.h"

namespace {

constexpr DWORD kDigestPiece = 1000;  // the body is hashed in pieces of at most this size

struct FileCloser {
  void operator()(void* h) const { CloseHandle(h); }
};
using UniqueFile = std::unique_ptr<void, FileCloser>;

bool ReadAt(HANDLE h, uint64_t offset, void* buffer, DWORD size) {
  LARGE_INTEGER pos;
  pos.QuadPart = LONGLONG(offset);
  DWORD got = 0;
  return SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) && ReadFile(h, buffer, size, &got, nullptr) && got == size;
}

// The built-in key as an EVP key; null when the blob does not hold a usable key.
EVP_PKEY* BuiltInKey() {
  const BYTE* modulus = kQSCPublicKey + 2;
  const BYTE* exponent = modulus + kQSCKeyFieldSize;
  BIGNUM* n = BN_bin2bn(modulus, int(kQSCKeyFieldSize), nullptr);
  BIGNUM* e = BN_bin2bn(exponent, int(kQSCKeyFieldSize), nullptr);
  EVP_PKEY* key = nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(bld))) {
    if (EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) {
      if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
      EVP_PKEY_CTX_free(ctx);
    }
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return key;
}

// PKCS #1 v1.5 verification of an MD5 digest: the public operation must give 00 01 FF..FF 00
// followed by exactly the DER DigestInfo of MD5 and the digest; OpenSSL checks the padding and
// compares the whole encoding.
bool VerifyDigest(const unsigned char digest[16], const std::vector<BYTE>& signature) {
  EVP_PKEY* key = BuiltInKey();
  if (!key) return false;
  bool ok = false;
  if (EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr)) {
    ok = EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) > 0 &&
         EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest, 16) == 1;
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

DWORD QSCVerifyFile(const char* path) {
  if (!path || !*path) return QSC_E_EXE_MISSING;
  UniqueFile file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return QSC_E_EXE_MISSING;
  }
  HANDLE h = file.get();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return QSC_E_EXE_MISSING;
  const uint64_t fileSize = uint64_t(size.QuadPart);
  if (fileSize < 4) return QSC_E_BAD_SIGNATURE;
  BYTE tail[4];
  if (!ReadAt(h, fileSize - 4, tail, 4)) return QSC_E_BAD_SIGNATURE;
  const DWORD s = DWORD(tail[0]) | (DWORD(tail[1]) << 8) | (DWORD(tail[2]) << 16) | (DWORD(tail[3]) << 24);
  if (s == 0 || s > kQSCMaxSignature || uint64_t(s) >= fileSize - 4) return QSC_E_BAD_SIGNATURE;
  const uint64_t body = fileSize - 4 - s;
  std::vector<BYTE> signature(s);
  if (!ReadAt(h, body, signature.data(), s)) return QSC_E_BAD_SIGNATURE;

  unsigned char digest[16];
  unsigned int digestLength = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool hashed = md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1;
  BYTE piece[kDigestPiece];
  LARGE_INTEGER start{};
  hashed = hashed && SetFilePointerEx(h, start, nullptr, FILE_BEGIN);
  for (uint64_t at = 0; hashed && at < body;) {
    const DWORD n = DWORD(body - at < kDigestPiece ? body - at : kDigestPiece);
    DWORD got = 0;
    hashed = ReadFile(h, piece, n, &got, nullptr) && got == n && EVP_DigestUpdate(md, piece, n) == 1;
    at += n;
  }
  hashed = hashed && EVP_DigestFinal_ex(md, digest, &digestLength) == 1 && digestLength == 16;
  EVP_MD_CTX_free(md);
  if (!hashed) return QSC_E_EXE_MISSING;
  return VerifyDigest(digest, signature) ? QSC_OK : QSC_E_BAD_SIGNATURE;
}

DWORD QSCVerify(LPCSTR path) {
  std::string target = path ? path : "";
  if (target.empty() && !QSCLibraryExecutable(&target)) return QSC_E_EXE_MISSING;
  return QSCVerifyFile(target.c_str());
}
