/*
 * Generates a throwaway PKI in memory with OpenSSL: a self-signed CA and a server certificate it
 * signs, each on a new P-256 key, returned as PEM texts. TlsTestServer wraps an HttpTestServer
 * that presents that certificate. It turns a handler that gets only the request head into one that
 * writes the whole reply and may then hold the connection open. Any OpenSSL failure throws
 * std::runtime_error carrying the text of the first queued OpenSSL error.
 */
#include "testkit/tls_server.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quenvor::testkit {
namespace {

// Lets unique_ptr release each OpenSSL object with its own matching free function.
template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, BIO_free_all>>;

[[noreturn]] void ossl_fail(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(what + ": " + text);
}

KeyPtr new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) ossl_fail("key generation");
  return key;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) ossl_fail(std::string("extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by issuer_key (self-signed when issuer is null).
CertPtr new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                 bool is_ca) {
  CertPtr cert(X509_new());
  if (!cert) ossl_fail("X509_new");
  // Version value 2 means X.509 v3, the version that carries the extensions added below.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[8];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Eight random bytes with the top bit cleared give a positive serial number.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Valid from one hour before creation to two days after it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate names its own subject as issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // The subject key identifier is added first so that, for a self-signed certificate, the
  // authority key identifier can take it from the certificate itself.
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) ossl_fail("X509_sign");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) ossl_fail("PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ossl_fail("PEM_write_bio_PrivateKey");
  }
  return bio_text(bio.get());
}

}  // namespace

TestPki make_test_pki(const std::string& ca_name) {
  KeyPtr ca_key = new_key();
  CertPtr ca = new_cert(ca_key.get(), ca_name, nullptr, ca_key.get(), true);
  KeyPtr server_key = new_key();
  CertPtr server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  // The CA key is freed when this returns, so the server certificate is the only one this CA ever
  // signs.
  return TestPki{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

ServedReply http_reply(int status, std::string body, const std::vector<std::string>& header_lines) {
  return ServedReply{http_response(status, body, header_lines), false};
}

TlsTestServer::TlsTestServer(const TestPki& pki, Handler handler)
    : server_(
          [handler = std::move(handler)](const HttpTestServer::Exchange& exchange,
                                         const HttpRequest& request) {
            // Only the head text reaches the handler; a request body is not passed on.
            ServedReply reply = handler(request.head);
            exchange.send(reply.raw);
            if (reply.hold_open) exchange.hold_open();
          },
          HttpTestServer::Tls{pki.server_cert_pem, pki.server_key_pem}) {}

std::string TlsTestServer::last_request() const {
  // Empty when no request head has been read yet.
  auto requests = server_.requests();
  return requests.empty() ? std::string() : requests.back().head;
}

}  // namespace quenvor::testkit
