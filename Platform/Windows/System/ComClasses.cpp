/*
 * Compares the requested class id with the one it can create; the output is cleared first, so
 * refused aggregation and unknown classes leave null there.
 */
#include "Platform/Windows/System/ComClasses.h"

#include "Platform/Windows/System/UpdateInstaller.h"

namespace Platform {

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD /*dwClsContext*/, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    if (rclsid == CLSID_UpdateInstaller) return CreateUpdateInstaller(riid, ppv);
    return REGDB_E_CLASSNOTREG;
}

}  // namespace Platform
