// SPDX-License-Identifier: Apache-2.0
// add_root_ca.exe CERT-FILE: adds one CA certificate (PEM or DER) to the
// current user's "ROOT" store, so that WinHTTP trusts the loopback test
// server. For throwaway Wine prefixes only: it refuses to run outside Wine,
// where it would change a real user's trust store.
//
// Exit status 0 when the certificate is in the store afterwards, 1 otherwise
// (with a line on standard error).
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "add_root_ca: %s (os error %lu)\n", what, GetLastError());
  return 1;
}

// DER bytes of the first certificate: PEM is decoded, anything else is taken as DER.
std::vector<BYTE> der_of(const std::string& file) {
  if (file.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return {file.begin(), file.end()};
  DWORD size = 0;
  if (!CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    return {};
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                            &size, nullptr, nullptr))
    return {};
  der.resize(size);
  return der;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: add_root_ca CERT-FILE (PEM or DER)\n");
    return 1;
  }
  if (!korvane::testing::running_under_wine()) {
    std::fprintf(stderr, "add_root_ca: refusing to change a trust store outside a Wine test prefix\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail("cannot open the certificate file");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const std::vector<BYTE> der = der_of(file);
  if (der.empty()) return fail("no certificate in the file");
  // Parse first, so a broken file is reported as such rather than as a store error.
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()));
  if (cert == nullptr) return fail("not an X.509 certificate");
  CertFreeCertificateContext(cert);

  if (!CertAddEncodedCertificateToSystemStoreW(L"ROOT", der.data(), static_cast<DWORD>(der.size())))
    return fail("CertAddEncodedCertificateToSystemStoreW(ROOT)");

  // Read it back from the store to be sure later TLS checks can find it.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return fail("CertOpenSystemStoreW(ROOT)");
  PCCERT_CONTEXT probe = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  PCCERT_CONTEXT found = nullptr;
  if (probe != nullptr) {
    found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, probe, nullptr);
    CertFreeCertificateContext(probe);
  }
  const bool ok = found != nullptr;
  if (found) CertFreeCertificateContext(found);
  CertCloseStore(store, 0);
  if (!ok) {
    std::fprintf(stderr, "add_root_ca: the certificate is not in the ROOT store after adding it\n");
    return 1;
  }
  return 0;
}
