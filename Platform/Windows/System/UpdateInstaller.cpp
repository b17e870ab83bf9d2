/*
 * Answers whether the update installer is busy by looking at marker files under the platform root.
 * Nothing is cached, so a change to the files shows at the next call. CreateUpdateInstaller hands
 * out a reference-counted COM object, whose get_IsBusy gets the optional end time from BusyUntil
 * and compares it with the platform clock.
 */
#include "Platform/Windows/System/UpdateInstaller.h"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>

#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/System/ComClasses.h"
#include "Platform/Windows/System/PlatformRoot.h"

namespace Platform {

namespace {

std::filesystem::path UpdateFolder() { return Root() / "windows" / "update"; }

// The time in "installer.busy" at which the installer turns idle; none for "busy for good".
std::optional<std::chrono::system_clock::time_point> BusyUntil(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    in >> text;
    if (text.empty()) return std::nullopt;
    std::tm parts{};
    std::istringstream stream(text);
    stream >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
    // Text that does not parse counts like an empty file: without an end time, get_IsBusy reports
    // busy.
    if (stream.fail()) return std::nullopt;
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

class UpdateInstaller final : public IUpdateInstaller {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IUpdateInstaller) {
            *object = static_cast<IUpdateInstaller*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override {
        const ULONG left = --m_references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT get_IsBusy(VARIANT_BOOL* retval) override {
        if (retval == nullptr) return E_POINTER;
        std::error_code ec;
        // Tested before the busy marker, so the failure wins when both files exist, and `*retval`
        // stays unwritten.
        if (std::filesystem::exists(UpdateFolder() / "isbusy.fails", ec)) return E_FAIL;
        const std::filesystem::path busy = UpdateFolder() / "installer.busy";
        bool isBusy = std::filesystem::exists(busy, ec);
        if (isBusy) {
            const auto until = BusyUntil(busy);
            // The end time itself is already idle: with 00:00:06 in the file, 00:00:05 is busy and
            // 00:00:06 is not.
            isBusy = !until || GetClock().Now() < *until;
        }
        *retval = isBusy ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

private:
    // Private, so the object can end only through Release.
    ~UpdateInstaller() = default;
    std::atomic<ULONG> m_references{1};
};

}  // namespace

HRESULT CreateUpdateInstaller(REFIID riid, void** ppv) {
    std::error_code ec;
    if (std::filesystem::exists(UpdateFolder() / "absent", ec)) return REGDB_E_CLASSNOTREG;
    auto* installer = new UpdateInstaller();
    const HRESULT result = installer->QueryInterface(riid, ppv);
    // Gives up the creator's reference: after a successful query the caller's remains, after a
    // failed one the object deletes itself here.
    installer->Release();
    return result;
}

}  // namespace Platform
