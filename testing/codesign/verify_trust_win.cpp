// verify_trust.exe FILE: asks Windows whether it trusts the Authenticode
// signature of FILE (WinVerifyTrust, the check behind SmartScreen's publisher
// line and the UAC prompt), without revocation checks or any user interface.
//
// Prints "trusted" or "refused 0x<HRESULT>" and exits 0 when trusted, 1 when
// refused, 2 on a usage error.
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
  // The state the verification kept must be released whatever its result.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  if (status == ERROR_SUCCESS) {
    std::printf("trusted\n");
    return 0;
  }
  std::printf("refused 0x%08lx\n", static_cast<unsigned long>(status));
  return 1;
}
