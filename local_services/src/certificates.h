// Throw-away certificates, made at every start and never stored with their
// keys: a CA whose certificate goes to ca.pem, the server certificate under
// it, and the certificates of the two TLS-fault listeners.
#ifndef KELVO_LOCAL_SERVICES_CERTIFICATES_H
#define KELVO_LOCAL_SERVICES_CERTIFICATES_H

#include <string>

#include <openssl/x509.h>

#include "kelvo/ossl.h"
#include "listeners.h"

namespace kelvo::local_services {

using X509Holder = ossl::Holder<X509, X509_free>;

struct Identity {
  ossl::Pkey key;
  X509Holder certificate;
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
