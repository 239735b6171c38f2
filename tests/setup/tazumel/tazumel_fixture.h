// A machine as the device manager shows the property page on it: one network
// adapter of the product (driver key ...\0007, its NetCfgInstanceID and
// VendorSpecific values), the maintenance driver with registered trace
// clients, a running miniport whose statistics device records the requests
// that reach it, and the property-page library loaded and attached.
#pragma once

#include "platform/desktop.h"
#include "platform/ndis_request.h"
#include "platform/qalvern.h"
#include "platform/tapi_proxy.h"
#include "platform/user_mode.h"
#include "proxy/yalmo_priv.h"
#include "records/dbg_handle.h"
#include "tests/support/platform_test.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Registry text is loaded relative to this path, so a section [0007] lands in the adapter's own
// key. Code that opens that key appends \0007 itself.
inline constexpr char kClassKeyPath[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr char kProductKeyPath[] =
    "\\Registry\\Machine\\SOFTWARE\\ISDN\\{2FB94364-75A3-4FB7-B195-4C27A8DD401A}";
// SetUp stores this as NetCfgInstanceID and startMiniport expects it again as the device name, so
// both have to use this one constant.
inline constexpr char kInstanceId[] = "{6A1B3C5D-0000-4E11-9C7A-00000000A007}";

// A request the running miniport saw.
struct SeenRequest {
    NDIS_REQUEST_TYPE type;
    uint32_t rights;
    NDIS_OID oid;
    uint32_t length;
    std::vector<uint8_t> bytes;
};

// SetUp reads fakeMiniport_, so a test class has to change it before then, in its constructor for
// example. SetUp builds the machine first and loads the library last; TearDown goes the other way.
// An ASSERT that fails in a helper ends just the helper, and the test body that called it goes on.
class TazumelTest : public PlatformTest {
  protected:
    using EnumPropPagesFn = BOOL (*)(SP_PROPSHEETPAGE_REQUEST*, LPFNADDPROPSHEETPAGE, LPARAM);

    // A failed ASSERT here skips the test body, but TearDown still runs, which is why it tests its
    // pointers before using them.
    void SetUp() override {
        PlatformTest::SetUp();
        // mkdtemp writes the chosen name over the X characters, so this has to be an array and not
        // a pointer to a literal.
        char dir[] = "/tmp/tazumel-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        um_ = &platform::userMode(machine());
        um_->fileRoot = root_;
        desk_ = &platform::desktop(machine());

        // The driver key joins the device that enumPages finds to the registry key \0007 filled
        // just below.
        platform::UmDevice d;
        d.instanceId = u"PCI\\VEN_1133&DEV_E020\\4&1A2B3C&0&08F0";
        d.driverKey = u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\0007";
        um_->addDevice(d);
        // Has to come before startMiniport, which expects a device named after this instance ID.
        loadRegistry(std::string("[0007]\nNetCfgInstanceID = sz:\"") + kInstanceId + "\"\n[0007\\VendorSpecific]\n",
                     kClassKeyPath);

        machine().installQalvern();
        if (fakeMiniport_) startMiniport();

        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
        lib_ = dlopen(TAZUMEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        enumPropPages_ = reinterpret_cast<EnumPropPagesFn>(dlsym(lib_, "EnumPropPages"));
        dllMain_ = reinterpret_cast<BOOL (*)(void*, DWORD, void*)>(dlsym(lib_, "DllMain"));
        ASSERT_NE(enumPropPages_, nullptr);
        ASSERT_NE(dllMain_, nullptr);
        // dlopen knows nothing of DllMain, so the attach call (reason 1) is made by hand. TearDown
        // makes the matching detach call with reason 0.
        dllMain_(lib_, 1, nullptr);
    }

    // The sheet and any leftover pages came from the library, so they go before it is detached and
    // unloaded. The temporary directory goes after the server whose socket lies in it has stopped.
    void TearDown() override {
        sheet_.reset();
        for (HPROPSHEETPAGE p : pages_) DestroyPropertySheetPage(p);
        pages_.clear();
        if (dllMain_) dllMain_(lib_, 0, nullptr);
        if (lib_) dlclose(lib_);
        // Null when fakeMiniport_ is false or SetUp stopped early. The calls that still refer to
        // the adapter come before the one that destroys it.
        if (mp_) {
            platform::removeStatisticsDevice(mp_);
            platform::coForgetAdapter(mp_);
            machine().destroyMiniportAdapter(mp_);
        }
        platform::forgetMiniportRegistration(&machine());
        // The pointer is static and outlives this object; left set, it would point to a destroyed
        // fixture.
        current() = nullptr;
        // Not empty once serveMaintenance has run. The environment belongs to the whole process,
        // so the variable would otherwise carry over to later tests.
        if (!socket_.empty()) {
            machine().qalvern()->stopServing();
            unsetenv("ZORVATH_DEVICE");
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        PlatformTest::TearDown();
    }

    // ---- the machine ---------------------------------------------------------------------------------
    void loadRegistry(const std::string& text, const std::string& base) {
        std::string error;
        ASSERT_TRUE(machine().registry().loadText(text, base, &error)) << error;
    }
    // The adapter's VendorSpecific values (registry text lines).
    void vendorValues(const std::string& lines) {
        loadRegistry("[0007\\VendorSpecific]\n" + lines, kClassKeyPath);
    }
    // Drops the adapter's VendorSpecific key.
    void dropVendorKey() {
        auto* k = machine().registry().openKey(std::string(kClassKeyPath) + "\\0007", false);
        ASSERT_NE(k, nullptr);
        // Registry names compare without regard to case, hence strcasecmp. The loop ends right
        // after erase because the iterator is no longer valid.
        for (auto it = k->subkeys.begin(); it != k->subkeys.end(); ++it) {
            if (strcasecmp(it->first.c_str(), "VendorSpecific") == 0) {
                k->subkeys.erase(it);
                break;
            }
        }
    }
    const platform::RegValue* vendorValue(const std::string& name) {
        auto* k = machine().registry().openKey(std::string(kClassKeyPath) + "\\0007\\VendorSpecific", false);
        return k ? machine().registry().value(k, name) : nullptr;
    }
    // The value as a number; -1 when it is not there.
    int64_t vendorNumber(const std::string& name) {
        // The wider type keeps -1 apart from a stored 0xFFFFFFFF, which comes back as 4294967295.
        // A value that is not a Dword also gives -1.
        const platform::RegValue* v = vendorValue(name);
        return v && v->type == platform::RegType::Dword ? int64_t(v->dword) : -1;
    }

    // A trace client of the maintenance driver; its mask starts at `mask`.
    DbgHandle* traceClient(const std::string& name, uint32_t mask) {
        auto h = std::make_unique<DbgHandle>();
        // The zeroed record supplies the terminators: the strncpy calls below stop one byte short
        // of the end of each field.
        std::memset(h.get(), 0, sizeof(DbgHandle));
        h->interfaceVersion = 1;
        h->id = 0xFFFF;
        h->dbgMask = mask;
        std::strncpy(h->drvName, name.c_str(), sizeof h->drvName - 1);
        std::strncpy(h->drvTag, "1.0", sizeof h->drvTag - 1);
        platform::qalvernRegistrationEntry(kDbgRegisterMarker, h.get());
        // clients_ owns the record until the fixture is destroyed. Growing the vector moves the
        // unique_ptr and not the record, so pointers returned earlier stay valid.
        clients_.push_back(std::move(h));
        return clients_.back().get();
    }

    // The miniport: registered with the framework, its adapter on the class
    // key with its statistics device; every request is recorded and accepted.
    void startMiniport() {
        // onRequest finds the fixture through this pointer, so it is set before the handler can be
        // called.
        current() = this;
        NDIS_HANDLE wrapper = nullptr;
        NdisMInitializeWrapper(&wrapper, &driver_, "\\Registry\\Machine\\System\\Services\\Telbrix", nullptr);
        ASSERT_NE(wrapper, nullptr);
        NDIS_MINIPORT_CHARACTERISTICS chars{};
        chars.MajorNdisVersion = 5;
        chars.MinorNdisVersion = 1;
        chars.CoRequestHandler = &TazumelTest::onRequest;
        ASSERT_EQ(NdisMRegisterMiniport(wrapper, &chars, sizeof chars), NDIS_STATUS_SUCCESS);
        mp_ = machine().createMiniportAdapter(std::string(kClassKeyPath) + "\\0007", nullptr);
        NdisMSetAttributesEx(mp_, this, 0, 0, 0);
        ASSERT_NE(machine().findDevice(std::string("\\Device\\") + kInstanceId), nullptr);
    }
    static TazumelTest*& current() {
        static TazumelTest* t = nullptr;
        return t;
    }
    static NDIS_STATUS onRequest(NDIS_HANDLE, NDIS_HANDLE, NDIS_REQUEST* r) {
        TazumelTest* t = current();
        // Set requests can be read through the query member too: both begin with the OID, the
        // buffer and its length in the same places.
        auto& q = r->DATA.QUERY_INFORMATION;
        auto* b = static_cast<const uint8_t*>(q.InformationBuffer);
        // The bytes are copied because the buffer belongs to the sender. Recording comes before
        // the answer, so a request refused through answer_ is listed as well.
        t->requests_.push_back({r->RequestType, r->RequestorRights, q.Oid, q.InformationBufferLength,
                                std::vector<uint8_t>(b, b + q.InformationBufferLength)});
        return t->answer_;
    }

    // ---- the trace tool ------------------------------------------------------------------------------
    // Serves the maintenance device to programs of their own (the trace tool).
    void serveMaintenance() {
        // Has to run before the tool does: runTool starts a child process, which inherits the
        // variable.
        socket_ = root_ + "/qalvern.sock";
        ASSERT_TRUE(machine().qalvern()->serve(socket_));
        setenv("ZORVATH_DEVICE", socket_.c_str(), 1);
    }
    static std::string toolPath() {
        // Without the variable the path is empty and names no file, so a test can check for the
        // tool and skip.
        const char* bin = std::getenv("TELBRIX_BINARY_DIR");
        return bin ? std::string(bin) + "/tools/trace/zorvath" : std::string();
    }
    // Runs the built trace tool with host arguments; its standard output and exit code.
    static platform::UmProgramResult runTool(const std::vector<std::string>& args) {
        std::string command = "'" + toolPath() + "'";
        for (auto& a : args) command += " '" + a + "'";
        command += " 2>/dev/null";
        platform::UmProgramResult r;
        FILE* p = popen(command.c_str(), "r");
        if (!p) return platform::UmProgramResult{1, false, {}};
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
        int status = pclose(p);
        // A status that is not a normal exit, such as an end by a signal, is reported as 255.
        r.exitCode = WIFEXITED(status) ? DWORD(WEXITSTATUS(status)) : 255;
        return r;
    }
    // The trace tool as a program of the machine: drive paths become host paths.
    void installTool() {
        um_->addCommandInterpreter();
        um_->addProgram(u"C:\\WINDOWS\\system32\\zorvath.exe", [this](const std::vector<std::u16string>& argv) {
            std::vector<std::string> args;
            for (size_t i = 1; i < argv.size(); ++i) {
                // C:\x\log is longer than two characters and has a colon in second place, so it is
                // mapped to the host; -o goes through as it is.
                bool path = argv[i].size() > 2 && argv[i][1] == u':';
                args.push_back(path ? um_->hostPath(argv[i]) : platform::toUtf8(argv[i]));
            }
            return runTool(args);
        });
        // Writing a file here gives the tool an existing directory for its output.
        um_->writeFile(u"C:\\WINDOWS\\system32\\drivers\\vesdn\\placeholder", "");
    }

    // ---- the page ----------------------------------------------------------------------------------------
    static BOOL addPage(HPROPSHEETPAGE page, LPARAM context) {
        auto* t = reinterpret_cast<TazumelTest*>(context);
        // A refused page is not stored, so the fixture does not destroy it. An accepted one
        // belongs to pages_ until open hands it to a sheet.
        if (t->refuseAdd_) return 0;
        t->pages_.push_back(page);
        return 1;
    }
    // The device manager asks for the pages of the adapter (its device `index`).
    BOOL enumPages(DWORD index = 0) {
        GUID net{};
        DWORD n = 0;
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(SetupDiClassGuidsFromNameW(u"Net", &net, 1, &n));
        set_ = SetupDiGetClassDevsW(&net, nullptr, nullptr, 0);
        data_ = SP_DEVINFO_DATA{};
        data_.cbSize = sizeof data_;
        EXPECT_TRUE(SetupDiEnumDeviceInfo(set_, index, &data_));
        SP_PROPSHEETPAGE_REQUEST request{sizeof request, SPPSR_ENUM_ADV_DEVICE_PROPERTIES, set_, &data_};
        BOOL ok = enumPropPages_(&request, &TazumelTest::addPage, reinterpret_cast<LPARAM>(this));
        SetupDiDestroyDeviceInfoList(set_);
        return ok;
    }
    // The page shown on a sheet.
    platform::PropertySheet& open(DWORD index = 0) {
        EXPECT_EQ(enumPages(index), 1);
        EXPECT_EQ(pages_.size(), 1u);
        // The sheet takes the page over, so it leaves pages_; otherwise TearDown would destroy it
        // a second time. The returned reference holds until the next open, closeSheet or TearDown.
        sheet_ = std::make_unique<platform::PropertySheet>(pages_.back());
        pages_.pop_back();
        return *sheet_;
    }
    void closeSheet() { sheet_.reset(); }

    // The request's named values, in order.
    static std::vector<std::pair<std::string, uint32_t>> entriesOf(const SeenRequest& r) {
        std::vector<std::pair<std::string, uint32_t>> out;
        // Entries follow the header without gaps; a rest shorter than one entry is ignored.
        for (size_t at = sizeof(YalmoPrivHeader); at + sizeof(YalmoPrivEntry) <= r.bytes.size();
             at += sizeof(YalmoPrivEntry)) {
            YalmoPrivEntry e;
            // Copied out because the byte buffer need not be aligned for the structure. strnlen
            // below allows for a name that fills its field without a terminator.
            std::memcpy(&e, r.bytes.data() + at, sizeof e);
            out.emplace_back(std::string(e.name, strnlen(e.name, sizeof e.name)), e.value);
        }
        return out;
    }

    std::string root_;
    std::string socket_;
    platform::UserMode* um_ = nullptr;
    platform::Desktop* desk_ = nullptr;
    void* lib_ = nullptr;
    EnumPropPagesFn enumPropPages_ = nullptr;
    BOOL (*dllMain_)(void*, DWORD, void*) = nullptr;
    HDEVINFO set_ = nullptr;
    SP_DEVINFO_DATA data_{};
    std::vector<HPROPSHEETPAGE> pages_;
    std::unique_ptr<platform::PropertySheet> sheet_;
    bool refuseAdd_ = false;
    bool fakeMiniport_ = true; // false: the test runs a miniport of its own
    DRIVER_OBJECT driver_{};
    platform::MiniportAdapter* mp_ = nullptr;
    std::vector<std::unique_ptr<DbgHandle>> clients_;
    std::vector<SeenRequest> requests_;
    NDIS_STATUS answer_ = NDIS_STATUS_SUCCESS;
};

inline std::string show(const std::u16string& s) {
    return platform::toUtf8(s);
}
