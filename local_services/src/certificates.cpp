/*
 * Generates fresh EC P-256 keys with X.509 v3 certificates: two self-signed CAs, then three server
 * certificates each signed by one of them. _make builds one identity, using _randomSerial and
 * _addExtension for the serial and extensions, and signs it with the issuer's key or its own.
 * Failures come back as text taken from OpenSSL's error queue, and Certificate_pem turns a
 * finished certificate into PEM text.
 */
#include "certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace kelvo::local_services {

namespace {

constexpr long kValiditySeconds = 30L * 24 * 3600;

// Only the earliest queued error is reported; the queue is then cleared so a later failure is not
// described by stale entries.
std::string _opensslError(const char* what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

bool _addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer as the source of the authority key identifier and the certificate
  // itself as the subject; a self-signed certificate passes itself for both.
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  ossl::Holder<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool _randomSerial(X509* certificate) {
  // 16 random bytes with the top bit cleared give a serial of at most 127 bits that encodes as a
  // positive DER integer.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // a positive serial number
  ossl::Bn number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// A new P-256 key and a certificate for it named `commonName`, signed by
// `issuer` (itself when issuer is nullptr). `names` is the subjectAltName
// value of a server certificate; a CA has none.
std::string _make(const char* commonName, const char* names, const Identity* issuer, Identity& out) {
  ossl::Pkey key(EVP_EC_gen("P-256"));
  if (!key) return _opensslError("EC key generation");
  X509Holder certificate(X509_new());
  if (!certificate) return _opensslError("X509_new");
  X509* c = certificate.get();
  X509_NAME* subject = X509_get_subject_name(c);
  // Version value 2 means X.509 v3, which extensions need; notBefore is set an hour back so a
  // verifier whose clock is up to an hour slow still accepts the certificate.
  bool ok =
      X509_set_version(c, 2) == 1 && _randomSerial(c) && X509_gmtime_adj(X509_getm_notBefore(c), -3600) &&
      X509_gmtime_adj(X509_getm_notAfter(c), kValiditySeconds) && X509_set_pubkey(c, key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Kelvo local services"), -1, -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                 -1, 0) == 1;
  // With no issuer the certificate names and signs itself: its issuer name equals its subject and
  // its own new key signs it.
  X509* issuerCertificate = issuer ? issuer->certificate.get() : c;
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : key.get();
  ok = ok && X509_set_issuer_name(c, X509_get_subject_name(issuerCertificate)) == 1 &&
       _addExtension(c, issuerCertificate, NID_subject_key_identifier, "hash") &&
       _addExtension(c, issuerCertificate, NID_authority_key_identifier, "keyid:always");
  if (names) {
    // A server certificate cannot sign others, is limited to TLS server authentication, and is
    // valid only for the names in `names`.
    ok = ok && _addExtension(c, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE") &&
         _addExtension(c, issuerCertificate, NID_key_usage, "critical,digitalSignature") &&
         _addExtension(c, issuerCertificate, NID_ext_key_usage, "serverAuth") &&
         _addExtension(c, issuerCertificate, NID_subject_alt_name, names);
  } else {
    // pathlen:0 lets each CA sign end-entity certificates only, not further CAs.
    ok = ok && _addExtension(c, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         _addExtension(c, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // On any failure `out` is left as it was, and the key and certificate built so far are freed by
  // their holders.
  if (!ok || X509_sign(c, signingKey, EVP_sha256()) == 0) return _opensslError(commonName);
  out.key = std::move(key);
  out.certificate = std::move(certificate);
  return "";
}

}  // namespace

const Identity& Certificates::forListener(Certificate which) const {
  // Server is the answer for Certificate::Server and for any value not listed.
  switch (which) {
    case Certificate::OtherCa: return otherCaServer;
    case Certificate::LocalhostOnly: return localhostOnly;
    case Certificate::Server: break;
  }
  return server;
}

std::string Certificates_make(Certificates& out) {
  constexpr const char* kServerNames = "IP:127.0.0.1,DNS:localhost";
  // The CAs come first because the server certificates are signed with them; the chain stops at
  // the first error, leaving the later identities empty.
  std::string error = _make("Kelvo local services test CA", nullptr, nullptr, out.ca);
  if (error.empty()) error = _make("Kelvo local services other CA", nullptr, nullptr, out.otherCa);
  if (error.empty()) error = _make("127.0.0.1", kServerNames, &out.ca, out.server);
  if (error.empty()) error = _make("127.0.0.1", kServerNames, &out.otherCa, out.otherCaServer);
  if (error.empty()) error = _make("localhost", "DNS:localhost", &out.ca, out.localhostOnly);
  return error;
}

std::string Certificate_pem(X509* certificate) {
  ossl::Holder<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  std::string pem;
  if (bio && PEM_write_bio_X509(bio.get(), certificate) == 1) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // A failed BIO, a failed write or an empty buffer leaves the text empty, which is the "cannot
    // be written" answer.
    if (length > 0) pem.assign(data, static_cast<std::size_t>(length));
  }
  return pem;
}

}  // namespace kelvo::local_services
