/*
 * Adapts a framework stream to COM's IStream by forwarding reads, writes and seeks. The adapter
 * lives by its reference count, which starts at one; CreateOne and Attach hand that first
 * reference to a smart pointer. They differ in ownership: CreateOne's adapter keeps the stream
 * alive, Attach's only points to it.
 */
#include "NativeFramework/KVCore/KVWin32/Streams.h"

#include <cstring>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/Resources.h"

namespace KVWin32 {

using namespace Platform;
using KVCore::IO::SeekOrigin;
namespace Caps = KVCore::IO::StreamCapabilities;

CIStreamImpl::CIStreamImpl(std::shared_ptr<KVCore::IO::CStream> stream)
    : m_owned(std::move(stream)), m_stream(m_owned.get()) {}

CIStreamImpl::CIStreamImpl(KVCore::IO::CStream& borrowed) : m_stream(&borrowed) {}

HRESULT CIStreamImpl::QueryInterface(REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    // IStream derives from the other two interfaces, so one pointer serves all three.
    if (riid == IID_IStream || riid == IID_ISequentialStream || riid == IID_IUnknown) {
        *ppvObject = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG CIStreamImpl::AddRef() { return ++m_references; }

ULONG CIStreamImpl::Release() {
    // Kept in a local, since the member is gone after the delete.
    const ULONG remaining = --m_references;
    if (remaining == 0) delete this;
    return remaining;
}

// The count is required here, because the result is S_OK even at the end of the stream: a short or
// zero count is the only sign of it.
HRESULT CIStreamImpl::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (pv == nullptr || pcbRead == nullptr) return STG_E_INVALIDPOINTER;
    *pcbRead = m_stream->Read(pv, cb);
    return S_OK;
}

HRESULT CIStreamImpl::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (pv == nullptr) return STG_E_INVALIDPOINTER;
    m_stream->Write(pv, cb);
    // The wrapped Write returns no count; it either returns, and all bytes count as written, or
    // throws past this line.
    if (pcbWritten != nullptr) *pcbWritten = cb;
    return S_OK;
}

HRESULT CIStreamImpl::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
    // The cast relies on SeekOrigin numbering start, current and end as COM does: 0, 1 and 2.
    const std::int64_t position = m_stream->Seek(dlibMove.QuadPart, static_cast<SeekOrigin>(dwOrigin));
    if (plibNewPosition != nullptr) plibNewPosition->QuadPart = static_cast<ULONGLONG>(position);
    return S_OK;
}

HRESULT CIStreamImpl::Stat(STATSTG* pstatstg, DWORD) {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    // Clearing leaves the name null, so the caller has nothing to free, and the size zero.
    std::memset(static_cast<void*>(pstatstg), 0, sizeof(*pstatstg));
    pstatstg->type = STGTY_STREAM;
    const std::uint32_t capabilities = m_stream->GetCapabilities();
    const bool canRead = (capabilities & Caps::CanRead) != 0;
    const bool canWrite = (capabilities & Caps::CanWrite) != 0;
    pstatstg->grfMode = canRead && canWrite ? STGM_READWRITE : canWrite ? STGM_WRITE : STGM_READ;
    return S_OK;
}

HRESULT CIStreamImpl::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }
HRESULT CIStreamImpl::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) { return E_NOTIMPL; }
HRESULT CIStreamImpl::Commit(DWORD) { return E_NOTIMPL; }
HRESULT CIStreamImpl::Revert() { return E_NOTIMPL; }
HRESULT CIStreamImpl::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT CIStreamImpl::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT CIStreamImpl::Clone(IStream**) { return E_NOTIMPL; }

namespace Streams {

CComPtr<IStream> CreateOne(std::unique_ptr<KVCore::IO::CStream> stream) {
    if (!stream) {
        KV_THROW(KVCore::CArgumentException, L"stream", KVCore::CResources::GetString(KVCore::ResourceId::CannotBeEmpty));
    }
    CComPtr<IStream> reference;
    // Attach adopts the adapter's first reference without adding one; a plain assignment would
    // raise the count to two and leak the adapter.
    reference.Attach(new CIStreamImpl(std::shared_ptr<KVCore::IO::CStream>(std::move(stream))));
    return reference;
}

CComPtr<IStream> Attach(KVCore::IO::CStream& stream) {
    CComPtr<IStream> reference;
    reference.Attach(new CIStreamImpl(stream));
    return reference;
}

}  // namespace Streams

}  // namespace KVWin32
