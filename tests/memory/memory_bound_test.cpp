// The service's own data at the limits of its black list and command pipe, measured as the
// committed private memory of the process's address space against the bound that
// docs/operations.md ("Memory") states for the 32-bit service.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "address_space.h"
#include "blacklist/black_list_manager.h"
#include "blacklist/black_list_writer.h"
#include "pipe/oasvc_server_pipe.h"
#include "pipe/pipe_frame.h"

namespace {

// The bound's parts, as docs/operations.md ("Memory") works them out.
// An entry of the longest path and threat name: its blocks take 2,304 bytes (two texts of 1,025
// bytes in blocks of 1,088, as the heap serves sizes between 1 and 2 KiB in steps of 64 with its
// header; the map node and the record in blocks of at most 64), and the heap commits ahead of
// its blocks, up to a third more on a first fill.
constexpr uint64_t kEntryBytes = 3 * 1024;
// The most entries the list holds (AddEntry overflows it at one more).
constexpr uint64_t kFullList = MAX_LIST_ENTRIES + 1;
// Maps of a full list at once: the list, its pending overflows, and a share held by each list
// request and by the writer's pass, each copied away from the list by a change since.
constexpr int kWorkers = OasvcServerPipe::kWorkerSlots;
constexpr uint64_t kFullMaps = 1 + MAX_PENDING_OVERFLOWS + kWorkers + 1;
// The list text of a full list of the longest entries, with its terminator.
constexpr uint64_t kListTextBytes =
    kFullList * (2 + MAX_LIST_PATH_LENGTH + 5 + MAX_THREAT_NAME_LENGTH) + 1;
constexpr uint64_t kFrameBytes = PIPE_FRAME_MAX_LENGTH + 1;
// A block this large is a region of its own, rounded up to whole pages with the heap's header.
constexpr uint64_t kPage = 4096;
// The heap commits what it grows by in steps of 64 KiB.
constexpr uint64_t kHeapStep = 64 * 1024;
// Each worker's largest request, and a full list's text as its reply.
constexpr uint64_t kHeldBound = kFullMaps * kFullList * kEntryBytes +
                                kWorkers * (kFrameBytes + kListTextBytes + 2 * kPage) + kHeapStep;
// The writer's pass: a list file's tree and text, at most 16 KiB an entry.
constexpr uint64_t kSaveBytes = kFullList * 16 * 1024;
// What passes within one request beside its frame: one path's copy and its conversions to wide
// text and back (four times the frame), more than a list text's growth.
constexpr uint64_t kRequestPassingBytes = 4 * uint64_t{PIPE_FRAME_MAX_LENGTH};

// The most committed and the least free block while work runs, sampled by a thread of its own.
AddressSpace PeakWhile(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    AddressSpace peak = MeasureAddressSpace();
    std::thread sampler([&] {
        while (!done) {
            const AddressSpace now = MeasureAddressSpace();
            peak.committed_private = std::max(peak.committed_private, now.committed_private);
            peak.largest_free = std::min(peak.largest_free, now.largest_free);
        }
    });
    work();
    done = true;
    sampler.join();
    return peak;
}

// A distinct path of the longest length the list takes.
std::string LongPath(int batch, size_t index) {
    std::string path = "C:\\quarantine\\" + std::to_string(batch) + "\\" + std::to_string(index);
    path.resize(MAX_LIST_PATH_LENGTH, 'p');
    return path;
}

const std::string& LongThreat() {
    static const std::string threat(MAX_THREAT_NAME_LENGTH, 'T');
    return threat;
}

// A client's request of the longest length, read as a worker reads it, without the test holding
// a copy of its body.
class LongestRequest : public PipeStream {
public:
    PipeIo Write(const void*, uint32_t, uint32_t*) override { return PipeIo::kFailed; }
    PipeIo Read(void* data, uint32_t size, uint32_t* read) override {
        if (!m_length_sent) {
            EncodeFrameLength(PIPE_FRAME_MAX_LENGTH, static_cast<unsigned char*>(data));
            m_length_sent = true;
            *read = 4;
        } else {
            std::memset(data, 'r', size);
            *read = size;
        }
        return PipeIo::kOk;
    }

private:
    bool m_length_sent = false;
};

class MemoryBound : public ::testing::Test {
protected:
    void SetUp() override {
        m_list.InitializeLock();
        // Every listed file exists, so a list request lists all of them.
        m_list.SetFileCheck([](const char*) { return true; });
        m_before = MeasureAddressSpace();
    }

    // The growth since SetUp, printed for docs/operations.md.
    AddressSpace Grown(const char* what) {
        AddressSpace now = MeasureAddressSpace();
        now.committed_private -= m_before.committed_private;
        std::printf("%s: %llu bytes committed, largest free block %llu bytes\n", what,
                    static_cast<unsigned long long>(now.committed_private),
                    static_cast<unsigned long long>(now.largest_free));
        return now;
    }

    // Fills batch up to a full list, the first `administrator` entries an administrator's.
    void FillBatch(int batch, size_t administrator = 0) {
        BlackListLock lock(&m_list);
        for (size_t i = 0; i < kFullList; ++i) {
            const std::string path = LongPath(batch, i);
            ASSERT_EQ(i < administrator
                          ? m_list.AddAdministratorEntry(path.c_str(), LongThreat().c_str())
                          : m_list.AddEntry(path.c_str(), LongThreat().c_str()),
                      0)
                << batch << " " << i;
        }
    }

    BlackListManager m_list;
    AddressSpace m_before;
};

TEST_F(MemoryBound, FullListOfLongestEntries) {
    ASSERT_NO_FATAL_FAILURE(FillBatch(0));
    ASSERT_EQ(m_list.GetEntryCount(), kFullList);
    EXPECT_LE(Grown("full list").committed_private, kFullList * kEntryBytes + kHeapStep);
}

TEST_F(MemoryBound, WorstCaseLeavesRoomToGoOn) {
    // Every archive write fails, as on a full disk: its list file's folder does not exist.
    BlackListWriter writer(&m_list, "no-such-folder\\avdf.qql", 10, nullptr);
    const int batches = static_cast<int>(MAX_PENDING_OVERFLOWS) + 1;
    for (int batch = 0; batch < batches; ++batch) {
        // The last batch stays listed, with the most administrator's entries an overflow keeps.
        ASSERT_NO_FATAL_FAILURE(
            FillBatch(batch, batch + 1 == batches ? MAX_CARRIED_ADMINISTRATOR_ENTRIES : 0));
        if (batch > 0) {
            EXPECT_EQ(writer.WriteChanges(false), BLACK_LIST_ARCHIVE_PENDING);
        }
    }
    {
        BlackListLock lock(&m_list);
        ASSERT_EQ(m_list.GetEntryCount(), kFullList);
        // Full, with its overflows pending: the list takes no more.
        ASSERT_EQ(m_list.AddEntry(LongPath(batches, 0).c_str(), LongThreat().c_str()), -6);
    }

    // Each worker holds the longest request, a full list's text, and the share of the entries it
    // was built from, which a release since has copied away from the list; the writer's pass
    // holds one more share.
    std::vector<std::unique_ptr<char[]>> requests(kWorkers);
    std::vector<std::unique_ptr<char[]>> replies(kWorkers);
    std::vector<std::shared_ptr<const BlackListEntries>> shares(kWorkers + 1);
    for (int worker = 0; worker <= kWorkers; ++worker) {
        {
            BlackListLock lock(&m_list);
            shares[worker] = m_list.ShareEntries();
            const std::string path =
                LongPath(batches - 1, MAX_CARRIED_ADMINISTRATOR_ENTRIES + worker);
            ASSERT_EQ(m_list.ReleaseEntry(path.c_str()), 0);
        }
        if (worker == kWorkers) break;
        LongestRequest stream;
        char* request = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(ReadPipeFrame(stream, &request, &length), FrameResult::kOk);
        requests[worker].reset(request);
        char* reply = nullptr;
        ASSERT_EQ(m_list.SerializeList(&reply, &length), 0);
        ASSERT_EQ(length + 1, kListTextBytes);
        replies[worker].reset(reply);
    }

    const AddressSpace held = Grown("worst case held");
    EXPECT_LE(held.committed_private, kHeldBound);
    // The writer's pass builds a list file's tree and text beside all that: here an archive's,
    // whose folder is missing, so it is built whole before the file fails.
    AddressSpace saving = PeakWhile([&] {
        EXPECT_EQ(SaveBlackListEntries(*shares[kWorkers], "no-such-folder\\avdf.qql"), -2);
    });
    std::printf(
        "writer's pass on top: %llu bytes at the peak sampled\n",
        static_cast<unsigned long long>(saving.committed_private - m_before.committed_private -
                                        held.committed_private));
    EXPECT_LE(saving.committed_private - m_before.committed_private, kHeldBound + kSaveBytes);
    // The rest of what each worker may take within its request still finds room, in one block.
    EXPECT_GE(saving.largest_free, kWorkers * kRequestPassingBytes);
}

}  // namespace

// Its own main: ctest counts the exit status kSkipped as a skip (SKIP_RETURN_CODE), where a
// program whose every test called GTEST_SKIP would count as passed.
int main(int argc, char** argv) {
    constexpr int kSkipped = 77;
    if (sizeof(void*) != 4) {
        std::printf("skipped: the bound is the 32-bit service's, in its 2 GB address space\n");
        return kSkipped;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
