// Adapters of the ISDN layer: the directory's list, the profile channel,
// binding ports, adapters added and removed through the directory, detach.
#include "isdn_fixture.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

using IsdnAdapterTest = IsdnTest;

TEST_F(IsdnAdapterTest, ListOfFortyBytesIsTwoDescriptors) {
    sim::IdiController* c = addController(a_, "CTRL-A", 2, kFeatModem, 0x4, false);
    OvadDescriptor d[3] = {};
    d[0] = {kDescOvad, 0, 0, 0, reinterpret_cast<IdiRequestFunc>(platform::Ovad::directoryRequest())};
    d[1] = {1, 2, kFeatModem, 0, c->requestFunc()};
    d[2] = {2, 2, kFeatModem, 0, c->requestFunc()}; // only 8 bytes of it arrive
    platform::MachineScope scope(a_.machine);
    ASSERT_NE(isdnBind(a_.isdn.get(), &portDouble(), reinterpret_cast<uint8_t*>(d), 40),
              nullptr);
    EXPECT_EQ(tracedCount("Desc: T="), 2u);
    EXPECT_TRUE(traced("Add adapter: CTRL-A, Type 1, BChn 2, Features 0x0002, WideID 0"));
    // A second attach with callbacks is refused and leaves the first in place.
    EXPECT_EQ(isdnBind(a_.isdn.get(), &portDouble(), nullptr, 0), nullptr);
    EXPECT_TRUE(traced("Bind: attach duplicate"));
    EXPECT_NE(adapter(a_, "CTRL-A"), nullptr);
    run(1000);
    EXPECT_EQ(isdnBind(a_.isdn.get(), nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(isdnBind(a_.isdn.get(), nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(traced("Bind: detach duplicate"));
}

TEST_F(IsdnAdapterTest, ProfileChannelSetsTheDtmfProtocolAndGoesAway) {
    struct Case {
        uint32_t profile;
        uint8_t dtmf;
    } cases[] = {{0x4, PROT_DTMF}, {0x8, PROT_XPARENT}, {0xC, PROT_DTMF}, {0x1, 0}};
    for (auto& k : cases) addController(a_, "P" + std::to_string(k.profile), 2, 0, k.profile);
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    for (auto& k : cases) {
        AdapterRecord* a = adapter(a_, "P" + std::to_string(k.profile));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->dtmfProtocol, k.dtmf) << k.profile;
        EXPECT_EQ(a->profileFeatures, k.profile);
        EXPECT_TRUE(channelsOf(a).empty()); // the profile channel was removed
    }
    EXPECT_EQ(a_.isdn->channels, nullptr); // and its page given back
}

// A profile query the controller refuses (its assign, or the query itself)
// gives the B-channel back: the port bound meanwhile gets its channel.
TEST_F(IsdnAdapterTest, RefusedProfileQueryFreesItsChannel) {
    for (int refuseLaw = 0; refuseLaw < 2; ++refuseLaw) {
        IsdnSide& s = refuseLaw ? second() : a_;
        sim::IdiController* c = addController(s, "CTRL", 1, kFeatModem);
        if (refuseLaw)
            c->setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* answer) {
                if ((r.type & 0xE0) != IDI_TYPE_SIG || r.assign || r.req != LAW_REQ) return false;
                answer->rcs = {0x03};
                return true;
            });
        else
            c->refuseAssigns(1);
        ASSERT_NE(attach(s), nullptr);
        PortDouble& p = port(s, "com1");
        on(s, [&] { return isdnBindPort(s.isdn.get(), p.ctx.get(), "CTRL"); });
        run(1000);
        auto chans = channelsOf(adapter(s, "CTRL"));
        ASSERT_EQ(chans.size(), 1u) << refuseLaw;
        EXPECT_EQ(chans[0]->state, ST_IDLE) << refuseLaw;
        EXPECT_EQ(chans[0]->listen, 1) << refuseLaw;
        EXPECT_EQ(c->assignedEntities(), 1u) << refuseLaw; // the listening channel's only
    }
}

// What a controller answers to the profile query (LAW_REQ): its OK and no
// profile at all, or a profile element that is short, long, without
// features, or missing from the information. Either way the profile channel
// goes, its entity removed, and the B-channel it held (the controller's only
// one) becomes the listening channel of the port bound meanwhile.
TEST_F(IsdnAdapterTest, ProfileChannelGoesWhateverTheQueryBrings) {
    auto profile = [](uint8_t length, uint32_t features) {
        std::vector<uint8_t> el(size_t(2) + length, 0);
        el[0] = ESC;
        el[1] = length;
        el[2] = PROFILEIE;
        for (int i = 0; i < 4 && size_t(3 + 44 + i) < el.size(); ++i) el[3 + 44 + i] = uint8_t(features >> (8 * i));
        return el;
    };
    struct Case {
        const char* name;
        bool indicate;
        std::vector<uint8_t> info;
        uint32_t features;
        uint8_t dtmf;
    } cases[] = {
        {"NONE", false, {}, 0, 0},
        {"SHORT", true, profile(40, 0x4), 0, 0},
        {"LONG", true, profile(120, 0x4), 0x4, PROT_DTMF},
        {"ZERO", true, profile(64, 0), 0, 0},
        {"CAUSE", true, {CAU, 0x02, 0x80, 0x90}, 0, 0},
    };
    std::vector<sim::IdiController*> ctrls;
    for (auto& k : cases) {
        sim::IdiController* c = addController(a_, k.name, 1, kFeatModem);
        c->setResponder([c, &k](const sim::IdiRequestRecord& r, sim::IdiAnswer* answer) {
            if ((r.type & 0xE0) != IDI_TYPE_SIG || r.assign || r.req != LAW_REQ) return false;
            if (k.indicate) c->indicate(r.entity, INFO_IND, k.info);
            answer->rcs = {OK};
            return true;
        });
        ctrls.push_back(c);
    }
    ASSERT_NE(attach(a_), nullptr);
    PortDouble& p = port(a_, "com1");
    on(a_, [&] { return isdnBindPort(a_.isdn.get(), p.ctx.get(), nullptr); });
    run(kIsdnProfileWaitMs / 2);
    // Only the query that brought nothing still waits, its entity held.
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto chans = channelsOf(adapter(a_, cases[i].name));
        ASSERT_EQ(chans.size(), 1u) << cases[i].name;
        EXPECT_EQ(chans[0]->state, cases[i].indicate ? ST_IDLE : ST_PROFILE_LAWREQ) << cases[i].name;
        EXPECT_EQ(ctrls[i]->assignedEntities(), 1u) << cases[i].name;
    }
    run(kIsdnProfileWaitMs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        AdapterRecord* a = adapter(a_, k.name);
        EXPECT_EQ(a->profileFeatures, k.features) << k.name;
        EXPECT_EQ(a->dtmfProtocol, k.dtmf) << k.name;
        auto chans = channelsOf(a);
        ASSERT_EQ(chans.size(), 1u) << k.name;
        EXPECT_EQ(chans[0]->state, ST_IDLE) << k.name;
        EXPECT_EQ(chans[0]->listen, 1) << k.name;
        EXPECT_EQ(ctrls[i]->assignedEntities(), 1u) << k.name; // the listening channel's only
        auto sig = requests(ctrls[i], 0x00);
        EXPECT_EQ(std::count(sig.begin(), sig.end(), REMOVE), 1) << k.name;
    }
    EXPECT_EQ(tracedCount("adapter profile: no answer"), 1u);
}

// A controller that refuses to remove the profile channel's entity still
// holds it: the entity is taken away (UREMOVE) before the record goes, at
// once or, from a controller that lets go only in its deferred pass, once it
// let go. When the controller goes later, its removal indications reach no
// freed record; the port bound meanwhile listens on the B-channel.
TEST_F(IsdnAdapterTest, ProfileRemovalTheControllerRefuses) {
    for (int deferred = 0; deferred < 2; ++deferred) {
        IsdnSide& s = deferred ? second() : a_;
        sim::IdiController* c = addController(s, "CTRL", 1, kFeatModem);
        c->setDeferUserRemove(deferred != 0);
        c->setResponder([refused = false](const sim::IdiRequestRecord& r, sim::IdiAnswer* answer) mutable {
            if ((r.type & 0xE0) != IDI_TYPE_SIG || r.assign || r.req != REMOVE || refused) return false;
            refused = true;
            answer->rcs = {OUT_OF_RESOURCES};
            return true;
        });
        ASSERT_NE(attach(s), nullptr);
        PortDouble& p = port(s, "com1");
        on(s, [&] { return isdnBindPort(s.isdn.get(), p.ctx.get(), "CTRL"); });
        run(100);
        auto sig = requests(c, 0x00);
        EXPECT_EQ(std::count(sig.begin(), sig.end(), UREMOVE), 1) << deferred;
        auto chans = channelsOf(adapter(s, "CTRL"));
        ASSERT_EQ(chans.size(), 1u) << deferred;
        EXPECT_EQ(chans[0]->state, ST_IDLE) << deferred;
        EXPECT_EQ(chans[0]->listen, 1) << deferred;
        EXPECT_EQ(c->assignedEntities(), 1u) << deferred; // the listening channel's only
        int inUse = 0;
        for (ChannelRecord* ch = s.isdn->channels; ch; ch = ch->next) inUse += ch->index != 0;
        EXPECT_EQ(inUse, 1) << deferred; // the profile channel's record is gone
        removeController(s, c);
        run(100);
        EXPECT_EQ(s.isdn->channels, nullptr) << deferred;
    }
    EXPECT_EQ(tracedCount("[101] SigRc: channel waits for its controller to let go"), 1u);
}

TEST_F(IsdnAdapterTest, PortsGetOneChannelEachUpToTheBChannels) {
    sim::IdiController* c = addController(a_, "CTRL-A", 2, kFeatModem);
    addController(a_, "CTRL-F", 2, kFeatFax);
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    PortDouble& p1 = port(a_, "com1");
    PortDouble& p2 = port(a_, "com2");
    PortDouble& p3 = port(a_, "com3");
    on(a_, [&] {
        for (PortDouble* p : {&p1, &p2, &p3}) EXPECT_EQ(isdnBindPort(a_.isdn.get(), p->ctx.get(), "ctrl-a"), 1);
        return 0;
    });
    run(1000);
    AdapterRecord* a = adapter(a_, "CTRL-A");
    auto chans = channelsOf(a);
    ASSERT_EQ(chans.size(), 2u);
    for (ChannelRecord* ch : chans) {
        EXPECT_EQ(ch->state, ST_IDLE);
        EXPECT_EQ(ch->listen, 1);
    }
    // The controller saw the listen requests after the assigns.
    auto sig = requests(c, 0x00);
    EXPECT_EQ(std::count(sig.begin(), sig.end(), INDICATE_REQ), 2);
    on(a_, [&] { return isdnUnbindPortOn(a_.isdn.get(), p3.ctx.get(), "CTRL-A"); });
    EXPECT_EQ(channelsOf(a).size(), 2u);
    EXPECT_EQ(a->bindings, 2u);
    EXPECT_EQ(on(a_, [&] { return isdnUnbindPortOn(a_.isdn.get(), p3.ctx.get(), "NOPE"); }), 0);
    EXPECT_TRUE(traced("UnbindPort: unknow adapter"));
    EXPECT_EQ(on(a_, [&] { return isdnCapabilities(a_.isdn.get(), nullptr); }), 3);
    EXPECT_EQ(on(a_, [&] { return isdnCapabilities(a_.isdn.get(), "CTRL-F"); }), 1);
    EXPECT_EQ(on(a_, [&] { return isdnCapabilities(a_.isdn.get(), "UNKNOWN"); }), 0);
}

TEST_F(IsdnAdapterTest, AdaptersAddedAndRemovedThroughTheDirectory) {
    ASSERT_NE(attach(a_), nullptr); // the directory only
    run(100);
    EXPECT_EQ(a_.ovad->directoryEntities(), 1u);
    PortDouble& p1 = port(a_, "com1");
    PortDouble& p2 = port(a_, "com2");
    on(a_, [&] {
        isdnBindPort(a_.isdn.get(), p1.ctx.get(), "LATE");
        isdnBindPort(a_.isdn.get(), p2.ctx.get(), "LATE");
        return 0;
    });
    AdapterRecord* a = adapter(a_, "LATE");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->present, 0);
    EXPECT_TRUE(channelsOf(a).empty());

    sim::IdiController* c = addController(a_, "LATE", 2, kFeatModem);
    run(1000);
    EXPECT_EQ(a->present, 1);
    auto chans = channelsOf(a);
    ASSERT_EQ(chans.size(), 2u);
    for (ChannelRecord* ch : chans) EXPECT_EQ(ch->state, ST_IDLE);

    // A call up when the controller goes: the port hears "F", the channels go.
    chans[0]->port = p1.ctx.get();
    chans[0]->state = ST_TRANSFER;
    removeController(a_, c);
    run(1000);
    EXPECT_TRUE(p1.saw("down F"));
    EXPECT_EQ(a->present, 0);
    EXPECT_TRUE(channelsOf(a).empty());
    EXPECT_TRUE(traced("RemoveAdapter: adapter 'LATE' removed"));

    // Added again under its name: the bindings give the channels back.
    addController(a_, "LATE", 2, kFeatModem);
    run(1000);
    EXPECT_EQ(channelsOf(a).size(), 2u);
    for (ChannelRecord* ch : channelsOf(a)) EXPECT_EQ(ch->state, ST_IDLE);
}

// The directory lets go of its entity on UREMOVE at once, its Id 0 as a
// controller sets it: the detach takes the directory's pseudo channel away
// without waiting out its bound for a controller to let go.
TEST_F(IsdnAdapterTest, DetachTakesTheDirectoryEntityAwayAtOnce) {
    ASSERT_NE(attach(a_), nullptr); // the directory only
    run(100);
    ASSERT_EQ(a_.ovad->directoryEntities(), 1u);
    ENTITY* dir = &a_.isdn->ovad.channel.sig;
    ASSERT_NE(dir->Id, 0);
    const uint64_t before = platform::Scheduler::instance().nowMs();
    on(a_, [&] {
        EXPECT_EQ(isdnBind(a_.isdn.get(), nullptr, nullptr, 0), nullptr);
        return 0;
    });
    EXPECT_LT(platform::Scheduler::instance().nowMs() - before, kIsdnUserRemoveWaitMs);
    EXPECT_EQ(dir->Id, 0);
    EXPECT_EQ(a_.ovad->directoryEntities(), 0u);
    EXPECT_EQ(a_.isdn->state, MACHINE_DOWN);
}

// A port bound while its adapter is away: when the adapter is added again,
// every binding has an assigned, listening channel.
TEST_F(IsdnAdapterTest, PortBoundWhileTheAdapterIsAway) {
    sim::IdiController* c = addController(a_, "CTRL-A", 2, kFeatModem);
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    PortDouble& p1 = port(a_, "com1");
    PortDouble& p2 = port(a_, "com2");
    on(a_, [&] { return isdnBindPort(a_.isdn.get(), p1.ctx.get(), "CTRL-A"); });
    run(1000);
    AdapterRecord* a = adapter(a_, "CTRL-A");
    ASSERT_EQ(channelsOf(a).size(), 1u);
    removeController(a_, c);
    run(1000);
    EXPECT_TRUE(channelsOf(a).empty());
    EXPECT_EQ(on(a_, [&] { return isdnBindPort(a_.isdn.get(), p2.ctx.get(), "CTRL-A"); }), 1);
    addController(a_, "CTRL-A", 2, kFeatModem);
    run(1000);
    auto chans = channelsOf(a);
    ASSERT_EQ(chans.size(), 2u);
    for (ChannelRecord* ch : chans) {
        EXPECT_EQ(ch->state, ST_IDLE);
        EXPECT_EQ(ch->listen, 1);
    }
}

// The directory reports a controller gone before the controller has let its
// entities go: they are taken away with the channels, and nothing the
// controller still delivers reaches a freed record.
TEST_F(IsdnAdapterTest, DirectoryReportsTheControllerGoneFirst) {
    sim::IdiController* c = addController(a_, "CTRL-A", 2, kFeatModem);
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    PortDouble& p1 = port(a_, "com1");
    on(a_, [&] { return isdnBindPort(a_.isdn.get(), p1.ctx.get(), "CTRL-A"); });
    run(1000);
    AdapterRecord* a = adapter(a_, "CTRL-A");
    ASSERT_EQ(channelsOf(a).size(), 1u);
    EXPECT_EQ(c->assignedEntities(), 1u);
    on(a_, [&] { return a_.ovad->removeEntry(reinterpret_cast<platform::OvadRequestFn>(c->requestFunc())); });
    run(1000);
    EXPECT_TRUE(channelsOf(a).empty());
    EXPECT_EQ(a_.isdn->channels, nullptr);
    EXPECT_EQ(c->assignedEntities(), 0u);
    EXPECT_TRUE(traced("[101] RemoveAdapter: signalling entity taken away"));
    on(a_, [&] {
        c->remove();
        return 0;
    });
    run(1000);
}

// A controller that queues UREMOVE and lets go of the entity only in its
// deferred pass: the directory's removal notice (at dispatch level) keeps
// the channel record until then, so the pass never reaches a freed record,
// and frees it afterwards.
TEST_F(IsdnAdapterTest, RemovedAdapterFreesItsChannelOnlyAfterTheControllerLetGo) {
    sim::IdiController* c = addController(a_, "CTRL-A", 2, kFeatModem);
    c->setDeferUserRemove(true);
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    PortDouble& p1 = port(a_, "com1");
    on(a_, [&] { return isdnBindPort(a_.isdn.get(), p1.ctx.get(), "CTRL-A"); });
    run(1000);
    AdapterRecord* a = adapter(a_, "CTRL-A");
    ASSERT_EQ(channelsOf(a).size(), 1u);
    ChannelRecord* ch = channelsOf(a)[0];
    removalNotice(a_, "CTRL-A");
    // The controller has not had its pass yet: the record is still in use.
    EXPECT_TRUE(channelsOf(a).empty());
    EXPECT_NE(ch->index, 0);
    EXPECT_NE(ch->sig.Id, 0);
    EXPECT_EQ(a_.isdn->channels, ch);
    run(1000);
    EXPECT_EQ(c->assignedEntities(), 0u);
    EXPECT_EQ(a_.isdn->channels, nullptr); // freed, page and all
    EXPECT_TRUE(traced("[101] RemoveAdapter: channel waits for its controller to let go"));
    EXPECT_TRUE(traced("[101] RemoveAdapter: channel freed, its controller let go"));
    EXPECT_EQ(tracedCount("channel kept"), 0u);
    on(a_, [&] {
        EXPECT_EQ(isdnBind(a_.isdn.get(), nullptr, nullptr, 0), nullptr);
        return 0;
    });
}

// A controller that keeps the entities after UREMOVE (it answers it, their
// Ids stay), as a controller does until its reset clears its tables: the
// records are kept once the wait runs out, one is freed when the controller
// lets go later, and a detach frees the other only after it let go too.
TEST_F(IsdnAdapterTest, RemovedAdapterKeepsTheChannelsTheControllerHolds) {
    sim::IdiController* c = addController(a_, "CTRL-A", 2, kFeatModem);
    c->setDeferUserRemove(true);
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    PortDouble& p1 = port(a_, "com1");
    PortDouble& p2 = port(a_, "com2");
    on(a_, [&] { return isdnBindPort(a_.isdn.get(), p1.ctx.get(), "CTRL-A"); });
    on(a_, [&] { return isdnBindPort(a_.isdn.get(), p2.ctx.get(), "CTRL-A"); });
    run(1000);
    AdapterRecord* a = adapter(a_, "CTRL-A");
    auto chans = channelsOf(a);
    ASSERT_EQ(chans.size(), 2u);
    c->setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* answer) {
        if (r.req != UREMOVE) return false;
        answer->rcs.assign(1, OK);
        return true;
    });
    on(a_, [&] { return a_.ovad->removeEntry(reinterpret_cast<platform::OvadRequestFn>(c->requestFunc())); });
    run(1000);
    EXPECT_TRUE(channelsOf(a).empty());
    EXPECT_EQ(tracedCount("RemoveAdapter: channel kept, its controller may still hold it"), 2u);
    EXPECT_NE(chans[0]->index, 0);
    EXPECT_NE(chans[1]->index, 0);

    const std::string first = chans[0]->name;
    chans[0]->sig.Id = 0; // let go late
    run(1500);
    EXPECT_TRUE(traced("[" + first + "] RemoveAdapter: channel freed, its controller let go"));
    EXPECT_EQ(tracedCount("RemoveAdapter: channel freed"), 1u);
    EXPECT_NE(chans[1]->index, 0); // its page is still in use

    // The other one lets go while the detach waits for it (the directory
    // lets go of its own entity at once).
    ENTITY* late = &chans[1]->sig;
    auto& s = platform::Scheduler::instance();
    const uint64_t due = s.now() + (kIsdnUserRemoveWaitMs / 2) * 10000;
    s.post(
        due, a_.machine, nullptr, platform::RunLevel::Dispatch, [late] { late->Id = 0; }, "late let go");
    on(a_, [&] {
        isdnBind(a_.isdn.get(), nullptr, nullptr, 0);
        return 0;
    });
    EXPECT_EQ(tracedCount("Detach: channel kept"), 0u);
    EXPECT_EQ(a_.isdn->channels, nullptr);
    a_.isdn->callbacks = nullptr;
}

// Two controllers configured with one name each have their own entry; the
// directory's notifications reach the entry of the controller they name, so
// one that goes (and comes back) leaves the other's channel alone.
TEST_F(IsdnAdapterTest, ControllersOfOneNameKeepTheirOwnEntries) {
    sim::IdiController* first = addController(a_, "ISDN", 2, kFeatModem);
    sim::IdiController* second = addController(a_, "ISDN", 2, kFeatModem);
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    PortDouble& p1 = port(a_, "com1");
    on(a_, [&] { return isdnBindPort(a_.isdn.get(), p1.ctx.get(), nullptr); });
    run(1000);
    std::vector<AdapterRecord*> entries;
    for (auto& a : a_.isdn->adapters)
        if (a.index && std::string(a.name) == "ISDN") entries.push_back(&a);
    ASSERT_EQ(entries.size(), 2u);
    AdapterRecord* ofFirst = entries[0]->request == first->requestFunc() ? entries[0] : entries[1];
    AdapterRecord* ofSecond = ofFirst == entries[0] ? entries[1] : entries[0];
    ASSERT_EQ(ofSecond->request, second->requestFunc());
    ASSERT_EQ(channelsOf(ofFirst).size(), 1u);
    ASSERT_EQ(channelsOf(ofSecond).size(), 1u);
    EXPECT_EQ(first->assignedEntities(), 1u);

    removeController(a_, second);
    run(1000);
    EXPECT_EQ(ofSecond->present, 0);
    EXPECT_TRUE(channelsOf(ofSecond).empty());
    EXPECT_EQ(ofFirst->present, 1);
    ASSERT_EQ(channelsOf(ofFirst).size(), 1u);
    EXPECT_EQ(channelsOf(ofFirst)[0]->state, ST_IDLE);
    EXPECT_EQ(first->assignedEntities(), 1u);

    // Back under the same name: its own entry takes it again.
    sim::IdiController* again = addController(a_, "ISDN", 2, kFeatModem);
    run(1000);
    EXPECT_EQ(ofFirst->request, first->requestFunc());
    EXPECT_EQ(ofSecond->request, again->requestFunc());
    EXPECT_EQ(ofSecond->present, 1);
    ASSERT_EQ(channelsOf(ofSecond).size(), 1u);
    EXPECT_EQ(channelsOf(ofSecond)[0]->state, ST_IDLE);
    EXPECT_EQ(again->assignedEntities(), 1u);
    EXPECT_EQ(first->assignedEntities(), 1u);
}

TEST_F(IsdnAdapterTest, NotificationOfTheWrongSizeIsRefused) {
    ASSERT_NE(attach(a_), nullptr);
    run(100);
    uint8_t shortNote[40] = {};
    on(a_, [&] {
        AddAdapter(a_.isdn.get(), shortNote, sizeof shortNote);
        RemoveAdapter(a_.isdn.get(), shortNote, sizeof shortNote);
        return 0;
    });
    EXPECT_TRUE(traced("Ovad-Indicate: wrong parms size: 40"));
    EXPECT_TRUE(traced("RemoveAdapter: bad parms 40 <-> 48"));
    // A name without its terminator is cut, never read past.
    uint8_t note[48];
    std::memset(note, 'X', sizeof note);
    note[0] = 1;
    note[1] = 0;
    std::memset(note + 8, 0, 8); // no request function
    on(a_, [&] {
        AddAdapter(a_.isdn.get(), note, sizeof note);
        return 0;
    });
    EXPECT_EQ(adapter(a_, std::string(31, 'X')), nullptr);
}

TEST_F(IsdnAdapterTest, ListThatThePendingDirectoryCompletesLater) {
    addController(a_, "CTRL-A", 2, kFeatModem);
    a_.ovad->setListPendMs(300);
    platform::MachineScope scope(a_.machine);
    uint8_t list[kAdapterListSize];
    std::memset(list, 0xEE, sizeof list);
    uint16_t length = sizeof list;
    int n = OvadGetAdapterList(list, &length);
    ASSERT_EQ(n, 48); // KAdapter, directory, controller
    EXPECT_EQ(length, 48);
    EXPECT_EQ(list[0], kDescKAdapter);
    EXPECT_EQ(list[16], kDescOvad);
    EXPECT_EQ(list[32], 1);
    EXPECT_EQ(list[48], 0xEE); // nothing beyond the count
}

TEST_F(IsdnAdapterTest, DetachHangsUpAndRemovesOrTimesOut) {
    sim::IdiController* c = addController(a_, "CTRL-A", 2, kFeatModem);
    sim::Network net; // answers a hang-up with its indication
    net.attach(c, {"100"});
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    PortDouble& p1 = port(a_, "com1");
    on(a_, [&] { return isdnBindPort(a_.isdn.get(), p1.ctx.get(), nullptr); });
    run(1000);
    ASSERT_EQ(channelsOf(adapter(a_, "CTRL-A")).size(), 1u);
    // Detach that the controller answers: hang-up and remove, success.
    on(a_, [&] {
        EXPECT_EQ(isdnBind(a_.isdn.get(), nullptr, nullptr, 0), nullptr);
        return 0;
    });
    EXPECT_EQ(a_.isdn->state, MACHINE_DOWN);
    EXPECT_EQ(a_.isdn->channels, nullptr);
    EXPECT_EQ(c->assignedEntities(), 0u);
    EXPECT_FALSE(traced("Detach: IDI request timed out"));

    // Again, with a controller that stops answering.
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    on(a_, [&] { return isdnBindPort(a_.isdn.get(), p1.ctx.get(), nullptr); });
    run(1000);
    c->trap();
    uint64_t before = platform::Scheduler::instance().nowMs();
    on(a_, [&] {
        EXPECT_EQ(isdnBind(a_.isdn.get(), nullptr, nullptr, 0), &kIsdnOps);
        return 0;
    });
    uint64_t waited = platform::Scheduler::instance().nowMs() - before;
    EXPECT_GE(waited, kIsdnHangupQuiesceMs);
    EXPECT_LT(waited, kIsdnHangupQuiesceMs + kIsdnRemoveQuiesceMs + 500);
    EXPECT_TRUE(traced("Detach: IDI request timed out"));
    EXPECT_TRUE(traced("Bind: detach error"));
    EXPECT_EQ(a_.isdn->state, MACHINE_DOWN);
    EXPECT_EQ(a_.isdn->channels, nullptr); // everything freed all the same
    a_.isdn->callbacks = nullptr;
}

// A controller that queues UREMOVE and lets the entity go in its deferred
// pass: a detach that gave up on the hang-up frees the channel only after
// the controller let go, so the pass never reaches a freed record.
TEST_F(IsdnAdapterTest, DetachWaitsForTheControllerToLetGoAfterUserRemove) {
    sim::IdiController* c = addController(a_, "CTRL-A", 2, kFeatModem);
    c->setDeferUserRemove(true); // no network: a hang-up gets OK, no indication
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    PortDouble& p1 = port(a_, "com1");
    on(a_, [&] { return isdnBindPort(a_.isdn.get(), p1.ctx.get(), nullptr); });
    run(1000);
    ASSERT_EQ(channelsOf(adapter(a_, "CTRL-A")).size(), 1u);
    on(a_, [&] {
        EXPECT_EQ(isdnBind(a_.isdn.get(), nullptr, nullptr, 0), &kIsdnOps);
        return 0;
    });
    EXPECT_TRUE(traced("Detach: IDI request timed out"));
    EXPECT_EQ(tracedCount("Detach: channel kept"), 0u);
    EXPECT_EQ(a_.isdn->state, MACHINE_DOWN);
    EXPECT_EQ(a_.isdn->channels, nullptr);
    EXPECT_EQ(c->assignedEntities(), 0u); // let go before the record went
    run(1000);
    EXPECT_EQ(c->assignedEntities(), 0u);
    a_.isdn->callbacks = nullptr;
}

// A detach that comes while an adapter's profile is still being fetched: the
// profile channel's removal ends the wait, which does not run into its time-out.
TEST_F(IsdnAdapterTest, DetachWhileTheProfileIsFetched) {
    sim::IdiController* c = addController(a_, "CTRL-A", 2, kFeatModem);
    ASSERT_NE(attach(a_), nullptr); // no time passes: the profile assign is out
    uint64_t before = platform::Scheduler::instance().nowMs();
    on(a_, [&] {
        EXPECT_EQ(isdnBind(a_.isdn.get(), nullptr, nullptr, 0), nullptr);
        return 0;
    });
    EXPECT_LT(platform::Scheduler::instance().nowMs() - before, kIsdnRemoveQuiesceMs);
    EXPECT_FALSE(traced("Detach: IDI request timed out"));
    EXPECT_FALSE(traced("Bind: detach error"));
    EXPECT_EQ(a_.isdn->state, MACHINE_DOWN);
    EXPECT_EQ(a_.isdn->channels, nullptr);
    EXPECT_EQ(c->assignedEntities(), 0u);
    a_.isdn->callbacks = nullptr;
}

// Channel records come in pages of four: a fifth channel takes a second page,
// and a page given back when its last channel goes (in the middle of the
// list or at its head) leaves the rest linked, by record and by page.
TEST_F(IsdnAdapterTest, ChannelPagesGrowAndShrinkLinked) {
    sim::IdiController* first = addController(a_, "CTRL-A", 4, kFeatModem);
    sim::IdiController* middle = addController(a_, "CTRL-B", 4, kFeatModem);
    addController(a_, "CTRL-C", 4, kFeatModem);
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    auto pages = [&] {
        size_t n = 0;
        for (ChannelRecord* p = a_.isdn->channels; p; p = p->nextPage) ++n;
        return n;
    };
    auto records = [&] {
        size_t n = 0;
        for (ChannelRecord* c = a_.isdn->channels; c; c = c->next) ++n;
        return n;
    };
    int com = 0;
    auto bind = [&](const char* name, int ports) {
        on(a_, [&] {
            for (int i = 0; i < ports; ++i)
                EXPECT_EQ(isdnBindPort(a_.isdn.get(), port(a_, "com" + std::to_string(++com)).ctx.get(), name), 1);
            return 0;
        });
        run(1000);
    };
    bind("CTRL-A", 4);
    EXPECT_EQ(pages(), 1u);
    bind("CTRL-B", 1); // the fifth channel
    EXPECT_EQ(pages(), 2u);
    bind("CTRL-B", 3);
    bind("CTRL-C", 4);
    EXPECT_EQ(pages(), 3u);
    EXPECT_EQ(records(), 12u);
    auto idle = [&](const char* name, size_t n) {
        auto chans = channelsOf(adapter(a_, name));
        EXPECT_EQ(chans.size(), n) << name;
        for (ChannelRecord* ch : chans) EXPECT_EQ(ch->state, ST_IDLE) << name;
    };
    // The middle page goes with its controller's channels.
    removeController(a_, middle);
    run(1000);
    EXPECT_TRUE(traced("isdnFreeChannel: page freed"));
    EXPECT_EQ(pages(), 2u);
    EXPECT_EQ(records(), 8u);
    idle("CTRL-A", 4);
    idle("CTRL-C", 4);
    // Then the head page.
    removeController(a_, first);
    run(1000);
    EXPECT_EQ(pages(), 1u);
    EXPECT_EQ(records(), 4u);
    idle("CTRL-C", 4);
    // Back again: its channels take a new page behind the remaining one.
    addController(a_, "CTRL-A", 4, kFeatModem);
    run(1000);
    idle("CTRL-A", 4);
    EXPECT_EQ(pages(), 2u);
    EXPECT_EQ(records(), 8u);
}

// A channel the adapter has no B-channel for is refused after its record was
// taken; a page allocated for that record alone goes back at once. Here the
// profile channel and three ports fill the first page; when the profile is
// done, the two ports still without a channel ask for two, but the adapter has
// room for one.
TEST_F(IsdnAdapterTest, RefusedChannelGivesItsNewPageBack) {
    addController(a_, "CTRL-A", 4, kFeatModem);
    ASSERT_NE(attach(a_), nullptr);
    on(a_, [&] {
        for (int i = 1; i <= 5; ++i)
            EXPECT_EQ(isdnBindPort(a_.isdn.get(), port(a_, "com" + std::to_string(i)).ctx.get(), "CTRL-A"), 1);
        return 0;
    });
    run(1000);
    auto chans = channelsOf(adapter(a_, "CTRL-A"));
    ASSERT_EQ(chans.size(), 4u);
    for (ChannelRecord* ch : chans) EXPECT_EQ(ch->state, ST_IDLE);
    EXPECT_TRUE(traced("isdnAllocChannel: max channel number on adapter reached"));
    size_t pages = 0, records = 0;
    for (ChannelRecord* p = a_.isdn->channels; p; p = p->nextPage) ++pages;
    for (ChannelRecord* c = a_.isdn->channels; c; c = c->next) ++records;
    EXPECT_EQ(pages, 1u);
    EXPECT_EQ(records, 4u);
}

// A port whose two bindings name one adapter holds two of its slots while
// open; the unbinding from every adapter at its close gives both back, so
// open and close cycles leave no slot behind.
TEST_F(IsdnAdapterTest, UnbindingFromAllAdaptersTakesEverySlotOfThePort) {
    addController(a_, "CTRL-A", 2, kFeatModem);
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    PortDouble& p = port(a_, "com1");
    AdapterRecord* a = adapter(a_, "CTRL-A");
    ASSERT_NE(a, nullptr);
    for (int cycle = 0; cycle < 3; ++cycle) {
        on(a_, [&] {
            EXPECT_EQ(isdnBindPort(a_.isdn.get(), p.ctx.get(), "CTRL-A"), 1);
            EXPECT_EQ(isdnBindPort(a_.isdn.get(), p.ctx.get(), "ctrl-a"), 1);
            return 0;
        });
        EXPECT_EQ(a->bindings, 2u) << cycle;
        EXPECT_EQ(on(a_, [&] { return isdnUnbindPortOn(a_.isdn.get(), p.ctx.get(), nullptr); }), 1);
        EXPECT_EQ(a->bindings, 0u) << cycle;
        EXPECT_EQ(std::count(std::begin(a->bound), std::end(a->bound), p.ctx.get()), 0) << cycle;
    }
    // By name, one binding goes at a time.
    on(a_, [&] {
        isdnBindPort(a_.isdn.get(), p.ctx.get(), "CTRL-A");
        isdnBindPort(a_.isdn.get(), p.ctx.get(), "CTRL-A");
        return isdnUnbindPortOn(a_.isdn.get(), p.ctx.get(), "CTRL-A");
    });
    EXPECT_EQ(a->bindings, 1u);
}

} // namespace
