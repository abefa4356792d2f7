/*
 * Tests a doubly linked list of opaque pointers: insertion at either end and before a node,
 * popping and peeking, indexed and typed reads, unlinking during a walk, moving a node between
 * lists, pool tags and allocation failures, and use at raised IRQL. The fixture initialises the
 * list before each test and drains it afterwards. Its Contents helper checks the forward chain
 * against the backward links, head, tail and count every time a test looks at the list, so each
 * expectation also checks the list's structure.
 */
#include <gtest/gtest.h>

#include <vector>

#include "adapter/ObjectList.h"
#include "platform/nt/Irql.h"
#include "platform/nt/Pool.h"
#include "platform/nt/PoolHost.h"

namespace {

// Four distinct addresses used as element values; the tests only compare them for identity.
int g_a, g_b, g_c, g_x;
PVOID A = &g_a;
PVOID B = &g_b;
PVOID C = &g_c;
PVOID X = &g_x;

class ObjectListTest : public ::testing::Test {
protected:
    // Init must run before any other call; every test relies on starting from an empty list.
    void SetUp() override { m_list.Init(); }
    void TearDown() override
    {
        // Drains whatever a test left, so each test ends with the list empty.
        PVOID data;
        while (m_list.PopHead(&data)) {
        }
    }

    // The elements front to back, after checking that the backward links, head, tail and count
    // all agree with the forward chain.
    static std::vector<PVOID> Contents(ObjectList& list)
    {
        std::vector<PVOID> forward;
        ObjectListNode* cursor = list.GetHeadNode();
        PVOID data = nullptr;
        while (list.Next(&cursor, &data)) {
            forward.push_back(data);
        }
        std::vector<PVOID> backward;
        // Rebuilds the order from the tail through the m_pPrev links, inserting at the front, so
        // it compares element by element with the forward walk.
        for (ObjectListNode* n = list.m_pTail; n != nullptr; n = n->m_pPrev) {
            backward.insert(backward.begin(), n->m_pData);
        }
        EXPECT_EQ(forward, backward);
        EXPECT_EQ(list.GetCount(), static_cast<LONG>(forward.size()));
        // Head and tail must be null together: one set without the other would mean an unlinked
        // end.
        EXPECT_EQ(list.m_pHead == nullptr, list.m_pTail == nullptr);
        EXPECT_EQ(list.IsEmpty(), forward.empty());
        if (list.m_pHead != nullptr) {
            EXPECT_EQ(list.m_pHead->m_pPrev, nullptr);
            EXPECT_EQ(list.m_pTail->m_pNext, nullptr);
        }
        return forward;
    }
    std::vector<PVOID> Contents() { return Contents(m_list); }

    ObjectList m_list;
};

TEST_F(ObjectListTest, InsertsAtBothEndsAndBeforeNodes)
{
    ObjectListNode* nodeA = m_list.Append(A);
    ObjectListNode* nodeC = m_list.Append(C);
    ASSERT_NE(nodeA, nullptr);
    ASSERT_NE(nodeC, nullptr);
    // Before a later node: just in front of it.
    ASSERT_NE(m_list.InsertBefore(nodeC, B), nullptr);
    EXPECT_EQ(Contents(), (std::vector<PVOID>{A, B, C}));
    // Before the head, or before no node at all: at the front.
    ASSERT_NE(m_list.InsertBefore(nodeA, X), nullptr);
    EXPECT_EQ(Contents(), (std::vector<PVOID>{X, A, B, C}));
    // A null position behaves like Prepend, so C lands at the front; the same value may appear
    // twice, each time in its own node.
    ASSERT_NE(m_list.InsertBefore(nullptr, C), nullptr);
    ASSERT_NE(m_list.Prepend(B), nullptr);
    EXPECT_EQ(Contents(), (std::vector<PVOID>{B, C, X, A, B, C}));
}

TEST_F(ObjectListTest, PopHeadOfTheOnlyElementEmptiesTheList)
{
    m_list.Append(A);
    PVOID data = nullptr;
    // A null out pointer is refused before anything is unlinked, which the count of 1 confirms.
    EXPECT_FALSE(m_list.PopHead(nullptr));
    EXPECT_EQ(m_list.GetCount(), 1);
    ASSERT_TRUE(m_list.PopHead(&data));
    EXPECT_EQ(data, A);
    EXPECT_EQ(m_list.m_pHead, nullptr);
    EXPECT_EQ(m_list.m_pTail, nullptr);
    EXPECT_EQ(m_list.GetCount(), 0);
    EXPECT_FALSE(m_list.PopHead(&data));
    // The list is usable again afterwards.
    m_list.Append(B);
    m_list.Append(C);
    ASSERT_TRUE(m_list.PopHead(&data));
    EXPECT_EQ(Contents(), (std::vector<PVOID>{C}));
}

TEST_F(ObjectListTest, PeeksAndIndexedReads)
{
    // The sentinel X shows which reads clear the out value on failure (the peeks) and which leave
    // it untouched (GetAt).
    PVOID data = X;
    EXPECT_FALSE(m_list.PeekTail(&data));
    EXPECT_EQ(data, nullptr);  // cleared on an empty list
    data = X;
    EXPECT_FALSE(m_list.PeekHead(&data));
    EXPECT_EQ(data, nullptr);
    EXPECT_FALSE(m_list.PeekHead(nullptr));

    m_list.Append(A);
    m_list.Append(B);
    m_list.Append(C);
    ASSERT_TRUE(m_list.PeekHead(&data));
    EXPECT_EQ(data, A);
    ASSERT_TRUE(m_list.PeekTail(&data));
    EXPECT_EQ(data, C);
    ASSERT_TRUE(m_list.GetAt(1, &data));
    EXPECT_EQ(data, B);
    data = X;
    EXPECT_FALSE(m_list.GetAt(3, &data));  // index == count
    EXPECT_EQ(data, X);
    // The largest ULONG index is refused like any other out-of-range index.
    EXPECT_FALSE(m_list.GetAt(0xFFFFFFFFu, &data));
    EXPECT_EQ(data, X);
    EXPECT_FALSE(m_list.GetAt(0, nullptr));  // a missing out pointer is refused, not written through
    EXPECT_EQ(Contents(), (std::vector<PVOID>{A, B, C}));  // reads unlink nothing

    // A null cursor means the walk has already ended, so Next returns false without touching the
    // list.
    ObjectListNode* cursor = nullptr;
    EXPECT_FALSE(m_list.Next(&cursor, &data));
}

TEST_F(ObjectListTest, RemoveNodeWhileWalking)
{
    m_list.Append(A);
    m_list.Append(B);
    m_list.Append(C);
    m_list.Append(X);
    // Drop B and X (the tail) during one walk, then the head.
    ObjectListNode* cursor = m_list.GetHeadNode();
    while (cursor != nullptr) {
        // The node is taken before Next moves the cursor on, so removing it cannot break the walk:
        // the cursor already points at the successor.
        ObjectListNode* node = cursor;
        PVOID data;
        m_list.Next(&cursor, &data);
        if (data == B || data == X) {
            m_list.RemoveNode(node);
        }
    }
    EXPECT_EQ(Contents(), (std::vector<PVOID>{A, C}));
    m_list.RemoveNode(m_list.GetHeadNode());
    EXPECT_EQ(Contents(), (std::vector<PVOID>{C}));
    m_list.RemoveNode(m_list.GetHeadNode());
    EXPECT_EQ(Contents(), (std::vector<PVOID>{}));
    // Removing a null node is a no-op and leaves the count at zero.
    m_list.RemoveNode(nullptr);  // nothing to unlink
    EXPECT_EQ(m_list.GetCount(), 0);
}

TEST_F(ObjectListTest, NodesComeFromNonPagedPoolAndFailureLeavesTheListUnchanged)
{
    ObjectListNode* node = m_list.Append(A);
    ULONG tag = 0;
    POOL_TYPE type{};
    SIZE_T size = 0;
    ASSERT_TRUE(platform::PoolQueryBlock(node, &tag, &type, &size));
    // The block's tag, pool type and size are checked as raw values against the list's allocation.
    EXPECT_EQ(tag, 0x0073694Cu);
    EXPECT_EQ(type, NonPagedPoolNx);
    EXPECT_EQ(size, 24u);

    // The next three allocations with the list's tag fail, so each of the three inserts below
    // meets a failure and must return null with A still the only element.
    platform::PoolFailNextWithTag(MakePoolTag("Lis\0"), 3);
    EXPECT_EQ(m_list.Append(B), nullptr);
    EXPECT_EQ(m_list.Prepend(B), nullptr);
    EXPECT_EQ(m_list.InsertBefore(node, B), nullptr);
    EXPECT_EQ(Contents(), (std::vector<PVOID>{A}));
}

// A node moves to another list's tail on its own memory: nothing is allocated, so the move holds
// when no node could be; both lists stay whole whichever node moves.
TEST_F(ObjectListTest, MovingANodeToAnotherListAllocatesNothing)
{
    ObjectList other;
    other.Init();
    ObjectListNode* nodeA = m_list.Append(A);
    ObjectListNode* nodeB = m_list.Append(B);
    ObjectListNode* nodeC = m_list.Append(C);
    // Any node allocation would fail from here on, so the moves below can only succeed if they
    // reuse the nodes.
    platform::PoolFailNextWithTag(MakePoolTag("Lis\0"), 3);
    m_list.MoveNodeToTail(nodeB, &other);  // from the middle into an empty list
    EXPECT_EQ(Contents(), (std::vector<PVOID>{A, C}));
    EXPECT_EQ(Contents(other), (std::vector<PVOID>{B}));
    m_list.MoveNodeToTail(nodeC, &other);  // the tail
    m_list.MoveNodeToTail(nodeA, &other);  // the only one
    EXPECT_EQ(Contents(), (std::vector<PVOID>{}));
    EXPECT_EQ(Contents(other), (std::vector<PVOID>{B, C, A}));
    EXPECT_EQ(other.m_pTail, nodeA);
    // Clears the armed failures before draining other, so later tests start without any.
    platform::PoolClearFailures();
    PVOID data;
    while (other.PopHead(&data)) {
    }
}

TEST_F(ObjectListTest, TypedReadsAnswerNullWhereTheUntypedOnesAnswerFalse)
{
    // On an empty list every typed read returns null instead of false.
    EXPECT_EQ(m_list.GetAt<int>(0), nullptr);
    EXPECT_EQ(m_list.PeekHead<int>(), nullptr);
    EXPECT_EQ(m_list.PeekTail<int>(), nullptr);
    EXPECT_EQ(m_list.PopHead<int>(), nullptr);
    // For an empty list, begin equals end, so a range-for over it runs zero times.
    EXPECT_FALSE(m_list.Items<int>().begin() != m_list.Items<int>().end());

    m_list.Append(&g_a);
    m_list.Append(&g_b);
    m_list.Append(&g_c);
    EXPECT_EQ(m_list.GetAt<int>(0), &g_a);
    // The element type may be const-qualified.
    EXPECT_EQ(m_list.GetAt<const int>(2), &g_c);
    EXPECT_EQ(m_list.GetAt<int>(3), nullptr);  // index == count
    EXPECT_EQ(m_list.GetAt<int>(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(m_list.PeekHead<int>(), &g_a);
    EXPECT_EQ(m_list.PeekTail<int>(), &g_c);
    EXPECT_EQ(m_list.PopHead<int>(), &g_a);
    EXPECT_EQ(Contents(), (std::vector<PVOID>{B, C}));
}

TEST_F(ObjectListTest, ItemsWalkFrontToBackAndSurviveRemovingTheCurrentNode)
{
    m_list.Append(A);
    m_list.Append(B);
    m_list.Append(C);
    m_list.Append(X);
    std::vector<PVOID> seen;
    for (int* item : m_list.Items<int>()) {
        seen.push_back(item);
        // The walk has already stepped past the current node, so unlinking it is safe.
        if (item == &g_b || item == &g_x) {
            // Finds the current item's node by a linear search from the head, because the range
            // yields data, not nodes.
            ObjectListNode* node = m_list.GetHeadNode();
            while (node->Data<int>() != item) {
                node = node->m_pNext;
            }
            m_list.RemoveNode(node);
        }
    }
    EXPECT_EQ(seen, (std::vector<PVOID>{A, B, C, X}));
    EXPECT_EQ(Contents(), (std::vector<PVOID>{A, C}));
}

TEST_F(ObjectListTest, ReadableAtDispatchLevel)
{
    m_list.Append(A);
    m_list.Append(B);
    KIRQL old;
    // The peek, pop and append all run at DISPATCH_LEVEL, where only non-paged memory may be
    // touched. The old IRQL is restored before Contents runs.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PVOID data = nullptr;
    EXPECT_TRUE(m_list.PeekTail(&data));
    EXPECT_TRUE(m_list.PopHead(&data));
    EXPECT_NE(m_list.Append(C), nullptr);
    KeLowerIrql(old);
    EXPECT_EQ(Contents(), (std::vector<PVOID>{B, C}));
}

}  // namespace
