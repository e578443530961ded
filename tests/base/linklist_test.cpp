#include "base/linklist.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

// A list that is destroyed at the end of the test.
struct List {
    Linklist_t* list = nullptr;
    explicit List(const char* name = "test") { EXPECT_TRUE(Linklist_Create(&list, name)); }
    ~List() {
        if (list) Linklist_Destroy(&list);
    }
    operator Linklist_t*() const { return list; }
};

const char* current(Linklist_t* list) {
    void* data = nullptr;
    return Linklist_GetCurrent(list, &data) ? static_cast<const char*>(data) : nullptr;
}

std::vector<std::string> texts(Linklist_t* list) {
    std::vector<std::string> out;
    Linklist_ForEach(list, [&](void* data) {
        out.emplace_back(static_cast<const char*>(data));
        return 0;
    });
    return out;
}

char a[] = "a", b[] = "b", c[] = "c";

}  // namespace

TEST(Linklist, InvalidHandlesFailWithEexist) {
    List list;
    Linklist_t* same = list;
    errno = 0;
    EXPECT_FALSE(Linklist_Create(&same, "again"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(same, list.list);
    EXPECT_TRUE(Linklist_IsValid(list));

    Linklist_t* none = nullptr;
    EXPECT_EQ(Linklist_Count(none), -1);
    for (bool ok : {Linklist_Append(none, a), Linklist_GoFirst(none), Linklist_Clear(none),
                    Linklist_Destroy(&none), Linklist_MoveAll(list, none)}) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(errno, EEXIST);
    }

    Linklist_t* gone = nullptr;
    ASSERT_TRUE(Linklist_Create(&gone, "gone"));
    ASSERT_TRUE(Linklist_Append(gone, a));
    EXPECT_TRUE(Linklist_Destroy(&gone));
    EXPECT_EQ(gone, nullptr);
}

TEST(Linklist, NavigationKeepsPositionOnFailure) {
    List list;
    EXPECT_TRUE(Linklist_GoFirst(list));  // empty: still succeeds, no current
    EXPECT_EQ(current(list), nullptr);
    EXPECT_EQ(errno, ENOENT);

    for (char* s : {a, b, c}) ASSERT_TRUE(Linklist_Append(list, s));
    EXPECT_STREQ(current(list), "a");  // the first append became current
    EXPECT_EQ(Linklist_Count(list), 3);

    ASSERT_TRUE(Linklist_GoLast(list));
    errno = 0;
    EXPECT_FALSE(Linklist_GoNext(list));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(current(list), "c");

    EXPECT_TRUE(Linklist_GoPrev(list));
    EXPECT_STREQ(current(list), "b");
    for (int n : {-1, 3}) {
        EXPECT_FALSE(Linklist_GoNth(list, n));
        EXPECT_STREQ(current(list), "b");
    }
    void* data = nullptr;
    EXPECT_TRUE(Linklist_GetNth(list, 2, &data));
    EXPECT_EQ(data, c);
    EXPECT_TRUE(Linklist_GetFirst(list, &data));
    EXPECT_EQ(data, a);
    EXPECT_FALSE(Linklist_GetPrev(list, &data));
}

TEST(Linklist, DeleteAndInsertMoveTheCurrentPosition) {
    List list;
    for (char* s : {a, b, c}) ASSERT_TRUE(Linklist_Append(list, s));
    ASSERT_TRUE(Linklist_GoNth(list, 1));
    ASSERT_TRUE(Linklist_DeleteCurrent(list));  // middle: the next becomes current
    EXPECT_STREQ(current(list), "c");
    ASSERT_TRUE(Linklist_DeleteCurrent(list));  // last: no current afterwards
    EXPECT_EQ(current(list), nullptr);
    EXPECT_FALSE(Linklist_DeleteCurrent(list));
    EXPECT_EQ(errno, ENOENT);

    // Without a current element an insertion appends.
    ASSERT_TRUE(Linklist_InsertBefore(list, c));
    EXPECT_EQ(texts(list), (std::vector<std::string>{"a", "c"}));

    // Before the current element, which stays current.
    ASSERT_TRUE(Linklist_GoLast(list));
    ASSERT_TRUE(Linklist_InsertBefore(list, b));
    EXPECT_EQ(texts(list), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_STREQ(current(list), "c");
    ASSERT_TRUE(Linklist_GoFirst(list));
    ASSERT_TRUE(Linklist_InsertBefore(list, c));
    EXPECT_EQ(texts(list), (std::vector<std::string>{"c", "a", "b", "c"}));

    ASSERT_TRUE(Linklist_Clear(list));
    EXPECT_EQ(Linklist_Count(list), 0);
    EXPECT_EQ(current(list), nullptr);
}

TEST(Linklist, OwnedCopiesAreIndependentAndNeverOverread) {
    List list;
    char source[] = "hello";
    ASSERT_TRUE(Linklist_InsertBeforeCopy(list, source, sizeof source));
    source[0] = 'J';
    EXPECT_STREQ(current(list), "hello");  // the only, current and owning node
    std::size_t size = 0;
    EXPECT_TRUE(Linklist_GetCurrentSize(list, &size));
    EXPECT_EQ(size, sizeof source);

    // Asking for more than the copy holds gives its bytes and zeros.
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_TRUE(Linklist_CopyCurrent(list, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(buffer[15], 0);

    ASSERT_TRUE(Linklist_AppendCopy(list, nullptr, 4));  // no source: zeros
    ASSERT_TRUE(Linklist_GoLast(list));
    EXPECT_STREQ(current(list), "");

    // Popping an owned copy by pointer would hand out freed memory.
    void* data = nullptr;
    EXPECT_FALSE(Linklist_PopLast(list, &data));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Linklist_Count(list), 2);
    ASSERT_TRUE(Linklist_PopLastCopy(list, buffer, 4));
    ASSERT_TRUE(Linklist_PopLastCopy(list, buffer, 3));
    EXPECT_EQ(std::string(buffer, 3), "hel");
    EXPECT_FALSE(Linklist_PopLastCopy(list, buffer, 3));
    EXPECT_EQ(errno, ENOENT);

    ASSERT_TRUE(Linklist_Append(list, a));
    EXPECT_FALSE(Linklist_GetCurrentSize(list, &size));  // borrowed
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(Linklist_PopLast(list, &data));
    EXPECT_EQ(data, a);
}

TEST(Linklist, SearchesStartAtTheCurrentElement) {
    List list;
    char ab[] = "ab", abc[] = "abc";
    for (char* s : {a, ab, b, abc}) ASSERT_TRUE(Linklist_Append(list, s));

    EXPECT_FALSE(Linklist_FindString(list, "zz"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(current(list), "abc");  // a failed search leaves the last current

    EXPECT_TRUE(Linklist_FindString(list, "ab"));
    EXPECT_EQ(current(list), ab);
    EXPECT_TRUE(Linklist_FindPrefixFrom(list, "abx", 2));  // the current one matches
    EXPECT_EQ(current(list), ab);
    ASSERT_TRUE(Linklist_GoNext(list));
    EXPECT_TRUE(Linklist_FindPrefixFrom(list, "abx", 2));
    EXPECT_EQ(current(list), abc);
    EXPECT_FALSE(Linklist_FindPrefix(list, "a", 0));

    EXPECT_TRUE(Linklist_FindData(list, b));
    EXPECT_EQ(current(list), b);
    auto longer_than_one = [](const void* element, const void*) {
        return std::strlen(static_cast<const char*>(element)) > 1 ? 0 : 1;
    };
    EXPECT_TRUE(Linklist_FindFrom(list, longer_than_one, nullptr));
    EXPECT_EQ(current(list), abc);
}

TEST(Linklist, CopyAndMoveBetweenLists) {
    List from("from"), to("to");
    char block[] = "owned";
    ASSERT_TRUE(Linklist_AppendCopy(from, block, sizeof block));
    ASSERT_TRUE(Linklist_Append(from, a));

    ASSERT_TRUE(Linklist_MoveCurrentTo(from, to));
    EXPECT_STREQ(current(from), "a");
    void* copy = nullptr;
    ASSERT_TRUE(Linklist_GetFirst(to, &copy));
    EXPECT_STREQ(static_cast<char*>(copy), "owned");
    std::size_t size = 0;
    EXPECT_TRUE(Linklist_GetCurrentSize(to, &size));
    EXPECT_EQ(size, sizeof block);

    ASSERT_TRUE(Linklist_CopyCurrentTo(from, to));  // a borrowed pointer stays one
    void* data = nullptr;
    ASSERT_TRUE(Linklist_GetLast(to, &data));
    EXPECT_EQ(data, a);

    ASSERT_TRUE(Linklist_CopyAll(to, from));
    EXPECT_EQ(texts(from), (std::vector<std::string>{"a", "owned", "a"}));
    ASSERT_TRUE(Linklist_GoNth(from, 1));
    ASSERT_TRUE(Linklist_GetCurrent(from, &data));
    EXPECT_NE(data, copy);  // a fresh copy, not the other list's block

    ASSERT_TRUE(Linklist_MoveAll(from, to));
    EXPECT_EQ(Linklist_Count(from), 0);
    EXPECT_EQ(texts(to), (std::vector<std::string>{"owned", "a", "a", "owned", "a"}));
    EXPECT_FALSE(Linklist_CopyAll(from, to));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Linklist_MoveAll(from, to));
    EXPECT_EQ(errno, ENOENT);
}

TEST(Linklist, ForEachCountsZerosAndDumpPrintsEveryNode) {
    List list("names");
    EXPECT_EQ(Linklist_ForEach(list, [](void*) { return 0; }), -1);
    ASSERT_TRUE(Linklist_Append(list, nullptr));
    char block[] = "x";
    ASSERT_TRUE(Linklist_AppendCopy(list, block, 2));
    EXPECT_EQ(Linklist_ForEach(list, [](void* data) { return data ? 1 : 0; }), 1);

    testkit::CaptureFd out(1);
    EXPECT_TRUE(Linklist_Dump(list));
    Linklist_t* none = nullptr;
    EXPECT_FALSE(Linklist_Dump(none));
    std::string text = out.finish();
    EXPECT_EQ(text.substr(0, text.find("Data:")),
              "*** Dump for Linklist_t \"names\"\n    Node: 000 (");
    EXPECT_NE(text.find("Copy? FALSE) *\n    Node: 001 (Data: 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("Copy?  TRUE)\n*** Dump for Linklist_t \"names\" done\n"
                        "*** Dump failed, bad Linklist_t!\n"),
              std::string::npos)
        << text;
}
