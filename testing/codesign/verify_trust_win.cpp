// SPDX-License-Identifier: Apache-2.0
// verify_trust.exe FILE: asks Windows whether it trusts the Authenticode
// signature of FILE (WinVerifyTrust, the check behind SmartScreen's publisher
// line and the UAC prompt), without revocation checks or any user interface.
//
// Prints the verdict, "trusted" or "refused 0x<HRESULT>", then how the chain
// that the verification built ends: "chain: trusted root", "chain: untrusted
// root" (a root not in the ROOT store) or "chain: none" (no signer). Exits 0
// when trusted, 1 when refused, 2 on a usage error.
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: verify_trust FILE\n");
    return 2;
  }
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = argv[1];

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  const char* chain = "none";
  if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
    const CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer != nullptr && signer->pChainContext != nullptr)
      chain = (signer->pChainContext->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0 ? "untrusted root"
                                                                                                  : "trusted root";
  }
  // The state the verification kept must be released whatever its result.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  if (status == ERROR_SUCCESS)
    std::printf("trusted\n");
  else
    std::printf("refused 0x%08lx\n", static_cast<unsigned long>(status));
  std::printf("chain: %s\n", chain);
  return status == ERROR_SUCCESS ? 0 : 1;
}
