// Certificate stores: memory stores and system stores kept as folders of PEM files.
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "Platform/Windows/Crypto/CertInternal.h"
#include "Platform/Windows/Crypto/CryptoFiles.h"
#include "Platform/Windows/Files/FilePaths.h"
#include "Platform/Windows/System/LastError.h"

namespace Platform {
namespace Crypto {

namespace {

// Keeps certificate stores, either in memory only or read from a folder of PEM files, behind
// handles that are the addresses of StoreImpl objects. Opening registers a store in a
// mutex-guarded table; later calls look the handle up and lock the store, and adding or searching
// rereads a changed folder first when automatic resynchronisation is on. Each list entry owns one
// context reference, while contexts made for a store hold a shared_ptr back to it; CertCloseStore
// breaks that circle by emptying the list. Searches run on a snapshot with its own references,
// outside the store's lock.
struct StoreHandles {
    std::mutex mutex;
    std::unordered_map<const void*, std::shared_ptr<StoreImpl>> open;
};

StoreHandles& Handles() {
    static StoreHandles* handles = new StoreHandles();
    return *handles;
}

std::shared_ptr<StoreImpl> LookupStore(HCERTSTORE handle) {
    auto& handles = Handles();
    std::lock_guard lock(handles.mutex);
    auto it = handles.open.find(handle);
    if (it == handles.open.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The copied shared_ptr keeps the store alive even if another thread closes the handle
    // meanwhile. The table's lock ends here, so it is not held together with a store's own mutex.
    return it->second;
}

const char* LocationFolder(DWORD locationFlag) {
    switch (locationFlag) {
        case CERT_SYSTEM_STORE_CURRENT_USER: return "currentuser";
        case CERT_SYSTEM_STORE_LOCAL_MACHINE: return "localmachine";
        case CERT_SYSTEM_STORE_CURRENT_SERVICE: return "currentservice";
        case CERT_SYSTEM_STORE_SERVICES: return "services";
        default: return nullptr;
    }
}

// Opening a store and ReadSystemStore both build the path here, which is what makes them read the
// same folder.
std::filesystem::path StoreFolder(const char* location, std::wstring_view name) {
    return CryptoRoot() / "certstores" / location / EncodeName(name);
}

// Forty lower-case digits, two per SHA-1 byte (0xA3 gives a3). AddToStore uses them as the file
// name, so the same certificate maps to the same file.
std::string ThumbprintText(const CertContextImpl& context) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : context.sha1) {
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 0xF]);
    }
    return text;
}

std::vector<std::filesystem::path> PemFiles(const std::filesystem::path& folder, std::string& fingerprint) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // A folder that cannot be opened yields no entries, so the result is an empty list and an
    // empty fingerprint.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".pem" || !entry.is_regular_file(ec)) continue;
        files.push_back(entry.path());
    }
    // Directory order is not fixed. Without the sort the same files could give a different
    // fingerprint and set off a needless reread.
    std::sort(files.begin(), files.end());
    fingerprint.clear();
    for (const auto& file : files) {
        const auto time = std::filesystem::last_write_time(file, ec).time_since_epoch().count();
        // Names and write times make up the fingerprint, as in a.pem:5;b.pem:9; so an added,
        // removed or renamed file shows, and so does a new write time. Contents are not read.
        fingerprint += file.filename().string() + ":" + std::to_string(time) + ";";
    }
    return files;
}

// Every certificate in the PEM files of a folder, as DER.
std::vector<std::vector<BYTE>> ReadPemCertificates(const std::vector<std::filesystem::path>& files) {
    std::vector<std::vector<BYTE>> certificates;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const std::string pem = text.str();
        // The BIO reads pem in place, so the string has to outlive it.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (bio == nullptr) continue;
        // One file may hold several certificates. The loop ends at the first null, either the end
        // of the text or a block that does not decode, and what came before is kept.
        while (X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            unsigned char* der = nullptr;
            const int size = i2d_X509(x509, &der);
            if (size > 0) certificates.emplace_back(der, der + size);
            OPENSSL_free(der);
            X509_free(x509);
        }
        BIO_free(bio);
    }
    return certificates;
}

// Reads a system store's folder again, keeping the contexts of certificates still there.
void Resync(const std::shared_ptr<StoreImpl>& store) {
    // Called with the store's mutex held, since it replaces the list and the fingerprint.
    std::string fingerprint;
    const auto files = PemFiles(store->folder, fingerprint);
    if (fingerprint == store->fingerprint) return;
    std::vector<CertContextImpl*> kept;
    for (const auto& der : ReadPemCertificates(files)) {
        CertContextImpl* fresh = NewCertContext(der.data(), der.size());
        if (fresh == nullptr) continue;
        // Certificates already listed keep their old context object, so pointers that callers hold
        // still match list entries by address, as CertFindCertificateInStore needs to continue an
        // enumeration.
        auto existing = std::find_if(store->certs.begin(), store->certs.end(),
                                     [&](const CertContextImpl* c) { return c->sha1 == fresh->sha1; });
        if (existing != store->certs.end()) {
            Release(fresh);
            // The same certificate may stand in two files; its old context goes into the new list
            // once.
            if (std::find(kept.begin(), kept.end(), *existing) == kept.end()) {
                AddReference(*existing);
                kept.push_back(*existing);
            }
            continue;
        }
        fresh->store = store;
        fresh->hCertStore = store.get();
        kept.push_back(fresh);
    }
    // The kept contexts got their new reference above, so this only undoes the old list's. With A
    // and B listed and B and C on disk, B goes from one store reference to two and back, C enters
    // with its first, and A loses the store's.
    for (auto* old : store->certs) Release(old);
    store->certs = std::move(kept);
    store->fingerprint = fingerprint;
}

bool SameCertificate(const CertContextImpl* a, const CertContextImpl* b) { return a->sha1 == b->sha1; }

// Takes a certificate out of every PEM file of a store's folder that holds it: a file left
// without certificates goes, another is written again with the rest. False (errno set) when a
// file cannot be changed.
bool RemoveFromFolder(const std::filesystem::path& folder, const std::vector<BYTE>& der) {
    std::string ignored;
    for (const auto& file : PemFiles(folder, ignored)) {
        auto certificates = ReadPemCertificates({file});
        // Compares whole DER encodings. The rest move to the front in their old order, and a file
        // where nothing matched is not written again.
        const auto end = std::remove(certificates.begin(), certificates.end(), der);
        if (end == certificates.end()) continue;
        certificates.erase(end, certificates.end());
        if (certificates.empty()) {
            std::error_code ec;
            // remove returns false without an error when the file is already gone, which counts as
            // done. errno carries a real failure because the caller turns errno into the last
            // error.
            if (!std::filesystem::remove(file, ec) && ec) {
                errno = ec.value();
                return false;
            }
            continue;
        }
        std::string pem;
        for (const auto& kept : certificates) {
            const unsigned char* data = kept.data();
            X509Ptr x509(d2i_X509(nullptr, &data, static_cast<long>(kept.size())));
            BIO* bio = BIO_new(BIO_s_mem());
            if (!x509 || bio == nullptr || PEM_write_bio_X509(bio, x509.get()) != 1) {
                BIO_free(bio);
                errno = EIO;
                return false;
            }
            char* text = nullptr;
            // The text belongs to the BIO, so it is appended before BIO_free.
            const long size = BIO_get_mem_data(bio, &text);
            pem.append(text, static_cast<std::size_t>(size));
            BIO_free(bio);
        }
        if (!WritePrivateFile(file, pem)) return false;
    }
    return true;
}

// Common path of the two add functions. A link puts the caller's own context into a memory store;
// otherwise, and in system stores even for a link, the store gets a fresh copy decoded from the
// encoded bytes. The new entry owns one reference, and ppStoreContext, when given, receives
// another that the caller must free.
BOOL AddToStore(HCERTSTORE hCertStore, CertContextImpl* source, DWORD disposition, bool link,
                PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext != nullptr) *ppStoreContext = nullptr;
    auto store = LookupStore(hCertStore);
    if (!store) return 0;
    if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_ALWAYS) {
        SetLastError(E_INVALIDARG_ERROR);
        return 0;
    }
    std::lock_guard lock(store->mutex);
    if (store->system && store->readOnly) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // Has to come before the search: a resync replaces the list and would invalidate the iterator
    // found below.
    if (store->system && store->autoResync) Resync(store);
    auto existing = std::find_if(store->certs.begin(), store->certs.end(),
                                 [&](const CertContextImpl* c) { return SameCertificate(c, source); });
    if (existing != store->certs.end()) {
        if (disposition == CERT_STORE_ADD_NEW) {
            SetLastError(CRYPT_E_EXISTS);
            return 0;
        }
        // A system store keeps its present entry for every disposition that gets this far except
        // CERT_STORE_ADD_ALWAYS. A memory store goes on: replace swaps the entry below, and
        // always-add appends a second one.
        if (disposition == CERT_STORE_ADD_USE_EXISTING || (store->system && disposition != CERT_STORE_ADD_ALWAYS)) {
            if (ppStoreContext != nullptr) {
                AddReference(*existing);
                *ppStoreContext = *existing;
            }
            return 1;
        }
    }

    CertContextImpl* added = nullptr;
    if (store->system) {
        // A system store holds one file per certificate: adding one that is there keeps it.
        CertContextImpl* copy = NewCertContext(source->encoded.data(), source->encoded.size());
        if (copy == nullptr) {
            SetLastError(CRYPT_E_ASN1_BADTAG);
            return 0;
        }
        std::string pem;
        {
            BIO* bio = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(bio, copy->x509.get());
            char* data = nullptr;
            const long size = BIO_get_mem_data(bio, &data);
            pem.assign(data, static_cast<std::size_t>(size));
            BIO_free(bio);
        }
        if (!WritePrivateFile(store->folder / (ThumbprintText(*copy) + ".pem"), pem)) {
            // Saved first, because releasing the copy may change errno.
            const int error = errno;
            Release(copy);
            SetLastError(ErrorFromErrno(error));
            return 0;
        }
        if (existing != store->certs.end()) {
            Release(*existing);
            store->certs.erase(existing);
        }
        copy->store = store;
        copy->hCertStore = store.get();
        added = copy;
        // Takes the fingerprint again after the store's own write; otherwise the next resync would
        // see a change and reread the folder.
        std::string ignored;
        PemFiles(store->folder, ignored);
        store->fingerprint = ignored;
    } else if (link) {
        AddReference(source);
        added = source;
    } else {
        CertContextImpl* copy = NewCertContext(source->encoded.data(), source->encoded.size());
        if (copy == nullptr) {
            SetLastError(CRYPT_E_ASN1_BADTAG);
            return 0;
        }
        copy->store = store;
        copy->hCertStore = store.get();
        added = copy;
    }
    // Replacing in place keeps the entry's position in the enumeration. The added context already
    // has its reference, so this works even if source is the very entry being replaced.
    if (existing != store->certs.end() && disposition == CERT_STORE_ADD_REPLACE_EXISTING && !store->system) {
        Release(*existing);
        *existing = added;
    } else {
        store->certs.push_back(added);
    }
    if (ppStoreContext != nullptr) {
        AddReference(added);
        *ppStoreContext = added;
    }
    return 1;
}

bool Matches(const CertContextImpl* context, DWORD findType, const void* para) {
    switch (findType) {
        case CERT_FIND_ANY:
            return true;
        case CERT_FIND_SHA1_HASH: {
            // The size is compared first, so pbData is read only when the blob claims exactly 20
            // bytes.
            const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(para);
            return blob->cbData == context->sha1.size() &&
                   std::equal(context->sha1.begin(), context->sha1.end(), blob->pbData);
        }
        case CERT_FIND_SUBJECT_CERT: {
            const auto* info = static_cast<const CERT_INFO*>(para);
            auto same = [](const CRYPT_INTEGER_BLOB& blob, const std::vector<BYTE>& bytes) {
                return blob.cbData == bytes.size() &&
                       (bytes.empty() || std::equal(bytes.begin(), bytes.end(), blob.pbData));
            };
            // Issuer and serial together identify a certificate. Both are compared in the form
            // NameToBlob and SerialToBlob give, so serial 0x1234 has to arrive as 34 12.
            return same(info->Issuer, context->issuer) && same(info->SerialNumber, context->serial);
        }
        default:
            return false;
    }
}

}  // namespace

bool SnapshotStore(HCERTSTORE handle, std::vector<CertContextImpl*>& out) {
    auto store = LookupStore(handle);
    if (!store) return false;
    std::lock_guard lock(store->mutex);
    if (store->system && store->autoResync) Resync(store);
    // References are added under the lock, so the entries survive if another thread deletes them
    // or closes the store right after. They are appended to out, and the caller has to release
    // them.
    for (auto* context : store->certs) {
        AddReference(context);
        out.push_back(context);
    }
    return true;
}

std::vector<CertContextImpl*> ReadSystemStore(DWORD locationFlag, std::wstring_view name) {
    std::vector<CertContextImpl*> contexts;
    const char* location = LocationFolder(locationFlag);
    if (location == nullptr) return contexts;
    std::string fingerprint;
    for (const auto& der : ReadPemCertificates(PemFiles(StoreFolder(location, name), fingerprint))) {
        // These contexts belong to no store and carry one reference for the caller. An unknown
        // location or a missing folder gives an empty list.
        if (CertContextImpl* context = NewCertContext(der.data(), der.size())) contexts.push_back(context);
    }
    return contexts;
}

}  // namespace Crypto

using namespace Crypto;

HCERTSTORE CertOpenStore(const char* lpszStoreProvider, DWORD /*dwEncodingType*/, ULONG_PTR /*hCryptProv*/,
                         DWORD dwFlags, const void* pvPara) {
    auto store = std::make_shared<StoreImpl>();
    // Providers are told apart by pointer value; no text is compared.
    if (lpszStoreProvider == CERT_STORE_PROV_MEMORY) {
        // nothing more: an empty store
    } else if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W) {
        const auto* name = static_cast<const wchar_t*>(pvPara);
        const char* location = LocationFolder(dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK);
        if (name == nullptr || *name == L'\0' || location == nullptr) {
            SetLastError(E_INVALIDARG_ERROR);
            return nullptr;
        }
        store->system = true;
        store->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
        store->folder = StoreFolder(location, name);
        std::error_code ec;
        if (!std::filesystem::is_directory(store->folder, ec)) {
            // A missing folder is an error only with the open-existing flag; otherwise it is
            // created.
            if ((dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) != 0) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
            if (!MakePrivateFolder(store->folder)) {
                SetLastError(ErrorFromErrno(errno));
                return nullptr;
            }
        }
        // First load: the fingerprint starts out empty, so the presence of a PEM file makes it
        // differ and the folder is read.
        std::lock_guard lock(store->mutex);
        Resync(store);
    } else {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto& handles = Handles();
    std::lock_guard lock(handles.mutex);
    // Published only once loading has succeeded, so a failed open leaves no table entry. Every
    // open makes its own StoreImpl; two handles on one folder share the files but not the list.
    handles.open.emplace(store.get(), store);
    return store.get();
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/) {
    if (hCertStore == nullptr) return 1;
    std::shared_ptr<StoreImpl> store;
    {
        auto& handles = Handles();
        std::lock_guard lock(handles.mutex);
        auto it = handles.open.find(hCertStore);
        if (it == handles.open.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        // Once off the table, the handle is refused by later calls, while the local shared_ptr
        // keeps the mutex alive for the swap.
        store = std::move(it->second);
        handles.open.erase(it);
    }
    // Contexts still held by callers stay valid (they keep the store's object alive); the
    // store's own references go now.
    std::vector<CertContextImpl*> certs;
    {
        std::lock_guard lock(store->mutex);
        // Swapped out under the lock and released after it. Without this the store and the
        // contexts made for it would keep each other alive for good.
        certs.swap(store->certs);
    }
    for (auto* context : certs) Release(context);
    return 1;
}

BOOL CertControlStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/, DWORD dwCtrlType, const void* /*pvCtrlPara*/) {
    auto store = LookupStore(hCertStore);
    if (!store) return 0;
    std::lock_guard lock(store->mutex);
    if (dwCtrlType == CERT_STORE_CTRL_AUTO_RESYNC) {
        // Stays on until the store is closed; the flag is consulted for system stores only.
        store->autoResync = true;
        return 1;
    }
    if (dwCtrlType == CERT_STORE_CTRL_RESYNC) {
        if (store->system) Resync(store);
        return 1;
    }
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

BOOL CertAddCertificateLinkToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                   PCCERT_CONTEXT* ppStoreContext) {
    CertContextImpl* context = LookupCertContext(pCertContext);
    if (context == nullptr) return 0;
    return AddToStore(hCertStore, context, dwAddDisposition, true, ppStoreContext);
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext) {
    CertContextImpl* context = LookupCertContext(pCertContext);
    if (context == nullptr) return 0;
    return AddToStore(hCertStore, context, dwAddDisposition, false, ppStoreContext);
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
    PCCERT_CONTEXT context = CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded, cbCertEncoded);
    if (context == nullptr) return 0;
    const BOOL added = CertAddCertificateContextToStore(hCertStore, context, dwAddDisposition, ppCertContext);
    // Freeing the temporary context could overwrite the last error, so the add's code is kept and
    // set again. The store has its own copy by now and does not need the temporary.
    const DWORD error = GetLastError();
    CertFreeCertificateContext(context);
    SetLastError(error);
    return added;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD /*dwCertEncodingType*/, DWORD /*dwFindFlags*/,
                                          DWORD dwFindType, const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    if (dwFindType != CERT_FIND_ANY && pvFindPara == nullptr) {
        SetLastError(E_INVALIDARG_ERROR);
        return nullptr;
    }
    if (dwFindType != CERT_FIND_ANY && dwFindType != CERT_FIND_SHA1_HASH && dwFindType != CERT_FIND_SUBJECT_CERT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::vector<CertContextImpl*> certs;
    if (!SnapshotStore(hCertStore, certs)) return nullptr;
    // Declared after certs, so it is destroyed first and releases the snapshot on every return
    // below.
    ContextListReleaser releaser{certs};

    std::size_t start = 0;
    if (pPrevCertContext != nullptr) {
        auto it = std::find(certs.begin(), certs.end(), pPrevCertContext);
        // The search goes on behind the previous context, found by address: from index 1 of three
        // it resumes at 2. One that is no longer listed puts start at the end, which finishes the
        // enumeration.
        start = it == certs.end() ? certs.size() : static_cast<std::size_t>(it - certs.begin()) + 1;
        // The caller's reference to the previous context is used up here, so an enumeration loop
        // need only free a context itself when it stops early.
        CertFreeCertificateContext(pPrevCertContext);
    }
    for (std::size_t i = start; i < certs.size(); ++i) {
        if (Matches(certs[i], dwFindType, pvFindPara)) {
            // The snapshot's reference is dropped on return; this one is the caller's.
            AddReference(certs[i]);
            return certs[i];
        }
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
    return CertFindCertificateInStore(hCertStore, 0, 0, CERT_FIND_ANY, nullptr, pPrevCertContext);
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    CertContextImpl* context = LookupCertContext(pCertContext);
    if (context == nullptr) return 0;
    // Held here: releasing the store's references below may drop the last context that kept
    // the store alive while its mutex is still locked.
    const std::shared_ptr<StoreImpl> store = context->store;
    DWORD error = 0;
    if (!store) {
        error = E_INVALIDARG_ERROR;
    } else {
        std::vector<CertContextImpl*> removed;
        {
            std::lock_guard lock(store->mutex);
            if (store->system && store->readOnly) {
                error = ERROR_ACCESS_DENIED;
            } else if (store->system && !RemoveFromFolder(store->folder, context->encoded)) {
                error = ErrorFromErrno(errno);
            } else {
                auto& certs = store->certs;
                // A partition, because the tail must still hold the entries taken out, each with a
                // reference to release; std::remove_if would leave unspecified values there. The
                // remaining entries keep their order.
                const auto end = std::stable_partition(certs.begin(), certs.end(), [&](const CertContextImpl* c) {
                    // A memory store may hold copies of one certificate: only this context goes.
                    return !(c == context || (store->system && SameCertificate(c, context)));
                });
                removed.assign(end, certs.end());
                certs.erase(end, certs.end());
                if (store->system) PemFiles(store->folder, store->fingerprint);
            }
        }
        for (auto* gone : removed) Release(gone);
    }
    // The caller's reference goes whether or not the deletion worked; only a context that was not
    // recognised is left alone. The last error is set after this, so the release cannot overwrite
    // it.
    Release(context);
    if (error != 0) {
        SetLastError(error);
        return 0;
    }
    return 1;
}

}  // namespace Platform
