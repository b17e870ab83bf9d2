// Package parts and configuration files as the XML services read them: the pull reader walks
// every node and attribute, then the same bytes are loaded as a document and searched. Any
// input may be refused with the framework's exceptions; nothing may crash, hang or read
// outside the input, and the reader must keep answering 0 once it has reached the end; its
// name test must agree with the name it reports.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVXml/XmlDocument.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    KVCore::IO::CReadOnlyRefMemoryStream stream(data, static_cast<std::uint32_t>(size));
    try {
        KVXml::CXmlReader reader(stream);
        std::size_t nodes = 0;
        for (std::int32_t type; (type = reader.Read()) != KVXml::XmlNodeType_None && nodes < 100000; ++nodes) {
            // The name test that makes no text answers as the text would.
            const std::wstring name = reader.GetLocalName();
            const std::size_t match = reader.MatchLocalName({L"Reference", name, L""});
            if (match != (name == L"Reference" ? 0u : 1u)) std::abort();
            reader.GetValue();
            reader.GetDepth();
            if (type == KVXml::XmlNodeType_XmlDeclaration) {
                for (bool on = reader.MoveToFirstAttribute(); on; on = reader.MoveToNextAttribute()) reader.GetValue();
            }
            if (type == KVXml::XmlNodeType_Element) {
                std::wstring value;
                reader.TryGetAttributeAs(L"name", value);
                for (const KVXml::CXmlAttribute& attribute : reader.GetAttributes()) {
                    attribute.GetName();
                    attribute.GetValue();
                }
                reader.MoveToContent();
                if (nodes % 7 == 3) reader.ReadToDescendant();
            }
        }
        if (nodes < 100000 && (reader.Read() != KVXml::XmlNodeType_None || reader.MoveToContent() != 0)) {
            std::abort();
        }
    } catch (const KVCore::CException&) {
    }

    try {
        const std::vector<std::uint8_t> bytes(data, data + size);
        const KVXml::CXmlDocument document = KVXml::CreateDom(bytes);
        const KVXml::CXmlNode root = document.GetDocumentElement();
        if (!root.IsNull()) {
            root.GetText();
            for (const KVXml::CXmlNode& child : root.GetChildNodes()) child.GetNodeName();
            document.SelectSingleNode(L"/configuration/system.diagnostics");
            root.SelectSingleNode(L"sources/source[@name='KVN.Deploy']");
        }
    } catch (const KVCore::CException&) {
    }
    return 0;
}
