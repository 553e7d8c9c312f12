/*
 * Checks how a DataBlock tree stores, orders, walks, prints and frees its blocks. AddChild hands a
 * heap block over to its parent only when it returns DATA_BLOCK_OK; a refused block must still be
 * deleted by the caller. The walk position lives in the parent, so GetFirstChild has to come
 * before GetNextChild, and two loops over one parent would disturb each other. A block holds
 * either contents or children, and the tests pin the code returned when a call would break that
 * rule.
 */
#include "data_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The caller owns the result until a parent accepts it. Contents stay unset, so the block can
// still become a leaf or a parent.
DataBlock* NewBlock(uint32_t id, const char* name = "b") {
    DataBlock* block = new DataBlock;
    block->SetId(id);
    block->SetName(name);
    return block;
}

// Restarts the parent's own walk, so a walk already in progress there is lost.
std::vector<uint32_t> WalkIds(DataBlock& parent) {
    std::vector<uint32_t> ids;
    for (DataBlock* child = parent.GetFirstChild(); child; child = parent.GetNextChild()) {
        ids.push_back(child->GetId());
    }
    return ids;
}

// Dump prints to standard output, so its text is collected through gtest's capture, which has to
// start before the call.
std::string DumpOf(const DataBlock& block) {
    testing::internal::CaptureStdout();
    block.Dump();
    return testing::internal::GetCapturedStdout();
}

TEST(DataBlockTest, NewBlockIsAnEmptyLeaf) {
    DataBlock block;
    EXPECT_FALSE(block.HasChildren());
    EXPECT_EQ(0, block.GetChildCount());
    EXPECT_EQ(nullptr, block.GetFirstChild());
    EXPECT_EQ(nullptr, block.GetNextChild());
    EXPECT_EQ(0u, block.GetId());
    EXPECT_FALSE(block.IsEncrypted());
    EXPECT_EQ(
        "DataBlock (No name):--------------------->\nId: 0\n[EMPTY]\n<----------------------\n",
        DumpOf(block));
}

TEST(DataBlockTest, RefusedChildStaysWithCallerAndParentUnchanged) {
    struct Case {
        uint32_t child_id;
        const char* parent_contents;
        int expected;
    };
    // The id test comes before the contents test.
    const Case cases[] = {{0, "", DATA_BLOCK_ZERO_ID},
                          {0, "text", DATA_BLOCK_ZERO_ID},
                          {3, "text", DATA_BLOCK_HAS_CONTENTS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child_id);
        DataBlock parent;
        // An empty string leaves the parent without contents, so the first case is refused for the
        // id alone.
        parent.SetContents(c.parent_contents);
        DataBlock* child = NewBlock(c.child_id);
        EXPECT_EQ(c.expected, parent.AddChild(child));
        EXPECT_FALSE(parent.HasChildren());
        EXPECT_EQ(0, parent.GetChildCount());
        delete child;  // still the caller's: a double free would show under the sanitizers
    }
}

TEST(DataBlockTest, DuplicateIdKeepsFirstChild) {
    DataBlock parent;
    DataBlock* first = NewBlock(4, "first");
    DataBlock* second = NewBlock(4, "second");
    ASSERT_EQ(DATA_BLOCK_OK, parent.AddChild(first));
    EXPECT_EQ(DATA_BLOCK_DUPLICATE_ID, parent.AddChild(second));
    EXPECT_EQ(1, parent.GetChildCount());
    EXPECT_EQ(first, parent.GetFirstChild());
    // The refused duplicate was not taken over, while first is freed together with parent.
    delete second;
}

// 2147483648 is 0x80000000, negative when read as a signed 32-bit value; a signed comparison would
// put it before 2 instead of last.
TEST(DataBlockTest, ChildrenComeBackInUnsignedIdOrder) {
    DataBlock parent;
    for (uint32_t id : {7u, 2u, 2147483648u, 5u})
        ASSERT_EQ(DATA_BLOCK_OK, parent.AddChild(NewBlock(id)));
    EXPECT_EQ((std::vector<uint32_t>{2, 5, 7, 2147483648u}), WalkIds(parent));
}

TEST(DataBlockTest, WalkStateMachine) {
    DataBlock parent;
    EXPECT_EQ(nullptr, parent.GetNextChild());
    parent.AddChild(NewBlock(1));
    parent.AddChild(NewBlock(2));
    EXPECT_EQ(nullptr, parent.GetNextChild()) << "next before first";
    ASSERT_NE(nullptr, parent.GetFirstChild());
    ASSERT_NE(nullptr, parent.GetNextChild());
    EXPECT_EQ(nullptr, parent.GetNextChild());
    EXPECT_EQ(nullptr, parent.GetNextChild()) << "next after the end";
    // First restarts a walk in progress.
    parent.GetFirstChild();
    EXPECT_EQ(1u, parent.GetFirstChild()->GetId());
    EXPECT_EQ(2u, parent.GetNextChild()->GetId());
    // Deleting the children ends the walk.
    parent.GetFirstChild();
    // The walk stands at child 1 here, so its position must not outlive the deleted block.
    parent.DeleteChildren();
    EXPECT_EQ(nullptr, parent.GetNextChild());
}

TEST(DataBlockTest, ContentsAndChildrenExcludeEachOther) {
    DataBlock block;
    block.AddChild(NewBlock(1));
    // Even empty contents are refused while there are children, in both the character and the
    // string form.
    EXPECT_EQ(DATA_BLOCK_HAS_CHILDREN, block.SetContents(""));
    EXPECT_EQ(DATA_BLOCK_HAS_CHILDREN, block.SetContents(std::string("x")));
    EXPECT_EQ(DATA_BLOCK_OK, block.DeleteChildren());
    EXPECT_FALSE(block.HasChildren());
    EXPECT_EQ(0, block.GetChildCount());
    EXPECT_EQ(DATA_BLOCK_OK, block.SetContents("leaf"));

    // Contents set back to empty make the block a possible parent again.
    DataBlock* child = NewBlock(2);
    EXPECT_EQ(DATA_BLOCK_HAS_CONTENTS, block.AddChild(child));
    block.SetContents("");
    EXPECT_EQ(DATA_BLOCK_OK, block.AddChild(child));
}

TEST(DataBlockTest, StringFormKeepsZeroBytesCharacterFormStopsThere) {
    // The length is passed because a string built from the bare literal would end after "ab".
    const std::string with_zero("ab\0cd", 5);
    DataBlock block;
    std::string contents;
    block.SetContents(with_zero);
    block.GetContents(contents);
    EXPECT_EQ(with_zero, contents);
    block.SetContents(with_zero.c_str());
    block.GetContents(contents);
    EXPECT_EQ("ab", contents);
}

int g_destroyed = 0;

// Counts destructions made through a DataBlock pointer too, which works because the base
// destructor is virtual.
class CountedBlock : public DataBlock {
public:
    ~CountedBlock() override { ++g_destroyed; }
};

TEST(DataBlockTest, DestroyingRootDestroysEveryBlockOnce) {
    g_destroyed = 0;
    DataBlock* root = new CountedBlock;
    int created = 1;
    for (uint32_t i = 1; i <= 3; ++i) {
        DataBlock* middle = new CountedBlock;
        middle->SetId(i);
        ++created;
        for (uint32_t j = 1; j <= 2; ++j) {
            DataBlock* leaf = new CountedBlock;
            // Leaf ids 1 and 2 repeat under each middle block; ids have to differ only among
            // siblings.
            leaf->SetId(j);
            leaf->SetContents("x");
            ASSERT_EQ(DATA_BLOCK_OK, middle->AddChild(leaf));
            ++created;
        }
        ASSERT_EQ(DATA_BLOCK_OK, root->AddChild(middle));
    }
    // One root, three middle blocks and six leaves make 10, so the counter must reach 10 as well.
    delete root;
    EXPECT_EQ(created, g_destroyed);
}

TEST(DataBlockTest, DumpListsSubtreeWithoutDisturbingWalk) {
    DataBlock root;
    root.SetName("ROOT");
    DataBlock* leaf = NewBlock(9, "leaf");
    leaf->SetContents("hello world");
    leaf->SetEncrypted(true);
    DataBlock* empty = NewBlock(4294967295u, "");
    root.AddChild(leaf);
    root.AddChild(empty);
    ASSERT_EQ(leaf, root.GetFirstChild());

    EXPECT_EQ(
        "DataBlock ROOT:--------------------->\nId: 0\nCHILDREN: \n"
        "DataBlock leaf:--------------------->\nId: 9\nEncrypted: 1\nContents: \nhello world\n"
        "<----------------------\n"
        "DataBlock (No name):--------------------->\nId: 4294967295\n[EMPTY]\n"
        "<----------------------\n"
        "<----------------------\n",
        DumpOf(root));
    // The walk stood at leaf before the dump; getting empty now shows that printing the children
    // did not move it.
    EXPECT_EQ(empty, root.GetNextChild());
}

}  // namespace
