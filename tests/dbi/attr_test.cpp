#include "dbi/attr.h"

#include <cstring>

#include "dbi/acckey.h"
#include "kestrion/server.h"
#include "layer_fixture.h"

namespace {

using layer_test::LayerTest;

class AttrTest : public LayerTest {
protected:
    CVID v = 0;
    void SetUp() override {
        LayerTest::SetUp();
        v = make_cv("v");
    }
    static std::string column(const char* col, ATREF at) {
        std::optional<std::string> s;
        EXPECT_TRUE(sqlrt_select_into(std::string("select ") + col + " from attrib where id = ?",
                                      {at.atid}, {SqlOut(s)}));
        return s.value_or("<null>");
    }
    static std::string blob_of(std::string_view bytes) {
        std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
        std::string b{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        return b + std::string(bytes);
    }
};

TEST_F(AttrTest, EveryKindFillsItsColumnAndReadsBack) {
    struct Case {
        AtKind kind;
        const char* text;
        const char* str;
        std::int32_t i;
        double f;
        const char* intval;
        const char* floatval;
        const char* strval;
    } cases[] = {
        {AtKind::Int, "7", "", 7, 0, "7", "<null>", "<null>"},
        {AtKind::Generic, "{1, 2}", "", 0, 0, "<null>", "<null>", "<null>"},
        {AtKind::Float, "2.5", "", 0, 2.5, "<null>", "2.5", "<null>"},
        {AtKind::String, "\"abc\"", "abc", 0, 0, "<null>", "<null>", "abc"},
    };
    DbTransaction t;
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "at" + std::to_string(n++);
        ATREF at = dbat_create(v, name, 42, c.kind, c.text, c.str, c.i, c.f);
        ASSERT_GT(at.atid, 0) << name << " " << emi_gettop(0);
        EXPECT_EQ(column("intval", at), c.intval) << name;
        EXPECT_EQ(column("floatval", at).substr(0, 3), std::string(c.floatval).substr(0, 3));
        EXPECT_EQ(column("strval", at), c.strval) << name;
        dbat_cache_clear(ATREF_NULL);
        EXPECT_EQ(dbat_textval(at), c.text) << name;
        EXPECT_EQ(dbat_owner(at), v);
        EXPECT_EQ(dbat_type(at), 42);
        EXPECT_GT(dbat_mod_time(at), 0);
        EXPECT_EQ(dbat_get_atid(v, name), at);
    }
    EXPECT_EQ(dbat_get_attrs(v, 0), (std::vector<std::string>{"at0", "at1", "at2", "at3"}));
    EXPECT_EQ(dbat_get_attrs(v, 7), std::vector<std::string>{});
    EXPECT_EQ(dbat_get_atid(v, "none"), ATREF_NULL);
    EXPECT_TRUE(t.commit());
}

TEST_F(AttrTest, PutsChangeValueTimeAndTypedColumn) {
    DbTransaction t;
    ATREF at = dbat_create(v, "a", 0, AtKind::Int, "1", "", 1, 0);
    ASSERT_TRUE(dbat_put_val_int(at, "5", 100, 5));
    EXPECT_EQ(column("intval", at), "5");
    EXPECT_EQ(dbat_textval(at), "5");
    EXPECT_EQ(dbat_mod_time(at), 100);
    ASSERT_TRUE(dbat_put_val_float(at, "1.5", 101, 1.5));
    EXPECT_EQ(column("floatval", at), "1.5");
    ASSERT_TRUE(dbat_put_val_gen(at, "{}", 102));
    EXPECT_EQ(dbat_textval(at), "{}");
    std::string hundred(100, 'x');
    ASSERT_TRUE(dbat_put_val_str(at, "\"" + hundred + "\"", 103, hundred));
    EXPECT_EQ(column("strval", at), std::string(72, 'x'));
    EXPECT_EQ(column("textval", at), "\"" + hundred + "\"");
    ASSERT_TRUE(dbat_set_modtime(at, 104));
    EXPECT_EQ(dbat_mod_time(at), 104);
    ASSERT_TRUE(dbat_set_name(at, "b"));
    EXPECT_EQ(dbat_get_atid(v, "b"), at);
    EXPECT_EQ(dbat_get_atid(v, "a"), ATREF_NULL);
    ASSERT_TRUE(dbat_delete(at));
    EXPECT_EQ(dbat_get_atid(v, "b"), ATREF_NULL);
    EXPECT_FALSE(dbat_delete(at));
    EXPECT_EQ(dbat_textval(at), std::nullopt);
    EXPECT_EQ(emi_top(0), MSG_DBAT_BAD_ID);
}

TEST_F(AttrTest, LongValuesShareOneOverflowBuffer) {
    DbTransaction t;
    std::string v63(63, 'a'), v64(64, 'b'), v65(65, 'c'), huge(1025, 'd');
    ATREF a = dbat_create(v, "a", 0, AtKind::Generic, v63, "", 0, 0);
    ATREF b = dbat_create(v, "b", 0, AtKind::Generic, v64, "", 0, 0);
    ATREF c = dbat_create(v, "c", 0, AtKind::Generic, v65, "", 0, 0);
    ATREF d = dbat_create(v, "d", 0, AtKind::Generic, huge, "", 0, 0);
    dbat_cache_clear(ATREF_NULL);
    EXPECT_EQ(dbat_textval(a), v63);
    EXPECT_EQ(dbat_textval(b), v64);
    EXPECT_TRUE(dbat_cache_holds(a, true));
    EXPECT_TRUE(dbat_cache_holds(b, true));
    EXPECT_EQ(dbat_textval(c), v65);  // takes the buffer from b
    EXPECT_TRUE(dbat_cache_holds(c, true));
    EXPECT_TRUE(dbat_cache_holds(b, false));
    EXPECT_FALSE(dbat_cache_holds(b, true));
    EXPECT_EQ(dbat_textval(b), v64);  // read again from the database
    EXPECT_EQ(dbat_textval(d), huge);
    EXPECT_FALSE(dbat_cache_holds(d, true));
}

TEST_F(AttrTest, ARollbackLeavesNoCancelledValueInTheCache) {
    ATREF at;
    {
        DbTransaction t;
        at = dbat_create(v, "a", 0, AtKind::String, "\"old\"", "old", 0, 0);
        ASSERT_TRUE(t.commit());
    }
    // Ordinary and permanent entries alike.
    for (bool perm : {false, true}) {
        dbat_cache_clear(ATREF_NULL);
        if (perm) {
            dbs_set_perm_cache_mode(true);
            ASSERT_TRUE(dbat_get_attrs(v, 0));
            dbs_set_perm_cache_mode(false);
            ASSERT_GT(dbat_cache_perm_count(), 0);
        }
        ATREF created;
        {
            DbTransaction t;
            ASSERT_TRUE(dbat_put_val_str(at, "\"new\"", 5, "new"));
            ASSERT_TRUE(dbat_set_name(at, "b"));
            created = dbat_create(v, "c", 0, AtKind::Int, "1", "", 1, 0);
            ASSERT_EQ(dbat_textval(at), "\"new\"");
            ASSERT_EQ(dbat_get_atid(v, "c"), created);
        }  // cancelled
        EXPECT_EQ(dbat_textval(at), "\"old\"") << perm;
        EXPECT_EQ(dbat_get_atid(v, "a"), at) << perm;
        EXPECT_EQ(dbat_get_atid(v, "b"), ATREF_NULL) << perm;
        EXPECT_EQ(dbat_get_atid(v, "c"), ATREF_NULL) << perm;
        EXPECT_NE(dbat_mod_time(at), 5);
    }
    {
        DbTransaction t;
        ASSERT_TRUE(dbat_delete(at));
    }
    EXPECT_EQ(dbat_get_atid(v, "a"), at);
}

// A rollback while the server is off-line cannot read the permanent entries
// again: the attribute must still be found (and not be made twice) once
// the server is back, for a deleted attribute and a changed one alike.
TEST_F(AttrTest, ARollbackWhileTheServerIsOffLineLosesNoAttribute) {
    ATREF a, b;
    {
        DbTransaction t;
        a = dbat_create(v, "a", 0, AtKind::Int, "1", "", 1, 0);
        b = dbat_create(v, "b", 0, AtKind::Int, "2", "", 2, 0);
        ASSERT_TRUE(t.commit());
    }
    dbs_set_perm_cache_mode(true);
    ASSERT_NE(dbcv_cache_find(v, true), nullptr);
    ASSERT_TRUE(dbat_get_attrs(v, 0));
    dbs_set_perm_cache_mode(false);
    ASSERT_TRUE(dbcv_is_perm_cached(v));
    {
        DbTransaction t;
        ASSERT_TRUE(dbat_delete(a));
        ASSERT_TRUE(dbat_put_val_int(b, "20", 7, 20));
        std::string err;
        ASSERT_TRUE(kst::server_set_mode("tsrv", kst::ServerMode::Offline, &err)) << err;
    }  // cancelled: the work is undone, the entries cannot be read again
    EXPECT_EQ(dbat_get_atid(v, "a"), ATREF_BAD);  // the server says why
    std::string err;
    ASSERT_TRUE(kst::server_set_mode("tsrv", kst::ServerMode::Online, &err)) << err;
    {
        DbTransaction t;  // inside a transaction the rows are read, not trusted to the zone
        EXPECT_EQ(dbat_get_atid(v, "a"), a);
    }
    EXPECT_EQ(dbat_get_atid(v, "a"), a);
    EXPECT_EQ(dbat_get_atid(v, "b"), b);
    EXPECT_EQ(dbat_textval(b), "2");
    EXPECT_EQ(dbat_get_atid(v, "none"), ATREF_NULL);
    DbTransaction t;
    emi_clear(0);
    EXPECT_EQ(dbat_create(v, "a", 0, AtKind::Int, "1", "", 1, 0), ATREF_NULL);
    EXPECT_EQ(emi_top(0), MSG_DBS_DUPLICATE_KEY);  // it exists, and the engine knows it
}

TEST_F(AttrTest, BinaryValues) {
    DbTransaction t;
    ATREF at = dbat_create(v, "a", 0, AtKind::Generic, "1", "", 0, 0);
    EXPECT_FALSE(dbat_has_binval(at));
    EXPECT_EQ(dbat_binval(at), "");
    std::string blob = blob_of(std::string("a\0b", 3));
    ASSERT_TRUE(dbat_set_binval(at, blob + "trailing"));
    EXPECT_TRUE(dbat_has_binval(at));
    EXPECT_EQ(dbat_binval(at), blob);
    EXPECT_FALSE(dbat_set_binval(at, blob.substr(0, 5)));  // shorter than its length says
    ASSERT_TRUE(sqlrt_exec_static("update attrib set binval = ? where id = ?",
                                  {SqlIn::bytes(blob.substr(0, 5)), at.atid}));
    EXPECT_EQ(dbat_binval(at), std::nullopt);
    EXPECT_EQ(emi_top(0), MSG_DBAT_BAD_COMPILED_VALUE);
}

TEST_F(AttrTest, CacheAttrvalsSkipsBuiltinNamesAndLoadsTheRest) {
    DbTransaction t;
    ATREF a = dbat_create(v, "a", 0, AtKind::Int, "1", "", 1, 0);
    dbat_create(v, "b", 0, AtKind::Int, "2", "", 2, 0);
    dbat_cache_clear(ATREF_NULL);
    sqlrt_inject(SqlInjection{-211, 0, "attrib", 0, 5});
    EXPECT_TRUE(dbat_cache_attrvals(v, {"status", "!name", "version"}));
    sqlrt_clear_injections();
    EXPECT_TRUE(dbat_cache_attrvals(v, {"!a", "owner"}));
    EXPECT_TRUE(dbat_cache_holds(a, true));
    sqlrt_inject(SqlInjection{-211, 0, "attrib", 0, 5});
    EXPECT_EQ(dbat_textval(a), "1");  // from the cache
    EXPECT_EQ(dbat_get_atid(v, "zz"), ATREF_BAD);
    sqlrt_clear_injections();
}

TEST_F(AttrTest, PermanentCacheHandOver) {
    {
        DbTransaction t;
        dbat_create(v, "a", 9, AtKind::Int, "1", "", 1, 0);
        ASSERT_TRUE(t.commit());
    }
    dbs_set_perm_cache_mode(true);
    ASSERT_TRUE(dbat_get_attrs(v, 0));
    dbs_set_perm_cache_mode(false);
    auto texts = dbat_get_perm_cache();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "a");
    EXPECT_EQ(texts[2], "1");
    EXPECT_TRUE(texts[0].ends_with(";0;" + std::to_string(v) + ";9") ||
                texts[0].find(";" + std::to_string(v) + ";9") != std::string::npos);
    EXPECT_TRUE(dbat_set_perm_cache(texts));
    EXPECT_EQ(dbat_cache_perm_count(), 1);
    EXPECT_FALSE(dbat_set_perm_cache({"1;2;3", "a", "b"}));

    // A full permanent zone grows by half.
    std::vector<std::string> many;
    for (int i = 1; i <= 1024; ++i)
        many.insert(many.end(), {std::to_string(i) + ";0;1;" + std::to_string(v) + ";0",
                                 "n" + std::to_string(i), "1"});
    EXPECT_TRUE(dbat_set_perm_cache(many));
    EXPECT_EQ(dbat_cache_perm_count(), 1024);
    EXPECT_GE(dbat_cache_capacity(), 1536);
}

TEST_F(AttrTest, APermanentlyCachedOwnerIsAnsweredWithoutAQuery) {
    {
        DbTransaction t;
        dbat_create(v, "a", 0, AtKind::Int, "1", "", 1, 0);
        ASSERT_TRUE(t.commit());
    }
    dbs_set_perm_cache_mode(true);
    ASSERT_NE(dbcv_fetch_cvinfo(v), nullptr);
    ASSERT_TRUE(dbat_get_attrs(v, 0));
    dbs_set_perm_cache_mode(false);
    ASSERT_TRUE(dbcv_is_perm_cached(v));
    sqlrt_inject(SqlInjection{-211, 0, "attrib", 0, 5});
    EXPECT_EQ(dbat_get_atid(v, "missing"), ATREF_NULL);
    EXPECT_GT(dbat_get_atid(v, "a").atid, 0);
    EXPECT_TRUE(emi_empty(0));
    sqlrt_clear_injections();
}

TEST(AttrName, Validity) {
    struct {
        std::string name;
        bool ok;
        int msg;
    } cases[] = {
        {"a.b-c:d", true, 0}, {std::string(32, 'n'), true, 0}, {std::string(33, 'n'), false, 14511},
        {"", false, 14512},   {"a/b", false, 14507},
    };
    for (const auto& c : cases) {
        emi_clear(0);
        EXPECT_EQ(dbat_valid_name(c.name), c.ok) << c.name;
        EXPECT_EQ(emi_top(0), c.msg) << c.name;
    }
    emi_clear(0);
}

}  // namespace
