// The native build's file check, for the sanitizer and fuzzing runs of the model; tests give
// the model the answers they need instead.
#include <sys/stat.h>

#include "black_list_platform.h"

bool BlackListPathExists(const char* path) {
    struct stat info;
    return path != nullptr && *path != '\0' && stat(path, &info) == 0;
}
