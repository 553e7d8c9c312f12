// Mistakes that scripts/thread-safety-check.sh must see, one diagnostic on each marked line: if
// the annotations stopped reaching the compiler, the check of the real sources would pass
// without looking. Never built; only read by clang.
#include "common/annotated_locks.h"
#include "blacklist/black_list_manager.h"

namespace {

struct Counter {
    Mutex lock;
    int value GUARDED_BY(lock) = 0;
};

int ReadWithoutLock(Counter* counter) {
    return counter->value;  // expected: thread-safety
}

void LeaveLockHeld(Counter* counter) {
    counter->lock.Lock();
    counter->value = 1;
}  // expected: thread-safety

struct Table {
    SrwLock lock;
    int slots GUARDED_BY(lock) = 0;
};

void WriteUnderSharedLock(Table* table) {
    SharedSrwGuard guard(&table->lock);
    table->slots = 1;  // expected: thread-safety
}

int LookUpWithoutListLock(BlackListManager* list) {
    return list->LookupBlocked("C:\\x.exe");  // expected: thread-safety
}

int LookUpUnderListLock(BlackListManager* list) {
    BlackListLock lock(list);
    return list->LookupBlocked("C:\\x.exe");
}

}  // namespace

int UseAll(Counter* counter, Table* table, BlackListManager* list) {
    LeaveLockHeld(counter);
    WriteUnderSharedLock(table);
    return ReadWithoutLock(counter) + LookUpWithoutListLock(list) + LookUpUnderListLock(list);
}
