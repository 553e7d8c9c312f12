// The Group Policy template shipped beside the service: both files are well-formed, every setting
// of the service's table has a machine policy of the same name, type and bounds under the policy
// key, with its texts and its box, and the template names nothing else.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <windows.h>

#include <cctype>
#include <map>
#include <set>
#include <string>

#include "settings/svc_setting_reader.h"
#include "settings/svc_setting_table.h"

namespace {

// Keeps the low byte of each character, which is exact for ASCII names and keys only.
std::string Narrow(const wchar_t* text) {
    std::string narrow;
    for (; *text != L'\0'; ++text) narrow += static_cast<char>(*text);
    return narrow;
}

// Uses the folder of the test program, not the current directory, so the test can be run from
// anywhere. The + 1 keeps the backslash: "C:\t\tests.exe" gives "C:\t\" and then the name.
std::string BesideTheProgram(const char* name) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string file(path, length);
    return file.substr(0, file.rfind('\\') + 1) + name;
}

// TinyXML returns null for an attribute that is not there. As "" it can be compared like any other
// text, and a missing attribute then fails the comparison instead of crashing the test.
std::string Attribute(const TiXmlElement* element, const char* name) {
    const char* value = element->Attribute(name);
    return value != nullptr ? value : "";
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "$(string.X)" -> "X"; empty when the text is not such a reference.
std::string Reference(const std::string& text, const std::string& kind) {
    const std::string prefix = "$(" + kind + ".";
    // An empty text already differs from the prefix, so back() is never called on it.
    if (text.compare(0, prefix.size(), prefix) != 0 || text.back() != ')') return "";
    // For "$(string.Foo)" and the kind "string" the prefix has 9 characters and the text 13, so 13
    // - 9 - 1 = 3 characters from position 9 are taken: "Foo".
    return text.substr(prefix.size(), text.size() - prefix.size() - 1);
}

// Loads both files afresh for each test and indexes the language file by id. The presentation
// pointers lead into the tree that m_adml owns, so they are valid only while that document is
// loaded and unchanged.
class PolicyTemplateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A setting of the whole TinyXML library that acts while a text is parsed, so it has to
        // come before the two loads.
        TiXmlBase::SetCondenseWhiteSpace(true);
        // A fatal failure in SetUp keeps the test body from running, so the body can rely on both
        // documents having a root element.
        ASSERT_TRUE(m_admx.LoadFile(BesideTheProgram("QorOAScanner.admx")))
            << m_admx.ErrorDesc() << " at line " << m_admx.ErrorRow();
        ASSERT_TRUE(m_adml.LoadFile(BesideTheProgram("QorOAScanner.adml")))
            << m_adml.ErrorDesc() << " at line " << m_adml.ErrorRow();
        const TiXmlElement* resources = m_adml.RootElement()->FirstChildElement("resources");
        ASSERT_NE(resources, nullptr);
        for (const TiXmlElement* s =
                 resources->FirstChildElement("stringTable")->FirstChildElement("string");
             s != nullptr; s = s->NextSiblingElement("string"))
            m_strings.insert(Attribute(s, "id"));
        // Keeps the first child element of each presentation, or null if it has none; the test
        // checks for null before using it.
        for (const TiXmlElement* p = resources->FirstChildElement("presentationTable")
                                         ->FirstChildElement("presentation");
             p != nullptr; p = p->NextSiblingElement("presentation"))
            m_presentations[Attribute(p, "id")] = p->FirstChildElement();
    }

    // The policy definitions; m_adml holds the texts and boxes that they refer to by id.
    TiXmlDocument m_admx;
    TiXmlDocument m_adml;
    std::set<std::string> m_strings;
    // Each presentation's one box.
    std::map<std::string, const TiXmlElement*> m_presentations;
};

TEST_F(PolicyTemplateTest, EverySettingHasItsPolicyAndNoOther) {
    // The settings by name, so that each policy can be looked up. Unknown policies are caught
    // inside the loop, settings without a policy by the count after it.
    std::map<std::string, const SvcSettingSpec*> settings;
    for (const SvcSettingSpec* spec : SVC_SETTINGS) settings[Narrow(spec->name)] = spec;
    const TiXmlElement* policies = m_admx.RootElement()->FirstChildElement("policies");
    ASSERT_NE(policies, nullptr);
    std::set<std::string> seen;
    for (const TiXmlElement* policy = policies->FirstChildElement("policy"); policy != nullptr;
         policy = policy->NextSiblingElement("policy")) {
        const std::string name = Attribute(policy, "name");
        SCOPED_TRACE(name);
        // Has to end the test: operator[] below would add a null pointer for an unknown name, and
        // that would then be dereferenced.
        ASSERT_EQ(1u, settings.count(name)) << "a policy the service does not read";
        EXPECT_TRUE(seen.insert(name).second) << "twice";
        const SvcSettingSpec& spec = *settings[name];
        EXPECT_EQ("Machine", Attribute(policy, "class"));
        // Compared in upper case because registry key names ignore case.
        EXPECT_EQ(Upper(Narrow(SVC_POLICY_KEY)), Upper(Attribute(policy, "key")));
        // Text written straight into the attribute, instead of a reference, comes back from
        // Reference as "" and so is not found among the ids.
        EXPECT_EQ(1u, m_strings.count(Reference(Attribute(policy, "displayName"), "string")));
        EXPECT_EQ(1u, m_strings.count(Reference(Attribute(policy, "explainText"), "string")));

        const TiXmlElement* elements = policy->FirstChildElement("elements");
        ASSERT_NE(elements, nullptr);
        const TiXmlElement* element = elements->FirstChildElement();
        ASSERT_NE(element, nullptr);
        // A second element would write a second registry value that this test does not compare
        // with the table.
        EXPECT_EQ(nullptr, element->NextSiblingElement()) << "one value a policy";
        EXPECT_EQ(name, Attribute(element, "valueName"));
        // A key on the element would override the policy's key and send the value somewhere else.
        EXPECT_EQ("", Attribute(element, "key")) << "the policy's own key";
        const std::string presentation =
            Reference(Attribute(policy, "presentation"), "presentation");
        ASSERT_EQ(1u, m_presentations.count(presentation));
        const TiXmlElement* box = m_presentations[presentation];
        ASSERT_NE(box, nullptr);
        // The refId ties the box in the language file to the element here; both files must use the
        // same id.
        EXPECT_EQ(Attribute(element, "id"), Attribute(box, "refId"));
        // A text list has only an upper limit to compare. A number has both bounds and a default,
        // and the default stands on the box, not on the element. The bounds are compared as text,
        // so they must be written in plain decimal with no leading zeros.
        if (spec.type == SVC_SETTING_MULTI_STRING) {
            EXPECT_STREQ("multiText", element->Value());
            EXPECT_EQ(std::to_string(spec.maximum), Attribute(element, "maxLength"));
            EXPECT_STREQ("multiTextBox", box->Value());
        } else {
            EXPECT_STREQ("decimal", element->Value());
            EXPECT_EQ(std::to_string(spec.minimum), Attribute(element, "minValue"));
            EXPECT_EQ(std::to_string(spec.maximum), Attribute(element, "maxValue"));
            EXPECT_EQ("true", Attribute(element, "required"));
            EXPECT_STREQ("decimalTextBox", box->Value());
            EXPECT_EQ(std::to_string(spec.default_value), Attribute(box, "defaultValue"));
        }
    }
    // seen holds only names from the table, each once, so equal sizes mean that the two sets are
    // the same.
    EXPECT_EQ(settings.size(), seen.size()) << "a setting the service reads has no policy";
}

}  // namespace
