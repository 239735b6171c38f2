// Service control manager stand-in: services as small state machines. A stop
// takes the service to "stop pending" and completes after the scripted
// number of status polls (or never); a service marked for delete goes when
// it is stopped and its last handle is closed.
#include "platform/internal.h"
#include "platform/user_mode.h"

#include <cstring>

using platform::currentUserMode;
using platform::UmService;
using platform::UserMode;

// Each exported call checks a handle against the current user mode, finds the service state behind
// it and then reports or changes that state. Service handles carry a name and granted rights
// rather than a pointer, and calls on them go through serviceOf, except for closing. A pending
// stop advances here only when QueryServiceStatus or an interrogate polls it. Opening and closing
// keep the service's handle count, and closing is the step that erases a service marked for
// delete.
struct UmScHandle {
    uint32_t magic;
    bool manager;
    // Empty for a manager handle. For a service it is looked up again on each call, so the handle
    // cannot keep a pointer to an erased entry.
    std::u16string name;
    DWORD access;
};

namespace {

constexpr uint32_t kScMagic = 0x4d435355; // 'USCM'
constexpr DWORD kServiceQueryConfig = 0x0001;
constexpr DWORD kServicePauseContinue = 0x0040;
constexpr DWORD kServiceUserDefined = 0x0100;

// Works out the rights kept in a service handle, since serviceOf tests specific bits. The low 20
// bits pass through; GENERIC_READ alone gives 0x8D and GENERIC_EXECUTE alone 0x170.
DWORD specificAccess(DWORD access) {
    DWORD a = access & 0x000FFFFF;
    if (access & GENERIC_READ)
        a |= kServiceQueryConfig | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
    if (access & GENERIC_EXECUTE) a |= SERVICE_START | SERVICE_STOP | kServicePauseContinue | kServiceUserDefined;
    return a;
}

// The service behind a service handle that grants `need`; null with the last
// error set otherwise.
UmService* serviceOf(SC_HANDLE h, DWORD need, UserMode** umOut = nullptr) {
    UserMode* um = currentUserMode("service control");
    if (!um || !h || h->magic != kScMagic || h->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    UmService* s = um->service(h->name);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((h->access & need) != need) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (umOut) *umOut = um;
    return s;
}

// One status poll: a stop in progress moves on by one.
void poll(UmService& s) {
    // Zero or less while pending means a stop that does not finish by polling, which is what a
    // negative stopAfterPolls leads to.
    if (s.state != SERVICE_STOP_PENDING || s.pollsLeft <= 0) return;
    if (--s.pollsLeft == 0) s.state = SERVICE_STOPPED;
}

void fill(const UmService& s, SERVICE_STATUS* st) {
    // ControlService passes the caller's pointer on unchecked, so null has to be accepted here.
    if (!st) return;
    std::memset(st, 0, sizeof *st);
    st->dwServiceType = 1; // kernel driver
    st->dwCurrentState = s.state;
    st->dwControlsAccepted = s.state == SERVICE_RUNNING ? 1 : 0;
}

// Compares addresses so that the entry erased is exactly the one the lookup returned. Pointers to
// the service dangle afterwards.
void removeIfDone(UserMode& um, const std::u16string& name) {
    UmService* s = um.service(name);
    if (s && s->markedForDelete && s->state == SERVICE_STOPPED && s->openHandles == 0) {
        for (auto it = um.services.begin(); it != um.services.end(); ++it) {
            if (&it->second == s) {
                um.services.erase(it);
                break;
            }
        }
    }
}

} // namespace

SC_HANDLE OpenSCManagerW(const WCHAR*, const WCHAR*, DWORD access) {
    if (!currentUserMode("OpenSCManagerW")) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return new UmScHandle{kScMagic, true, {}, access};
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const WCHAR* name, DWORD access) {
    UserMode* um = currentUserMode("OpenServiceW");
    if (!um || !manager || manager->magic != kScMagic || !manager->manager || !name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    UmService* s = um->service(name);
    if (!s) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // Balanced by the decrement in CloseServiceHandle.
    ++s->openHandles;
    return new UmScHandle{kScMagic, false, s->name, specificAccess(access)};
}

BOOL CloseServiceHandle(SC_HANDLE h) {
    UserMode* um = currentUserMode("CloseServiceHandle");
    if (!um || !h || h->magic != kScMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!h->manager) {
        if (UmService* s = um->service(h->name)) {
            --s->openHandles;
            // Has to follow the decrement, as removal needs a count of zero, and precede the
            // delete, as the name is read from the handle. A service still running or stopping
            // stays; a later open, stop and close removes it.
            removeIfDone(*um, h->name);
        }
    }
    h->magic = 0;
    delete h;
    return 1;
}

BOOL QueryServiceStatus(SC_HANDLE h, SERVICE_STATUS* status) {
    UmService* s = serviceOf(h, SERVICE_QUERY_STATUS);
    if (!s || !status) return 0;
    // Polling comes before reporting: with stopAfterPolls 2, the first query after a stop still
    // shows stop pending and the second shows stopped.
    poll(*s);
    fill(*s, status);
    return 1;
}

BOOL StartServiceW(SC_HANDLE h, DWORD, const WCHAR**) {
    UmService* s = serviceOf(h, SERVICE_START);
    if (!s) return 0;
    if (s->markedForDelete) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return 0;
    }
    // A pending stop is refused here too, until polls have brought the service to stopped.
    if (s->state != SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return 0;
    }
    if (s->startError) {
        SetLastError(s->startError);
        return 0;
    }
    s->state = SERVICE_RUNNING;
    ++s->starts;
    return 1;
}

BOOL ControlService(SC_HANDLE h, DWORD control, SERVICE_STATUS* status) {
    UserMode* um = nullptr;
    if (control == SERVICE_CONTROL_INTERROGATE) {
        UmService* s = serviceOf(h, SERVICE_INTERROGATE, &um);
        if (!s) return 0;
        // An interrogate counts as a poll as well. If it uses up the last one, the check below
        // finds the service stopped and the call fails instead of returning a status.
        poll(*s);
        if (s->state == SERVICE_STOPPED) {
            SetLastError(ERROR_SERVICE_NOT_ACTIVE);
            return 0;
        }
        fill(*s, status);
        return 1;
    }
    if (control != SERVICE_CONTROL_STOP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UmService* s = serviceOf(h, SERVICE_STOP, &um);
    if (!s) return 0;
    if (s->state == SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return 0;
    }
    // A dependent that is still stop pending blocks the stop too; names with no service behind
    // them are skipped.
    for (auto& d : s->dependents) {
        UmService* dep = um->service(d);
        if (dep && dep->state != SERVICE_STOPPED) {
            SetLastError(ERROR_DEPENDENT_SERVICES_RUNNING);
            return 0;
        }
    }
    // A repeated stop during a pending one succeeds, but neither counts again nor resets the polls
    // left.
    if (s->state != SERVICE_STOP_PENDING) {
        ++s->stopControls;
        s->state = s->stopAfterPolls == 0 ? SERVICE_STOPPED : SERVICE_STOP_PENDING;
        s->pollsLeft = s->stopAfterPolls;
    }
    fill(*s, status);
    return 1;
}

BOOL EnumDependentServicesW(SC_HANDLE h, DWORD state, ENUM_SERVICE_STATUSW* buffer, DWORD size, DWORD* needed,
                            DWORD* returned) {
    UserMode* um = nullptr;
    UmService* s = serviceOf(h, SERVICE_ENUMERATE_DEPENDENTS, &um);
    if (!s || !needed || !returned) {
        // Without a service, serviceOf has already set the error, which must not be overwritten.
        if (s) SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *returned = 0;
    std::vector<const UmService*> list;
    for (auto& d : s->dependents) {
        const UmService* dep = um->service(d);
        if (!dep) continue;
        bool active = dep->state != SERVICE_STOPPED;
        // Bit 1 selects dependents that are not stopped, bit 2 the stopped ones, and 3 both.
        // Listing does not poll, so it leaves a pending stop where it is.
        if ((active && (state & 1)) || (!active && (state & 2))) list.push_back(dep);
    }
    // With 8-byte pointers a record takes 48 bytes, so one dependent named `abc` needs 48 + 4 * 2
    // = 56.
    size_t need = list.size() * sizeof(ENUM_SERVICE_STATUSW);
    for (auto* d : list) need += (d->name.size() + 1) * sizeof(WCHAR);
    *needed = DWORD(need);
    // A null buffer serves as a size query: the size is already stored and the returned count
    // stays 0.
    if (!buffer || size < need) {
        SetLastError(ERROR_MORE_DATA);
        return 0;
    }
    // Records at the front, their names behind them.
    auto* names = reinterpret_cast<WCHAR*>(reinterpret_cast<uint8_t*>(buffer) +
                                           list.size() * sizeof(ENUM_SERVICE_STATUSW));
    for (size_t i = 0; i < list.size(); ++i) {
        std::memcpy(names, list[i]->name.data(), list[i]->name.size() * sizeof(WCHAR));
        names[list[i]->name.size()] = 0;
        // Both pointers share one copy of the name inside the caller's buffer and are valid only
        // as long as it is.
        buffer[i].lpServiceName = names;
        buffer[i].lpDisplayName = names;
        fill(*list[i], &buffer[i].ServiceStatus);
        names += list[i]->name.size() + 1;
    }
    *returned = DWORD(list.size());
    return 1;
}

BOOL DeleteService(SC_HANDLE h) {
    UmService* s = serviceOf(h, SERVICE_DELETE);
    if (!s) return 0;
    if (s->markedForDelete) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return 0;
    }
    // The handle used for this call is still open, so removal has to wait for a close. From here
    // on StartServiceW refuses the service.
    s->markedForDelete = true;
    return 1;
}
