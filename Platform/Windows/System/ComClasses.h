#pragma once
// Creating COM objects by class, with the shape of CoCreateInstance. The classes this machine
// can make are the stand-ins the programs use; any other class is not registered
// (REGDB_E_CLASSNOTREG).
#include "Platform/Windows/System/ComBase.h"

namespace Platform {

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);

using REFCLSID = const CLSID&;

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);

}  // namespace Platform
