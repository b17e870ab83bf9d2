/*
 * Each thread counts its own nested initialisations in thread-local state, so no lock is needed
 * and threads never affect each other's answers.
 */
#include "Platform/Windows/System/ComApartment.h"

namespace Platform {
namespace {

struct Apartment {
    int initializations = 0;
    DWORD model = COINIT_MULTITHREADED;
};

thread_local Apartment t_apartment;

}  // namespace

HRESULT CoInitializeEx(void* /*pvReserved*/, DWORD dwCoInit) {
    // Only bit 0x2 selects the model: flags 0x6 count as apartment-threaded, 0x4 as multithreaded.
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    if ((dwCoInit & ~static_cast<DWORD>(0xE)) != 0) return E_INVALIDARG_HRESULT;
    if (t_apartment.initializations > 0) {
        if (t_apartment.model != model) return RPC_E_CHANGED_MODE;
        ++t_apartment.initializations;
        return S_FALSE;
    }
    t_apartment.model = model;
    t_apartment.initializations = 1;
    return 0;
}

void CoUninitialize() {
    if (t_apartment.initializations > 0) --t_apartment.initializations;
}

}  // namespace Platform
