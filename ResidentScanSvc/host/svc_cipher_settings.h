#pragma once
// The black-list file's cipher settings in the service's registry key: random values written by
// install, and at each service start for a value that is missing or malformed (a package cannot
// make random values). The values are secrets: never logged or printed.
#include <windows.h>

#include <cstddef>

#include "settings/svc_setting_reader.h"

// Registry key of the cipher settings, under HKEY_LOCAL_MACHINE; only the local system account
// and administrators may open it.
constexpr const wchar_t* SVC_CIPHER_SETTINGS_KEY = SVC_PARAMETERS_KEY;
constexpr const wchar_t* SVC_CIPHER_KEY_VALUE = L"CipherKey";
constexpr const wchar_t* SVC_CIPHER_IV_VALUE = L"CipherIv";
constexpr size_t SVC_CIPHER_KEY_LENGTH = 32;
constexpr size_t SVC_CIPHER_IV_LENGTH = 16;

// Writes new random "CipherKey" and "CipherIv" values: 0, or the error that stopped it.
DWORD SvcWriteCipherSettings();

// Writes a new random value in place of each of "CipherKey" and "CipherIv" that is missing or is
// not a binary value of its length, and keeps a well-formed one. Before writing it gives the key
// the protection install gives it, whoever made the key. 0, or the error that stopped it (also
// left as the last error). Tests name a key of their own, so the service's settings stay intact.
DWORD SvcEnsureCipherSettings(const wchar_t* key_path = SVC_CIPHER_SETTINGS_KEY);
