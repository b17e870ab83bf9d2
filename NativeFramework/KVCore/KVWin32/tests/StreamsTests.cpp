/*
 * The tests check the adapter that presents a framework stream as a COM IStream. Attach wraps a
 * stream that stays with the caller, while Create takes streams over from a range and appends one
 * reference for each to a list. Calls pass through to the framework stream, bad pointers are
 * answered with COM error codes, and operations the adapter doesn't offer return E_NOTIMPL. An
 * owned stream lives until the last COM reference to its adapter is released.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVWin32/Streams.h"

namespace {

using namespace Platform;
using KVCore::IO::CReadOnlyRefMemoryStream;
using KVCore::IO::CReadWriteMemoryStream;
using KVCore::IO::CStream;

// Counts its destruction, to see when the last COM reference lets go of an owned stream.
class CCountedStream final : public KVCore::IO::CStream {
public:
    // Keeps a reference to the caller's counter, which must therefore outlive the stream. Several
    // streams can share one counter.
    explicit CCountedStream(int& destroyed) : m_destroyed(destroyed) {}
    ~CCountedStream() override { ++m_destroyed; }
    void Close() override {}
    void Flush() override {}
    // Writing is the sole capability, which makes this the write-only case in the Stat test.
    std::uint32_t GetCapabilities() override { return KVCore::IO::StreamCapabilities::CanWrite; }
    std::int64_t GetLength() override { return 0; }
    std::wstring GetName() override { return {}; }
    std::int64_t GetPosition() override { return 0; }
    std::uint32_t Read(void*, std::uint32_t) override { return 0; }
    std::int64_t Seek(std::int64_t, KVCore::IO::SeekOrigin) override { return 0; }
    void Write(const void*, std::uint32_t) override {}

private:
    int& m_destroyed;
};

TEST(IStreamAdapterTest, ReadWriteSeekPassThrough) {
    // Declared before the adapter, so it is destroyed after it; Attach doesn't take the stream
    // over.
    CReadWriteMemoryStream memory;
    auto stream = KVWin32::Streams::Attach(memory);
    ULONG written = 0;
    EXPECT_EQ(stream->Write("hello world", 11, &written), S_OK);
    EXPECT_EQ(written, 11u);
    // The count is optional for writing, but reading without one is refused further down.
    EXPECT_EQ(stream->Write("!", 1, nullptr), S_OK);
    LARGE_INTEGER move{};
    // The stream now holds 11 + 1 = 12 bytes, so six back from the end is position 6, where world!
    // begins.
    move.QuadPart = -6;
    ULARGE_INTEGER position{};
    EXPECT_EQ(stream->Seek(move, STREAM_SEEK_END, &position), S_OK);
    EXPECT_EQ(position.QuadPart, 6u);
    char buffer[16] = {};
    // Starts at a wrong value, to show that the adapter sets it.
    ULONG read = 99;
    // Asks for 16 bytes with only 6 left: a short read is still S_OK, and the count tells how much
    // arrived.
    EXPECT_EQ(stream->Read(buffer, 16, &read), S_OK);
    EXPECT_EQ(read, 6u);
    EXPECT_EQ(std::string(buffer, 6), "world!");
    EXPECT_EQ(stream->Read(buffer, 16, &read), S_OK) << "the end of data is no failure";
    EXPECT_EQ(read, 0u);

    EXPECT_EQ(stream->Read(buffer, 1, nullptr), STG_E_INVALIDPOINTER);
    EXPECT_EQ(stream->Read(nullptr, 1, &read), STG_E_INVALIDPOINTER);
    EXPECT_EQ(stream->Write(nullptr, 1, &written), STG_E_INVALIDPOINTER);
    // Read from the framework stream itself, which shares its position with the adapter: still at
    // the end, after 12 bytes.
    EXPECT_EQ(memory.GetPosition(), 12) << "refused reads touch nothing";

    // A framework exception reaches the framework code that called into COM.
    move.QuadPart = 1;
    // One past the end is out of range. The exception crosses the COM call as it is and is not
    // turned into an error code.
    EXPECT_THROW(stream->Seek(move, STREAM_SEEK_END, nullptr), KVCore::CArgumentException);
}

TEST(IStreamAdapterTest, StatReportsTheAccessMode) {
    const char data[] = "abc";
    CReadOnlyRefMemoryStream readOnly(data, 3);
    CReadWriteMemoryStream readWrite;
    // Must be declared before the stream, whose destructor still increments it.
    int destroyed = 0;
    CCountedStream writeOnly(destroyed);
    const std::pair<CStream*, DWORD> cases[] = {
        {&readOnly, STGM_READ}, {&readWrite, STGM_READWRITE}, {&writeOnly, STGM_WRITE}};
    for (const auto& [framework, mode] : cases) {
        auto stream = KVWin32::Streams::Attach(*framework);
        STATSTG stat;
        // Fills the structure with garbage first, so a field that Stat leaves unset can't pass as
        // zero.
        std::memset(static_cast<void*>(&stat), 0xAB, sizeof(stat));
        EXPECT_EQ(stream->Stat(&stat, STATFLAG_DEFAULT), S_OK);
        EXPECT_EQ(stat.type, STGTY_STREAM);
        EXPECT_EQ(stat.grfMode, mode);
        EXPECT_EQ(stat.pwcsName, nullptr);
        // Zero even for the read-only stream, which holds three bytes: Stat doesn't report the
        // length.
        EXPECT_EQ(stat.cbSize.QuadPart, 0u);
        EXPECT_EQ(stream->Stat(nullptr, STATFLAG_DEFAULT), STG_E_INVALIDPOINTER);
    }
}

TEST(IStreamAdapterTest, InterfacesAndUnimplementedOperations) {
    CReadWriteMemoryStream memory;
    auto stream = KVWin32::Streams::Attach(memory);
    for (const IID* iid : {&IID_IStream, &IID_ISequentialStream, &IID_IUnknown}) {
        void* out = nullptr;
        EXPECT_EQ(stream->QueryInterface(*iid, &out), S_OK);
        // All three interfaces lead to the same pointer.
        EXPECT_EQ(out, static_cast<IStream*>(stream.Get()));
        // Gives back the reference that a successful QueryInterface adds; otherwise the adapter
        // would never be freed.
        static_cast<IUnknown*>(out)->Release();
    }
    const IID other{0x12345678, 0, 0, {}};
    // Not null at the start, to show that a refused query clears it.
    void* out = &memory;
    EXPECT_EQ(stream->QueryInterface(other, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    ULARGE_INTEGER size{};
    EXPECT_EQ(stream->SetSize(size), E_NOTIMPL);
    EXPECT_EQ(stream->CopyTo(stream.Get(), size, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(stream->Commit(0), E_NOTIMPL);
    EXPECT_EQ(stream->Revert(), E_NOTIMPL);
    EXPECT_EQ(stream->LockRegion(size, size, 0), E_NOTIMPL);
    EXPECT_EQ(stream->UnlockRegion(size, size, 0), E_NOTIMPL);
    IStream* clone = nullptr;
    EXPECT_EQ(stream->Clone(&clone), E_NOTIMPL);
}

TEST(IStreamAdapterTest, CreateSharesOwnershipUntilTheLastReference) {
    // Declared first, so it is still alive when the streams and references below are destroyed and
    // count themselves.
    int destroyed = 0;
    std::vector<std::unique_ptr<CStream>> streams;
    streams.push_back(std::make_unique<CCountedStream>(destroyed));
    streams.push_back(std::make_unique<CCountedStream>(destroyed));
    KVWin32::Streams::StreamReferences references;
    KVWin32::Streams::Create(streams.begin(), streams.end(), references);
    ASSERT_EQ(references.size(), 2u);
    EXPECT_FALSE(streams[0]) << "the adapters took the streams over";

    // A plain pointer without a reference of its own; AddRef on the next line is what keeps the
    // adapter alive. It returns 2, one for the list and one for this pointer.
    IStream* kept = references[0].Get();
    EXPECT_EQ(kept->AddRef(), 2u);
    // Drops the list's references: the second adapter had no other and takes its stream with it,
    // so the counter reads 1. The first follows with the Release below, which makes it 2.
    references.clear();
    EXPECT_EQ(destroyed, 1) << "the first adapter still has a reference";
    EXPECT_EQ(kept->Release(), 0u);
    EXPECT_EQ(destroyed, 2);

    // An empty element fails; the adapters made before it stay.
    std::vector<std::unique_ptr<CStream>> mixed;
    mixed.push_back(std::make_unique<CCountedStream>(destroyed));
    // The gap lies between two good streams, to tell the elements handled before the failure from
    // those after it.
    mixed.push_back(nullptr);
    mixed.push_back(std::make_unique<CCountedStream>(destroyed));
    try {
        KVWin32::Streams::Create(mixed.begin(), mixed.end(), references);
        FAIL();
    } catch (const KVCore::CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), L"stream");
        EXPECT_NE(e.GetMessage().find(L"Cannot be empty"), std::wstring::npos);
    }
    EXPECT_EQ(references.size(), 1u);
    // Elements after the empty one are not touched and still belong to the caller.
    EXPECT_TRUE(mixed[2]);
    // An empty range is allowed: it adds nothing and leaves the existing reference in the list.
    KVWin32::Streams::Create(mixed.begin(), mixed.begin(), references);
    EXPECT_EQ(references.size(), 1u);
}

}  // namespace
