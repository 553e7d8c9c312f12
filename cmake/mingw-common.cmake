set(CMAKE_C_COMPILER ${QOR_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QOR_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QOR_TRIPLET}-windres)
set(QOR_WINDMC ${QOR_TRIPLET}-windmc)
set(CMAKE_FIND_ROOT_PATH /usr/${QOR_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# No MinGW runtime DLL has to travel with the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# Tests run under Wine: inside the test root (scripts/test-root.sh), whose Wine runs the 32-bit
# product in WoW64 and the 64-bit build alike.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/wine)
