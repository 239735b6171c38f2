// Stand-in for the multiplexer, a driver outside this system that combines
// several IDI adapters into one. It shows itself in the device directory as
// an IDI_DRIVER entry whose name is "MTPXMGMT"; its management entity takes
// "NameToUse" and "Create" (written, and "Create" read back) and then
// publishes an IDI_MADAPTER of that name. The madapter's management entity
// takes "Cfg\AdaptersByName\Adapter" with "Add" and "Del"; every other entity
// given to the madapter's request function goes to the first adapter added
// (looked up by name in the directory). Like every controller it calls back
// only from its deferred context, never inside its request function.
//
// It watches the directory: when an adapter that carries its users' entities
// leaves it (removed, or stopped for a reset), those entities are gone with
// it. The multiplexer then reports the change of its madapter once (an
// INFO_IND with the adapter-change facility naming the madapter's request
// function, on the first signalling entity) and removes every signalling
// entity it had passed on there (indication 254); later requests of those
// entities look up the adapter again.
#pragma once

#include "platform/kernel.h"
#include "records/idi.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform {

class Machine;

class PLATFORM_API Multiplexer {
  public:
    static constexpr const char* kName = "MTPXMGMT";
    static constexpr size_t kMaxAdapters = 4;

    // Lists the IDI_DRIVER entry in the machine's directory.
    explicit Multiplexer(Machine& m);
    ~Multiplexer();
    Multiplexer(const Multiplexer&) = delete;
    Multiplexer& operator=(const Multiplexer&) = delete;

    // One management request as taken: the entity's owner ("MTPXMGMT" or
    // the madapter's name), the request code (1 ASSIGN, 0xFF REMOVE), path,
    // value and the level the caller ran at.
    struct Op {
        std::string owner;
        uint8_t code = 0;
        std::string path;
        std::vector<uint8_t> value;
        KIRQL level = PASSIVE_LEVEL;
    };
    const std::vector<Op>& ops() const { return ops_; }
    void clear() { ops_.clear(); }
    // The adapters combined in a madapter, in order of their Add.
    std::vector<std::string> combined(const std::string& madapter) const;
    bool published(const std::string& madapter) const;
    IdiRequestFunc driverRequest() const;

    // The next `times` requests of `code` by `owner` on `path` (empty: any)
    // get `rc`.
    void refuse(const std::string& owner, uint8_t code, const std::string& path, uint8_t rc = 0xE2, int times = 1);
    // The answer to reading "Create" comes before its return code (default)
    // or after it.
    void setInfoBeforeRc(bool before) { infoBeforeRc_ = before; }
    // While held, answers wait; releasing the hold sends them in order.
    void hold(bool held);

    struct Impl;

  private:
    friend struct Impl;
    void request(int owner, ENTITY* e);
    void later(std::function<void()> fn);
    void answer(ENTITY* e, uint8_t rc);
    void indicate(ENTITY* e, uint8_t ind, std::vector<uint8_t> data);
    static void entry(int owner, ENTITY* e);
    static int32_t directoryChanged(void* context, const void* descriptor, uint32_t removed, void* reserved);
    void adapterGone(IdiRequestFunc target);
    template <int N> static void trampoline(ENTITY* e) { entry(N, e); }

    struct Madapter {
        std::string name;
        std::string current; // "Cfg\AdaptersByName\Adapter"
        std::vector<std::string> combined;
        bool listed = false;
    };
    struct Refusal {
        std::string owner;
        uint8_t code;
        std::string path;
        uint8_t rc;
        int times;
    };
    Machine& machine_;
    std::vector<Op> ops_;
    std::vector<Refusal> refusals_;
    std::vector<Madapter> madapters_;
    std::map<ENTITY*, int> assigned_; // management entities by owner (-1 the driver entry)
    struct Forwarded {
        IdiRequestFunc target;
        int owner;
        bool signalling;
    };
    std::map<ENTITY*, Forwarded> forwarded_;
    uint32_t notifyHandle_ = 0;
    std::string nameToUse_;
    uint8_t nextId_ = 1;
    bool infoBeforeRc_ = true;
    bool held_ = false;
    std::vector<std::function<void()>> waiting_;
    std::vector<uint8_t> lookahead_;
};

} // namespace platform
