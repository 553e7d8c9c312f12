#pragma once
// A node of the encrypted file store's tree: a name, an id unique among its siblings, an
// encrypted flag, and either contents or children (never both).

#include <cstdint>
#include <map>
#include <string>

// Results of DataBlock operations.
constexpr int DATA_BLOCK_OK = 0;
constexpr int DATA_BLOCK_ZERO_ID = -250;
constexpr int DATA_BLOCK_DUPLICATE_ID = -251;
constexpr int DATA_BLOCK_HAS_CONTENTS = -252;
constexpr int DATA_BLOCK_HAS_CHILDREN = -253;

class DataBlock {
public:
    DataBlock();
    // Destroys the whole subtree.
    virtual ~DataBlock();

    DataBlock(const DataBlock&) = delete;
    DataBlock& operator=(const DataBlock&) = delete;

    // Takes ownership of child on 0 only; on any failure the caller still owns it.
    // -250 child id 0, -252 this block has contents, -251 a sibling already has that id.
    int AddChild(DataBlock* child);
    // Destroys every child (and its subtree) and ends any child walk. Always 0.
    int DeleteChildren();

    // -253 when the block has children. The string form keeps zero bytes; the character form
    // stops at the first one (a null pointer sets empty contents).
    int SetContents(const std::string& contents);
    int SetContents(const char* contents);
    void GetContents(std::string& contents) const;

    void SetName(const char* name);
    void GetName(std::string& name) const;
    // Changing the id of a block already held by a parent does not re-key it there.
    void SetId(uint32_t id);
    uint32_t GetId() const;
    void SetEncrypted(bool encrypted);
    bool IsEncrypted() const;

    bool HasChildren() const;
    int GetChildCount() const;
    // One walk per block, in ascending id order; GetFirstChild restarts it. The children stay
    // owned by this block.
    DataBlock* GetFirstChild();
    DataBlock* GetNextChild();

    // Diagnostic listing of the subtree on standard output; does not disturb a walk.
    void Dump() const;

private:
    using ChildMap = std::map<uint32_t, DataBlock*>;

    ChildMap* m_children;
    std::string m_name;
    uint32_t m_id;
    bool m_encrypted;
    std::string m_contents;
    ChildMap::iterator m_child_it;
    bool m_iterating;
};
