#pragma once
// The records that cross the boundary to the deployer core library, byte for byte. They are
// the library's 32-bit layout with addresses widened to this platform's size: every other field
// keeps its size, order and UTF-16 form, and 64-bit fields stay 8-byte aligned. Each record is
// declared over its address form; the form with 4-byte addresses is asserted against the
// library's sizes and offsets below, so a slip in a declaration fails the build.
#include <cstddef>
#include <cstdint>

#include "Platform/Windows/System/ComBase.h"

namespace KVDeployment::Records {

// Addresses as this process passes them.
struct NativeAddresses {
    template <class T>
    using Ptr = T*;
};
// Addresses as the library's 32-bit contract counts them.
struct Addresses32 {
    template <class T>
    using Ptr = std::uint32_t;
};

inline constexpr std::size_t kNameUnits = 256;  // 255 UTF-16 units and the terminator

// The same 16 bytes in the record's GUID type.
template <class To, class From>
To CopyGuid(const From& from) {
    To to;
    to.Data1 = from.Data1;
    to.Data2 = from.Data2;
    to.Data3 = from.Data3;
    for (int i = 0; i < 8; ++i) to.Data4[i] = from.Data4[i];
    return to;
}

struct PatchSpecifierRecord {
    Platform::GUID patchId;
    std::uint16_t regionId;
    std::uint16_t padding;
};

struct DeployerFlags {
    std::uint8_t backupFiles;
    std::uint8_t removeTempFiles;
    std::uint8_t quietMode;
    std::uint8_t shutdownExchange;
    std::uint8_t shutdownSql;
    std::uint8_t shutdownIIS;
    std::uint8_t uninstallMode;
    std::uint8_t patchAllSqlInstances;
};

// The options passed by address.
template <class A>
struct TDeployerOptions {
    DeployerFlags flags;
    typename A::template Ptr<const char16_t> additionalMsiOptions;  // never null
};

// The options passed by value to the first interface.
template <class A>
struct TDeployerOptionsV1 {
    std::uint8_t zero;
    std::uint32_t zero32;
    DeployerFlags flags;
    typename A::template Ptr<const char16_t> additionalMsiOptions;
};

struct DeployerResult {
    std::uint8_t cookedResult;
    std::uint32_t resultCode;
};

template <class A>
struct TDeployerStreamList {
    std::uint32_t count;
    typename A::template Ptr<void* const> streams;
};

template <class A>
struct TMarshaledProductInstance {
    char16_t instanceName[kNameUnits];
    std::uint32_t patchCount;
    typename A::template Ptr<const PatchSpecifierRecord> patches;
};

template <class A>
struct TMarshaledMachineManifest {
    char16_t machineName[kNameUnits];
    std::uint32_t patchCount;
    typename A::template Ptr<const PatchSpecifierRecord> patches;
    std::uint32_t instanceCount;
    typename A::template Ptr<const TMarshaledProductInstance<A>> instances;
};

template <class A>
struct TMarshaledGroupPatch {
    PatchSpecifierRecord groupPatch;
    std::uint32_t memberCount;
    typename A::template Ptr<const PatchSpecifierRecord> members;
};

template <class A>
struct TMarshaledMachineManifest2 {
    TMarshaledMachineManifest<A> manifest;
    std::uint32_t groupCount;
    typename A::template Ptr<const TMarshaledGroupPatch<A>> groups;
};

struct MarshaledPatchWithFile {
    Platform::GUID patchId;
    std::uint16_t regionId;
    std::uint16_t padding;
    char16_t instanceName[kNameUnits];
    char16_t fileNameOverride[kNameUnits];
    std::uint32_t zero;
    std::int64_t statusId;
};

template <class A>
struct TDeployerDownloadInformationV1 {
    Platform::GUID patchId;
    typename A::template Ptr<const char16_t> url;  // the empty text when there is none
    typename A::template Ptr<const char16_t> fileName;
    std::int64_t value64;
    std::uint32_t value32;
    std::uint8_t flag;
};

template <class A>
struct TDeployerDownloadInformation {
    Platform::GUID patchId;
    typename A::template Ptr<const char16_t> url;
    typename A::template Ptr<const char16_t> fileName;
    std::int64_t value64;
    std::uint32_t value32;
    std::uint8_t flag;
    std::uint32_t languageId;
};

using DeployerOptions = TDeployerOptions<NativeAddresses>;
using DeployerOptionsV1 = TDeployerOptionsV1<NativeAddresses>;
using DeployerStreamList = TDeployerStreamList<NativeAddresses>;
using MarshaledMachineManifest = TMarshaledMachineManifest<NativeAddresses>;
using MarshaledMachineManifest2 = TMarshaledMachineManifest2<NativeAddresses>;
using MarshaledProductInstance = TMarshaledProductInstance<NativeAddresses>;
using MarshaledGroupPatch = TMarshaledGroupPatch<NativeAddresses>;
using DeployerDownloadInformation = TDeployerDownloadInformation<NativeAddresses>;
using DeployerDownloadInformationV1 = TDeployerDownloadInformationV1<NativeAddresses>;

namespace Layout32 {
using Options = TDeployerOptions<Addresses32>;
using OptionsV1 = TDeployerOptionsV1<Addresses32>;
using StreamList = TDeployerStreamList<Addresses32>;
using Manifest = TMarshaledMachineManifest<Addresses32>;
using Manifest2 = TMarshaledMachineManifest2<Addresses32>;
using Instance = TMarshaledProductInstance<Addresses32>;
using Group = TMarshaledGroupPatch<Addresses32>;
using Download = TDeployerDownloadInformation<Addresses32>;
using DownloadV1 = TDeployerDownloadInformationV1<Addresses32>;

static_assert(sizeof(PatchSpecifierRecord) == 20 && offsetof(PatchSpecifierRecord, regionId) == 16);
static_assert(sizeof(Options) == 12 && offsetof(Options, additionalMsiOptions) == 8);
static_assert(sizeof(OptionsV1) == 20 && offsetof(OptionsV1, zero32) == 4 && offsetof(OptionsV1, flags) == 8 &&
              offsetof(OptionsV1, additionalMsiOptions) == 16);
static_assert(sizeof(DeployerResult) == 8 && offsetof(DeployerResult, resultCode) == 4);
static_assert(sizeof(StreamList) == 8 && offsetof(StreamList, streams) == 4);
static_assert(sizeof(Manifest) == 528 && offsetof(Manifest, patchCount) == 512 && offsetof(Manifest, patches) == 516 &&
              offsetof(Manifest, instanceCount) == 520 && offsetof(Manifest, instances) == 524);
static_assert(sizeof(Manifest2) == 536 && offsetof(Manifest2, groupCount) == 528 && offsetof(Manifest2, groups) == 532);
static_assert(sizeof(Instance) == 520 && offsetof(Instance, patchCount) == 512 && offsetof(Instance, patches) == 516);
static_assert(sizeof(Group) == 28 && offsetof(Group, memberCount) == 20 && offsetof(Group, members) == 24);
static_assert(sizeof(MarshaledPatchWithFile) == 1056 && offsetof(MarshaledPatchWithFile, instanceName) == 20 &&
              offsetof(MarshaledPatchWithFile, fileNameOverride) == 532 && offsetof(MarshaledPatchWithFile, zero) == 1044 &&
              offsetof(MarshaledPatchWithFile, statusId) == 1048);
static_assert(sizeof(Download) == 48 && offsetof(Download, url) == 16 && offsetof(Download, fileName) == 20 &&
              offsetof(Download, value64) == 24 && offsetof(Download, value32) == 32 && offsetof(Download, flag) == 36 &&
              offsetof(Download, languageId) == 40);
static_assert(sizeof(DownloadV1) == 40 && offsetof(DownloadV1, flag) == 36);
}  // namespace Layout32

}  // namespace KVDeployment::Records
