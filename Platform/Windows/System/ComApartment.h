#pragma once
// Per-thread COM initialisation, with the shape of CoInitializeEx and CoUninitialize. There is
// no COM here; what is kept is each thread's apartment and its initialisation count, so that
// the answers are Windows': S_OK for the first initialisation, S_FALSE for another one in the
// same apartment, RPC_E_CHANGED_MODE for one in another apartment, and CoUninitialize undoing
// one successful initialisation.
#include <cstdint>

#include "Platform/Windows/System/WinTypes.h"

namespace Platform {

using HRESULT = std::int32_t;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT E_INVALIDARG_HRESULT = static_cast<HRESULT>(0x80070057u);

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
void CoUninitialize();

}  // namespace Platform
