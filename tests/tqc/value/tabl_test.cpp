// Tables: lookup, defaults, eviction, deletion, the index under churn, copy,
// assignment and the cast from a composite.
#include "tqc/value/tabl.h"

#include <cmath>
#include <random>
#include <set>

#include "tqc/value/dary.h"
#include "value_fixture.h"

namespace {

// Checks a table value through its lookups, its text form and, in places, its block fields. Each
// test builds a table from a key and a value template or reads one from text, changes it, and
// compares what is left. The text form matters most, because it shows the size bound, the last
// evicted position, the default and the order of entries, which lookups alone would hide. Failed
// lookups are told apart by the message on top of the message stack. Values live in the memory
// context of the base fixture, except where a copy between two contexts is tested.
class TablTest : public ValueTest {
protected:
    // The defaults give text keys and integer values. The new table has no entries and a size
    // bound of 0, which lets it grow freely.
    DVAL table(const char* key_tmpl = "L", const char* value_tmpl = "A") {
        DVAL k = read(key_tmpl), v = read(value_tmpl), t{};
        EXPECT_TRUE(tabl_make(ctx.id(), &t, &k, &v));
        return t;
    }
    // Creates the entry or overwrites the existing one, since lookup returns the value slot in
    // both cases. A fatal failure here leaves only this helper, so the calling test goes on.
    void put(DVAL* t, const DVAL& key, int v) {
        DVAL* slot = tabl_lookup(t, &key, true);
        ASSERT_NE(slot, nullptr);
        dval_set(slot, BT_INTEGER, F_INIT, MTXID_BAD, v);
    }
    std::string keys(const DVAL& t) {
        DVAL k{};
        EXPECT_TRUE(tabl_get_column(true, ctx.id(), &t, &k));
        return text(k);
    }
};

TEST_F(TablTest, LookupDefaultAndCreate) {
    DVAL t = table();
    DVAL x = str("x");
    // A table without entries reports a message of its own; the same miss on a filled table below
    // gives MSG_TABLE_NO_ELEMENT.
    EXPECT_EQ(tabl_lookup(&t, &x, false), nullptr);
    EXPECT_EQ(emi_top(0), MSG_TABLE_UNINIT);
    // Creating adds the key at once with an uninitialized value, so the entry already counts in
    // the size.
    DVAL* v = tabl_lookup(&t, &x, true);
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(is_init(v));
    EXPECT_EQ(tabl_size(&t), 1);
    DVAL y = str("y");
    EXPECT_EQ(tabl_lookup(&t, &y, false), nullptr);
    EXPECT_EQ(emi_top(0), MSG_TABLE_NO_ELEMENT);
    DVAL d = num(-1);
    ASSERT_TRUE(tabl_set_default(&t, &d));
    // With a default set, a miss returns the default but adds no entry: the key stays absent for
    // tabl_exists and does not show in the text below.
    DVAL* got = tabl_lookup(&t, &y, false);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(dval_get_ival(got), -1);
    EXPECT_TRUE(tabl_exists(&t, &x));
    EXPECT_FALSE(tabl_exists(&t, &y));
    // The default may be set from itself.
    ASSERT_TRUE(tabl_set_default(&t, got));
    // Read from the left: bound 0 and last evicted position -1, default a-1, keys from 1 up to but
    // not including 2, which is one entry, then the values with the same bounds. The lone A at the
    // end is the value of x, still uninitialized.
    EXPECT_EQ(text(t), "n0,-1a-1m2,1Ll1,xm2,1AA");
}

TEST_F(TablTest, SizeBoundEvictsRoundRobin) {
    DVAL t = table();
    ASSERT_TRUE(tabl_set_size(&t, 2));
    int i = 0;
    for (const char* k : {"a", "b", "c"}) put(&t, str(k), ++i);
    // The third key finds the table full and takes position 0, so c replaces a and stands before
    // b. The next, d, takes position 1, and e wraps round to position 0 again.
    EXPECT_EQ(keys(t), "m3,1Ll1,cl1,b");
    put(&t, str("d"), ++i);
    EXPECT_EQ(keys(t), "m3,1Ll1,cl1,d");
    EXPECT_EQ(tabl_block(&t)->lastdel, 1);
    put(&t, str("e"), ++i);
    EXPECT_EQ(tabl_block(&t)->lastdel, 0);
    EXPECT_EQ(keys(t), "m3,1Ll1,el1,d");
    DVAL e = str("e");
    EXPECT_EQ(dval_get_ival(tabl_lookup(&t, &e, false)), 5);
}

TEST_F(TablTest, DeleteMovesTheLastEntry) {
    DVAL t = table();
    put(&t, str("first"), 1);
    put(&t, str("second"), 2);
    put(&t, str("third"), 3);
    DVAL k = str("first"), r{};
    ASSERT_TRUE(tabl_delete(ctx.id(), &t, &k, &r));
    EXPECT_EQ(dval_get_ival(&r), 1);
    // The last entry fills the hole, so the order changes from first, second, third to third,
    // second. The index must follow the move, which the lookup of third checks.
    EXPECT_EQ(keys(t), "m3,1Ll5,thirdl6,second");
    ASSERT_TRUE(tabl_delete(ctx.id(), &t, &k, nullptr));  // absent: nothing happens
    EXPECT_EQ(tabl_size(&t), 2);
    DVAL third = str("third");
    EXPECT_EQ(dval_get_ival(tabl_lookup(&t, &third, false)), 3);
    DVAL un = table();
    EXPECT_TRUE(tabl_delete(ctx.id(), &un, &k, nullptr));
}

// The one-entry cache must not outlive a deletion, nor confuse types.
TEST_F(TablTest, IntegralKeysAndTheirCache) {
    DVAL t = table("A", "A");
    put(&t, num(5), 50);
    DVAL five = num(5);
    EXPECT_EQ(dval_get_ival(tabl_lookup(&t, &five, false)), 50);
    // The repeated lookup is the one that the cache can answer; after the deletion the same key
    // must miss.
    EXPECT_EQ(dval_get_ival(tabl_lookup(&t, &five, false)), 50);
    ASSERT_TRUE(tabl_delete(ctx.id(), &t, &five, nullptr));
    EXPECT_EQ(tabl_lookup(&t, &five, false), nullptr);
    EXPECT_EQ(emi_top(0), MSG_TABLE_NO_ELEMENT);

    DVAL g = table("O", "A");
    // The same number 5 under two type codes makes two keys, so comparing the number alone would
    // merge them.
    DVAL gi = read("oa5"), gt = read("oj5");
    put(&g, gi, 1);
    put(&g, gt, 2);
    EXPECT_EQ(tabl_size(&g), 2);
    EXPECT_EQ(dval_get_ival(tabl_lookup(&g, &gi, false)), 1);
    EXPECT_EQ(dval_get_ival(tabl_lookup(&g, &gt, false)), 2);
}

// A text key looked up again is found at its last position without a hash;
// the key there is compared whole, so a prefix, a longer key, a miss or an
// entry moved by a deletion is never taken for it.
TEST_F(TablTest, TextKeysFoundAgainAtTheirLastPosition) {
    DVAL t = table();
    put(&t, str("ab"), 1);
    put(&t, str("a"), 2);
    put(&t, str("abc"), 3);
    DVAL ab = str("ab"), a = str("a"), abc = str("abc"), b = str("b");
    // Gives -1 for a miss, which no entry here holds as its value.
    auto value = [&](DVAL* key) {
        DVAL* v = tabl_lookup(&t, key, false);
        return v != nullptr ? dval_get_ival(v) : -1;
    };
    EXPECT_TRUE(tabl_exists(&t, &ab));
    EXPECT_EQ(value(&ab), 1);
    EXPECT_EQ(value(&a), 2);
    EXPECT_EQ(value(&abc), 3);
    EXPECT_FALSE(tabl_exists(&t, &b));
    EXPECT_EQ(value(&abc), 3);
    // "abc", the last entry, moves into the place of "ab".
    ASSERT_TRUE(tabl_delete(ctx.id(), &t, &ab, nullptr));
    EXPECT_FALSE(tabl_exists(&t, &ab));
    EXPECT_EQ(value(&abc), 3);
    // By now abc is at position 0 and a at position 1. Deleting abc moves a to position 0, so both
    // remembered positions are out of date.
    ASSERT_TRUE(tabl_delete(ctx.id(), &t, &abc, nullptr));
    EXPECT_FALSE(tabl_exists(&t, &abc));
    EXPECT_EQ(value(&a), 2);
    put(&t, str("abc"), 4);
    EXPECT_EQ(value(&abc), 4);
    EXPECT_EQ(tabl_size(&t), 2);
}

// Keys are the same key exactly when their text forms are equal.
TEST_F(TablTest, KeyEqualityFollowsTheTextForm) {
    DVAL f = table("K", "A");
    put(&f, dval_float(0.0f), 1);
    put(&f, dval_float(-0.0f), 2);
    put(&f, dval_float(std::nanf("")), 3);
    put(&f, dval_float(-std::nanf("1")), 4);
    // Zero and minus zero differ, and so do NaNs of opposite sign. The payload of a NaN does not
    // count: the NaN built from "2" finds entry 3.
    EXPECT_EQ(tabl_size(&f), 4);
    DVAL nan = dval_float(std::nanf("2"));
    EXPECT_EQ(dval_get_ival(tabl_lookup(&f, &nan, false)), 3);

    DVAL s = table();
    // The explicit length keeps the zero byte in the key; a comparison that stopped there would
    // take it for "a".
    put(&s, str(std::string_view("a\0b", 3)), 1);
    put(&s, str("a"), 2);
    EXPECT_EQ(tabl_size(&s), 2);

    DVAL c = table("p2AL", "A");
    DVAL k1 = read("p2a1l1,x"), k2 = read("p2a1l1,x"), k3 = read("p2a1l1,y");
    put(&c, k1, 1);
    put(&c, k3, 3);
    EXPECT_EQ(dval_get_ival(tabl_lookup(&c, &k2, false)), 1);
    EXPECT_EQ(tabl_size(&c), 2);
}

// Random insertions and deletions against a reference: every key is found at
// its entry, whatever the index had to shift.
TEST_F(TablTest, IndexSurvivesChurn) {
    DVAL t = table("A", "A");
    // The fixed seed makes each run take the same steps. With 20000 steps over 3000 keys,
    // deletions often hit absent keys and insertions often overwrite.
    std::mt19937 rng(7);
    std::set<int> ref;
    for (int step = 0; step < 20000; ++step) {
        int k = static_cast<int>(rng() % 3000);
        DVAL key = num(k);
        if (rng() % 3 == 0) {
            ASSERT_TRUE(tabl_delete(ctx.id(), &t, &key, nullptr));
            ref.erase(k);
        } else {
            // The value follows from the key, so a lookup that lands on a wrong entry shows as a
            // wrong value.
            put(&t, key, k * 2);
            ref.insert(k);
        }
    }
    ASSERT_EQ(tabl_size(&t), static_cast<int>(ref.size()));
    for (int k : ref) {
        DVAL key = num(k);
        DVAL* v = tabl_lookup(&t, &key, false);
        ASSERT_NE(v, nullptr) << k;
        EXPECT_EQ(dval_get_ival(v), k * 2);
    }
    DVAL back = read(text(t));
    EXPECT_EQ(text(back), text(t));
}

TEST_F(TablTest, KeyAtAndClear) {
    DVAL t = table();
    DVAL r{};
    EXPECT_FALSE(tabl_key_at(ctx.id(), &t, 0, &r));
    EXPECT_EQ(emi_top(0), MSG_TABLE_UNINIT);
    put(&t, str("k"), 1);
    ASSERT_TRUE(tabl_key_at(ctx.id(), &t, 0, &r));
    EXPECT_EQ(text(r), "l1,k");
    // Positions count from 0 here, though the text form shows bounds from 1, so position 1 is
    // already past the single entry.
    EXPECT_FALSE(tabl_key_at(ctx.id(), &t, 1, &r));
    EXPECT_EQ(emi_top(0), MSG_ARRAY_UNINIT_ELEMENT);
    ASSERT_TRUE(tabl_set_size(&t, 5));
    ASSERT_TRUE(tabl_clear(&t));
    // Clearing keeps the bound of 5 and both templates; the bounds 1,1 show that no entries are
    // left.
    EXPECT_EQ(text(t), "n5,-1Qm1,1Lm1,1A");
    DVAL k = str("k");
    EXPECT_EQ(tabl_lookup(&t, &k, false), nullptr);
}

// t = t[k]: the source is a value inside the destination.
TEST_F(TablTest, CopyAndAssignFromOwnValue) {
    for (bool copy : {true, false}) {
        DVAL t = read("n0,-1Qm2,1Ll1,am2,1NLAn0,-1Qm2,1Ll1,bm2,1Aa7");
        DVAL a = str("a");
        DVAL* inner = tabl_lookup(&t, &a, false);
        ASSERT_NE(inner, nullptr);
        // The inner table must be kept or copied out before the old content of t is released, in
        // both modes.
        ASSERT_TRUE(dutl_assign(&t, inner, copy));
        EXPECT_EQ(text(t), "n0,-1Qm2,1Ll1,bm2,1Aa7");
    }
    DVAL src = read("n3,-1Qm2,1Ll1,am2,1Aa1"), copy{};
    {
        MtxScope other(MTX_OPEN());
        DVAL dst{};
        ASSERT_TRUE(dutl_dup(other.id(), &src, &dst));
        DVAL a = str("a");
        put(&dst, a, 9);
        // The second copy is made while the other context is still open and compared after its
        // scope has ended, so it may not share storage with dst.
        ASSERT_TRUE(dutl_dup(ctx.id(), &dst, &copy));
    }
    EXPECT_EQ(text(src), "n3,-1Qm2,1Ll1,am2,1Aa1");
    EXPECT_EQ(text(copy), "n3,-1Qm2,1Ll1,am2,1Aa9");
}

TEST_F(TablTest, CastFromComposite) {
    DVAL target = table();
    // Elements alternate key and value: four of them make the entries a to 1 and b to 2. Five
    // leave a key without a value, and an integer in a key place does not fit the text template.
    DVAL ok = read("p4l1,aa1l1,ba2");
    DVAL* r = tabl_from_cpst(ctx.id(), &ok, &target);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(text(*r), "n0,-1Qm3,1Ll1,al1,bm3,1Aa1a2");
    DVAL odd = read("p5l1,aa1l1,ba2a3");
    EXPECT_EQ(tabl_from_cpst(ctx.id(), &odd, &target), nullptr);
    EXPECT_EQ(emi_top(0), MSG_TABLE_ODD_COUNT);
    DVAL bad = read("p2a1a2");
    EXPECT_EQ(tabl_from_cpst(ctx.id(), &bad, &target), nullptr);
    EXPECT_EQ(emi_top(0), MSG_TABLE_CAST_MISMATCH);
}

TEST_F(TablTest, SizeAndDump) {
    DVAL t = read("n0,-1Qm2,1Aa1m2,1Aa2");
    // The sum comes to 236 for this one-entry table.
    EXPECT_EQ(dutl_data_size(&t), 48 + 12 + 2 * (40 + 4 * 12));
    std::string out;
    dutl_dump(&t, 0, out);
    EXPECT_NE(out.find("size = 1, max = 0, lastdel = -1"), std::string::npos) << out;
}

}  // namespace
