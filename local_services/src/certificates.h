// Throw-away certificates, made at every start and never stored with their
// keys: a CA whose certificate goes to ca.pem, the server certificate under
// it, and the certificates of the two TLS-fault listeners.
#ifndef KELVO_LOCAL_SERVICES_CERTIFICATES_H
#define KELVO_LOCAL_SERVICES_CERTIFICATES_H

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "listeners.h"

namespace kelvo::local_services {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct Identity {
  EvpPkeyPtr key;
  X509Ptr certificate;
};

struct Certificates {
  Identity ca;             // its certificate is ca.pem
  Identity otherCa;        // its certificate is otherca.pem
  Identity server;         // IP:127.0.0.1 and DNS:localhost, under ca
  Identity otherCaServer;  // the same names, under otherCa
  Identity localhostOnly;  // DNS:localhost only, under ca

  const Identity& forListener(Certificate which) const;
};

// Makes all of them (EC P-256 keys). Returns "" or what failed.
std::string Certificates_make(Certificates& out);

// The certificate in PEM form, or "" when it cannot be written.
std::string Certificate_pem(X509* certificate);

}  // namespace kelvo::local_services

#endif
