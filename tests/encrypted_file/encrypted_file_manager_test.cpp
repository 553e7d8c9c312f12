/*
 * Saves DataBlock trees to XML files, loads them back and compares bytes, trees and return codes.
 * Test trees are built bottom-up with Leaf and Parent, written by Save under a cipher setting, and
 * read by Load into a tree that the manager owns until Unload. The codes separate the stages: -265
 * for a file that cannot be read or parsed, -277 for XML that does not describe a valid tree, -274
 * for a second load, -291 for a tree that cannot be converted and -293 for a failed write. The
 * fixture's manager holds one tree at a time, so loops that load successfully unload before the
 * next round.
 */
#include "encrypted_file_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Files are compared in binary, so the expected text must carry the line end that Save writes on
// this platform.
const char kEol[] = "\r\n";
#else
const char kEol[] = "\n";
#endif

// Key and IV are fixed so that the same plain text gives the same ciphertext each time, which lets
// the tests compare whole files.
const unsigned char kKey[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                0xcc, 0xdd, 0xee, 0xff, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
const unsigned char kIv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                               0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

// Cipher type, key length and IV length have to agree: AES-256 takes a 32-byte key and CBC a
// 16-byte IV.
EncryptionParams Aes256() {
    EncryptionParams params;
    params.SetType(CIPHER_AES_256_CBC).SetKey(kKey).SetKeyLength(32).SetIv(kIv).SetIvLength(16);
    return params;
}

// Computes the text expected inside an encrypted element by calling EncryptionManager directly
// with the values that Aes256 sets. The result is lower-case hex, two digits per byte, and stands
// for whole 16-byte blocks. If Encrypt fails, the test is marked as failed but goes on.
std::string HexOfCiphertext(const std::string& plain) {
    unsigned char* cipher = nullptr;
    int32_t length = 0;
    EncryptionManager manager;
    EXPECT_EQ(0, manager.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                                 static_cast<int32_t>(plain.size()), &cipher, &length,
                                 CIPHER_AES_256_CBC, kKey, 32, kIv, 16));
    // Encrypt hands its buffer to the caller, and the array form of unique_ptr releases it with
    // delete[].
    std::unique_ptr<unsigned char[]> owned(cipher);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int32_t i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xa7 gives 10 and then 7, so "a7".
        hex += digits[cipher[i] >> 4];
        hex += digits[cipher[i] & 15];
    }
    return hex;
}

// The block belongs to the caller until Parent or AddChild takes it.
DataBlock* Leaf(const char* name, uint32_t id, const std::string& contents,
                bool encrypted = false) {
    DataBlock* block = new DataBlock;
    block->SetName(name);
    block->SetId(id);
    block->SetEncrypted(encrypted);
    block->SetContents(contents);
    return block;
}

// Takes over the children it is given, so nested calls build a whole tree and only the outermost
// block needs an owner. A refused child marks the test as failed without stopping it.
DataBlock* Parent(const char* name, uint32_t id, std::vector<DataBlock*> children) {
    DataBlock* block = new DataBlock;
    block->SetName(name);
    block->SetId(id);
    for (DataBlock* child : children) EXPECT_EQ(0, block->AddChild(child));
    return block;
}

std::string NameOf(const DataBlock* block) {
    std::string name;
    block->GetName(name);
    return name;
}

std::string ContentsOf(const DataBlock* block) {
    std::string contents;
    block->GetContents(contents);
    return contents;
}

// Each test works in a folder of its own below the test's working directory.
class EncryptedFileManagerTest : public testing::Test {
protected:
    // Clears what an earlier run left, because several tests compare the full folder listing.
    // There is no matching clean-up afterwards, so the files of a failed test stay for inspection.
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::path("ef_work") / info->name();
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }

    std::string PathOf(const char* name) const { return (m_dir / name).string(); }

    std::string WriteBytes(const char* name, const std::string& bytes) const {
        const std::string path = PathOf(name);
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // file before a caller loads the path. Binary mode keeps CR and LF as given.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // A file that cannot be opened gives an empty string, not an error.
    static std::string ReadBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The iteration order is unspecified, so the result suits comparison only with a list of at
    // most one name.
    std::vector<std::string> FilesInDir() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Overwrites in.xml on each call and loads into m_manager, which must not be holding a tree if
    // the load is to succeed.
    int LoadBytes(const std::string& bytes) {
        return m_manager.Load(WriteBytes("in.xml", bytes).c_str(), m_params);
    }

    // Saves a root holding the given children and loads the file back into m_manager.
    int SaveAndLoad(std::vector<DataBlock*> children) {
        // The root owns the children from here on and frees them on return, so callers must not
        // use their pointers afterwards.
        std::unique_ptr<DataBlock> root(Parent("ROOT", 0, children));
        const std::string path = PathOf("round.xml");
        // A separate manager does the saving, so m_manager gets its tree from the file alone. A
        // save error is returned before any load is tried.
        const int saved = EncryptedFileManager().Save(path.c_str(), root.get(), m_params);
        if (saved != 0) return saved;
        return m_manager.Load(path.c_str(), m_params);
    }

    fs::path m_dir;
    EncryptionParams m_params = Aes256();
    EncryptedFileManager m_manager;
};

TEST_F(EncryptedFileManagerTest, ExampleTreeIsWrittenByteForByteAndReadsBack) {
    std::unique_ptr<DataBlock> root(Parent(
        "ROOT", 0,
        {Leaf("alpha", 1, "hello"), Parent("beta", 2, {Leaf("gamma", 5, "secret text", true)})}));
    const std::string path = PathOf("example.qql");
    ASSERT_EQ(0, m_manager.Save(path.c_str(), root.get(), m_params));

    // The root is not written as an element: its children stand at the top level, and a nested
    // element is indented by four blanks.
    const std::string expected =
        std::string("<?xml version=\"1.0\" ?>") + kEol + "<alpha id=\"1\" enc=\"0\">hello</alpha>" +
        kEol + "<beta id=\"2\" enc=\"0\">" + kEol + "    <gamma id=\"5\" enc=\"1\">" +
        HexOfCiphertext("secret text") + "</gamma>" + kEol + "</beta>" + kEol;
    EXPECT_EQ(expected, ReadBytes(path));
    EXPECT_EQ(std::vector<std::string>{"example.qql"}, FilesInDir()) << "no temporary file left";
    EXPECT_EQ(nullptr, m_manager.GetRoot()) << "Save does not load";

    ASSERT_EQ(0, m_manager.Load(path.c_str(), m_params));
    DataBlock* loaded = m_manager.GetRoot();
    ASSERT_NE(nullptr, loaded);
    // The file does not hold the root's name or id, so Load supplies "ROOT" and 0 itself.
    EXPECT_EQ("ROOT", NameOf(loaded));
    EXPECT_EQ(0u, loaded->GetId());
    EXPECT_FALSE(loaded->IsEncrypted());
    EXPECT_EQ("", ContentsOf(loaded));
    ASSERT_EQ(2, loaded->GetChildCount());
    DataBlock* alpha = loaded->GetFirstChild();
    EXPECT_EQ("alpha", NameOf(alpha));
    EXPECT_EQ(1u, alpha->GetId());
    EXPECT_EQ("hello", ContentsOf(alpha));
    EXPECT_FALSE(alpha->IsEncrypted());
    DataBlock* beta = loaded->GetNextChild();
    EXPECT_EQ("beta", NameOf(beta));
    ASSERT_EQ(1, beta->GetChildCount());
    DataBlock* gamma = beta->GetFirstChild();
    EXPECT_EQ("gamma", NameOf(gamma));
    EXPECT_EQ(5u, gamma->GetId());
    EXPECT_TRUE(gamma->IsEncrypted());
    EXPECT_EQ("secret text", ContentsOf(gamma));

    // The loaded tree saves to the same bytes: gamma is enciphered again.
    const std::string again = PathOf("again.qql");
    // Works only because key and IV are unchanged; another IV would give other hex digits for
    // gamma.
    ASSERT_EQ(0, m_manager.Save(again.c_str(), loaded, m_params));
    EXPECT_EQ(expected, ReadBytes(again));
}

// The saved root has no name here, yet the loaded one is called ROOT, since its name does not
// travel through the file.
TEST_F(EncryptedFileManagerTest, RootWithoutChildrenIsTheDeclarationAlone) {
    DataBlock root;
    const std::string path = PathOf("empty.qql");
    ASSERT_EQ(0, m_manager.Save(path.c_str(), &root, m_params));
    EXPECT_EQ(std::string("<?xml version=\"1.0\" ?>") + kEol, ReadBytes(path));
    ASSERT_EQ(0, m_manager.Load(path.c_str(), m_params));
    ASSERT_NE(nullptr, m_manager.GetRoot());
    EXPECT_EQ("ROOT", NameOf(m_manager.GetRoot()));
    EXPECT_FALSE(m_manager.GetRoot()->HasChildren());
}

TEST_F(EncryptedFileManagerTest, SecondLoadIsRefusedUntilUnload) {
    const std::string first = WriteBytes("a.xml", "<a id=\"1\" enc=\"0\">x</a>");
    const std::string second = WriteBytes("b.xml", "<b id=\"1\" enc=\"0\">y</b>");
    ASSERT_EQ(0, m_manager.Load(first.c_str(), m_params));
    DataBlock* root = m_manager.GetRoot();
    EXPECT_EQ(-274, m_manager.Load(second.c_str(), m_params));
    // The refused load must leave the first tree in place at the same address, as callers may
    // still hold pointers into it.
    EXPECT_EQ(root, m_manager.GetRoot());
    EXPECT_EQ("a", NameOf(root->GetFirstChild()));
    EXPECT_EQ(0, m_manager.Unload());
    EXPECT_EQ(nullptr, m_manager.GetRoot());
    ASSERT_EQ(0, m_manager.Load(second.c_str(), m_params));
    EXPECT_EQ("b", NameOf(m_manager.GetRoot()->GetFirstChild()));
}

TEST_F(EncryptedFileManagerTest, MissingFileOrFolderIsUnreadable) {
    EXPECT_EQ(-265, m_manager.Load(PathOf("absent.xml").c_str(), m_params));
    EXPECT_EQ(-265, m_manager.Load(nullptr, m_params));
    fs::create_directories(m_dir / "folder");
    // A folder exists at this path but cannot be read as a file, so it gets the same code as an
    // absent one.
    EXPECT_EQ(-265, m_manager.Load(PathOf("folder").c_str(), m_params));
}

// Input that breaks XML syntax or holds no element gives -265, while input that parses but breaks
// the tree's rules gives -277. In the broken attribute case the id value runs up to the next quote
// as "1 enc=", which leaves a stray 0 behind it.
TEST_F(EncryptedFileManagerTest, BrokenFilesAreRefused) {
    const std::string decl = "<?xml version=\"1.0\" ?>\n";
    // The hex cases are cut from valid ciphertext: dropping one digit leaves an odd count, putting
    // "g" in its place keeps the count even, and dropping two digits removes one byte from a full
    // block.
    const std::string good_hex = HexOfCiphertext("abc");
    struct Case {
        const char* what;
        std::string bytes;
        int expected;
    };
    const Case cases[] = {
        {"empty file", "", -265},
        {"white space only", " \r\n\t \n", -265},
        {"broken attribute", decl + "<a id=\"1 enc=\"0\">x</a>\n", -265},
        {"blank in a name", decl + "<a b id=\"1\" enc=\"0\">x</a b>\n", -265},
        {"two declarations", decl + decl + "<a id=\"1\" enc=\"0\">x</a>\n", -277},
        {"declaration inside an element",
         decl + "<a id=\"1\" enc=\"0\"><?xml version=\"1.0\" ?>x</a>\n", -277},
        {"no enc", decl + "<a id=\"1\">x</a>\n", -277},
        {"no id", decl + "<a enc=\"0\">x</a>\n", -277},
        {"id is a letter", decl + "<a id=\"x\" enc=\"0\">x</a>\n", -277},
        {"enc is a letter", decl + "<a id=\"1\" enc=\"y\">x</a>\n", -277},
        {"empty element tag", decl + "<a id=\"1\" enc=\"0\" />\n", -277},
        {"empty plain text", decl + "<a id=\"1\" enc=\"0\"></a>\n", -277},
        {"plain text of blanks alone", decl + "<a id=\"1\" enc=\"0\">  \t </a>\n", -277},
        {"top-level id 0", decl + "<a id=\"0\" enc=\"0\">x</a>\n", -277},
        {"sibling ids repeat", decl + "<a id=\"1\" enc=\"0\">x</a>\n<b id=\"1\" enc=\"0\">y</b>\n",
         -277},
        {"nested ids repeat",
         decl + "<p id=\"1\" enc=\"0\"><a id=\"3\" enc=\"0\">x</a><b id=\"3\" enc=\"0\">y</b></p>",
         -277},
        {"nested id 0", decl + "<p id=\"1\" enc=\"0\"><a id=\"0\" enc=\"0\">x</a></p>", -277},
        {"text before a child", decl + "<p id=\"1\" enc=\"0\">t<a id=\"2\" enc=\"0\">x</a></p>",
         -277},
        {"odd hex", decl + "<a id=\"1\" enc=\"1\">" + good_hex.substr(1) + "</a>", -277},
        {"non-hex digit", decl + "<a id=\"1\" enc=\"1\">" + "g" + good_hex.substr(1) + "</a>",
         -277},
        {"partial block", decl + "<a id=\"1\" enc=\"1\">" + good_hex.substr(2) + "</a>", -277},
        {"bad element deep inside",
         decl + "<p id=\"1\" enc=\"0\"><q id=\"2\" enc=\"0\"><r id=\"3\">x</r></q></p>", -277},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, LoadBytes(c.bytes));
        // No partial tree may stay behind, even when the faulty element is the innermost of three.
        EXPECT_EQ(nullptr, m_manager.GetRoot());
    }
    // A failed load leaves the manager free to load.
    EXPECT_EQ(0, LoadBytes(decl + "<a id=\"1\" enc=\"0\">x</a>\n"));
}

// These files are accepted although they are loosely written. An id is read as a leading number,
// so "12abc" gives 12 and " +7" gives 7, and a negative one wraps to unsigned: -1 becomes
// 4294967295. Any change that makes reading stricter would refuse files that load now.
TEST_F(EncryptedFileManagerTest, LenientReads) {
    const std::string decl = "<?xml version=\"1.0\" ?>\n";
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t id;
        bool encrypted;
        std::string contents;
    };
    const Case cases[] = {
        {"id followed by letters", decl + "<a id=\"12abc\" enc=\"0\">x</a>", 12, false, "x"},
        {"id with blanks and sign", decl + "<a id=\" +7\" enc=\"0\">x</a>", 7, false, "x"},
        {"negative id", decl + "<a id=\"-1\" enc=\"0\">x</a>", 4294967295u, false, "x"},
        {"enc 2 means encrypted", decl + "<a id=\"1\" enc=\"2\">" + HexOfCiphertext("pw") + "</a>",
         1, true, "pw"},
        {"upper-case hex",
         decl + "<a id=\"1\" enc=\"1\">" +
             [] {
                 // Save writes lower-case digits, so the upper-case form has to be made here. The
                 // cast to unsigned char is needed because toupper is undefined for negative char
                 // values.
                 std::string hex = HexOfCiphertext("pw");
                 for (char& c : hex)
                     c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 return hex;
             }() +
             "</a>",
         1, true, "pw"},
        {"comment and processing instruction skipped",
         decl + "<!-- c --><a id=\"1\" enc=\"0\"><!-- c --><?pi x?>x</a><?pi y?>", 1, false, "x"},
        {"no declaration", "<a id=\"1\" enc=\"0\">x</a>", 1, false, "x"},
        {"UTF-8 byte-order mark", "\xef\xbb\xbf" + decl + "<a id=\"1\" enc=\"0\">x\xc3\xa9</a>", 1,
         false, "x\xc3\xa9"},
        {"last text wins", decl + "<a id=\"1\" enc=\"0\">x<!-- c -->y</a>", 1, false, "y"},
        {"extra attributes ignored", decl + "<a z=\"q\" id=\"1\" enc=\"0\">x</a>", 1, false, "x"},
        {"CDATA is text", decl + "<a id=\"1\" enc=\"0\"><![CDATA[<x&y>]]></a>", 1, false, "<x&y>"},
        {"CR LF line ends", "<?xml version=\"1.0\" ?>\r\n<a id=\"1\" enc=\"0\">x</a>\r\n", 1, false,
         "x"},
        {"lone CR line ends", "<?xml version=\"1.0\" ?>\r<a id=\"1\" enc=\"0\">x</a>\r", 1, false,
         "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, LoadBytes(c.bytes));
        DataBlock* block = m_manager.GetRoot()->GetFirstChild();
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(c.id, block->GetId());
        EXPECT_EQ(c.encrypted, block->IsEncrypted());
        EXPECT_EQ(c.contents, ContentsOf(block));
        // Frees the tree that block points into, so it comes after the comparisons; without it the
        // next load would return -274.
        m_manager.Unload();
    }
}

// Text before a child element makes the load fail, but text after one is accepted and lost, as a
// block with children cannot hold contents.
TEST_F(EncryptedFileManagerTest, TextAfterChildElementsIsDropped) {
    ASSERT_EQ(0, LoadBytes("<p id=\"1\" enc=\"0\"><a id=\"2\" enc=\"0\">x</a>tail</p>"));
    DataBlock* parent = m_manager.GetRoot()->GetFirstChild();
    EXPECT_EQ(1, parent->GetChildCount());
    EXPECT_EQ("", ContentsOf(parent));
}

// The id -2 wraps to 4294967294, so the order is 3, 9, 4294967294 and the names come back as c, b,
// a, whatever their order in the file.
TEST_F(EncryptedFileManagerTest, SeveralTopLevelElementsInIdOrder) {
    ASSERT_EQ(0, LoadBytes("<b id=\"9\" enc=\"0\">y</b>\n<a id=\"-2\" enc=\"0\">x</a>\n"
                           "<c id=\"3\" enc=\"0\">z</c>\n"));
    DataBlock* root = m_manager.GetRoot();
    std::vector<std::string> names;
    for (DataBlock* c = root->GetFirstChild(); c; c = root->GetNextChild())
        names.push_back(NameOf(c));
    EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), names);
}

// The id is 4294967295 in memory but is written as a signed number, so a file with negative ids
// keeps its text across a load and save.
TEST_F(EncryptedFileManagerTest, NegativeIdIsWrittenBackNegative) {
    ASSERT_EQ(0, LoadBytes("<a id=\"-1\" enc=\"0\">x</a>\n"));
    const std::string path = PathOf("out.xml");
    ASSERT_EQ(0, m_manager.Save(path.c_str(), m_manager.GetRoot(), m_params));
    EXPECT_EQ(
        std::string("<?xml version=\"1.0\" ?>") + kEol + "<a id=\"-1\" enc=\"0\">x</a>" + kEol,
        ReadBytes(path));
}

TEST_F(EncryptedFileManagerTest, ValuesRoundTripExactly) {
    // Holds the values 0 to 255 once each, so an encrypted value is shown to survive a leading
    // zero byte and bytes that are not text.
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    struct Case {
        const char* what;
        std::string contents;
        bool encrypted;
    };
    // The entity-like text must come back as typed; if its ampersands were not escaped, "&#x41;"
    // would return as "A". The byte 0xe9 opens a three-byte sequence in UTF-8, so a reader
    // decoding it that way could swallow the start of the end tag that follows. The plain zero
    // byte needs the explicit length of 3.
    const Case cases[] = {
        {"leading, trailing and repeated blanks", "  C:\\a  b\\c d.exe   ", false},
        {"markup characters", "a&b<c>d\"e'f", false},
        {"control characters", "tab\there\r\nnew\nline\x01", false},
        {"entity-like text", "x&#x41;y&#65;z&amp;", false},
        {"ANSI bytes before the end tag", "C:\\Users\\Jos\xe9\\caf\xe9", false},
        {"ANSI bytes alone", "\xe9\xff\x80", false},
        {"plain zero byte", std::string("a\0b", 3), false},
        {"encrypted with blanks", "  spaced  out  ", true},
        {"encrypted zero and every byte", every_byte, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, SaveAndLoad({Leaf("v", 1, c.contents, c.encrypted)}));
        DataBlock* block = m_manager.GetRoot()->GetFirstChild();
        EXPECT_EQ(c.contents, ContentsOf(block));
        EXPECT_EQ(c.encrypted, block->IsEncrypted());
        m_manager.Unload();
    }
}

// The ids reach past the signed range, and the blocks are added out of order but expected as 3,
// 2147483648, 4294967295. The first name uses the punctuation that XML allows inside names.
TEST_F(EncryptedFileManagerTest, UnsignedIdsAndNamesRoundTrip) {
    ASSERT_EQ(0, SaveAndLoad({Leaf("_x.y-z:1", 2147483648u, "a"), Leaf("max", 4294967295u, "b"),
                              Parent("p", 3, {Leaf("c", 1, "c"), Leaf("d", 2, "d")})}));
    DataBlock* root = m_manager.GetRoot();
    std::vector<std::pair<std::string, uint32_t>> seen;
    for (DataBlock* c = root->GetFirstChild(); c; c = root->GetNextChild()) {
        seen.emplace_back(NameOf(c), c->GetId());
    }
    EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{
                  {"p", 3}, {"_x.y-z:1", 2147483648u}, {"max", 4294967295u}}),
              seen);
    // The block with id 3 sorts first, so this looks at p and its two children.
    EXPECT_EQ(2, root->GetFirstChild()->GetChildCount());
}

TEST_F(EncryptedFileManagerTest, EmptyLeaves) {
    // A plain empty leaf is written but cannot be read back; an encrypted one is not written.
    std::unique_ptr<DataBlock> root(Parent("ROOT", 0, {Leaf("e", 1, "")}));
    const std::string path = PathOf("empty_leaf.xml");
    ASSERT_EQ(0, m_manager.Save(path.c_str(), root.get(), m_params));
    // The leaf is written with separate start and end tags and nothing between them, the form that
    // Load refuses as empty plain text.
    EXPECT_NE(std::string::npos, ReadBytes(path).find("<e id=\"1\" enc=\"0\"></e>"));
    EXPECT_EQ(-277, m_manager.Load(path.c_str(), m_params));

    std::unique_ptr<DataBlock> encrypted(Parent("ROOT", 0, {Leaf("e", 1, "", true)}));
    EXPECT_EQ(-291, m_manager.Save(path.c_str(), encrypted.get(), m_params));
}

// A tree that cannot be converted must be refused before the target is touched, so the old file
// survives and no temporary file appears. The first case hides its faulty block three levels below
// the root, next to valid ones, to show that the whole tree counts.
TEST_F(EncryptedFileManagerTest, FailedConversionLeavesExistingFileUntouched) {
    const std::string path = WriteBytes("keep.xml", "previous contents");
    struct Case {
        const char* what;
        DataBlock* root;
        EncryptionParams params;
    };
    const Case cases[] = {
        {"empty name deep in the tree",
         Parent("ROOT", 0,
                {Leaf("a", 1, "x"), Parent("p", 2, {Parent("q", 1, {Leaf("", 4, "y")})})}),
         m_params},
        {"id 0 below a parent",
         [] {
             DataBlock* parent = Parent("p", 1, {Leaf("a", 1, "x")});
             // AddChild refuses id 0, so the id can only be changed to 0 once the block is in the
             // tree.
             parent->GetFirstChild()->SetId(0);  // not re-keyed in the parent
             return Parent("ROOT", 0, {parent});
         }(),
         m_params},
        {"encrypted block without a chosen cipher",
         Parent("ROOT", 0, {Leaf("s", 1, "secret", true)}), EncryptionParams()},
        {"null root", nullptr, m_params},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The table holds bare pointers, and each round takes over its own tree and frees it; the
        // null root is harmless to unique_ptr.
        std::unique_ptr<DataBlock> root(c.root);
        EXPECT_EQ(-291, m_manager.Save(path.c_str(), root.get(), c.params));
        EXPECT_EQ("previous contents", ReadBytes(path));
    }
    EXPECT_EQ(std::vector<std::string>{"keep.xml"}, FilesInDir());
}

// Covers a target that cannot be opened as well as one that fails only at the final replacement.
// The closing listing also shows that Save did not create the absent folders.
TEST_F(EncryptedFileManagerTest, WriteFailuresLeaveNoTemporaryFile) {
    std::unique_ptr<DataBlock> root(Parent("ROOT", 0, {Leaf("a", 1, "x")}));
    EXPECT_EQ(-293, m_manager.Save(PathOf("no/such/folder/f.xml").c_str(), root.get(), m_params));
    EXPECT_EQ(-293, m_manager.Save(nullptr, root.get(), m_params));
    EXPECT_EQ(-293, m_manager.Save("", root.get(), m_params));
    // The temporary file is written but cannot replace a folder.
    fs::create_directories(m_dir / "taken");
    EXPECT_EQ(-293, m_manager.Save(PathOf("taken").c_str(), root.get(), m_params));
    EXPECT_EQ(std::vector<std::string>{"taken"}, FilesInDir());
}

TEST_F(EncryptedFileManagerTest, SaveReplacesAnExistingFile) {
    // The old file is far longer than the new one, so any bytes left from it would show in the
    // comparison.
    const std::string path = WriteBytes("list.xml", std::string(5000, 'z'));
    std::unique_ptr<DataBlock> root(Parent("ROOT", 0, {Leaf("a", 1, "x")}));
    ASSERT_EQ(0, m_manager.Save(path.c_str(), root.get(), m_params));
    EXPECT_EQ(std::string("<?xml version=\"1.0\" ?>") + kEol + "<a id=\"1\" enc=\"0\">x</a>" + kEol,
              ReadBytes(path));
    EXPECT_EQ(std::vector<std::string>{"list.xml"}, FilesInDir());
}

// A crash can leave the temporary file behind; the next save must get past it, but never by
// removing something that is not a plain file.
TEST_F(EncryptedFileManagerTest, LeftoverTemporaryFile) {
    std::unique_ptr<DataBlock> root(Parent("ROOT", 0, {Leaf("a", 1, "x")}));
    const std::string path = WriteBytes("list.xml", "previous");
    // The temporary name is the target path with ".tmp" added; if that rule changes, this test no
    // longer places its leftover in the way.
    WriteBytes("list.xml.tmp", "half a save");
    ASSERT_EQ(0, m_manager.Save(path.c_str(), root.get(), m_params));
    EXPECT_EQ(std::string("<?xml version=\"1.0\" ?>") + kEol + "<a id=\"1\" enc=\"0\">x</a>" + kEol,
              ReadBytes(path));
    EXPECT_EQ(std::vector<std::string>{"list.xml"}, FilesInDir());

    // The save above used up the temporary file, so the name is free for a folder. The subfolder
    // makes it non-empty and shows whether anything inside was removed.
    fs::create_directories(m_dir / "list.xml.tmp" / "inside");
    EXPECT_EQ(-293, m_manager.Save(path.c_str(), root.get(), m_params));
    EXPECT_TRUE(fs::is_directory(m_dir / "list.xml.tmp" / "inside"));
    // The target still holds what the first save wrote, so a blocked temporary name costs only the
    // new save.
    EXPECT_EQ(std::string("<?xml version=\"1.0\" ?>") + kEol + "<a id=\"1\" enc=\"0\">x</a>" + kEol,
              ReadBytes(path));
}

// Save refuses an empty name but does not check for blanks, so it reports success for a file whose
// tags do not parse. A caller that picks names has to keep blanks out itself.
TEST_F(EncryptedFileManagerTest, NameWithBlankSavesButDoesNotLoad) {
    std::unique_ptr<DataBlock> root(Parent("ROOT", 0, {Leaf("two words", 1, "x")}));
    const std::string path = PathOf("blank.xml");
    ASSERT_EQ(0, m_manager.Save(path.c_str(), root.get(), m_params));
    EXPECT_EQ(-265, m_manager.Load(path.c_str(), m_params));
}

}  // namespace
