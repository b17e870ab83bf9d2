/*
 * Declares, as tables of pure virtual functions, the calls that cross into the deployer core
 * library, together with the name and signature of the export that creates its object. Four
 * separate interfaces describe that one object: the first passes patches and options by value, the
 * second passes them by address, the third takes a checkpoint update and a manifest with groups,
 * and the last returns a newer download record. Control starts at the export, and further
 * interfaces are reached through QueryInterface. Each operation reports success as an HRESULT and
 * hands its data back through trailing pointer parameters.
 */
#pragma once
// The deployer core object's interfaces. Each operation keeps its position in the interface's
// table; positions the orchestrator never calls are placeholders so that the ones it calls stay
// in place. Texts are NUL-terminated UTF-16; records are those of DeployerRecords.h.
#include <cstdint>

#include "Deployment/KVDeployment/DeployerRecords.h"
#include "Platform/Windows/System/ComBase.h"

namespace KVDeployment {

// {C4E0F929-1D76-4368-A7F1-A61329B953C8}
inline constexpr Platform::IID IID_IDeployer{0xC4E0F929, 0x1D76, 0x4368, {0xA7, 0xF1, 0xA6, 0x13, 0x29, 0xB9, 0x53, 0xC8}};
// {BC5AC1E9-CBD0-4DBF-BDDF-3BA5DC5A6986}
inline constexpr Platform::IID IID_IDeployer2{0xBC5AC1E9, 0xCBD0, 0x4DBF, {0xBD, 0xDF, 0x3B, 0xA5, 0xDC, 0x5A, 0x69, 0x86}};
// {E37A10B8-AB20-4A55-A415-C74E7C98075D}
inline constexpr Platform::IID IID_IDeployer3{0xE37A10B8, 0xAB20, 0x4A55, {0xA4, 0x15, 0xC7, 0x4E, 0x7C, 0x98, 0x07, 0x5D}};
// {1017C063-31D2-4D56-89AD-CD815DAF6B20}
inline constexpr Platform::IID IID_IDeployerDownloadInformation{
    0x1017C063, 0x31D2, 0x4D56, {0x89, 0xAD, 0xCD, 0x81, 0x5D, 0xAF, 0x6B, 0x20}};

// The export is looked up by this text, so it must match the library's exported name exactly.
// Because the result is a void pointer, the compiler cannot check it: the caller must read it as
// the interface whose iid it passed in.
inline constexpr const char* kCreateDeployerExport = "CreateDeployer";
using CreateDeployerFunction = Platform::HRESULT (*)(const Platform::IID* iid, void** deployer);

using Platform::HRESULT;
using Records::DeployerResult;
using Records::PatchSpecifierRecord;

// IUnknown fills positions 0 to 2, so the first function here is number 3 and the number in each
// placeholder's name is its position. Inserting, removing or reordering a line shifts everything
// below it: without Unused5 to Unused8, for example, a call to Initialize would go through
// position 5 instead of 9. Records passed by value make their size and layout part of the call
// itself, so they cannot grow without breaking this interface.
class IDeployer : public Platform::IUnknown {
public:
    virtual HRESULT Unused3() = 0;
    virtual HRESULT GetSuggestedVendorPatchFileName(PatchSpecifierRecord patch, const char16_t** fileName) = 0;  // 4
    virtual HRESULT Unused5() = 0;
    virtual HRESULT Unused6() = 0;
    virtual HRESULT Unused7() = 0;
    virtual HRESULT Unused8() = 0;
    // The manifest here is the form without group patches. The last two parameters work as a pair:
    // the first receives the start of an array of patches, the second its length.
    virtual HRESULT Initialize(const char16_t* packagePath, const Records::DeployerStreamList* streams,  // 9
                               const Records::MarshaledMachineManifest* manifest, const Platform::GUID* deploymentId,
                               PatchSpecifierRecord** unresolved, std::uint32_t* unresolvedCount) = 0;
    // Takes a second argument that the IDeployer2 form lacks, so the two calls are not
    // interchangeable even though both sit at position 10.
    virtual HRESULT InitializeTracing(const char16_t* traceLogPath, std::uint32_t zero) = 0;  // 10
    virtual HRESULT Unused11() = 0;
    virtual HRESULT ProcessPreDeployOptions(Records::DeployerOptionsV1 options) = 0;   // 12
    virtual HRESULT ProcessPostDeployOptions(Records::DeployerOptionsV1 options) = 0;  // 13
    virtual HRESULT Unused14() = 0;
    // The extra text between the patch and the options exists only in this form; IDeployer2 goes
    // straight from the patch to the options.
    virtual HRESULT UninstallPatch(PatchSpecifierRecord patch, const char16_t* empty,  // 15
                                   Records::DeployerOptionsV1 options, DeployerResult* result) = 0;
    virtual HRESULT GetDownloadInformation(Records::DeployerDownloadInformationV1** records,  // 16
                                           std::uint32_t* count) = 0;
    // The file name override comes before the vendor folder, the reverse of
    // CDeployerClient::Deploy. Both are plain text pointers, so swapping them compiles without a
    // warning.
    virtual HRESULT Deploy(PatchSpecifierRecord patch, const char16_t* fileNameOverride,  // 17
                           const char16_t* vendorPatchFolder, Records::DeployerOptionsV1 options,
                           DeployerResult* result) = 0;
    virtual HRESULT DeployToInstance(const char16_t* instanceName, PatchSpecifierRecord patch,  // 18
                                     const char16_t* fileNameOverride, const char16_t* vendorPatchFolder,
                                     Records::DeployerOptionsV1 options, DeployerResult* result) = 0;

protected:
    // Protected and not virtual: a virtual destructor would add entries to the table, and deleting
    // through an interface pointer must not compile, because the object's lifetime is governed by
    // Release.
    ~IDeployer() = default;
};

// Derives from IUnknown and not from IDeployer, so a pointer to one cannot be cast to the other;
// it has to be queried for. Positions also differ between the two: Deploy is 17 there and 5 here,
// DeployToInstance 18 there and 6 here.
class IDeployer2 : public Platform::IUnknown {
public:
    virtual HRESULT Unused3() = 0;
    virtual HRESULT GetSuggestedVendorPatchFileName(const PatchSpecifierRecord* patch, const char16_t** fileName) = 0;  // 4
    // Patch and options go by address, so the caller's records must stay alive at least until the
    // call returns.
    virtual HRESULT Deploy(const PatchSpecifierRecord* patch, const char16_t* fileNameOverride,  // 5
                           const char16_t* vendorPatchFolder, const Records::DeployerOptions* options,
                           DeployerResult* result) = 0;
    virtual HRESULT DeployToInstance(const char16_t* instanceName, const PatchSpecifierRecord* patch,  // 6
                                     const char16_t* fileNameOverride, const char16_t* vendorPatchFolder,
                                     const Records::DeployerOptions* options, DeployerResult* result) = 0;
    virtual HRESULT Unused7() = 0;
    virtual HRESULT Unused8() = 0;
    virtual HRESULT Unused9() = 0;
    virtual HRESULT InitializeTracing(const char16_t* traceLogPath) = 0;  // 10
    virtual HRESULT Unused11() = 0;
    virtual HRESULT ProcessPreDeployOptions(const Records::DeployerOptions* options) = 0;   // 12
    virtual HRESULT ProcessPostDeployOptions(const Records::DeployerOptions* options) = 0;  // 13
    virtual HRESULT Unused14() = 0;
    virtual HRESULT UninstallPatch(const PatchSpecifierRecord* patch, const Records::DeployerOptions* options,  // 15
                                   DeployerResult* result) = 0;

protected:
    ~IDeployer2() = default;
};

// Positions 3 to 16 are held open only so that the two operations in use land on 17 and 18. In
// IDeployer those same numbers belong to Deploy and DeployToInstance, so using the wrong interface
// pointer would call an unrelated function.
class IDeployer3 : public Platform::IUnknown {
public:
    virtual HRESULT Unused3() = 0;
    virtual HRESULT Unused4() = 0;
    virtual HRESULT Unused5() = 0;
    virtual HRESULT Unused6() = 0;
    virtual HRESULT Unused7() = 0;
    virtual HRESULT Unused8() = 0;
    virtual HRESULT Unused9() = 0;
    virtual HRESULT Unused10() = 0;
    virtual HRESULT Unused11() = 0;
    virtual HRESULT Unused12() = 0;
    virtual HRESULT Unused13() = 0;
    virtual HRESULT Unused14() = 0;
    virtual HRESULT Unused15() = 0;
    virtual HRESULT Unused16() = 0;
    // The entries are an array of pointers to records, not an array of records. MarshalVector
    // yields records lying side by side, so a caller must also build a list with the address of
    // each one.
    virtual HRESULT DeployCheckpointUpdate(const Records::MarshaledPatchWithFile* update,  // 17
                                           const Records::MarshaledPatchWithFile* const* entries,
                                           std::uint32_t entryCount, const char16_t* vendorPatchFolder,
                                           const Records::DeployerOptions* options, DeployerResult* result) = 0;
    // Same parameters as IDeployer::Initialize except for the manifest, which here is the second
    // form and can carry group patches.
    virtual HRESULT Initialize(const char16_t* packagePath, const Records::DeployerStreamList* streams,  // 18
                               const Records::MarshaledMachineManifest2* manifest, const Platform::GUID* deploymentId,
                               PatchSpecifierRecord** unresolved, std::uint32_t* unresolvedCount) = 0;

protected:
    ~IDeployer3() = default;
};

// Position 16 matches IDeployer's function of the same name, but the array elements are of a
// different record type. Stepping through the result with the other type's size would misread
// every element after the first.
class IDeployerDownloadInformation : public Platform::IUnknown {
public:
    virtual HRESULT Unused3() = 0;
    virtual HRESULT Unused4() = 0;
    virtual HRESULT Unused5() = 0;
    virtual HRESULT Unused6() = 0;
    virtual HRESULT Unused7() = 0;
    virtual HRESULT Unused8() = 0;
    virtual HRESULT Unused9() = 0;
    virtual HRESULT Unused10() = 0;
    virtual HRESULT Unused11() = 0;
    virtual HRESULT Unused12() = 0;
    virtual HRESULT Unused13() = 0;
    virtual HRESULT Unused14() = 0;
    virtual HRESULT Unused15() = 0;
    virtual HRESULT GetDownloadInformation(Records::DeployerDownloadInformation** records,  // 16
                                           std::uint32_t* count) = 0;

protected:
    ~IDeployerDownloadInformation() = default;
};

}  // namespace KVDeployment
