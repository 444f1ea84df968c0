// orvik-sign: the signing key of the cleanup tool and the signing of executables with it.
//
//   orvik-sign keygen --key PRIVATE.pem --public-source OUT.cpp
//       makes the private key once (520-bit RSA, exponent 65537, file mode 0600) unless the file
//       exists, and writes the built-in public key of the cleanup library as a C++ source
//       (bit count, modulus and exponent, each field 128 bytes big-endian). The source is only
//       rewritten when its text changes, so the key and the library stay as they are.
//   orvik-sign sign --key PRIVATE.pem [-o OUTPUT] FILE
//       appends to FILE (or writes OUTPUT as FILE plus) the signature of its bytes: RSA
//       PKCS #1 v1.5 (block type 1) over their MD5 digest, then its length as a little-endian
//       32-bit word.
//
// The key stays in the build tree: it is never installed into the program folder.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kKeyBits = 520;
constexpr size_t kField = 128;

int Usage(FILE* to, int rc) {
  std::fprintf(to,
               "usage: orvik-sign keygen --key PRIVATE.pem --public-source OUT.cpp\n"
               "       orvik-sign sign --key PRIVATE.pem [-o OUTPUT] FILE\n"
               "  keygen: make the 520-bit signing key once (kept, mode 0600) and write the\n"
               "          cleanup library's built-in public key as a C++ source\n"
               "  sign:   append the signature (PKCS #1 v1.5 over MD5) and its length word\n");
  return rc;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "orvik-sign: %s\n", what.c_str());
  return 1;
}

std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool ReadWhole(const std::string& path, std::vector<unsigned char>* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

// Writes through a temporary file beside the target, so no reader sees half a file.
bool WriteWhole(const std::string& path, const void* data, size_t size, mode_t mode, std::string* error) {
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  size_t left = size;
  while (left) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = "cannot write " + tmp + ": " + std::strerror(errno);
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= size_t(n);
  }
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0 || close(fd) != 0) {
    *error = "cannot finish " + tmp + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

EVP_PKEY* LoadKey(const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open the key " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) {
    *error = "cannot read the key " + path + ": " + OpenSslError();
    return nullptr;
  }
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != kKeyBits) {
    EVP_PKEY_free(key);
    *error = "the key " + path + " is not a " + std::to_string(kKeyBits) + "-bit RSA key";
    return nullptr;
  }
  return key;
}

bool MakeKey(const std::string& path, std::string* error) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(kKeyBits));
  if (!key) {
    *error = "cannot generate the key: " + OpenSslError();
    return false;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  bool ok = bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    BIO_free(bio);
    *error = "cannot encode the key: " + OpenSslError();
    return false;
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  ok = WriteWhole(path, data, size_t(n), 0600, error);
  BIO_free(bio);
  return ok;
}

bool Field(EVP_PKEY* key, const char* name, unsigned char out[kField]) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return false;
  const bool ok = BN_num_bytes(bn) <= int(kField) && BN_bn2binpad(bn, out, int(kField)) == int(kField);
  BN_free(bn);
  return ok;
}

int Keygen(const std::string& keyPath, const std::string& sourcePath) {
  std::string error;
  struct stat st;
  if (stat(keyPath.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail("cannot look at " + keyPath + ": " + std::strerror(errno));
    if (!MakeKey(keyPath, &error)) return Fail(error);
  }
  EVP_PKEY* key = LoadKey(keyPath, &error);
  if (!key) return Fail(error);
  unsigned char blob[2 + 2 * kField] = {};
  blob[0] = kKeyBits & 0xFF;
  blob[1] = kKeyBits >> 8;
  const bool ok = Field(key, OSSL_PKEY_PARAM_RSA_N, blob + 2) && Field(key, OSSL_PKEY_PARAM_RSA_E, blob + 2 + kField);
  EVP_PKEY_free(key);
  if (!ok) return Fail("cannot read the public half of " + keyPath);
  std::ostringstream src;
  src << "// Generated by orvik-sign keygen from the build tree's signing key; do not edit.\n"
         "#include \"cleanup/qsc_verify.h\"\n\n"
         "const BYTE kQSCPublicKey[kQSCKeyBlobSize] = {";
  for (size_t i = 0; i < sizeof blob; ++i) {
    if (i % 16 == 0) src << "\n   ";
    char b[8];
    std::snprintf(b, sizeof b, " 0x%02X,", blob[i]);
    src << b;
  }
  src << "\n};\n";
  const std::string text = src.str();
  std::vector<unsigned char> old;
  std::string ignored;
  if (ReadWhole(sourcePath, &old, &ignored) && std::string(old.begin(), old.end()) == text) {
    // The same key: only the time stamp moves, so the build sees its output made.
    if (utimensat(AT_FDCWD, sourcePath.c_str(), nullptr, 0) != 0)
      return Fail("cannot touch " + sourcePath + ": " + std::strerror(errno));
    return 0;
  }
  if (!WriteWhole(sourcePath, text.data(), text.size(), 0644, &error)) return Fail(error);
  return 0;
}

int Sign(const std::string& keyPath, const std::string& input, const std::string& output) {
  std::string error;
  std::vector<unsigned char> body;
  if (!ReadWhole(input, &body, &error)) return Fail(error);
  EVP_PKEY* key = LoadKey(keyPath, &error);
  if (!key) return Fail(error);
  unsigned char digest[16];
  unsigned int dlen = 0;
  std::vector<unsigned char> sig(size_t(EVP_PKEY_get_size(key)));
  size_t slen = sig.size();
  bool ok = EVP_Digest(body.data(), body.size(), digest, &dlen, EVP_md5(), nullptr) == 1 && dlen == 16;
  if (ok) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) > 0 && EVP_PKEY_sign(ctx, sig.data(), &slen, digest, 16) > 0;
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  if (!ok || slen == 0 || slen > 128) return Fail("cannot sign " + input + ": " + OpenSslError());
  body.insert(body.end(), sig.begin(), sig.begin() + long(slen));
  const uint32_t n = uint32_t(slen);
  for (int i = 0; i < 4; ++i) body.push_back((unsigned char)(n >> (8 * i)));
  struct stat st;
  const mode_t mode = stat(input.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (!WriteWhole(output.empty() ? input : output, body.data(), body.size(), mode, &error)) return Fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(stderr, 2);
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") return Usage(stdout, 0);
  std::string key, source, output, file;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* to) {
      if (i + 1 >= argc) return false;
      *to = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") return Usage(stdout, 0);
    if (a == "--key") {
      if (!value(&key)) return Usage(stderr, 2);
    } else if (a == "--public-source") {
      if (!value(&source)) return Usage(stderr, 2);
    } else if (a == "-o") {
      if (!value(&output)) return Usage(stderr, 2);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "orvik-sign: unknown option %s\n", a.c_str());
      return Usage(stderr, 2);
    } else if (file.empty()) {
      file = a;
    } else {
      return Usage(stderr, 2);
    }
  }
  if (key.empty()) return Usage(stderr, 2);
  if (cmd == "keygen" && !source.empty() && file.empty() && output.empty()) return Keygen(key, source);
  if (cmd == "sign" && !file.empty() && source.empty()) return Sign(key, file, output);
  return Usage(stderr, 2);
}
