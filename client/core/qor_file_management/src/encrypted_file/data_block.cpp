/*
 * Builds a tree in which a block holds either text or a map of owned children; AddChild and
 * SetContents each refuse what would mix the two. The map is created with the first child and
 * removed by DeleteChildren, so a non-null m_children also marks a block as a parent. Deleting a
 * block frees its subtree recursively. The walk position is stored in the block itself, so two
 * walks over one block's children cannot be nested.
 */
#include "data_block.h"

#include <iostream>

DataBlock::DataBlock()
    : m_children(nullptr), m_id(0), m_encrypted(false), m_child_it(), m_iterating(false) {}

DataBlock::~DataBlock() {
    if (m_children != nullptr) DeleteChildren();
}

int DataBlock::AddChild(DataBlock* child) {
    if (child->m_id == 0) return DATA_BLOCK_ZERO_ID;
    // Empty contents do not count, so a block set to an empty string can still take children.
    if (!m_contents.empty()) return DATA_BLOCK_HAS_CONTENTS;
    // A refused duplicate can only meet an existing map, so the map never stays empty.
    if (m_children == nullptr) m_children = new ChildMap;
    if (!m_children->emplace(child->m_id, child).second) return DATA_BLOCK_DUPLICATE_ID;
    return DATA_BLOCK_OK;
}

int DataBlock::DeleteChildren() {
    if (m_children != nullptr) {
        while (!m_children->empty()) {
            auto first = m_children->begin();
            DataBlock* child = first->second;
            // Unlinked before the delete, so the map never holds a pointer to a destroyed block.
            m_children->erase(first);
            delete child;
        }
        delete m_children;
        m_children = nullptr;
    }
    // The stored iterator died with the map; clearing the flag stops GetNextChild from advancing
    // it.
    m_iterating = false;
    return DATA_BLOCK_OK;
}

int DataBlock::SetContents(const std::string& contents) {
    if (m_children != nullptr) return DATA_BLOCK_HAS_CHILDREN;
    m_contents = contents;
    return DATA_BLOCK_OK;
}

int DataBlock::SetContents(const char* contents) {
    if (m_children != nullptr) return DATA_BLOCK_HAS_CHILDREN;
    m_contents = contents != nullptr ? contents : "";
    return DATA_BLOCK_OK;
}

void DataBlock::GetContents(std::string& contents) const { contents = m_contents; }

void DataBlock::SetName(const char* name) { m_name = name != nullptr ? name : ""; }

void DataBlock::GetName(std::string& name) const { name = m_name; }

void DataBlock::SetId(uint32_t id) { m_id = id; }

uint32_t DataBlock::GetId() const { return m_id; }

void DataBlock::SetEncrypted(bool encrypted) { m_encrypted = encrypted; }

bool DataBlock::IsEncrypted() const { return m_encrypted; }

bool DataBlock::HasChildren() const { return m_children != nullptr; }

int DataBlock::GetChildCount() const {
    return m_children != nullptr ? static_cast<int>(m_children->size()) : 0;
}

DataBlock* DataBlock::GetFirstChild() {
    m_iterating = false;
    if (m_children == nullptr || m_children->empty()) return nullptr;
    m_child_it = m_children->begin();
    m_iterating = true;
    return m_child_it->second;
}

DataBlock* DataBlock::GetNextChild() {
    if (m_children == nullptr || !m_iterating) return nullptr;
    // Map insertions keep iterators valid: with the walk at id 3, a newly added 5 is still
    // visited, a new 2 is not.
    ++m_child_it;
    if (m_child_it == m_children->end()) {
        // Without this, another call would increment the end iterator, which is undefined.
        m_iterating = false;
        return nullptr;
    }
    return m_child_it->second;
}

void DataBlock::Dump() const {
    std::cout << "DataBlock " << (m_name.empty() ? "(No name)" : m_name)
              << ":--------------------->" << std::endl;
    std::cout << "Id: " << m_id << std::endl;
    if (m_contents.empty() && m_children == nullptr) {
        std::cout << "[EMPTY]" << std::endl;
    } else if (!m_contents.empty()) {
        std::cout << "Encrypted: " << (m_encrypted ? 1 : 0) << std::endl;
        std::cout << "Contents: " << std::endl;
        std::cout << m_contents << std::endl;
    } else {
        std::cout << "CHILDREN: " << std::endl;
        for (const auto& entry : *m_children) entry.second->Dump();
    }
    std::cout << "<----------------------" << std::endl;
}
