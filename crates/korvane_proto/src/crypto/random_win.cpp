// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/random.hpp>

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#ifndef BCRYPT_USE_SYSTEM_PREFERRED_RNG
// Fills a buffer from the system's preferred generator through BCryptGenRandom and turns to
// RtlGenRandom when that fails. If both fail, the buffer is zeroed and an error is returned.
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#endif

namespace korvane_proto::crypto {
namespace {

// RtlGenRandom, exported by advapi32 as SystemFunction036.
using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);

bool rtl_gen_random(std::span<std::uint8_t> out) noexcept {
  // Uses the library if the process already has it and loads it only otherwise.
  HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
  if (advapi == nullptr) advapi = LoadLibraryW(L"advapi32.dll");
  if (advapi == nullptr) return false;
  auto fn = reinterpret_cast<RtlGenRandomFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")));
  if (fn == nullptr) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    // ULONG has 32 bits while a size can have 64, so a large buffer is filled in pieces of at most
    // 0x7fffffff bytes.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 0x7fffffff));
    if (!fn(out.data() + done, chunk)) return false;
    done += chunk;
  }
  return true;
}

}  // namespace

std::expected<void, ProtoError> fill_random(std::span<std::uint8_t> out) noexcept {
  NTSTATUS status = 0;
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 0x7fffffff));
    status = BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Negative NTSTATUS values are errors. The code is kept for the message below.
    if (status < 0) break;
    done += chunk;
  }
  // An empty buffer never enters the loop, so status stays 0 and the call succeeds. The fallback
  // starts again at the first byte, replacing what earlier chunks wrote.
  if (status >= 0 || rtl_gen_random(out)) return {};
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  char text[64];
  std::snprintf(text, sizeof text, "BCryptGenRandom failed: 0x%08lx",
                static_cast<unsigned long>(static_cast<ULONG>(status)));
  // The string concatenation can throw, and an exception must not leave a noexcept function.
  try {
    return std::unexpected(ProtoError::Crypto{std::string("csprng failed: ") + text});
  } catch (...) {
    return std::unexpected(ProtoError::Crypto{});
  }
}

}  // namespace korvane_proto::crypto
