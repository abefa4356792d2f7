/*
 * Tests of the audio registry double (TestHal, used through AudioHal). Each test builds a registry
 * with NewHal, whose Configure callback adds entity doubles during Init, and then checks the
 * shared EntityLog those doubles write to (Started, Stopped, BranchAdded, BranchIndex,
 * SelectedInput, Restored). Pool counters per tag show that temporary allocations are freed.
 * Failures are injected through the pool and callback helpers before the call under test, and
 * cleared afterwards where later calls must succeed.
 */
#include <gtest/gtest.h>

#include "platform/nt/Callback.h"
#include "platform/nt/Pool.h"
#include "platform/nt/RtlString.h"
#include "tests/adapter/EntityDoubles.h"
#include "platform/nt/PoolHost.h"

namespace kvxtest {
namespace {

class AudioHalTest : public ::testing::Test {
protected:
    // Log() is shared by every test, so it is reset here; otherwise one test's counts and lists
    // would carry into the next. Tests that loop over cases reset it again for each case.
    void SetUp() override { Log() = EntityLog{}; }

    // A registry whose Configure adds the given entities (the test's references move to it).
    TestHal* NewHal(std::vector<TopologyNode*> entities)
    {
        TestHal* hal = TestHal::New();
        // The entity list is captured by value so the lambda still owns it when Init runs long
        // after NewHal returns. The first AddEntity failure is returned, and Init gets that
        // status.
        hal->m_Configure = [entities](TestHal* h) {
            for (TopologyNode* e : entities) {
                const NTSTATUS status = h->AddEntity(e);
                // AddEntity has taken the registry's own reference, so releasing here leaves the
                // registry as the only owner. The test must not release these entities again.
                e->Release();
                if (!NT_SUCCESS(status)) return status;
            }
            return STATUS_SUCCESS;
        };
        return hal;
    }
};

TEST_F(AudioHalTest, FindEntityReturnsTheLastMatchAndGettersTellABadIndexFromNoRegistry)
{
    TestHal* hal = NewHal({});
    // The output is seeded with a non-null value so the expectations below can see that a failing
    // getter clears it.
    TopologyNode* out = reinterpret_cast<TopologyNode*>(1);
    EXPECT_EQ(hal->GetEntity(0, &out), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out, nullptr);
    StreamEngine* endpoint = reinterpret_cast<StreamEngine*>(1);
    EXPECT_EQ(hal->GetEndpoint(0, &endpoint), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(endpoint, nullptr);
    EXPECT_EQ(hal->GetEntityCount(), 0u);

    TestEntity* first = TestEntity::New(5, ENTITY_MUTE);
    TestEntity* other = TestEntity::New(6, ENTITY_MUTE);
    TestEntity* second = TestEntity::New(5, ENTITY_MUTE);
    // This Configure captures by reference and never releases, so the test keeps its own reference
    // to each entity. That is why the count below is 2 and why the entities are released at the
    // end.
    hal->m_Configure = [&](TestHal* h) {
        for (TopologyNode* e : {static_cast<TopologyNode*>(first), static_cast<TopologyNode*>(other),
                                static_cast<TopologyNode*>(second)}) {
            h->AddEntity(e);
        }
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(hal->GetPowerState(), PowerDeviceD0);
    EXPECT_EQ(first->GetReferenceCount(), 2);  // the test's and the registry's

    ASSERT_EQ(hal->FindEntity(5, &out), STATUS_SUCCESS);
    // Ids 5 were added twice, as first and as second; the lookup yields the later one.
    EXPECT_EQ(out, second);
    EXPECT_EQ(hal->FindEntity(7, &out), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(hal->GetEntity(3, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(hal->GetEntity(1, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, other);
    // Init has run but no endpoint was registered, so index 0 is now out of range instead of "no
    // registry".
    EXPECT_EQ(hal->GetEndpoint(0, &endpoint), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(hal->AddEntity(nullptr), STATUS_INVALID_PARAMETER);

    hal->Start();
    hal->Stop();
    // Start and Stop each reached all three entities once.
    EXPECT_EQ(Log().Started, 3);
    EXPECT_EQ(Log().Stopped, 3);

    for (TestEntity* e : {first, other, second}) e->Release();
    EXPECT_EQ(hal->Release(), 0u);
}

// Entity ids of the fixture below: selector 1 with sources {2, 10}; chain 2 <- 3 <- 4 <- 99 (no
// such entity); 2 does not answer the branch interface, 3 and 4 do; 10 answers it but has two
// sources and so is not on a branch.
TEST_F(AudioHalTest, SelectorBranchesAreWiredUpstreamFirstWithTheirIndexAndCurrentInput)
{
    TestSelector* selector = TestSelector::New(1);
    const ULONG selectorSources[] = {2, 10};
    selector->SetSources(2, selectorSources);
    // The selector's current input is 2; the expected SelectedInput entries below echo it for each
    // wired branch.
    selector->m_ulSelected = 2;
    auto chained = [](ULONG id, ULONG source, bool branch) {
        TestEntity* e = TestEntity::New(id, ENTITY_MUTE);
        e->SetSources(1, &source);
        e->m_bBranch = branch;
        return e;
    };
    TestEntity* twoSources = TestEntity::New(10, ENTITY_MUTE);
    const ULONG both[] = {3, 4};
    twoSources->SetSources(2, both);
    twoSources->m_bBranch = true;
    // Trace: input 2's walk wires 3 and 4 but not 2 (no branch interface). It stops at 99, which
    // is not registered, and wires the farthest first, giving {4, 3}. Both get index 1, the
    // one-based position of input 2 in the selector's sources. Input 10 has two sources, so
    // nothing beyond it is wired.
    TestHal* hal = NewHal({selector, chained(2, 3, false), chained(3, 4, true), chained(4, 99, true), twoSources});
    ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Log().BranchAdded, (std::vector<ULONG>{4, 3}));
    EXPECT_EQ(Log().BranchIndex, (std::vector<ULONG>{1, 1}));
    EXPECT_EQ(Log().SelectedInput, (std::vector<ULONG>{2, 2}));
    hal->Release();
}

TEST_F(AudioHalTest, SelectorsWithMoreThanTenInputsAreLeftUnwired)
{
    // Ten inputs wire every branch, and the last gets index 10; eleven inputs wire none at all.
    for (ULONG inputs : {10u, 11u}) {
        SCOPED_TRACE(inputs);
        Log() = EntityLog{};
        std::vector<TopologyNode*> entities;
        TestSelector* selector = TestSelector::New(100);
        std::vector<ULONG> ids;
        for (ULONG i = 0; i < inputs; ++i) {
            ids.push_back(i + 1);
            TestEntity* e = TestEntity::New(i + 1, ENTITY_MUTE);
            // Source 999 is no registered entity, so each chain is just the one entity.
            const ULONG none = 999;
            e->SetSources(1, &none);
            e->m_bBranch = true;
            entities.push_back(e);
        }
        selector->SetSources(inputs, ids.data());
        entities.push_back(selector);
        TestHal* hal = NewHal(entities);
        ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(Log().BranchAdded.size(), inputs == 10 ? 10u : 0u);
        if (inputs == 10) {
            EXPECT_EQ(Log().BranchIndex.back(), 10u);
        }
        hal->Release();
    }
}

// A malformed descriptor set may loop a chain back on itself, at its start or further up: the
// walk ends at the first entity already on it, and each entity is wired once, farthest first.
TEST_F(AudioHalTest, ASourceChainThatLoopsIsWiredOnceUpToTheLoop)
{
    struct Case {
        const char* Name;
        std::vector<std::pair<ULONG, ULONG>> Chain;  // (id, its one source), nearest the selector first
        std::vector<ULONG> Wired;
    };
    // Third case traced: the walk visits 2, 3, 4 and 5, then meets 3 again and stops. It wires in
    // reverse order, 5, 4, 3, 2, each exactly once.
    const Case cases[] = {
        {"two entities feeding each other", {{2, 3}, {3, 2}}, {3, 2}},
        {"one entity feeding itself", {{2, 2}}, {2}},
        {"a loop above the chain's start", {{2, 3}, {3, 4}, {4, 5}, {5, 3}}, {5, 4, 3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Log() = EntityLog{};
        TestSelector* selector = TestSelector::New(1);
        // The selector's single input is the first entity of the chain.
        selector->SetSources(1, &c.Chain.front().first);
        std::vector<TopologyNode*> entities{selector};
        for (const auto& [id, source] : c.Chain) {
            TestEntity* e = TestEntity::New(id, ENTITY_MUTE);
            e->SetSources(1, &source);
            e->m_bBranch = true;
            entities.push_back(e);
        }
        TestHal* hal = NewHal(entities);
        ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(Log().BranchAdded, c.Wired);
        // The walk's working list, allocated with SELECTOR_CHAIN_TAG, is freed even when a loop
        // ends the walk.
        EXPECT_EQ(platform::PoolLiveCount(SELECTOR_CHAIN_TAG), 0u);
        hal->Release();
    }
}

// However many one-source units a descriptor set puts before a selector input, all of them are
// wired, farthest first. A walk that gets no memory leaves its input unwired, as a branch control
// the selector cannot take leaves that branch: the selector's other inputs are wired and the
// start goes on.
TEST_F(AudioHalTest, SelectorChainsOfAnyLengthAreWiredAndALackOfMemoryLeavesOneInputUnwired)
{
    // Builds selector 1 with input 2, and entities 2 through 1 + length, each fed by the next. For
    // length 3 the chain is 2 <- 3 <- 4 <- 0.
    auto chainOf = [](ULONG length) {
        TestSelector* selector = TestSelector::New(1);
        const ULONG first = 2;
        selector->SetSources(1, &first);
        std::vector<TopologyNode*> entities{selector};
        for (ULONG i = 0; i < length; ++i) {
            TestEntity* e = TestEntity::New(2 + i, ENTITY_MUTE);
            const ULONG source = i + 1 < length ? 3 + i : 0;  // the last one's source is no entity
            e->SetSources(1, &source);
            e->m_bBranch = true;
            entities.push_back(e);
        }
        return entities;
    };
    for (ULONG length : {1u, 32u, 33u, 2000u}) {
        SCOPED_TRACE(length);
        Log() = EntityLog{};
        TestHal* hal = NewHal(chainOf(length));
        EXPECT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(Log().BranchAdded.size(), length);
        // For length 1 the farthest and the nearest are both entity 2.
        EXPECT_EQ(Log().BranchAdded.front(), 1 + length);  // the farthest first
        EXPECT_EQ(Log().BranchAdded.back(), 2u);
        EXPECT_EQ(platform::PoolLiveCount(SELECTOR_CHAIN_TAG), 0u);
        hal->Release();
    }

    // Selector 1 with inputs 2 <- 3 and 4 <- 5; the first input's walk gets no memory.
    Log() = EntityLog{};
    TestSelector* selector = TestSelector::New(1);
    const ULONG inputs[] = {2, 4};
    selector->SetSources(2, inputs);
    std::vector<TopologyNode*> entities{selector};
    for (const auto& [id, source] : {std::pair<ULONG, ULONG>{2, 3}, {3, 0}, {4, 5}, {5, 0}}) {
        TestEntity* e = TestEntity::New(id, ENTITY_MUTE);
        e->SetSources(1, &source);
        e->m_bBranch = true;
        entities.push_back(e);
    }
    TestHal* hal = NewHal(entities);
    // The next allocation with this tag fails, which is the first input's walk, so only input 4's
    // chain is wired.
    platform::PoolFailNextWithTag(SELECTOR_CHAIN_TAG);
    EXPECT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    platform::PoolClearFailures();
    EXPECT_EQ(Log().BranchAdded, (std::vector<ULONG>{5, 4}));
    // Index 2 because 4 is the selector's second input.
    EXPECT_EQ(Log().BranchIndex, (std::vector<ULONG>{2, 2}));
    // All four one-source entities were restored in the order they were added; the selector itself
    // is counted below.
    EXPECT_EQ(Log().Restored, (std::vector<ULONG>{2, 3, 4, 5}));  // the start went on
    // Five counts the selector plus its four units.
    EXPECT_EQ(hal->GetEntityCount(), 5u);
    EXPECT_EQ(platform::PoolLiveCount(SELECTOR_CHAIN_TAG), 0u);
    hal->Release();
}

TEST_F(AudioHalTest, AFailingRestoreStopsTheOthersAndFailsInitWithNothingKept)
{
    TestEntity* ok = TestEntity::New(1, ENTITY_MUTE);
    TestEntity* failing = TestEntity::New(2, ENTITY_MUTE);
    TestEntity* after = TestEntity::New(3, ENTITY_MUTE);
    failing->m_RestoreStatus = STATUS_DEVICE_NOT_CONNECTED;
    // The extra reference keeps the entity alive after the failed Init drops the registry's, so
    // its count can still be read.
    after->AddRef();  // watched after Init
    TestHal* hal = NewHal({ok, failing, after});
    EXPECT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_DEVICE_NOT_CONNECTED);
    // Entity 3 comes after the failure and is never restored.
    EXPECT_EQ(Log().Restored, (std::vector<ULONG>{1, 2}));
    EXPECT_EQ(hal->GetEntityCount(), 0u);
    EXPECT_EQ(after->GetReferenceCount(), 1);  // the registry let go
    // Both pools are empty, so a failed Init leaves no list or name allocation behind.
    EXPECT_EQ(platform::PoolLiveCount(AUDIO_HAL_LIST_TAG), 0u);
    EXPECT_EQ(platform::PoolLiveCount(TEMP_NAME_TAG), 0u);
    after->Release();
    hal->Release();
}

// At a return to D0 every entity is restored past one the device refuses; the first failure is
// what the walk returns.
TEST_F(AudioHalTest, RestoreAtD0GoesPastAFailureAndReturnsTheFirst)
{
    TestEntity* entities[] = {TestEntity::New(1, ENTITY_MUTE), TestEntity::New(2, ENTITY_VOLUME),
                              TestEntity::New(3, ENTITY_SELECTOR), TestEntity::New(4, ENTITY_MUTE)};
    TestHal* hal = NewHal({entities[0], entities[1], entities[2], entities[3]});
    ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    entities[1]->m_RestoreStatus = STATUS_DEVICE_NOT_CONNECTED;
    entities[2]->m_RestoreStatus = STATUS_IO_TIMEOUT;
    Log().Restored.clear();
    // With TRUE the walk goes past entities 2 and 3 and returns the first failure, not the last
    // (STATUS_IO_TIMEOUT).
    EXPECT_EQ(hal->RestoreEntities(TRUE), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Log().Restored, (std::vector<ULONG>{1, 2, 3, 4}));
    Log().Restored.clear();
    // The default walk stops at the first entity that fails.
    EXPECT_EQ(hal->RestoreEntities(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Log().Restored, (std::vector<ULONG>{1, 2}));

    // The power path uses the walk that goes on.
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    // Dropping to D3 first makes the following D0 a return, which triggers the restore.
    hal->PowerChangeState(state);
    Log().Restored.clear();
    state.DeviceState = PowerDeviceD0;
    hal->PowerChangeState(state);
    EXPECT_EQ(Log().Restored, (std::vector<ULONG>{1, 2, 3, 4}));
    hal->Release();
}

// Counts each notification in the int passed as the subscriber's context.
void CountCall(PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); }

TEST_F(AudioHalTest, CallbackObjectServesSubscribersAndLeavesWithItsName)
{
    TestHal* hal = NewHal({});
    ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    WCHAR name[64];
    // The callback object's name is built from the registry's AudioHal address; the test reopens
    // it by this name after Release.
    RtlStringCbPrintfW(name, sizeof name, u"\\Callback\\AudioHalAddr%p", static_cast<AudioHal*>(hal));
    int calls = 0;
    PVOID registration = nullptr;
    ASSERT_EQ(hal->RegisterCallback(CountCall, &calls, &registration), STATUS_SUCCESS);
    EntityChangeMessage message{1, 1, 7, nullptr};
    // Notifying the object reaches the one subscriber exactly once.
    ExNotifyCallback(hal->GetCallbackObject(), &message, nullptr);
    EXPECT_EQ(calls, 1);
    hal->UnregisterCallback(registration);
    // The next registration fails, and RegisterCallback reports it as STATUS_UNSUCCESSFUL.
    platform::CallbackFailNextRegistration();
    EXPECT_EQ(hal->RegisterCallback(CountCall, &calls, &registration), STATUS_UNSUCCESSFUL);
    hal->Release();

    // Opening the name again finds nothing: a later registry at this address starts afresh.
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT reopened = nullptr;
    // With Create FALSE, ExCreateCallback only opens an existing object, so its failure shows
    // Release removed the name.
    EXPECT_FALSE(NT_SUCCESS(ExCreateCallback(&reopened, &attributes, FALSE, TRUE)));
    EXPECT_EQ(platform::CallbackObjectCount(), 0u);
}

TEST_F(AudioHalTest, PowerChangesRestoreOnReturnToD0Only)
{
    TestHal* hal = NewHal({TestEntity::New(1, ENTITY_MUTE)});
    ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    Log().Restored.clear();
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    // A D0 request while already in D0 restores nothing.
    hal->PowerChangeState(state);
    EXPECT_TRUE(Log().Restored.empty());
    state.DeviceState = PowerDeviceD3;
    hal->PowerChangeState(state);
    EXPECT_EQ(hal->GetPowerState(), PowerDeviceD3);
    state.DeviceState = PowerDeviceMaximum;
    // PowerDeviceMaximum is not taken as a state; the registry stays in D3.
    hal->PowerChangeState(state);
    EXPECT_EQ(hal->GetPowerState(), PowerDeviceD3);
    state.DeviceState = PowerDeviceD0;
    hal->PowerChangeState(state);
    EXPECT_EQ(Log().Restored, std::vector<ULONG>{1});
    EXPECT_EQ(hal->GetPowerState(), PowerDeviceD0);

    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(hal->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    IAdapterPowerManagement* power = nullptr;
    // The registry answers the power-management interface; the reference this adds is released at
    // once.
    ASSERT_EQ(hal->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)), STATUS_SUCCESS);
    power->Release();
    hal->Release();
}

TEST_F(AudioHalTest, TopologyNodeSourcesAreCopiedAndClipped)
{
    TestEntity* e = TestEntity::New(1, ENTITY_MUTE);
    const ULONG three[] = {7, 8, 9};
    // A nonzero count with no array is refused.
    EXPECT_EQ(e->SetSources(2, nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(e->SetSources(3, three), STATUS_SUCCESS);
    ULONG count = 8;
    ULONG out[8] = {};
    // With room for 8 the call reports the 3 stored sources and copies all of them.
    ASSERT_EQ(e->GetSources(&count, out), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[2], 9u);
    count = 2;
    out[2] = 0;
    // With room for 2 only two are copied; out[2] keeps the 0 written before the call.
    ASSERT_EQ(e->GetSources(&count, out), STATUS_SUCCESS);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(e->GetSources(nullptr, out), STATUS_INVALID_PARAMETER);

    platform::PoolFailNextWithTag(TOPOLOGY_NODE_TAG);
    // A failed copy leaves no sources, not the previous three.
    EXPECT_EQ(e->SetSources(3, three), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(e->GetSourceCount(), 0u);
    // A zero count with no array is accepted and clears the list.
    EXPECT_EQ(e->SetSources(0, nullptr), STATUS_SUCCESS);
    e->Release();
}

}  // namespace
}  // namespace kvxtest
