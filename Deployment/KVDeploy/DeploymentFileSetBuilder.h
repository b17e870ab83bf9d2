#pragma once
// The vendor patch files a deployment still lacks, as a download set for the patch store; and
// bringing a folder of deployment files into another folder without overwriting anything.
#include <memory>
#include <string>
#include <vector>

#include "Deployment/KVDeployment/DeployerClient.h"
#include "Lib/FileDownloader/FileDownloader.h"

namespace KVDeploy {

class CDeploymentFileSetBuilder {
public:
    // One file per record, in record order, each to be fetched into `destinationFolder`, less
    // the files already there; null when none is left.
    static std::shared_ptr<fileDownloader::CFileSet> Build(
        const std::wstring& destinationFolder, const std::vector<KVDeployment::CDownloadInformation>& records);

    // Copies every file of `sourceFolder` whose name `destinationFolder` does not hold yet. An
    // empty source throws KVCore::CInvalidOperationException ("Missing deployment files"); a
    // failed copy KVWin32::CWin32Exception, leaving the files handled so far where they are.
    static void Copy(const std::wstring& sourceFolder, const std::wstring& destinationFolder);
    // Moves every file of `sourceFolder` into `destinationFolder`; a file whose name is there
    // already is deleted from the source instead, unless the file there is the source file
    // itself (one folder spelled two ways), which stays. Failures as for Copy.
    static void Move(const std::wstring& sourceFolder, const std::wstring& destinationFolder);
};

}  // namespace KVDeploy
