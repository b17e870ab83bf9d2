/*
 * Reads custom actions from an XML reader into value objects. ParseCustomActions walks the
 * children of the list element and hands the matching ones to Deserialize, which collects the
 * attributes and has the trigger text parsed. A bad action throws through the walk, so the caller
 * gets the whole list or none of it.
 */
#include "Deployment/KVDeployment/CustomAction.h"

#include "Deployment/KVDeployment/OptionText.h"
#include "NativeFramework/KVCore/KVCore/Diagnostics/TraceSource.h"
#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

namespace KVDeployment {

using KVCore::Diagnostics::TraceEventKind;
namespace TraceSources = KVCore::Diagnostics::TraceSources;

CustomActionTrigger CustomActionTriggerExt::Parse(const std::wstring& text) {
    // The check admits just the six digits the enum defines, so the cast below cannot leave it:
    // "3" gives AfterPatch, while "", "6" and "03" throw.
    if (text.size() != 1 || text[0] < L'0' || text[0] > L'5') {
        KV_THROW(KVCore::CArgumentOutOfRangeException, L"value", text, nullptr);
    }
    return static_cast<CustomActionTrigger>(text[0] - L'0');
}

CCustomAction CCustomAction::Deserialize(KVXml::CXmlReader& reader) {
    // The reader may stand on an attribute, whose name would be read instead of the element's.
    reader.MoveToElement();
    const std::wstring name = reader.GetLocalName();
    if (name != L"customAction") {
        KV_THROW(KVCore::CInvalidOperationException,
                 KVCore::CString::Format(L"Expected element tag 'customAction', found '%s'.", name));
    }
    // Kept optional to tell a missing trigger from "0": the first throws below, the second is a
    // valid Never. A missing patchId or commandString is accepted and stays empty.
    std::optional<CustomActionTrigger> trigger;
    std::optional<KVCore::CGuid> patchId;
    std::wstring commandString;
    for (const KVXml::CXmlAttribute& attribute : reader.GetAttributes()) {
        const std::wstring& attributeName = attribute.GetName();
        if (attributeName == L"trigger") {
            trigger = CustomActionTriggerExt::Parse(attribute.GetValue());
        } else if (attributeName == L"patchId") {
            patchId = KVCore::CGuid::Parse(attribute.GetValue());
        } else if (attributeName == L"commandString") {
            commandString = attribute.GetValue();
        } else {
            KV_TRACE(TraceSources::Deploy(), TraceEventKind::Warning, L"Ignoring unrecognized attribute '%s'",
                     attributeName);
        }
    }
    if (!trigger) KV_THROW(KVCore::CInvalidOperationException, L"Missing custom action trigger");
    return CCustomAction(std::move(commandString), patchId, *trigger);
}

std::vector<CCustomAction> ParseCustomActions(KVXml::CXmlReader& reader) {
    std::vector<CCustomAction> actions;
    OptionText::ForEachChildElement(reader, [&](KVXml::CXmlReader& child) {
        // Other elements are skipped here, so the name check in Deserialize matters for callers
        // that use it directly.
        if (child.GetLocalName() == L"customAction") actions.push_back(CCustomAction::Deserialize(child));
    });
    return actions;
}

}  // namespace KVDeployment
