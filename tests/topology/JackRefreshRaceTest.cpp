/*
 * Checks that a jack query, made as a KS property request for pin 1, answers with one consistent
 * set of records when a refresh replaces the terminal's records right after the count is read.
 * RefreshAfterCountOutput swaps in m_Next on the first GetJackCount after it is armed. Each case
 * compares the reply with the After set: a byte-count word, a record count, then seven words per
 * record. A buffer too small for the new set must be refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/topology/TopologyFixture.h"

namespace kvxtest {
namespace {

// Colour is 0x10 plus the mapping, so records from the Before and After sets differ in the bytes
// the test compares.
JackRecord RaceJack(ULONG mapping, ULONG connected)
{
    JackRecord j{};
    j.ChannelMapping = mapping;
    j.Color = 0x10 + mapping;
    j.ConnectionType = 2;
    j.GeoLocation = 3;
    j.GenLocation = 4;
    j.PortConnection = 5;
    j.IsConnected = connected;
    return j;
}

// An output terminal whose records are replaced, once, right after a caller has read their count:
// a jack refresh on the status path landing between the two reads of a jack query.
class RefreshAfterCountOutput : public OutputTerminalEntity {
public:
    RefreshAfterCountOutput(PUNKNOWN outer, ULONG id) : OutputTerminalEntity(outer, id) {}

    NTSTATUS GetJackCount(PULONG pCount, ULONG ulOutput) override
    {
        const NTSTATUS status = OutputTerminalEntity::GetJackCount(pCount, ulOutput);
        // The flag is cleared before Init, so the replacement happens exactly once per arming.
        if (m_bArmed) {
            m_bArmed = false;
            const ULONG kind = ENDPOINT_KIND_HEADPHONES;
            EXPECT_EQ(Init(1, 1, &kind, static_cast<ULONG>(m_Next.size()), m_Next.data()), STATUS_SUCCESS);
        }
        return status;
    }

    bool m_bArmed = false;
    std::vector<JackRecord> m_Next;
};

class JackRefreshRaceTest : public TopologyFixture {};

TEST_F(JackRefreshRaceTest, AJackQueryAnswersTheSetItReadWhenARefreshLandsBetweenCountAndRecords)
{
    struct Case {
        const char* What;
        std::vector<JackRecord> Before;
        std::vector<JackRecord> After;
        ULONG BufferBytes;
        NTSTATUS Status;
        ULONG ReplyBytes;
    };
    const Case cases[] = {
        {"two jacks become one: one record, no stale slot", {RaceJack(3, 1), RaceJack(12, 1)}, {RaceJack(4, 0)}, 64,
         STATUS_SUCCESS, 36},
        {"one jack becomes two: both new records", {RaceJack(3, 1)}, {RaceJack(5, 1), RaceJack(6, 0)}, 64,
         STATUS_SUCCESS, 64},
        {"one jack becomes two in a buffer sized for one: refused as short", {RaceJack(3, 1)},
         {RaceJack(5, 1), RaceJack(6, 0)}, 36, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        auto* output = NewObject<RefreshAfterCountOutput>(2u);
        const ULONG kind = ENDPOINT_KIND_HEADPHONES;
        ASSERT_EQ(output->Init(1, 1, &kind, static_cast<ULONG>(c.Before.size()), c.Before.data()), STATUS_SUCCESS);
        output->m_Next = c.After;
        ASSERT_EQ(Install({NewInput(1, ENDPOINT_KIND_STREAM), output}), STATUS_SUCCESS);
        // The terminal is armed only after Install, so only the query below can trigger the swap.
        output->m_bArmed = true;
        const ULONG pin = 1;
        // The 0xCC fill makes any byte inside the reply that the query leaves unwritten fail the
        // memcmp.
        std::vector<uint8_t> value(c.BufferBytes, 0xCC);
        const host::KsResult r = Browser().Property(m_filter, host::KsTarget::Filter(), KSPROPSETID_Jack, 1,
                                                    KSPROPERTY_TYPE_GET, value.data(), c.BufferBytes, &pin, 4);
        // A cleared flag proves the refresh really landed inside the query.
        EXPECT_FALSE(output->m_bArmed);
        EXPECT_EQ(r.Status, c.Status);
        if (c.Status == STATUS_SUCCESS) {
            ASSERT_EQ(r.Bytes, c.ReplyBytes);
            std::vector<ULONG> expected = {c.ReplyBytes, static_cast<ULONG>(c.After.size())};
            for (const JackRecord& j : c.After) {
                expected.insert(expected.end(), {j.ChannelMapping, j.Color, j.ConnectionType, j.GeoLocation,
                                                 j.GenLocation, j.PortConnection, j.IsConnected});
            }
            // Example: one record gives 2 + 7 = 9 words, which is 36 bytes; two records give 2 +
            // 14 = 16 words, which is 64 bytes.
            ASSERT_EQ(expected.size() * sizeof(ULONG), c.ReplyBytes);
            EXPECT_EQ(std::memcmp(value.data(), expected.data(), c.ReplyBytes), 0);
        }
        Uninstall();
    }
}

}  // namespace
}  // namespace kvxtest
