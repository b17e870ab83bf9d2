#pragma once
// The one command the deployment tool runs after the machine has started, for set-ups where
// the orchestrator may not schedule its own relaunch. The tool reads it from
// "offlineDeploymentToolCommand.xml" in its folder.
#include <string>

namespace DeploymentToolClient {

class COfflineJob {
public:
    std::wstring command;           // full path of the program to start
    std::wstring parameters;        // its command-line arguments
    std::wstring currentDirectory;  // the folder to start it in

    // Writes <offlineJob parameters=".." command=".." currentDirectory=".." /> after an XML
    // declaration, replacing any earlier file. Throws KVCore::CArgumentException for an empty
    // path, KVXml::CXmlException for text the writer refuses, KVWin32::CWin32Exception for file
    // failures. The document is written beside the target and moved over it, so the tool never
    // reads half a command and a failed write leaves the earlier file whole.
    void Serialize(const std::wstring& offlineJobFilePath) const;
};

}  // namespace DeploymentToolClient
