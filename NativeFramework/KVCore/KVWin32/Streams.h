#pragma once
// Framework streams presented to COM as IStream, for the XML services and the deployer core.
#include <memory>
#include <vector>

#include "NativeFramework/KVCore/KVCore/IO/Stream.h"
#include "Platform/Windows/System/ComBase.h"

namespace KVWin32 {

// IStream over a framework stream, either shared-owned (the last COM reference deletes the
// stream with the adapter) or borrowed. Framework exceptions thrown by the wrapped stream leave
// the COM methods unchanged, so the framework code that called into COM receives them as they
// were. Used by one thread at a time: the reference count is not interlocked.
class CIStreamImpl final : public Platform::IStream {
public:
    // Starts with one reference, which the caller owns.
    explicit CIStreamImpl(std::shared_ptr<KVCore::IO::CStream> stream);
    explicit CIStreamImpl(KVCore::IO::CStream& borrowed);
    CIStreamImpl(const CIStreamImpl&) = delete;
    CIStreamImpl& operator=(const CIStreamImpl&) = delete;

    Platform::HRESULT QueryInterface(Platform::REFIID riid, void** ppvObject) override;
    Platform::ULONG AddRef() override;
    Platform::ULONG Release() override;
    Platform::HRESULT Read(void* pv, Platform::ULONG cb, Platform::ULONG* pcbRead) override;
    Platform::HRESULT Write(const void* pv, Platform::ULONG cb, Platform::ULONG* pcbWritten) override;
    Platform::HRESULT Seek(Platform::LARGE_INTEGER dlibMove, Platform::DWORD dwOrigin,
                           Platform::ULARGE_INTEGER* plibNewPosition) override;
    Platform::HRESULT SetSize(Platform::ULARGE_INTEGER libNewSize) override;
    Platform::HRESULT CopyTo(Platform::IStream* pstm, Platform::ULARGE_INTEGER cb, Platform::ULARGE_INTEGER* pcbRead,
                             Platform::ULARGE_INTEGER* pcbWritten) override;
    Platform::HRESULT Commit(Platform::DWORD grfCommitFlags) override;
    Platform::HRESULT Revert() override;
    Platform::HRESULT LockRegion(Platform::ULARGE_INTEGER libOffset, Platform::ULARGE_INTEGER cb,
                                 Platform::DWORD dwLockType) override;
    Platform::HRESULT UnlockRegion(Platform::ULARGE_INTEGER libOffset, Platform::ULARGE_INTEGER cb,
                                   Platform::DWORD dwLockType) override;
    Platform::HRESULT Stat(Platform::STATSTG* pstatstg, Platform::DWORD grfStatFlag) override;
    Platform::HRESULT Clone(Platform::IStream** ppstm) override;

private:
    ~CIStreamImpl() = default;

    Platform::ULONG m_references = 1;
    std::shared_ptr<KVCore::IO::CStream> m_owned;
    KVCore::IO::CStream* m_stream;
};

namespace Streams {

using StreamReferences = std::vector<Platform::CComPtr<Platform::IStream>>;

// One adapter that takes over `stream`; an empty one throws as Create says.
Platform::CComPtr<Platform::IStream> CreateOne(std::unique_ptr<KVCore::IO::CStream> stream);

// Moves each owned stream of [first, last) into a new adapter and appends its reference to
// `out`. An empty element throws CArgumentException ("stream", "Cannot be empty"); adapters
// made for earlier elements stay in `out`.
template <class Iterator>
void Create(Iterator first, Iterator last, StreamReferences& out) {
    for (; first != last; ++first) out.push_back(CreateOne(std::move(*first)));
}

// An adapter over a stream the caller keeps alive for as long as COM holds a reference.
Platform::CComPtr<Platform::IStream> Attach(KVCore::IO::CStream& stream);

}  // namespace Streams

}  // namespace KVWin32
