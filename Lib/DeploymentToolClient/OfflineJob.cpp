/*
 * Saves a job as a small XML document by way of a temporary file next to the target. The text is
 * written and closed completely before a single move puts it in place, and each failure after the
 * file is created removes the temporary before the exception leaves.
 */
#include "Lib/DeploymentToolClient/OfflineJob.h"

#include "NativeFramework/KVCore/KVCore/IO/File.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlWriter.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/System/LastError.h"

namespace DeploymentToolClient {

void COfflineJob::Serialize(const std::wstring& offlineJobFilePath) const {
    if (offlineJobFilePath.empty()) KV_THROW(KVCore::CArgumentException, L"offlineJobFilePath", nullptr);
    const std::wstring temporaryPath = offlineJobFilePath + L".tmp";
    KVCore::IO::CFile::Delete(temporaryPath, false);
    try {
        KVCore::IO::CFileStream file(temporaryPath, Platform::GENERIC_WRITE, Platform::FILE_SHARE_WRITE, nullptr,
                                     Platform::CREATE_ALWAYS, Platform::FILE_ATTRIBUTE_NORMAL);
        {
            // The inner scope destroys the writer before the file is closed, so it never outlives
            // the open stream it writes to.
            KVXml::CXmlWriter writer(file);
            writer.WriteStartDocument();
            writer.WriteStartElement(L"offlineJob");
            writer.WriteAttribute(L"parameters", parameters);
            writer.WriteAttribute(L"command", command);
            writer.WriteAttribute(L"currentDirectory", currentDirectory);
            writer.WriteEndElement();
            writer.WriteEndDocument();
        }
        // Closed inside the try, so an exception from closing also reaches the clean-up below.
        file.Close();
    } catch (...) {
        Platform::DeleteFileW(temporaryPath.c_str());
        throw;
    }
    if (!Platform::MoveFileExW(temporaryPath.c_str(), offlineJobFilePath.c_str(), Platform::MOVEFILE_REPLACE_EXISTING)) {
        // Fetched before the clean-up, because DeleteFileW can overwrite the thread's last error.
        const Platform::DWORD error = Platform::GetLastError();
        Platform::DeleteFileW(temporaryPath.c_str());
        KV_THROW(KVWin32::CWin32Exception, error, L"");
    }
}

}  // namespace DeploymentToolClient
