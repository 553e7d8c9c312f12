#include "encrypted_file_manager.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#ifdef _WIN32
#include "private_file.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// Results of the reader and writer steps; callers of Load and Save see only -277 and -291.
constexpr int NODE_SKIPPED = -266;
constexpr int SECOND_DOCUMENT = -267;
constexpr int DOCUMENT_WITHOUT_NODES = -268;
constexpr int SECOND_DECLARATION = -270;
constexpr int MISSING_ATTRIBUTE = -271;
constexpr int BAD_ID = -272;
constexpr int BAD_ENC = -273;
constexpr int ELEMENT_WITHOUT_NODES = -275;
constexpr int BAD_TEXT = -276;
constexpr int EMPTY_NAME = -279;
constexpr int ZERO_ID = -280;
constexpr int CHILD_FAILED = -283;
constexpr int HEX_NO_BYTES = -284;
constexpr int HEX_NO_TEXT = -286;
constexpr int HEX_ODD_LENGTH = -287;
constexpr int HEX_BAD_DIGIT = -288;
constexpr int APPEND_TEXT_FAILED = -289;
constexpr int APPEND_CHILD_FAILED = -290;
constexpr int BAD_HEX_TEXT = -294;

// Reads a number as a "%d" scan does (leading blanks, a sign, digits, anything after them
// ignored), without the cost of a scan per attribute. Negative values and values beyond 32 bits
// wrap, so an id written as a negative number comes back as the unsigned id it stood for.
bool ScanNumber(const char* text, uint32_t& value) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    if (*text < '0' || *text > '9') return false;
    uint32_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) magnitude = magnitude * 10 + (*text - '0');
    value = negative ? 0u - magnitude : magnitude;
    return true;
}

const unsigned char* AsBytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Checks that the file can be read (a folder opens, but does not read, on some systems) and
// chooses how its bytes are taken: one by one, as the narrow strings they were written from,
// since read as UTF-8 an ANSI byte above 0x7F would count as a lead byte and swallow the end tag
// after it. Only a file that announces UTF-8 with a byte-order mark (an edit by hand) is left to
// the library to decode.
bool ProbeFile(const char* file_name, TiXmlEncoding& encoding) {
    unsigned char head[3] = {};
    FILE* file = std::fopen(file_name, "rb");
    if (file == nullptr) return false;
    const size_t read = std::fread(head, 1, sizeof head, file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    const bool utf8_mark = read == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF;
    encoding = utf8_mark ? TIXML_ENCODING_UNKNOWN : TIXML_ENCODING_LEGACY;
    return !failed;
}

// The document is printed in memory and written in one piece: TinyXML's own file printing
// issues a formatted write per tag, which costs more than building the document. Line breaks are
// CR LF on Windows, as a text-mode write would give.
std::string PrintDocument(const TiXmlDocument& document) {
    TiXmlPrinter printer;
    printer.SetIndent("    ");
#ifdef _WIN32
    printer.SetLineBreak("\r\n");
#else
    printer.SetLineBreak("\n");
#endif
    document.Accept(&printer);
    return printer.Str();
}

#ifdef _WIN32

// A temporary file that a crash left behind is removed, as long as it is a plain file.
FileHandle CreateTemporaryFile(const std::string& temp_name) {
    FileHandle file = CreatePrivateFile(temp_name.c_str());
    if (file.Get() != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
    if (!DeleteRegularFile(temp_name.c_str())) return FileHandle();
    return CreatePrivateFile(temp_name.c_str());
}

bool WriteAll(HANDLE file, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, text.data() + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return FlushFileBuffers(file) != 0;
}

// Written, flushed and renamed through the one handle that created the temporary file, so no
// one can swap another file in between; a failure deletes it through that handle too.
bool WriteDocumentFile(const std::string& text, const char* file_name) {
    const FileHandle file = CreateTemporaryFile(std::string(file_name) + ".tmp");
    if (!file.IsValid()) return false;
    if (WriteAll(file.Get(), text) && RenamePrivateFile(file.Get(), file_name)) return true;
    const DWORD error = GetLastError();
    DeleteOnClose(file.Get());
    SetLastError(error);
    return false;
}

#else

bool WriteAll(int file, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(file, text.data() + done, text.size() - done);
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return fsync(file) == 0;
}

bool WriteDocumentFile(const std::string& text, const char* file_name) {
    const std::string temp_name = std::string(file_name) + ".tmp";
    int file = open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    struct stat status;
    if (file < 0 && errno == EEXIST && lstat(temp_name.c_str(), &status) == 0 &&
        S_ISREG(status.st_mode) && unlink(temp_name.c_str()) == 0) {
        file = open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (file < 0) return false;
    bool written = WriteAll(file, text);
    written = close(file) == 0 && written;
    if (written && std::rename(temp_name.c_str(), file_name) == 0) return true;
    unlink(temp_name.c_str());
    return false;
}

#endif

// A full disk or a crash while writing must not cost the previous file, so the document goes
// to a temporary file beside the target, which then replaces the target in one step.
bool WriteDocument(const TiXmlDocument& document, const char* file_name) {
    if (file_name == nullptr || *file_name == '\0') return false;
    return WriteDocumentFile(PrintDocument(document), file_name);
}

}  // namespace

EncryptedFileManager::EncryptedFileManager()
    : m_root(nullptr), m_loaded(false), m_document_count(0), m_declaration_count(0) {}

EncryptedFileManager::~EncryptedFileManager() { delete m_root; }

int EncryptedFileManager::Load(const char* file_name, const EncryptionParams& params) {
    if (m_loaded) return ENCRYPTED_FILE_ALREADY_LOADED;
    if (file_name == nullptr) return ENCRYPTED_FILE_UNREADABLE;
    // Keeps leading, trailing and repeated blanks of plain contents.
    TiXmlBase::SetCondenseWhiteSpace(false);
    TiXmlDocument document;
    TiXmlEncoding encoding = TIXML_ENCODING_LEGACY;
    if (!ProbeFile(file_name, encoding) || !document.LoadFile(file_name, encoding)) {
        return ENCRYPTED_FILE_UNREADABLE;
    }
    m_document_count = 0;
    m_declaration_count = 0;
    DataBlock* root = nullptr;
    if (ParseNode(&document, root, params) != ENCRYPTED_FILE_OK) return ENCRYPTED_FILE_BAD_FORMAT;
    m_root = root;
    m_loaded = true;
    return ENCRYPTED_FILE_OK;
}

DataBlock* EncryptedFileManager::GetRoot() { return m_root; }

int EncryptedFileManager::Unload() {
    delete m_root;
    m_root = nullptr;
    m_loaded = false;
    m_document_count = 0;
    m_declaration_count = 0;
    return ENCRYPTED_FILE_OK;
}

// On any failure node_rep is left as it came in and nothing built here survives.
int EncryptedFileManager::ParseNode(const TiXmlNode* node, DataBlock*& node_rep,
                                    const EncryptionParams& params) {
    switch (node->Type()) {
        case TiXmlNode::TINYXML_DOCUMENT:
            return ParseDocument(node, node_rep, params);
        case TiXmlNode::TINYXML_ELEMENT:
            return ParseElement(node, node_rep, params);
        case TiXmlNode::TINYXML_TEXT:
            return ParseText(node, node_rep, params);
        case TiXmlNode::TINYXML_DECLARATION:
            return ++m_declaration_count == 1 ? NODE_SKIPPED : SECOND_DECLARATION;
        default:
            return NODE_SKIPPED;
    }
}

int EncryptedFileManager::ParseDocument(const TiXmlNode* node, DataBlock*& node_rep,
                                        const EncryptionParams& params) {
    if (++m_document_count > 1) return SECOND_DOCUMENT;
    if (node->FirstChild() == nullptr) return DOCUMENT_WITHOUT_NODES;
    std::unique_ptr<DataBlock> root(new DataBlock);
    root->SetName("ROOT");
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        if (child->Type() == TiXmlNode::TINYXML_TEXT) continue;
        const int result = ParseChildInto(child, root.get(), params);
        if (result != ENCRYPTED_FILE_OK) return result;
    }
    node_rep = root.release();
    return ENCRYPTED_FILE_OK;
}

int EncryptedFileManager::ParseElement(const TiXmlNode* node, DataBlock*& node_rep,
                                       const EncryptionParams& params) {
    const TiXmlElement* element = node->ToElement();
    const char* id_text = element->Attribute("id");
    const char* enc_text = element->Attribute("enc");
    if (id_text == nullptr || enc_text == nullptr) return MISSING_ATTRIBUTE;
    if (element->FirstChild() == nullptr) return ELEMENT_WITHOUT_NODES;
    uint32_t id = 0;
    uint32_t enc = 0;
    if (!ScanNumber(id_text, id)) return BAD_ID;
    if (!ScanNumber(enc_text, enc)) return BAD_ENC;

    std::unique_ptr<DataBlock> block(new DataBlock);
    block->SetName(element->Value());
    block->SetId(id);
    block->SetEncrypted(enc != 0);
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        if (child->Type() == TiXmlNode::TINYXML_TEXT) {
            if (ParseText(child, block.get(), params) != ENCRYPTED_FILE_OK) return BAD_TEXT;
            continue;
        }
        const int result = ParseChildInto(child, block.get(), params);
        if (result != ENCRYPTED_FILE_OK) return result;
    }
    node_rep = block.release();
    return ENCRYPTED_FILE_OK;
}

// A text after child elements is refused by SetContents and so dropped; a later text replaces
// an earlier one.
int EncryptedFileManager::ParseText(const TiXmlNode* node, DataBlock* node_rep,
                                    const EncryptionParams& params) {
    const std::string& text = node->ValueStr();
    if (!node_rep->IsEncrypted()) {
        node_rep->SetContents(text);
        return ENCRYPTED_FILE_OK;
    }
    std::string ciphertext;
    if (HexDecode(text.data(), text.size(), ciphertext) != ENCRYPTED_FILE_OK) return BAD_HEX_TEXT;
    // The plaintext is never longer than the ciphertext; one byte more as the store always kept.
    std::vector<unsigned char> plaintext(ciphertext.size() + 1);
    int32_t length = static_cast<int32_t>(ciphertext.size());
    EncryptionManager manager;
    const int result = manager.Decrypt(AsBytes(ciphertext), length, plaintext.data(), &length,
                                       params.GetType(), params.GetKey(), params.GetKeyLength(),
                                       params.GetIv(), params.GetIvLength());
    if (result != ENCRYPTION_OK) return result;
    // Length-counted, so zero bytes in enciphered contents survive.
    node_rep->SetContents(std::string(plaintext.begin(), plaintext.begin() + length));
    return ENCRYPTED_FILE_OK;
}

int EncryptedFileManager::ParseChildInto(const TiXmlNode* child, DataBlock* parent,
                                         const EncryptionParams& params) {
    DataBlock* block = nullptr;
    const int result = ParseNode(child, block, params);
    if (result == NODE_SKIPPED) return ENCRYPTED_FILE_OK;
    if (result != ENCRYPTED_FILE_OK) return result;
    const int added = parent->AddChild(block);
    if (added != DATA_BLOCK_OK) delete block;
    return added;
}

int EncryptedFileManager::Save(const char* file_name, DataBlock* root,
                               const EncryptionParams& params) {
    TiXmlDocument document;
    if (document.LinkEndChild(new TiXmlDeclaration("1.0", "", "")) == nullptr) {
        return ENCRYPTED_FILE_DECLARATION_FAILED;
    }
    if (root == nullptr) return ENCRYPTED_FILE_BLOCK_FAILED;
    for (DataBlock* child = root->GetFirstChild(); child; child = root->GetNextChild()) {
        TiXmlElement* element = nullptr;
        if (BuildNode(child, element, params) != ENCRYPTED_FILE_OK) {
            return ENCRYPTED_FILE_BLOCK_FAILED;
        }
        if (document.LinkEndChild(element) == nullptr) return ENCRYPTED_FILE_APPEND_FAILED;
    }
    return WriteDocument(document, file_name) ? ENCRYPTED_FILE_OK : ENCRYPTED_FILE_WRITE_FAILED;
}

// On any failure node_rep stays empty and every node built for the block is released.
int EncryptedFileManager::BuildNode(DataBlock* block, TiXmlElement*& node_rep,
                                    const EncryptionParams& params) {
    std::string name;
    block->GetName(name);
    if (name.empty()) return EMPTY_NAME;
    if (block->GetId() == 0) return ZERO_ID;

    std::unique_ptr<TiXmlElement> element(new TiXmlElement(name));
    // Ids above 2^31 - 1 are written negative and read back to the same unsigned id.
    element->SetAttribute("id", static_cast<int>(block->GetId()));
    element->SetAttribute("enc", block->IsEncrypted() ? 1 : 0);
    if (block->GetChildCount() > 0) {
        for (DataBlock* child = block->GetFirstChild(); child; child = block->GetNextChild()) {
            TiXmlElement* child_element = nullptr;
            if (BuildNode(child, child_element, params) != ENCRYPTED_FILE_OK) return CHILD_FAILED;
            if (element->LinkEndChild(child_element) == nullptr) return APPEND_CHILD_FAILED;
        }
    } else {
        std::string text;
        const int result = BuildLeafText(block, text, params);
        if (result != ENCRYPTED_FILE_OK) return result;
        // Empty text still gets its node, so the element keeps a start and an end tag.
        if (element->LinkEndChild(new TiXmlText(text)) == nullptr) return APPEND_TEXT_FAILED;
    }
    node_rep = element.release();
    return ENCRYPTED_FILE_OK;
}

int EncryptedFileManager::BuildLeafText(DataBlock* block, std::string& text,
                                        const EncryptionParams& params) {
    std::string contents;
    block->GetContents(contents);
    if (!block->IsEncrypted()) {
        text.swap(contents);
        return ENCRYPTED_FILE_OK;
    }
    if (contents.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return ENCRYPTION_ENCRYPT_FAILED;
    }
    unsigned char* ciphertext = nullptr;
    int32_t length = 0;
    EncryptionManager manager;
    const int result = manager.Encrypt(AsBytes(contents), static_cast<int32_t>(contents.size()),
                                       &ciphertext, &length, params.GetType(), params.GetKey(),
                                       params.GetKeyLength(), params.GetIv(), params.GetIvLength());
    if (result != ENCRYPTION_OK) return result;
    std::unique_ptr<unsigned char[]> owned(ciphertext);
    return HexEncode(ciphertext, length, text);
}

int EncryptedFileManager::HexEncode(const unsigned char* bytes, int32_t count, std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    if (bytes == nullptr || count < 1) return HEX_NO_BYTES;
    text.resize(2 * static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return ENCRYPTED_FILE_OK;
}

int EncryptedFileManager::HexDecode(const char* text, size_t length, std::string& bytes) {
    if (text == nullptr || length < 1) return HEX_NO_TEXT;
    // Decrypt counts in signed 32 bits.
    if (length / 2 > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return HEX_NO_TEXT;
    if (length % 2 != 0) return HEX_ODD_LENGTH;
    bytes.resize(length / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int value = HexPairToByte(text[2 * i], text[2 * i + 1]);
        if (value < 0) return HEX_BAD_DIGIT;
        bytes[i] = static_cast<char>(value);
    }
    return ENCRYPTED_FILE_OK;
}

int EncryptedFileManager::HexPairToByte(char first, char second) {
    const int high = HexDigitValue(first);
    const int low = HexDigitValue(second);
    if (high < 0 || low < 0) return -1;
    return high * 16 + low;
}

int EncryptedFileManager::HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
