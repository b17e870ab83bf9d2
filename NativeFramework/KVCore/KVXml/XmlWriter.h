#pragma once
// A forward-only XML writer over a framework stream. Output is UTF-8 with a byte-order mark,
// without indentation: the declaration reads <?xml version="1.0" encoding="UTF-8"?> (with
// standalone="yes" when asked), an element without content is closed as <name />, attribute
// values escape & < > " and the line-break and tab characters. No prefix or namespace is ever
// written. A call out of order or a name or character XML does not allow raises CXmlException.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/IO/Stream.h"

namespace KVXml {

enum class XmlStandalone { Omit, Yes };

class CXmlWriter {
public:
    // The stream is borrowed and must outlive the writer.
    explicit CXmlWriter(KVCore::IO::CStream& stream);
    // Writes what is still buffered; a failure here is lost, so callers end with
    // WriteEndDocument, which raises it.
    ~CXmlWriter();
    CXmlWriter(const CXmlWriter&) = delete;
    CXmlWriter& operator=(const CXmlWriter&) = delete;

    // Only as the first call.
    void WriteStartDocument(XmlStandalone standalone = XmlStandalone::Omit);
    void WriteStartElement(KVCore::CTextRef localName);
    // Only directly after WriteStartElement or another attribute. A null value raises
    // CArgumentNullException ("value").
    void WriteAttribute(KVCore::CTextRef localName, KVCore::CTextRef value);
    void WriteEndElement();
    // Closes every open element and writes all output to the stream.
    void WriteEndDocument();

private:
    void CloseStartTag();
    void FlushBuffer();

    KVCore::IO::CStream* m_stream;
    std::string m_buffer;
    bool m_started = false;        // anything (the byte-order mark at least) is written
    bool m_startTagOpen = false;   // attributes may follow
    bool m_rootClosed = false;
    std::vector<std::string> m_openElements;
    std::vector<std::string> m_attributeNames;  // of the open start tag
};

}  // namespace KVXml
