// Documents that try to make the parser read a local file, through a general entity, a
// parameter entity or an external DTD, are refused without the file ever being opened.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "NativeFramework/KVCore/KVCore/IO/MemoryStream.h"
#include "NativeFramework/KVCore/KVXml/XmlDocument.h"
#include "NativeFramework/KVCore/KVXml/XmlErrors.h"
#include "NativeFramework/KVCore/KVXml/XmlException.h"
#include "NativeFramework/KVCore/KVXml/XmlReader.h"
#include "Platform/TestSupport/TestSupport.h"

namespace {

using namespace KVXml;

// Counts every open of one file while it lives.
class OpenWatch {
public:
    // The file must already exist, since a watch is placed on an existing path. IN_NONBLOCK lets
    // Events() empty the queue without waiting for more.
    explicit OpenWatch(const std::filesystem::path& path) {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Reads are watched as well as opens, so a single use of the file can count more than
        // once.
        if (m_fd >= 0) m_watch = inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch() {
        // Closing the descriptor also releases the watch that belongs to it.
        if (m_fd >= 0) close(m_fd);
    }
    // Tests assert this first; with a failed watch Events() would return 0 and look like a file
    // left alone.
    bool Valid() const { return m_fd >= 0 && m_watch >= 0; }
    // Reading removes events from the queue, so each call counts what happened since the call
    // before.
    int Events() {
        int count = 0;
        // The records are read in place through a cast, so the buffer needs the alignment of
        // inotify_event.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = read(m_fd, buffer, sizeof(buffer));
            // An empty queue makes the non-blocking read return -1, which is the normal way out.
            if (n <= 0) return count;
            for (ssize_t i = 0; i < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + i);
                ++count;
                // Records vary in length: a header and then len bytes of name. For a watch on a
                // single file len is 0, so two events fill 32 bytes and i goes 0, 16, 32.
                i += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd = -1;
    int m_watch = -1;
};

class ExternalEntityTest : public ::testing::Test {
protected:
    // The file is written before a test creates its OpenWatch, so this write is not counted.
    void SetUp() override {
        secret = dir.Path() / "secret.txt";
        Orvena::Testing::WriteFile(secret, "TOP-SECRET-CONTENT");
        url = "file://" + secret.string();
    }
    // The entity is used once in element content and once in an attribute value, as the two are
    // expanded at different points. The last document names the file by its plain path instead of
    // a file URL.
    std::vector<std::string> Probes() const {
        return {
            "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "\">]><r>&x;</r>",
            "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "\">]><r a=\"&x;\"/>",
            "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><r/>",
            "<!DOCTYPE r SYSTEM \"" + url + "\"><r/>",
            "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + secret.string() + "\">]><r>&x;</r>",
        };
    }

    Orvena::Testing::TempDir dir;
    std::filesystem::path secret;
    std::string url;
};

TEST_F(ExternalEntityTest, ReaderRefusesWithoutOpeningTheFile) {
    for (const std::string& probe : Probes()) {
        SCOPED_TRACE(probe);
        // A new watch for each document starts the count at zero, so a hit can be traced to one
        // probe.
        OpenWatch watch(secret);
        ASSERT_TRUE(watch.Valid());
        KVCore::IO::CReadOnlyRefMemoryStream stream(probe.data(), static_cast<std::uint32_t>(probe.size()));
        CXmlReader reader(stream);
        // Declared outside the try block so that values delivered before the refusal are still
        // checked afterwards.
        std::wstring seen;
        try {
            while (reader.Read() != XmlNodeType_None) seen += reader.GetValue();
            ADD_FAILURE() << "probe accepted";
        } catch (const CXmlException& e) {
            EXPECT_EQ(e.GetCode(), XmlErrors::WC_E_DTDPROHIBITED) << std::hex << e.GetCode();
        }
        EXPECT_EQ(seen.find(L"TOP-SECRET"), std::wstring::npos);
        EXPECT_EQ(watch.Events(), 0);
    }
}

TEST_F(ExternalEntityTest, DocumentRefusesWithoutOpeningTheFile) {
    for (const std::string& probe : Probes()) {
        SCOPED_TRACE(probe);
        OpenWatch watch(secret);
        ASSERT_TRUE(watch.Valid());
        try {
            CreateDom(std::vector<std::uint8_t>(probe.begin(), probe.end()));
            ADD_FAILURE() << "probe accepted";
        } catch (const CXmlException& e) {
            EXPECT_EQ(e.GetCode(), XmlErrors::WC_E_DTDPROHIBITED) << std::hex << e.GetCode();
            // The error text is checked too, since a parser may quote input in its message.
            EXPECT_EQ(e.GetMessage().find(L"TOP-SECRET"), std::wstring::npos);
        }
        EXPECT_EQ(watch.Events(), 0);
    }
}

TEST_F(ExternalEntityTest, TheWatchSeesAnOpen) {
    // The probe above is only meaningful if an open would be noticed.
    OpenWatch watch(secret);
    ASSERT_TRUE(watch.Valid());
    EXPECT_EQ(Orvena::Testing::ReadFile(secret), "TOP-SECRET-CONTENT");
    // The exact number depends on how the file is read, so only a count above zero is required.
    EXPECT_GT(watch.Events(), 0);
}

}  // namespace
