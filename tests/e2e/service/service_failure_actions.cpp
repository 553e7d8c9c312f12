// service_failure_actions <service>: prints what the service control manager keeps as the
// service's failure actions, "reset <s> <action> <delay ms> ... flag <0|1>", or "not kept: <error>"
// when it cannot say (Wine's manager answers ERROR_INVALID_LEVEL). Exit code 0 when read.
#include <windows.h>

#include <cstdio>

namespace {

const char* ActionName(SC_ACTION_TYPE type) {
    switch (type) {
        case SC_ACTION_NONE:
            return "none";
        case SC_ACTION_RESTART:
            return "restart";
        case SC_ACTION_REBOOT:
            return "reboot";
        case SC_ACTION_RUN_COMMAND:
            return "command";
        default:
            return "other";
    }
}

int NotKept() {
    printf("not kept: %lu\n", GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, argv[1], SERVICE_QUERY_CONFIG) : nullptr;
    if (!service) return NotKept();
    alignas(SERVICE_FAILURE_ACTIONSW) BYTE actions[8192];
    alignas(SERVICE_FAILURE_ACTIONS_FLAG) BYTE flag[64];
    DWORD needed = 0;
    if (!QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, actions, sizeof actions,
                              &needed) ||
        !QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, flag, sizeof flag,
                              &needed)) {
        return NotKept();
    }
    const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(actions);
    printf("reset %lu", failure->dwResetPeriod);
    for (DWORD i = 0; i < failure->cActions; ++i) {
        printf(" %s %lu", ActionName(failure->lpsaActions[i].Type), failure->lpsaActions[i].Delay);
    }
    printf(" flag %d\n", reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flag)
                                 ->fFailureActionsOnNonCrashFailures
                             ? 1
                             : 0);
    return 0;
}
