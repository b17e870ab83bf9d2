#pragma once
// The Windows Update Agent's installer object, as far as the programs ask it: whether it is
// busy installing. Created with CoCreateInstance (ComClasses.h).
//
// How this machine stands in: files in "<root>/windows/update/" describe the installer.
// - "absent": the agent is not installed; creating the object fails with REGDB_E_CLASSNOTREG.
// - "installer.busy": the installer is busy. The file may hold a UTC time
//   ("2026-03-01T00:00:06Z"); from that time on (by the platform clock) it is idle again.
// - "isbusy.fails": get_IsBusy fails with E_FAIL.
#include "Platform/Windows/System/ComBase.h"

namespace Platform {

using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// {D2E0FE7F-D23E-48E1-93C0-6FA8CC346474}
inline constexpr CLSID CLSID_UpdateInstaller{0xD2E0FE7F, 0xD23E, 0x48E1, {0x93, 0xC0, 0x6F, 0xA8, 0xCC, 0x34, 0x64, 0x74}};
// {7B929C68-CCDC-4226-96B1-8724600B54C2}
inline constexpr IID IID_IUpdateInstaller{0x7B929C68, 0xCCDC, 0x4226, {0x96, 0xB1, 0x87, 0x24, 0x60, 0x0B, 0x54, 0xC2}};

// Only the one operation the programs use.
class IUpdateInstaller : public IUnknown {
public:
    virtual HRESULT get_IsBusy(VARIANT_BOOL* retval) = 0;

protected:
    ~IUpdateInstaller() = default;
};

// Used by CoCreateInstance for CLSID_UpdateInstaller.
HRESULT CreateUpdateInstaller(REFIID riid, void** ppv);

}  // namespace Platform
