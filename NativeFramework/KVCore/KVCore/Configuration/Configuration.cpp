/*
 * Finds, loads and searches the XML configuration file. OpenExeConfiguration settles the path and
 * parses the file into a document, and GetSection then turns a section path into XPath queries,
 * follows a configSource reference and lets the section object read its node. The replaceable
 * default path is shared by the whole process and guarded by a mutex. Loading takes a lock on the
 * file's bytes for the time of the read.
 */
#include "NativeFramework/KVCore/KVCore/Configuration/Configuration.h"

#include <mutex>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Configuration/ConfigurationException.h"
#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVCore/IO/Path.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/Windows/Files/FileApi.h"

namespace KVCore::Configuration {
namespace {

std::mutex g_pathLock;
std::optional<std::wstring> g_exeConfigurationPath;

// The whole file, read under a lock over its whole length so that a writer replacing it in
// place is never seen half way.
std::vector<std::uint8_t> ReadWholeFile(const std::wstring& path) {
    IO::CFileStream stream(path, Platform::GENERIC_READ, Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE,
                           nullptr, Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
    const std::int64_t length = stream.GetLength();
    std::vector<std::uint8_t> bytes;
    // An empty file cannot be locked; it is handed to the parser, which reports it as a
    // document that is not well formed.
    if (length <= 0) return bytes;
    bytes.resize(static_cast<std::size_t>(length));
    stream.Lock(0, length);
    std::uint32_t read = 0;
    try {
        read = stream.GreedyRead(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    } catch (...) {
        // The lock is given back on failure too, before the error travels on.
        stream.Unlock(0, length);
        throw;
    }
    stream.Unlock(0, length);
    // Drops the zero bytes at the end if fewer were read than the length promised, for instance
    // because the file shrank before the lock was taken.
    bytes.resize(read);
    return bytes;
}

KVXml::CXmlDocument LoadDocument(const std::wstring& path) {
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    // The stream only refers to the bytes, so they must stay alive until parsing is done.
    IO::CReadOnlyRefMemoryStream stream(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return KVXml::CreateDomFromStream(stream);
}

}  // namespace

void CConfigurationManager::SetExeConfigurationPath(std::optional<std::wstring> path) {
    std::lock_guard guard(g_pathLock);
    g_exeConfigurationPath = std::move(path);
}

std::wstring CConfigurationManager::GetExeConfigurationPath() {
    {
        std::lock_guard guard(g_pathLock);
        // Returns a copy made under the lock, so a later change of the path cannot touch it.
        if (g_exeConfigurationPath) return *g_exeConfigurationPath;
    }
    std::vector<wchar_t> buffer(Platform::MAX_PATH);
    for (;;) {
        const Platform::DWORD length =
            Platform::GetModuleFileNameW(nullptr, buffer.data(), static_cast<Platform::DWORD>(buffer.size()));
        if (length == 0) KV_THROW_LAST_ERROR();
        // A cut-off name is reported with a length equal to the buffer's size, so only a smaller
        // length means the whole name fitted. Otherwise the buffer is doubled, from 260 to 520
        // characters and so on, and the call repeated.
        if (length < buffer.size()) return std::wstring(buffer.data(), length) + L".config";
        buffer.resize(buffer.size() * 2);
    }
}

CConfiguration CConfigurationManager::OpenExeConfiguration(CTextRef path) {
    const std::wstring filePath =
        path.IsEmpty() ? GetExeConfigurationPath() : IO::CPath::GetFullPath(path);
    // With an empty document GetSection finds nothing and returns false, so callers keep their
    // defaults without a special case for a missing file.
    if (!IO::CFile::Exists(filePath)) return CConfiguration(filePath, KVXml::CreateDom());
    return CConfiguration(filePath, LoadDocument(filePath));
}

KVXml::CXmlNode IncludeConfigSourceInternal(KVXml::CXmlNode node, const std::wstring& configurationFilePath) {
    const KVXml::CXmlNode source = node.GetAttributeNode(L"configSource");
    if (source.IsNull()) return node;
    // The content may come from one place only; children beside the reference would be lost in the
    // replacement.
    if (node.HasChildNodes()) {
        KV_THROW(CConfigurationException, L"Configuration section has \"configSource\" attribute and is not empty");
    }
    const std::wstring value = source.GetText();
    // For C:\app\tool.exe.config and the value "log.config" this gives C:\app\log.config. Without
    // a configuration path the value is used as it stands.
    const std::wstring path = configurationFilePath.empty()
                                  ? value
                                  : IO::CPath::Combine(IO::CPath::GetDirectoryName(configurationFilePath), value);
    if (!IO::CFile::Exists(path)) {
        KV_THROW(CConfigurationException, CString::Format(L"Configuration file \"%s\" cannot be found", path));
    }
    const KVXml::CXmlDocument included = LoadDocument(path);
    const KVXml::CXmlNode root = included.GetDocumentElement();
    if (root.IsNull()) KV_THROW(KVWin32::CComException, KVWin32::E_FAIL, L"The included file has no root element");
    KVXml::CXmlNode parent = node.GetParentNode();
    // Changes the document itself, so a later search meets the included element. A configSource on
    // that element is not followed in this call.
    return parent.ReplaceChild(root, node);
}

bool CConfiguration::GetSection(CTextRef path, CConfigurationSection& section, bool requireDeclaration) {
    if (path.IsEmpty()) KV_THROW(CArgumentException, L"name", nullptr);
    const std::vector<std::wstring> parts = CString::Split(path.String(), L"/");

    // For the path "a/b" the query becomes
    // /configuration/configSections/sectionGroup[@name='a']/section[@name='b']. A path without "/"
    // skips the loop and looks for the section directly under configSections.
    if (requireDeclaration) {
        std::wstring declaration = L"/configuration/configSections/";
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            declaration += L"sectionGroup[@name='" + parts[i] + L"']/";
        }
        declaration += L"section[@name='" + parts.back() + L"']";
        const KVXml::CXmlNode declared = m_document.SelectSingleNode(declaration);
        if (declared.IsNull()) return false;
        const KVXml::CXmlNode type = declared.GetAttributeNode(L"type");
        // The type name must match exactly, including case; a declaration without a type counts as
        // none.
        if (type.IsNull() || type.GetText() != section.GetTypeName()) return false;
    }

    // The section itself is found by element names: "a/b" gives /configuration/a/b.
    std::wstring location = L"/configuration";
    for (const std::wstring& part : parts) location += L"/" + part;
    KVXml::CXmlNode node = m_document.SelectSingleNode(location);
    if (node.IsNull()) return false;
    section.Deserialize(IncludeConfigSourceInternal(node, m_filePath));
    return true;
}

}  // namespace KVCore::Configuration
