/*
 * Tests the ZIP archive class with other programs as the second opinion: Python and zip make the
 * archives it reads, and unzip and Python check the ones it writes. The fixture gives each test a
 * folder that serves as drive C, so a file written through Host("x.zip") is opened as C:\x.zip.
 * Archives are changed inside inner scopes because the destructor commits, and the file on disk is
 * examined after the scope has ended. Tests of refused or failed operations compare the archive's
 * bytes before and after and look for leftover files. The machine needs sh, python3, zip and
 * unzip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <filesystem>
#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Compression/ZipArchive.h"
#include "NativeFramework/KVCore/KVCore/IO/FileStream.h"
#include "NativeFramework/KVCore/KVCore/IO/IOException.h"
#include "NativeFramework/KVCore/KVCore/String.h"
#include "NativeFramework/KVCore/KVWin32/Win32Exception.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/System/Clock.h"
#include "Platform/Windows/Files/FileApi.h"

namespace {

using namespace KVCore;
using namespace KVCore::IO;
using namespace KVCore::IO::Compression;
namespace fs = std::filesystem;
using Orvena::Testing::ReadFile;
using Orvena::Testing::WriteFile;

std::string Narrow(const std::wstring& text) { return CString::ToMultiByte(text); }

// The same size and seed give the same bytes again, so a test can call this a second time for the
// expected value instead of keeping a copy.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

// Each line holds its own offset (0, then 39, and so on), so a lost or swapped block changes the
// text even though it compresses well. A shorter result is a prefix of a longer one.
std::string TextBytes(std::size_t size) {
    std::string data;
    while (data.size() < size) data += "line " + std::to_string(data.size()) + " of a text that compresses well\r\n";
    data.resize(size);
    return data;
}

// Reads an entry's stream to its end.
std::string ReadEntry(CZipArchive& archive, const wchar_t* name, std::uint32_t step = 4096) {
    // The entry is local, so its stream is released before the caller asks for the next entry or
    // closes the archive, as the class requires. Reading to the end also makes the stream check
    // the CRC-32.
    auto entry = archive.GetEntry(name);
    // A missing entry fails the test with its name rather than through a null pointer.
    if (!entry) throw std::runtime_error("no entry " + Narrow(name));
    std::string data;
    std::vector<char> buffer(step);
    while (std::uint32_t n = entry->GetStream().Read(buffer.data(), step)) data.append(buffer.data(), n);
    return data;
}

// Returns a copy of the expected exception for checks on its text and code. Others pass through,
// and an action that throws nothing ends in the runtime_error below, which also fails the test.
template <class Exception, class Action>
Exception Catch(Action action) {
    try {
        action();
    } catch (const Exception& e) {
        return e;
    }
    throw std::runtime_error("expected exception not thrown");
}

// GoogleTest builds a new fixture object for each test, so no test sees the archives of another.
class ZipArchiveTest : public ::testing::Test {
protected:
    // Maps a name on drive C to the real path, for the parts of a test that bypass the platform
    // layer.
    fs::path Host(const std::string& name) const { return root.Path() / "drive_c" / name; }

    // The tests write their input files straight into this folder, so it has to exist before the
    // body runs.
    void SetUp() override { fs::create_directories(root.Path() / "drive_c"); }

    // Runs a shell command in drive C's folder; the test fails when it does.
    void Shell(const std::string& command) const {
        // The folder travels as $1 (the "sh" before it is $0), so characters special to the shell
        // in its path are not interpreted. The command itself is pasted into the script and is
        // interpreted.
        const auto result = Orvena::Testing::RunProcess(
            "/bin/sh", {"-c", "cd \"$1\" && " + command, "sh", (root.Path() / "drive_c").string()}, {}, 120);
        // A failed ASSERT leaves only this function: the test is marked as failed, but its body
        // runs on after the call.
        ASSERT_EQ(result.exitStatus, 0) << command << "\n" << result.output;
    }
    // Like Shell, but hands the exit status and output to the caller instead of judging them.
    Orvena::Testing::ProcessResult ShellResult(const std::string& command) const {
        return Orvena::Testing::RunProcess(
            "/bin/sh", {"-c", "cd \"$1\" && " + command, "sh", (root.Path() / "drive_c").string()}, {}, 120);
    }
    // Runs a Python script in drive C's folder.
    void Python(const std::string& script) const {
        // The script is deleted after it succeeds, since it would otherwise turn up in the lists
        // FilesBesideArchives compares.
        WriteFile(Host("script.py"), script);
        Shell("python3 script.py && rm script.py");
    }

    // Both outside checkers accept the archive.
    void ExpectValidToOthers(const std::string& name) const {
        // Both commands decompress the entries and check them without extracting any file into the
        // folder.
        Shell("unzip -tq " + name);
        Shell("python3 -m zipfile -t " + name);
    }

    // Files in the temporary folder where added entries are staged.
    std::vector<std::string> StagingFiles() const {
        std::vector<std::string> names;
        const auto temp = root.Path() / "drive_c" / "Windows" / "Temp";
        // The folder may not have been created, which counts as no staging files; iterating it
        // would throw.
        if (!fs::exists(temp)) return names;
        for (const auto& entry : fs::directory_iterator(temp)) names.push_back(entry.path().filename().string());
        return names;
    }

    // Shows whether a commit left its new file beside the archive. Folders are skipped, so the
    // Windows folder does not count.
    std::vector<std::string> FilesBesideArchives() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root.Path() / "drive_c")) {
            if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Built before SetUp and destroyed after the test body, so the root is in place for every
    // archive a test opens.
    Orvena::Testing::ScopedPlatformRoot root;
};

TEST_F(ZipArchiveTest, ReadsArchivesMadeByPythonByteExact) {
    WriteFile(Host("big.bin"), RandomBytes(300000, 1));
    WriteFile(Host("text.txt"), TextBytes(200000));
    // The archive comment has 14 bytes, so the end record starts 36 bytes before the end of the
    // file and not at the usual 22; the reader has to search for it. The entries mix deflated,
    // stored and empty data and a name outside ASCII.
    Python(R"(
import zipfile
with zipfile.ZipFile('py.zip', 'w') as z:
    z.comment = b'made by python'
    z.write('text.txt', 'docs/text.txt', compress_type=zipfile.ZIP_DEFLATED)
    z.write('big.bin', 'big.bin', compress_type=zipfile.ZIP_STORED)
    z.writestr(zipfile.ZipInfo('empty.txt'), b'')
    z.writestr('readme.txt', b'first', compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('caf\u00e9/\u00fcber.txt', 'gr\u00fc\u00dfe'.encode(), compress_type=zipfile.ZIP_DEFLATED)
)");
    CZipArchive archive(L"C:\\py.zip", ZipArchiveMode::Read);
    // Python wrote docs/text.txt first and the accented name last; the list comes back sorted by
    // name instead.
    EXPECT_EQ(archive.GetEntryNames(), (std::vector<std::wstring>{L"big.bin", L"café/über.txt", L"docs/text.txt",
                                                                   L"empty.txt", L"readme.txt"}));
    EXPECT_EQ(ReadEntry(archive, L"docs/text.txt"), TextBytes(200000));
    EXPECT_EQ(ReadEntry(archive, L"DOCS/TEXT.TXT", 1), TextBytes(200000)) << "names are found ignoring case";
    EXPECT_EQ(ReadEntry(archive, L"big.bin", 100000), RandomBytes(300000, 1));
    EXPECT_EQ(ReadEntry(archive, L"empty.txt"), "");
    EXPECT_EQ(ReadEntry(archive, L"README.txt"), "first");
    EXPECT_EQ(ReadEntry(archive, L"café/über.txt"), "grüße");
    auto entry = archive.GetEntry(L"big.bin");
    // A stored entry takes up as many bytes in the archive as it has content, so both sizes are
    // 300000.
    EXPECT_EQ(entry->GetCompressedSize(), 300000u);
    EXPECT_EQ(entry->GetUncompressedSize(), 300000u);
    EXPECT_EQ(entry->GetStream().GetLength(), 300000);
    // The stream must be released before another entry is asked for.
    entry.reset();
    // An unknown name is an ordinary answer, null, while a null or empty name is an error of the
    // caller.
    EXPECT_EQ(archive.GetEntry(L"missing.txt"), nullptr);
    EXPECT_THROW(archive.GetEntry(nullptr), CArgumentNullException);
    EXPECT_THROW(archive.GetEntry(L""), CArgumentException);
}

TEST_F(ZipArchiveTest, ReadsArchivesMadeByZipByteExact) {
    WriteFile(Host("a.txt"), TextBytes(50000));
    WriteFile(Host("b.bin"), RandomBytes(70000, 2));
    fs::create_directories(Host("dir"));
    WriteFile(Host("dir/c.txt"), "tiny");
    // zip adds extra fields to its headers, and those in the local header are longer than those in
    // the central directory. The data is therefore found only by using the local header's own
    // lengths. The last command adds an archive comment taken from standard input.
    Shell("zip -q -9 deflated.zip a.txt b.bin dir/c.txt && zip -q -0 stored.zip a.txt dir/c.txt && "
          "printf 'a comment line\\n' | zip -q -z deflated.zip");
    {
        CZipArchive archive(L"C:\\deflated.zip", ZipArchiveMode::Read);
        EXPECT_EQ(archive.GetEntryNames(), (std::vector<std::wstring>{L"a.txt", L"b.bin", L"dir/c.txt"}));
        EXPECT_EQ(ReadEntry(archive, L"a.txt", 7), TextBytes(50000));
        EXPECT_EQ(ReadEntry(archive, L"b.bin"), RandomBytes(70000, 2));
        EXPECT_EQ(ReadEntry(archive, L"dir/c.txt"), "tiny");
    }
    CZipArchive stored(L"C:\\stored.zip", ZipArchiveMode::Read);
    EXPECT_EQ(ReadEntry(stored, L"a.txt"), TextBytes(50000));
    auto entry = stored.GetEntry(L"a.txt");
    // With -0 nothing is compressed, so the compressed size equals the content.
    EXPECT_EQ(entry->GetCompressedSize(), 50000u);
}

TEST_F(ZipArchiveTest, EmptyArchiveAndCommentSurviveAnUpdate) {
    // The comment is the byte values 0 to 99, with zero and control characters among them, so it
    // survives only if it is carried over as raw bytes and not as text.
    Python(R"(
import zipfile
zipfile.ZipFile('empty.zip', 'w').close()
with zipfile.ZipFile('commented.zip', 'w') as z:
    z.comment = bytes(range(100))
    z.writestr('x.txt', b'x')
)");
    {
        // Nothing is changed here; the destructor still commits, and the result must again be a
        // valid empty archive.
        CZipArchive archive(L"C:\\empty.zip", ZipArchiveMode::Update);
        EXPECT_TRUE(archive.GetEntryNames().empty());
    }
    // An end record without a comment is 22 bytes, and an empty archive holds nothing else.
    EXPECT_EQ(fs::file_size(Host("empty.zip")), 22u);
    {
        CZipArchive archive(L"C:\\commented.zip", ZipArchiveMode::Update);
        archive.AddEntry(L"y.txt", "yy", 2, true);
        archive.Commit();
    }
    const std::string bytes = ReadFile(Host("commented.zip"));
    std::string comment;
    for (int i = 0; i < 100; ++i) comment += static_cast<char>(i);
    // The comment is the last part of a ZIP file, so it must be exactly the final 100 bytes.
    EXPECT_EQ(bytes.substr(bytes.size() - 100), comment);
    ExpectValidToOthers("commented.zip");
    CZipArchive archive(L"C:\\commented.zip", ZipArchiveMode::Read);
    EXPECT_EQ(ReadEntry(archive, L"x.txt"), "x");
    EXPECT_EQ(ReadEntry(archive, L"y.txt"), "yy");
}

TEST_F(ZipArchiveTest, WrittenArchivesPassOtherToolsWithTheExpectedHeaders) {
    const std::string big = TextBytes(1 << 20);
    const std::string noise = RandomBytes(100000, 3);
    {
        CZipArchive archive(L"C:\\out.zip", ZipArchiveMode::Create);
        // The entries are added as b, A, empty, sub, and the script below expects A first: the
        // written order is by name ignoring case, not the order of adding.
        archive.AddEntry(L"b", big.data(), static_cast<std::uint32_t>(big.size()), true);
        archive.AddEntry(L"A", noise.data(), static_cast<std::uint32_t>(noise.size()), false);
        // A null pointer is accepted when the size is 0. Compressing nothing still gives the
        // 2-byte empty deflate block, which the script checks.
        archive.AddEntry(L"empty", nullptr, 0, true);
        // The size counts bytes: the four letters take 5 because ü is two bytes in UTF-8.
        archive.AddEntry(L"sub/é.txt", "grün", 5, true);
        EXPECT_EQ(ReadEntry(archive, L"b"), big) << "added entries read back before the write";
        archive.Commit();
        EXPECT_THROW(archive.GetEntry(L"b"), CInvalidOperationException) << "a committed archive is closed";
    }
    ExpectValidToOthers("out.zip");
    WriteFile(Host("big.expected"), big);
    WriteFile(Host("noise.expected"), noise);
    // Checks the raw header fields that a lenient reader would pass over. Both version fields are
    // 10 and there are no flags or extra fields. Each local header starts where the directory
    // says. With no comment the end record is the last 22 bytes, and its two counts, for this disk
    // and in total, are both 4.
    Python(R"(
import zipfile, struct
z = zipfile.ZipFile('out.zip')
infos = z.infolist()
names = [i.orig_filename.encode('cp437') for i in infos]  # no UTF-8 flag: Python reads code page 437
assert names == [b'A', b'b', b'empty', 'sub/\u00e9.txt'.encode()], names
for i in infos:
    assert (i.create_version, i.extract_version, i.flag_bits, i.extra) == (10, 10, 0, b''), i
assert z.read('b') == open('big.expected', 'rb').read()
assert z.read('A') == open('noise.expected', 'rb').read()
a, b, empty = infos[0], infos[1], infos[2]
assert a.compress_type == 0 and a.compress_size == a.file_size == 100000
assert b.compress_type == 8 and b.compress_size < b.file_size
assert empty.compress_type == 8 and empty.compress_size == 2 and empty.CRC == 0 and empty.file_size == 0
data = open('out.zip', 'rb').read()
for i in infos:
    assert data[i.header_offset:i.header_offset + 4] == b'PK\x03\x04'
eocd = data[-22:]
assert eocd[:4] == b'PK\x05\x06'
assert struct.unpack('<HH', eocd[8:12]) == (4, 4)
)");
}

TEST_F(ZipArchiveTest, UpdateCopiesUntouchedEntries) {
    WriteFile(Host("text.txt"), TextBytes(300000));
    Python(R"(
import zipfile
with zipfile.ZipFile('pkg.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.comment = b'package'
    z.write('text.txt', 'keep.txt')
    z.writestr('readme.txt', b'first')
    z.writestr('gone.txt', b'to delete')
)");
    {
        // There is no call to Commit: the destructor at the end of this scope writes the archive.
        CZipArchive archive(L"C:\\pkg.zip", ZipArchiveMode::Update);
        // Deletes gone.txt, since names are matched ignoring case.
        archive.DeleteEntry(L"GONE.txt");
        archive.AddEntry(L"added.txt", "new", 3, false);
        // A replaced entry is deleted and added again.
        archive.DeleteEntry(L"readme.txt");
        // The delete has to come first, because adding a name that is already present throws.
        archive.AddEntry(L"readme.txt", "replaced", 8, true);
    }
    ExpectValidToOthers("pkg.zip");
    // The exact name list proves that gone.txt is out and that readme.txt is there once, with its
    // new content. The archive comment has to survive the rewrite as well.
    Python(R"(
import zipfile
z = zipfile.ZipFile('pkg.zip')
assert z.namelist() == ['added.txt', 'keep.txt', 'readme.txt'], z.namelist()
assert z.comment == b'package'
assert z.read('readme.txt') == b'replaced'
)");
    CZipArchive archive(L"C:\\pkg.zip", ZipArchiveMode::Read);
    // This entry was neither deleted nor added, so its data came through the copy from the old
    // file.
    EXPECT_EQ(ReadEntry(archive, L"keep.txt"), TextBytes(300000));
    EXPECT_EQ(ReadEntry(archive, L"added.txt"), "new");
}

TEST_F(ZipArchiveTest, FlippedBytesAndCorruptDataRaiseErrors) {
    WriteFile(Host("text.txt"), TextBytes(100000));
    // start finds an entry's data behind the 30 fixed bytes of its local header plus the name and
    // extra lengths stored at offsets 26 and 28. The flips change one bit in the middle of the
    // data. For crc.zip the same CRC byte is changed in the central directory and in the local
    // header, so the headers still agree and only the check of the data itself can fail.
    Python(R"(
import zipfile
with zipfile.ZipFile('good.zip', 'w') as z:
    z.write('text.txt', 'deflated.txt', compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('stored.txt', b'0123456789' * 100, compress_type=zipfile.ZIP_STORED)
data = bytearray(open('good.zip', 'rb').read())
z = zipfile.ZipFile('good.zip')
d = z.getinfo('deflated.txt'); s = z.getinfo('stored.txt')
def start(info):
    n = int.from_bytes(data[info.header_offset + 26:info.header_offset + 28], 'little')
    e = int.from_bytes(data[info.header_offset + 28:info.header_offset + 30], 'little')
    return info.header_offset + 30 + n + e
flipped = bytearray(data); flipped[start(s) + 500] ^= 0x01
open('stored-flip.zip', 'wb').write(flipped)
flipped = bytearray(data); flipped[start(d) + d.compress_size // 2] ^= 0x10
open('deflated-flip.zip', 'wb').write(flipped)
garbage = bytearray(data); garbage[start(d):start(d) + 2] = b'\xff\xff'
open('deflated-garbage.zip', 'wb').write(garbage)
crc = bytearray(data); cd = data.find(b'PK\x01\x02')
crc[cd + 16] ^= 0xFF
crc[d.header_offset + 14] ^= 0xFF
open('crc.zip', 'wb').write(crc)
)");
    {
        CZipArchive archive(L"C:\\stored-flip.zip", ZipArchiveMode::Read);
        // Stored data has no structure to violate, so the checksum alone notices the changed bit.
        auto e = Catch<CIOException>([&] { ReadEntry(archive, L"stored.txt"); });
        EXPECT_NE(e.GetMessage().find(L"CRC-32 mismatch in ZIP entry 'stored.txt'"), std::wstring::npos)
            << Narrow(e.GetMessage());
    }
    {
        // A flipped bit in deflated data breaks the inflater or the checksum, whichever first.
        CZipArchive archive(L"C:\\deflated-flip.zip", ZipArchiveMode::Read);
        EXPECT_THROW(ReadEntry(archive, L"deflated.txt"), CIOException);
    }
    {
        CZipArchive archive(L"C:\\deflated-garbage.zip", ZipArchiveMode::Read);
        auto e = Catch<CIOException>([&] { ReadEntry(archive, L"deflated.txt"); });
        // The data now starts with 0xFF 0xFF, whose block type is reserved, so zlib's data error
        // (-3) comes before any checksum.
        EXPECT_EQ(e.GetCode(), -3);
        EXPECT_NE(e.GetMessage().find(L"invalid block type"), std::wstring::npos) << Narrow(e.GetMessage());
    }
    {
        // The checksum is checked as soon as the whole size has been read, also by a caller
        // that asks for exactly that many bytes.
        CZipArchive archive(L"C:\\crc.zip", ZipArchiveMode::Read);
        auto entry = archive.GetEntry(L"deflated.txt");
        std::string buffer(100000, '\0');
        // The buffer is exactly as long as the entry, so the caller never makes the extra read
        // that would return 0; the error must come from the read that completes the data.
        EXPECT_THROW(entry->GetStream().GreedyRead(buffer.data(), 100000), CIOException);
    }
}

TEST_F(ZipArchiveTest, StructuralDamageIsAnInvalidArchive) {
    // short.zip is one byte less than the smallest end record. nosig.zip has its end record
    // signature altered, and badcentral.zip that of its first directory header. badlocal.zip has
    // only the second local header damaged, and its directory stays intact.
    Python(R"(
import zipfile
with zipfile.ZipFile('good.zip', 'w') as z:
    z.writestr('a.txt', b'aaaa')
    z.writestr('b.txt', b'bbbb')
data = open('good.zip', 'rb').read()
open('short.zip', 'wb').write(data[-21:])
open('nosig.zip', 'wb').write(data.replace(b'PK\x05\x06', b'PK\x05\x07'))
open('empty.zip', 'wb').write(b'')
cd = data.find(b'PK\x01\x02')
open('badcentral.zip', 'wb').write(data[:cd] + b'XX' + data[cd + 2:])
second = zipfile.ZipFile('good.zip').getinfo('b.txt').header_offset
open('badlocal.zip', 'wb').write(data[:second] + b'PK\x09\x09' + data[second + 4:])
)");
    // These three fail in the constructor, because the end record and the directory are read on
    // opening.
    for (const wchar_t* name : {L"C:\\short.zip", L"C:\\nosig.zip", L"C:\\badcentral.zip"}) {
        auto e = Catch<CInvalidOperationException>([&] { CZipArchive archive(name, ZipArchiveMode::Read); });
        EXPECT_EQ(e.GetMessage(), L"Invalid ZIP archive") << Narrow(name);
    }
    // An empty file is no archive for Update either; only Create starts one from nothing.
    auto e = Catch<CInvalidOperationException>([&] { CZipArchive archive(L"C:\\empty.zip", ZipArchiveMode::Update); });
    EXPECT_EQ(e.GetMessage(), L"Invalid ZIP archive");

    CZipArchive archive(L"C:\\badlocal.zip", ZipArchiveMode::Read);
    // Opening succeeds and the intact entry reads normally: a local header is checked only when
    // its entry is asked for.
    EXPECT_EQ(ReadEntry(archive, L"a.txt"), "aaaa");
    e = Catch<CInvalidOperationException>([&] { archive.GetEntry(L"b.txt"); });
    EXPECT_EQ(e.GetMessage(), L"Invalid ZIP entry 'b.txt'");

    // A file that cannot be opened reports the system's error, not an invalid archive.
    EXPECT_THROW(CZipArchive(L"C:\\missing.zip", ZipArchiveMode::Read), KVWin32::CWin32Exception);
}

TEST_F(ZipArchiveTest, OutsideTheSupportedSubsetIsRefused) {
    WriteFile(Host("a.txt"), "hello world hello world");
    // In the first command zip writes to a pipe and cannot go back to fill in the sizes, so it
    // puts them in a data descriptor after the data. Its input has no file name, so the entry is
    // called "-". The -fz- option keeps ZIP64 out of that archive, and -fz forces it into the last
    // one.
    Shell("printf hello | zip -q -fz- - - | cat > descriptor.zip && zip -q -P secret encrypted.zip a.txt && "
          "zip -q -fz zip64.zip a.txt");
    // 65536 entries are one more than the 16-bit count can hold, so Python adds ZIP64 records to
    // many.zip. For wrapped.zip these are cut off and replaced by a plain end record with the old
    // directory size and offset and a count of 1. The true number then shows only in the directory
    // itself.
    Python(R"(
import zipfile
with zipfile.ZipFile('many.zip', 'w') as z:
    for i in range(65536):
        z.writestr('%05d' % i, b'')
data = bytearray(open('many.zip', 'rb').read())
# The same archive as a writer that lets the count wrap would leave it: no ZIP64 records, 1 entry.
eocd = data.rfind(b'PK\x05\x06')
locator = data.rfind(b'PK\x06\x07')
record = data.rfind(b'PK\x06\x06')
cd_size = int.from_bytes(data[record + 40:record + 48], 'little')
cd_offset = int.from_bytes(data[record + 48:record + 56], 'little')
end = b'PK\x05\x06' + bytes(4) + (1).to_bytes(2, 'little') * 2 + cd_size.to_bytes(4, 'little') + cd_offset.to_bytes(4, 'little') + bytes(2)
open('wrapped.zip', 'wb').write(data[:record] + end)
)");
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"C:\\descriptor.zip", L"ZIP entry '-' with a data descriptor is not supported"},
        {L"C:\\encrypted.zip", L"Encrypted ZIP entry 'a.txt' is not supported"},
        {L"C:\\zip64.zip", L"ZIP64 archives are not supported"},
        {L"C:\\many.zip", L"ZIP64 archives are not supported"},
        {L"C:\\wrapped.zip", L"ZIP archives with more than 65,535 entries are not supported"},
    };
    for (const auto& [path, message] : cases) {
        // Update must refuse on opening as well, before it could rewrite an archive it does not
        // fully understand.
        for (auto mode : {ZipArchiveMode::Read, ZipArchiveMode::Update}) {
            auto e = Catch<CNotSupportedException>([&] { CZipArchive archive(path, mode); });
            EXPECT_EQ(e.GetMessage(), message) << Narrow(path);
        }
    }
}

TEST_F(ZipArchiveTest, FailedRewriteKeepsTheOldArchive) {
    // broken.zip has a valid directory but a damaged local header for b.txt, so it opens and fails
    // only when that entry is copied.
    Python(R"(
import zipfile
with zipfile.ZipFile('pkg.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('a.txt', b'a' * 1000)
    z.writestr('b.txt', b'b' * 1000)
    z.writestr('c.txt', b'c' * 1000)
data = open('pkg.zip', 'rb').read()
second = zipfile.ZipFile('pkg.zip').getinfo('b.txt').header_offset
open('broken.zip', 'wb').write(data[:second] + b'PK\x09\x09' + data[second + 4:])
)");
    // Kept to compare with the file after the failed commit.
    const std::string broken = ReadFile(Host("broken.zip"));
    {
        // The write-back stops at the damaged second entry, after the first was written.
        CZipArchive archive(L"C:\\broken.zip", ZipArchiveMode::Update);
        // Gives the update something to write. The name sorts after c.txt, so the copy reaches
        // b.txt first.
        archive.AddEntry(L"new.txt", "new", 3, true);
        auto e = Catch<CInvalidOperationException>([&] { archive.Commit(); });
        EXPECT_EQ(e.GetMessage(), L"Invalid ZIP entry 'b.txt'");
    }
    // Checked after the scope, so the destructor that follows the failed Commit must not touch the
    // file either.
    EXPECT_EQ(ReadFile(Host("broken.zip")), broken);
    // The partly written new file has to be gone again; the two archives the script made are all
    // that remains.
    EXPECT_EQ(FilesBesideArchives(), (std::vector<std::string>{"broken.zip", "pkg.zip"}));

    // The rename fails while another handle holds the old archive open; the destructor drops
    // the failure and the old archive stays whole.
    const std::string original = ReadFile(Host("pkg.zip"));
    {
        // The handle shares reading and writing but not deletion. The archive can therefore be
        // opened for update, while replacing the file is refused.
        CFileStream reader(L"C:\\pkg.zip", Platform::GENERIC_READ, Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE,
                           nullptr, Platform::OPEN_EXISTING, 0);
        {
            CZipArchive archive(L"C:\\pkg.zip", ZipArchiveMode::Update);
            archive.DeleteEntry(L"a.txt");
            // An explicit Commit reports the failed rename to the caller, here as access denied.
            auto e = Catch<KVWin32::CWin32Exception>([&] { archive.Commit(); });
            EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(Platform::ERROR_ACCESS_DENIED));
        }
        {
            CZipArchive archive(L"C:\\pkg.zip", ZipArchiveMode::Update);
            // The same failure without a Commit call: it happens in the destructor, where an
            // exception getting out would end the process.
            archive.DeleteEntry(L"b.txt");
        }
    }
    // Both attempts had a deletion staged, and neither may show in the file.
    EXPECT_EQ(ReadFile(Host("pkg.zip")), original);
    EXPECT_EQ(FilesBesideArchives(), (std::vector<std::string>{"broken.zip", "pkg.zip"}));
    // Failed commits must give up their staged data too.
    EXPECT_TRUE(StagingFiles().empty());
}

TEST_F(ZipArchiveTest, ModesAndEntryOperations) {
    WriteFile(Host("existing.zip"), "not an archive at all");
    {
        // The old content is plain text that Read or Update would refuse; Create does not look at
        // it.
        CZipArchive archive(L"C:\\existing.zip", ZipArchiveMode::Create);
        EXPECT_EQ(fs::file_size(Host("existing.zip")), 0u) << "Create empties the file at once";
        archive.AddEntry(L"Name.txt", "1", 1, false);
        // The clash is found ignoring case, and the message shows the name as the caller wrote it,
        // not the one already stored.
        auto e = Catch<CArgumentException>([&] { archive.AddEntry(L"NAME.TXT", "2", 1, false); });
        EXPECT_EQ(e.GetParamName(), L"entryName");
        EXPECT_NE(e.GetMessage().find(L"Entry 'NAME.TXT' already exists"), std::wstring::npos);
        e = Catch<CArgumentException>([&] { archive.DeleteEntry(L"other.txt"); });
        EXPECT_NE(e.GetMessage().find(L"Cannot delete non-existent entry 'other.txt'"), std::wstring::npos);
        EXPECT_THROW(archive.AddEntry(nullptr, "x", 1, false), CArgumentNullException);
        EXPECT_THROW(archive.AddEntry(L"", "x", 1, false), CArgumentException);
        EXPECT_THROW(archive.DeleteEntry(nullptr), CArgumentNullException);
        // The refused calls before this must have left the list unchanged.
        EXPECT_EQ(archive.GetEntryNames(), std::vector<std::wstring>{L"Name.txt"});
    }
    {
        // Opened and destroyed at once: the entry committed by the scope before is dropped, and
        // the destructor writes an empty archive.
        CZipArchive archive(L"C:\\existing.zip", ZipArchiveMode::Create);
    }
    EXPECT_EQ(fs::file_size(Host("existing.zip")), 22u) << "a new archive without entries is the end record alone";

    const std::string before = ReadFile(Host("existing.zip"));
    // The time is compared besides the content, because a rewrite with identical bytes would
    // otherwise go unnoticed.
    const auto written = fs::last_write_time(Host("existing.zip"));
    {
        CZipArchive archive(L"C:\\existing.zip", ZipArchiveMode::Read);
        // Names a missing entry on purpose: in Read mode the refusal must be about the mode and
        // not about the name.
        for (auto action : {std::function<void()>([&] { archive.AddEntry(L"x", "x", 1, true); }),
                            std::function<void()>([&] { archive.DeleteEntry(L"x"); })}) {
            EXPECT_EQ(Catch<CInvalidOperationException>(action).GetMessage(), L"Cannot modify read-only archive");
        }
    }
    EXPECT_EQ(ReadFile(Host("existing.zip")), before);
    EXPECT_EQ(fs::last_write_time(Host("existing.zip")), written);
}

TEST_F(ZipArchiveTest, StagingFilesHaveNoNamesAndEntryNamesNeverBecomePaths) {
    {
        CZipArchive archive(L"C:\\names.zip", ZipArchiveMode::Create);
        // These names would lead out of the folder or to an absolute place if they were used as
        // paths. The archive must treat them as plain text.
        archive.AddEntry(L"..\\..\\escape.txt", "e", 1, true);
        archive.AddEntry(L"C:\\absolute.txt", "a", 1, false);
        archive.AddEntry(L"/etc/passwd", "p", 1, true);
        archive.AddEntry(L"deleted.txt", "d", 1, true);
        // Staged entries have no name in the file system, so a crash leaves none behind.
        EXPECT_TRUE(StagingFiles().empty());
        // Removes an entry that exists only in its staging file.
        archive.DeleteEntry(L"deleted.txt");
        // Staged data stays readable although its file has no name any more.
        EXPECT_EQ(ReadEntry(archive, L"/etc/passwd"), "p");
    }
    EXPECT_TRUE(StagingFiles().empty());
    // The only file on drive C is the archive, so no entry name has created one there. The next
    // check covers the folder above the drive.
    EXPECT_EQ(FilesBesideArchives(), std::vector<std::string>{"names.zip"});
    EXPECT_FALSE(fs::exists(root.Path() / "escape.txt"));
    CZipArchive archive(L"C:\\names.zip", ZipArchiveMode::Read);
    // The name comes back exactly as it was added, with its dots and backslashes.
    EXPECT_EQ(ReadEntry(archive, L"..\\..\\escape.txt"), "e");
    EXPECT_EQ(ReadEntry(archive, L"/etc/passwd"), "p");
}

// Archives that two readers could read differently, or that would read (and be rewritten) wrong,
// are refused with a message that says what is wrong: when opened, or when the entry is read or
// copied by an update, which then keeps the old archive.
TEST_F(ZipArchiveTest, AmbiguousArchivesAreRefused) {
    // central finds the directory header of an entry by its signature, and local reads the offset
    // of its local header from byte 42 there. In utf8.zip the first letters become 0xFF and 0xFE,
    // which are not valid UTF-8. In shared.zip the third entry points at the first one's header.
    // In count.zip both counts say 2 for 3 entries. In long.zip a.txt has 100 bytes, but both
    // headers say 150, so it reaches 50 bytes past its data.
    Python(R"(
import zipfile, warnings
warnings.simplefilter('ignore')
def make(name, entries):
    with zipfile.ZipFile(name, 'w') as z:
        for entry, data, method in entries:
            z.writestr(entry, data, compress_type=method)
    return bytearray(open(name, 'rb').read())
S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
three = [('a.txt', b'a' * 100, S), ('b.txt', b'b' * 100, D), ('c.txt', b'c' * 100, S)]
def central(data, index):
    at = -1
    for _ in range(index + 1): at = data.find(b'PK\x01\x02', at + 1)
    return at
def local(data, index):
    return int.from_bytes(data[central(data, index) + 42:central(data, index) + 46], 'little')
def save(name, data): open(name, 'wb').write(data)

make('same.zip', [('a.txt', b'1', S), ('a.txt', b'2', S)])
make('case.zip', [('a.txt', b'1', S), ('A.TXT', b'2', S)])
data = make('utf8.zip', [('Xa.txt', b'1', S), ('Ya.txt', b'2', S)])
save('utf8.zip', data.replace(b'Xa.txt', b'\xffa.txt').replace(b'Ya.txt', b'\xfea.txt'))
data = make('shared.zip', three)
data[central(data, 2) + 42:central(data, 2) + 46] = local(data, 0).to_bytes(4, 'little')
save('shared.zip', data)
data = make('count.zip', three)
end = data.rfind(b'PK\x05\x06')
data[end + 8:end + 12] = (2).to_bytes(2, 'little') * 2
save('count.zip', data)
# Every field the two headers share, changed in the local header alone.
for name, offset, value in [('method', 8, (8).to_bytes(2, 'little')), ('flags', 6, (0x800).to_bytes(2, 'little')),
                            ('crc', 14, bytes(4)), ('compressed', 18, (99).to_bytes(4, 'little')),
                            ('size', 22, (99).to_bytes(4, 'little'))]:
    data = make('local-' + name + '.zip', three)
    at = local(data, 0)
    data[at + offset:at + offset + len(value)] = value
    save('local-' + name + '.zip', data)
# A stored entry whose two headers agree on a size larger than its data: it runs into the next.
data = make('long.zip', three)
for at in (local(data, 0) + 18, local(data, 0) + 22, central(data, 0) + 20, central(data, 0) + 24):
    data[at:at + 4] = (150).to_bytes(4, 'little')
save('long.zip', data)
)");
    // One damaged archive and the exact message it must give. The entry decides which half of the
    // loop below applies.
    struct Case {
        const char* file;
        const wchar_t* entry;  // null: refused when opened
        std::wstring message;
    };
    // The two names in utf8.zip differ as bytes, but each bad byte is read as U+FFFD, so they are
    // equal to this reader and are refused like any other pair.
    const Case cases[] = {
        {"same.zip", nullptr, L"Invalid ZIP archive: entries 'a.txt' and 'a.txt' have the same name"},
        {"case.zip", nullptr, L"Invalid ZIP archive: entries 'a.txt' and 'A.TXT' have the same name"},
        {"utf8.zip", nullptr, L"Invalid ZIP archive: entries '\uFFFDa.txt' and '\uFFFDa.txt' have the same name"},
        {"shared.zip", nullptr, L"Invalid ZIP archive: entries 'a.txt' and 'c.txt' share their data"},
        {"count.zip", nullptr, L"Invalid ZIP archive: the end record announces 2 entries, the directory holds 3"},
        {"local-method.zip", L"a.txt", L"Invalid ZIP entry 'a.txt': its local header and the central directory disagree on its method"},
        {"local-flags.zip", L"a.txt", L"Invalid ZIP entry 'a.txt': its local header and the central directory disagree on its flags"},
        {"local-crc.zip", L"a.txt", L"Invalid ZIP entry 'a.txt': its local header and the central directory disagree on its CRC-32"},
        {"local-compressed.zip", L"a.txt",
         L"Invalid ZIP entry 'a.txt': its local header and the central directory disagree on its compressed size"},
        {"local-size.zip", L"a.txt", L"Invalid ZIP entry 'a.txt': its local header and the central directory disagree on its size"},
        {"long.zip", L"a.txt", L"Invalid ZIP entry 'a.txt': its data runs into what follows it in the archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::wstring path = L"C:\\" + CString::FromUtf8(c.file);
        const std::string before = ReadFile(Host(c.file));
        // Damage visible in the directory stops the constructor in either mode. The rest needs a
        // local header and shows only when the entry is used.
        if (c.entry == nullptr) {
            for (auto mode : {ZipArchiveMode::Read, ZipArchiveMode::Update}) {
                auto e = Catch<CInvalidOperationException>([&] { CZipArchive archive(path, mode); });
                EXPECT_EQ(e.GetMessage(), c.message) << Narrow(e.GetMessage());
            }
        } else {
            {
                CZipArchive archive(path, ZipArchiveMode::Read);
                // The damage concerns a.txt alone, so another entry of the same archive must still
                // read.
                EXPECT_EQ(ReadEntry(archive, L"c.txt"), std::string(100, 'c'));
                auto e = Catch<CInvalidOperationException>([&] { archive.GetEntry(c.entry); });
                EXPECT_EQ(e.GetMessage(), c.message) << Narrow(e.GetMessage());
            }
            CZipArchive archive(path, ZipArchiveMode::Update);
            // The added entry is valid; the commit fails on copying a.txt, with the same message
            // as reading it.
            archive.AddEntry(L"new.txt", "new", 3, true);
            auto e = Catch<CInvalidOperationException>([&] { archive.Commit(); });
            EXPECT_EQ(e.GetMessage(), c.message) << Narrow(e.GetMessage());
        }
        // The archive objects are destroyed by now, so this also covers what their destructors do
        // after the failure.
        EXPECT_EQ(ReadFile(Host(c.file)), before);
    }
    EXPECT_TRUE(StagingFiles().empty());
}

// A process killed while it holds staged entries leaves nothing of them.
TEST_F(ZipArchiveTest, AKilledWriterLeavesNoStagingFile) {
    // The child uses this pipe to say that its entry is staged; killing it earlier would prove
    // nothing.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        CZipArchive archive(L"C:\\killed.zip", ZipArchiveMode::Create);
        const std::string data = RandomBytes(100 * 1024, 7);
        // Random bytes do not compress, so about 100 KiB are really held in staging when the
        // process dies.
        archive.AddEntry(L"big.bin", data.data(), static_cast<std::uint32_t>(data.size()), true);
        (void)!write(ready[1], "x", 1);
        // Waits to be killed. Leaving the block would run the archive's destructor, which commits
        // and cleans up, and the child would go on with the test.
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of blocking forever.
    close(ready[1]);
    char signal = 0;
    ASSERT_EQ(read(ready[0], &signal, 1), 1);
    close(ready[0]);
    // SIGKILL cannot be caught, so no destructor runs in the child; only the system cleans up
    // after it.
    kill(child, SIGKILL);
    // Waits until the child has really ended, because its open files are released only then.
    waitpid(child, nullptr, 0);
    {
        // The file the dead process left behind can be taken over by a new writer.
        CZipArchive archive(L"C:\\killed.zip", ZipArchiveMode::Create);
    }
    EXPECT_TRUE(StagingFiles().empty());
    EXPECT_EQ(FilesBesideArchives(), std::vector<std::string>{"killed.zip"});
}

TEST_F(ZipArchiveTest, AddedEntriesCarryTheCurrentUtcTime) {
    // 2024-03-05 14:07:11 UTC; the process's own time zone must not shift it.
    Platform::ScopedClock clock(std::make_shared<Platform::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1709647631))));
    // getenv points into the environment, which setenv below may change, so the value is copied
    // first. The pointer then serves only to tell an unset variable from an empty one.
    const char* previousZone = std::getenv("TZ");
    const std::string savedZone = previousZone ? previousZone : "";
    // New York is five hours behind UTC on this date, so a conversion to local time would store
    // 9:07 instead of 14:07.
    setenv("TZ", "America/New_York", 1);
    {
        CZipArchive archive(L"C:\\time.zip", ZipArchiveMode::Create);
        archive.AddEntry(L"t.txt", "t", 1, true);
    }
    // The environment belongs to the whole process, so the zone is put back for the tests that
    // follow, or removed if there was none.
    if (previousZone) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // ZIP times count in steps of two seconds, so second 11 is stored as 5 steps and reads back as
    // 10.
    Python(R"(
import zipfile
info = zipfile.ZipFile('time.zip').getinfo('t.txt')
assert info.date_time == (2024, 3, 5, 14, 7, 10), info.date_time
)");
}

}  // namespace
