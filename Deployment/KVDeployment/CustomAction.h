#pragma once
// Command lines a package asks to run at set points of its run, for the whole run or for one
// patch, as the non-core deployment options carry them ("customActions").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Guid.h"

namespace KVXml {
class CXmlReader;
}

namespace KVDeployment {

enum class CustomActionTrigger : std::uint8_t {
    Never = 0,                      // accepted in a package, never run
    BeforeDeployment = 1,
    BeforePatch = 2,
    AfterPatch = 3,
    AfterDeployment = 4,
    AfterPostDeploymentReboot = 5,
};

struct CustomActionTriggerExt {
    // "0" to "5" exactly; anything else CArgumentOutOfRangeException ("value", the text).
    static CustomActionTrigger Parse(const std::wstring& text);
};

class CCustomAction {
public:
    CCustomAction(std::wstring commandString, std::optional<KVCore::CGuid> patchId, CustomActionTrigger trigger)
        : m_commandString(std::move(commandString)), m_patchId(patchId), m_trigger(trigger) {}

    // The reader stands on a "customAction" element; unknown attributes are traced and skipped.
    static CCustomAction Deserialize(KVXml::CXmlReader& reader);

    const std::wstring& GetCommandString() const { return m_commandString; }
    const std::optional<KVCore::CGuid>& GetPatchId() const { return m_patchId; }
    CustomActionTrigger GetTrigger() const { return m_trigger; }

private:
    std::wstring m_commandString;
    std::optional<KVCore::CGuid> m_patchId;
    CustomActionTrigger m_trigger;
};

// The reader stands on "customActions"; every "customAction" inside it, in document order.
std::vector<CCustomAction> ParseCustomActions(KVXml::CXmlReader& reader);

}  // namespace KVDeployment
