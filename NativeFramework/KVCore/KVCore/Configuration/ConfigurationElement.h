#pragma once
// The model sections of a configuration file deserialize themselves through: an element
// declares its properties, and each property takes its value from the attribute, or else the
// first child element, of its own name. Values that do not convert keep no error (a bool is
// true only for "true"), except where a value type says otherwise.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVXml/XmlDocument.h"

namespace KVCore::Diagnostics {
enum class SourceLevels : std::uint32_t;
}

namespace KVCore::Configuration {

namespace ConfigurationPropertyOptions {
inline constexpr std::uint32_t None = 0;
// Any non-zero low byte counts as required.
inline constexpr std::uint32_t IsRequired = 1;
}  // namespace ConfigurationPropertyOptions

// Node text to a value, one overload per property value type. A null node raises
// CArgumentNullException ("in"). The node's text is an attribute's value or an element's
// text content.
void Deserialize(std::wstring& value, const KVXml::CXmlNode& in);
// True when the text equals "true" ignoring case.
void Deserialize(bool& value, const KVXml::CXmlNode& in);
// Decimal as the C library's atol reads it (leading blanks and one sign, up to the first
// non-digit, no digits giving 0, clamped to the signed 32-bit range), stored unsigned.
void Deserialize(unsigned int& value, const KVXml::CXmlNode& in);
// The same at 64 bits.
void Deserialize(long long& value, const KVXml::CXmlNode& in);
// The level names of the diagnostics sections.
void Deserialize(Diagnostics::SourceLevels& value, const KVXml::CXmlNode& in);
// A collection deserializes its entries; a null node raises CArgumentNullException ("node").
template <class E>
class CConfigurationElementCollection;
template <class E>
void Deserialize(CConfigurationElementCollection<E>& value, const KVXml::CXmlNode& node);

class CConfigurationPropertyBase {
public:
    CConfigurationPropertyBase(std::uint32_t options, std::wstring name) : m_options(options), m_name(std::move(name)) {}
    virtual ~CConfigurationPropertyBase() = default;

    virtual void Deserialize(const KVXml::CXmlNode& node) = 0;

    bool IsRequired() const { return (m_options & 0xFF) != 0; }
    const std::wstring& GetName() const { return m_name; }

private:
    std::uint32_t m_options;
    std::wstring m_name;
};

template <class T>
class CConfigurationProperty final : public CConfigurationPropertyBase {
public:
    CConfigurationProperty(std::uint32_t options, std::wstring name, T defaultValue = T())
        : CConfigurationPropertyBase(options, std::move(name)), m_value(std::move(defaultValue)) {}

    void Deserialize(const KVXml::CXmlNode& node) override { Configuration::Deserialize(m_value, node); }

    const T& GetValue() const { return m_value; }
    T& GetValue() { return m_value; }

private:
    T m_value;
};

class CConfigurationElement {
public:
    explicit CConfigurationElement(std::wstring elementName) : m_elementName(std::move(elementName)) {}
    virtual ~CConfigurationElement() = default;

    // Fills the key and the properties from the element's node: the key is the node's "name"
    // attribute when it is present and not empty, else "none"; each property in list order
    // from its attribute, else its first child element. A required property found in neither
    // raises CConfigurationException "Element '%s' missing required attribute or child
    // element '%s'."; a null node CArgumentNullException ("xmlIn").
    virtual void Deserialize(const KVXml::CXmlNode& node);
    // Appends the element's properties, in declaration order.
    virtual void GetProperties(std::vector<CConfigurationPropertyBase*>& properties) = 0;

    // The tag the class stands for; informational only.
    const std::wstring& GetElementName() const { return m_elementName; }
    // "NOT PARSED" until deserialized.
    const std::wstring& GetKey() const { return m_key; }

protected:
    CConfigurationElement(const CConfigurationElement&) = default;
    CConfigurationElement& operator=(const CConfigurationElement&) = default;

private:
    std::wstring m_elementName;
    std::wstring m_key = L"NOT PARSED";
};

// A whole section of the file, declared in "configSections" by its type name.
class CConfigurationSection : public CConfigurationElement {
public:
    using CConfigurationElement::CConfigurationElement;
    virtual std::wstring GetTypeName() const = 0;
};

// Entries by key, in ordinal order of the keys. Every child element of the collection's node
// is an entry whatever its tag ("add", "remove" and "clear" alike); a later entry with the same
// key replaces the earlier one.
template <class E>
class CConfigurationElementCollection final : public CConfigurationElement {
public:
    using Elements = std::map<std::wstring, std::shared_ptr<E>>;

    CConfigurationElementCollection() : CConfigurationElement(std::wstring()) {}

    void Deserialize(const KVXml::CXmlNode& node) override {
        CConfigurationElement::Deserialize(node);
        for (const KVXml::CXmlNode& child : node.GetChildNodes()) {
            if (child.GetNodeType() != KVXml::XmlDomNodeType::Element) continue;
            auto element = std::make_shared<E>();
            element->Deserialize(child);
            m_elements[element->GetKey()] = std::move(element);
        }
    }
    void GetProperties(std::vector<CConfigurationPropertyBase*>&) override {}

    const Elements& GetElements() const { return m_elements; }
    // The entry of that key, or null.
    std::shared_ptr<E> Find(const std::wstring& key) const {
        const auto found = m_elements.find(key);
        return found == m_elements.end() ? nullptr : found->second;
    }

private:
    Elements m_elements;
};

template <class E>
void Deserialize(CConfigurationElementCollection<E>& value, const KVXml::CXmlNode& node) {
    if (node.IsNull()) KV_THROW(CArgumentNullException, L"node", nullptr);
    value.Deserialize(node);
}

}  // namespace KVCore::Configuration
