#pragma once
// Stores a DataBlock tree in an XML file and reads it back. Contents of blocks marked encrypted
// are enciphered and written as lowercase hex; names, ids, flags and shape are always plain.
//
// Loading turns off TinyXML's white-space condensing, a process-wide setting: plain contents
// then read back exactly as written, and any other TinyXML parse in the process keeps its
// blanks too.

#include <cstdint>
#include <string>

#include "data_block.h"
#include "encryption_manager.h"

class TiXmlNode;
class TiXmlElement;

// Results of Load and Save.
constexpr int ENCRYPTED_FILE_OK = 0;
constexpr int ENCRYPTED_FILE_UNREADABLE = -265;
constexpr int ENCRYPTED_FILE_ALREADY_LOADED = -274;
constexpr int ENCRYPTED_FILE_BAD_FORMAT = -277;
constexpr int ENCRYPTED_FILE_DECLARATION_FAILED = -278;
constexpr int ENCRYPTED_FILE_BLOCK_FAILED = -291;
constexpr int ENCRYPTED_FILE_APPEND_FAILED = -292;
constexpr int ENCRYPTED_FILE_WRITE_FAILED = -293;

class EncryptedFileManager {
public:
    EncryptedFileManager();
    // Releases the loaded tree.
    virtual ~EncryptedFileManager();

    EncryptedFileManager(const EncryptedFileManager&) = delete;
    EncryptedFileManager& operator=(const EncryptedFileManager&) = delete;

    // Reads the file into a tree rooted at a block named "ROOT" (id 0). 0, -274 a tree is
    // already loaded, -265 the file cannot be read or parsed as XML, -277 it breaks the format.
    int Load(const char* file_name, const EncryptionParams& params);
    // The loaded tree, owned by the manager until Unload or destruction; null when none.
    DataBlock* GetRoot();
    // Writes the children of root (root itself is not written). The tree stays the caller's;
    // only child walks move. The file is replaced whole or not at all; on Windows it is
    // written as a new file that only SYSTEM and Administrators can open.
    // 0, -278 declaration, -291 a block cannot be converted, -292 append, -293 file writing.
    int Save(const char* file_name, DataBlock* root, const EncryptionParams& params);
    // Releases the loaded tree. Always 0.
    int Unload();

private:
    int ParseNode(const TiXmlNode* node, DataBlock*& node_rep, const EncryptionParams& params);
    int ParseDocument(const TiXmlNode* node, DataBlock*& node_rep, const EncryptionParams& params);
    int ParseElement(const TiXmlNode* node, DataBlock*& node_rep, const EncryptionParams& params);
    int ParseText(const TiXmlNode* node, DataBlock* node_rep, const EncryptionParams& params);
    int ParseChildInto(const TiXmlNode* child, DataBlock* parent, const EncryptionParams& params);
    int BuildNode(DataBlock* block, TiXmlElement*& node_rep, const EncryptionParams& params);
    int BuildLeafText(DataBlock* block, std::string& text, const EncryptionParams& params);

    static int HexEncode(const unsigned char* bytes, int32_t count, std::string& text);
    static int HexDecode(const char* text, size_t length, std::string& bytes);
    static int HexPairToByte(char first, char second);
    static int HexDigitValue(char c);

    DataBlock* m_root;
    bool m_loaded;
    int32_t m_document_count;
    int32_t m_declaration_count;
};
