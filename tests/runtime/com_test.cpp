// Guest COM objects of the host: method tables, checked ids, the shared
// IUnknown, host classes and guest class objects through CoCreateInstance.
#include "runtime/com.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "tests/support/shim_harness.h"

namespace {

// Passed where a guest pointer is expected, to show that an unreadable address gets an error
// result just as null does.
constexpr u32 kNeverCommitted = 0x00001000;
// Fill for out words, so that a call that stores 0 can be told from one that stores nothing.
constexpr u32 kUntouched = 0xDDDDDDDD;

constexpr Guid kIidTest = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kIidOther = {0x0BADF00D, 0x1111, 0x2222, {9, 9, 9, 9, 9, 9, 9, 9}};
constexpr Guid kClsidHost = {0xC1A55001, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr Guid kClsidGuest = {0xC1A55002, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

u32 poke_calls = 0;
// Returns 0 and pops one argument, the object pointer that every method receives first.
void ITest_Poke() {
    ++poke_calls;
    shim_return(0, 1);
}

// Row order fixes the slots: Poke is row 3, so its pointer lies at byte 12 of the method table.
const ShimTable itest_methods[] = {
    {"ITest::QueryInterface", com_query_interface},
    {"ITest::AddRef", com_add_ref},
    {"ITest::Release", com_release},
    {"ITest::Poke", ITest_Poke},
    {nullptr, nullptr},
};

u32 final_releases = 0;
GuestAddress last_final_object = 0;
void* last_final_state = nullptr;
// Records the object and state handed over at the last release, so tests can check both the number
// of final calls and their arguments.
void count_final_release(GuestAddress object, void* state) {
    ++final_releases;
    last_final_object = object;
    last_final_state = state;
}

const ComObjectType kTestType = {"ITest", {&kIidTest}, count_final_release};
// Serves as the wrong type in a lookup; no object is made with it, so it needs no release
// callback.
const ComObjectType kOtherType = {"IOther", {&kIidOther}, nullptr};

GuestAddress put_guid(const Guid& g) { return put_guest_bytes(&g, sizeof g); }
GuestAddress word(u32 value = kUntouched) { return put_guest_bytes(&value, 4); }

// Base fixture for the object tests. Guest memory is reserved before the method table is made,
// because the table lives there, and the ole32 shims are registered so that call() can find them
// by name.
class Com : public testing::Test {
protected:
    void SetUp() override {
        guest_memory_reserve();
        harness_register(ole32_table);
        vtable = com_make_vtable(itest_methods);
        ASSERT_NE(vtable, 0u);
    }

    // The new object starts with a count of one, which the caller owns.
    GuestAddress make(void* state = nullptr) { return com_object_new(vtable, &kTestType, state); }

    // Runs a registered shim by name and also checks the calling convention: the callee must pop
    // exactly the arguments given and keep the preserved registers. These checks do not abort, so
    // the caller still gets the result to examine.
    static ShimCall call(const char* name, std::initializer_list<u32> args) {
        const ShimCall c = run_shim(name, args);
        EXPECT_TRUE(pops_stdcall(c, static_cast<u32>(args.size()))) << name;
        EXPECT_TRUE(c.regs_kept) << name;
        return c;
    }

    GuestAddress vtable = 0;
};

TEST_F(Com, MethodTableSlotsAreTheFirstThunksOfEachName) {
    // "IEarly::Poke" registered before the interface table keeps its thunk.
    static const ShimTable early[] = {{"IEarly::Poke", ITest_Poke}, {nullptr, nullptr}};
    static const ShimTable ilate[] = {
        {"IEarly::Poke", ITest_Poke}, {"ILate::Own", ITest_Poke}, {nullptr, nullptr}};
    shim_register_table(early);
    const u32 early_thunk = shim_thunk_by_name("IEarly::Poke");
    // Making the table registers its names, but a name already known resolves to its first thunk.
    // Slot 0 therefore holds the early thunk, while slot 1 gets the one for the new name.
    const GuestAddress late = com_make_vtable(ilate);
    EXPECT_EQ(guest_read32(late), early_thunk);
    EXPECT_EQ(guest_read32(late + 4), shim_thunk_by_name("ILate::Own"));

    for (u32 j = 0; itest_methods[j].name; ++j)
        EXPECT_EQ(guest_read32(vtable + 4 * j), shim_thunk_by_name(itest_methods[j].name));
    // Made once: asking again neither registers nor allocates anything.
    const u32 shims = shim_count();
    EXPECT_EQ(com_make_vtable(itest_methods), vtable);
    EXPECT_EQ(shim_count(), shims);
}

TEST_F(Com, ObjectsShareTheirMethodTableAndKeepOnlyAnIdInGuestMemory) {
    int state_a = 0, state_b = 0;
    const GuestAddress a = make(&state_a);
    const GuestAddress b = make(&state_b);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(guest_read32(a + kComVtableOffset), vtable);
    EXPECT_EQ(guest_read32(b + kComVtableOffset), vtable);
    EXPECT_EQ(guest_read32(a + kComRefCountOffset), 1u);
    EXPECT_NE(guest_read32(a + kComIdOffset), 0u);
    EXPECT_NE(guest_read32(a + kComIdOffset), guest_read32(b + kComIdOffset));
    EXPECT_EQ(com_object_state(a, &kTestType), &state_a);
    // A null type skips the type check, whereas a type other than the object's own yields no
    // state, as the next line shows.
    EXPECT_EQ(com_object_state(b, nullptr), &state_b);
    EXPECT_EQ(com_object_state(a, &kOtherType), nullptr);
    EXPECT_EQ(com_object_type(a), &kTestType);
    EXPECT_EQ(com_object_live_count(), 2u);

    // A guest call through the table reaches the method's shim.
    poke_calls = 0;
    // Offset 12 is slot 3, Poke; the object address is the single argument pushed for it.
    call_guest(guest_read32(vtable + 12), 1, &a);
    EXPECT_EQ(poke_calls, 1u);
}

TEST_F(Com, ObjectsThatAreNotLiveOnesOfOursAreRefused) {
    const GuestAddress live = make();
    const GuestAddress other = make();
    const GuestAddress forged = make();
    // Flipping bit 20 leaves the low twenty bits alone, so the id still leads to the same entry
    // but no longer matches it.
    guest_write32(forged + kComIdOffset, guest_read32(forged + kComIdOffset) ^ 0x00100000);
    const GuestAddress copied = make();
    // This id is valid, but for an object at another address. The lookup must compare addresses
    // too, or a release here would drop the count of the other object.
    guest_write32(copied + kComIdOffset, guest_read32(other + kComIdOffset));
    // Has a proper method table but was never entered in the host's object list, so a good table
    // pointer alone is not enough.
    const GuestAddress bare = com_make_object(vtable, 12);
    const GuestAddress wild_index = make();
    guest_write32(wild_index + kComIdOffset, 0x000FFFFF);

    const struct {
        const char* what;
        GuestAddress object;
    } cases[] = {
        {"null", 0},
        {"never committed", kNeverCommitted},
        {"generation changed", forged},
        {"id of another object", copied},
        {"made without a host entry", bare},
        {"index past the table", wild_index},
        {"inside a live object", live + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(com_object_state(c.object, nullptr), nullptr);
        EXPECT_EQ(call("ITest::AddRef", {c.object}).eax, 0u);
        EXPECT_EQ(call("ITest::Release", {c.object}).eax, 0u);
        // Starts out as the fill pattern, so reading 0 afterwards proves that the refused query
        // cleared it.
        const GuestAddress ppv = word();
        EXPECT_EQ(call("ITest::QueryInterface", {c.object, put_guid(kIidIUnknown), ppv}).eax,
                  kEPointer);
        EXPECT_EQ(guest_read32(ppv), 0u);
    }
    // Neither the copied id nor the address inside the live object may have changed a real count.
    EXPECT_EQ(com_object_ref_count(live), 1u);
    EXPECT_EQ(com_object_ref_count(other), 1u);
}

TEST_F(Com, ReleaseAtCountZeroDoesNothing) {
    int state = 0;
    const GuestAddress object = make(&state);
    // Saved while the object is live, because the test later writes it into the object that
    // follows.
    const u32 old_id = guest_read32(object + kComIdOffset);
    EXPECT_EQ(call("ITest::AddRef", {object}).eax, 2u);
    EXPECT_EQ(guest_read32(object + kComRefCountOffset), 2u);
    EXPECT_EQ(call("ITest::Release", {object}).eax, 1u);
    final_releases = 0;
    // The count went 1, 2, 1 and now reaches 0, which is the one moment the final callback runs,
    // with the object's address and its host state.
    EXPECT_EQ(call("ITest::Release", {object}).eax, 0u);
    EXPECT_EQ(final_releases, 1u);
    EXPECT_EQ(last_final_object, object);
    EXPECT_EQ(last_final_state, &state);
    EXPECT_EQ(com_object_live_count(), 0u);

    // The guest still holds the old address. Further releases must return 0 without running the
    // callback again, or the state would be given up twice.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("ITest::Release", {object}).eax, 0u);
    EXPECT_EQ(final_releases, 1u);

    // The next object may take the same block and the same entry; the old
    // id, written back by a guest, names nothing.
    const GuestAddress next = make();
    ASSERT_NE(next, 0u);
    EXPECT_NE(guest_read32(next + kComIdOffset), old_id);
    const u32 new_id = guest_read32(next + kComIdOffset);
    // Puts the stale id into the new object. Even if both share a block and an entry, the id
    // differs, so the release finds nothing and the new object keeps its count.
    guest_write32(next + kComIdOffset, old_id);
    EXPECT_EQ(call("ITest::Release", {next}).eax, 0u);
    EXPECT_EQ(final_releases, 1u);
    // With its own id back the object is found again, still with its first reference.
    guest_write32(next + kComIdOffset, new_id);
    EXPECT_EQ(com_object_ref_count(next), 1u);
}

TEST_F(Com, TheGuestsCopyOfTheCountDecidesNothing) {
    const GuestAddress object = make();
    com_object_add_ref(object);
    // The host counts 2 while the guest's word now says 1. If the word were believed, the next
    // release would be the final one; instead it returns 1.
    guest_write32(object + kComRefCountOffset, 1);
    final_releases = 0;
    EXPECT_EQ(call("ITest::Release", {object}).eax, 1u);
    EXPECT_EQ(final_releases, 0u);
    EXPECT_EQ(guest_read32(object + kComRefCountOffset), 1u);
    // The opposite case: the word claims 50 references, yet the host's last one is released and
    // the callback runs.
    guest_write32(object + kComRefCountOffset, 50);
    EXPECT_EQ(call("ITest::Release", {object}).eax, 0u);
    EXPECT_EQ(final_releases, 1u);
}

TEST_F(Com, QueryInterfaceAnswersOnlyTheObjectsOwnInterfaces) {
    const GuestAddress object = make();
    const struct {
        const char* what;
        Guid iid;
        u32 hr;
    } cases[] = {
        {"IUnknown", kIidIUnknown, kSOk},
        {"its own", kIidTest, kSOk},
        {"another object's", kIidOther, kENoInterface},
        {"IClassFactory", kIidIClassFactory, kENoInterface},
    };
    // Starts at the creator's reference. Each successful query adds one, so it ends at 3 after two
    // successes, and the two refusals leave it unchanged.
    u32 count = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GuestAddress ppv = word();
        EXPECT_EQ(call("ITest::QueryInterface", {object, put_guid(c.iid), ppv}).eax, c.hr);
        if (c.hr == kSOk) ++count;
        EXPECT_EQ(guest_read32(ppv), c.hr == kSOk ? object : 0u);
        EXPECT_EQ(com_object_ref_count(object), count);
    }
}

// A missing out pointer, null or unreadable, gives kEPointer. With a usable out pointer but no IID
// the result is kEInvalidArg, and the out word is still cleared. No failure takes a reference.
TEST_F(Com, QueryInterfaceRefusesMissingPointers) {
    const GuestAddress object = make();
    EXPECT_EQ(call("ITest::QueryInterface", {object, put_guid(kIidIUnknown), 0}).eax, kEPointer);
    EXPECT_EQ(call("ITest::QueryInterface", {object, put_guid(kIidIUnknown), kNeverCommitted}).eax,
              kEPointer);
    const GuestAddress ppv = word();
    EXPECT_EQ(call("ITest::QueryInterface", {object, 0, ppv}).eax, kEInvalidArg);
    EXPECT_EQ(guest_read32(ppv), 0u);
    EXPECT_EQ(com_object_ref_count(object), 1u);
}

TEST_F(Com, AnUnknownInterfaceIsLoggedOnce) {
    const GuestAddress object = make();
    testing::internal::CaptureStderr();
    // Three equal refusals must produce a single line. The exact comparison needs a fresh record
    // of logged ids, since the same IID is also refused in an earlier test.
    for (int i = 0; i < 3; ++i)
        call("ITest::QueryInterface", {object, put_guid(kIidOther), word()});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[ole32] ITest::QueryInterface({0BADF00D-1111-2222-0909-090909090909}): "
              "no such interface\n");
}

// Host factories: the test's class makes an ITest object.
const Guid* factory_iid = nullptr;
// Copied during the call, because the pointer need not stay valid after the factory returns; the
// pointer itself is later only compared with null.
Guid factory_iid_copy{};
GuestAddress factory_ppv = 0;
// Holds what the out word contained on entry; 0 instead of the fill pattern shows that
// CoCreateInstance clears it before calling the factory.
u32 factory_saw_in_ppv = kUntouched;
// A factory is a plain function pointer and cannot reach the fixture, so the test stores the
// method table here before creating anything.
GuestAddress factory_vtable = 0;

// Records its arguments before the null check, so that a call without an out pointer can be
// examined too.
u32 test_factory(const Guid* iid, GuestAddress ppv) {
    factory_iid = iid;
    if (iid) factory_iid_copy = *iid;
    factory_ppv = ppv;
    if (!ppv) return kEPointer;
    factory_saw_in_ppv = guest_read32(ppv);
    const GuestAddress object = com_object_new(factory_vtable, &kTestType, nullptr);
    guest_write32(ppv, object);
    return kSOk;
}

// Returns a distinctive value, so a creation that wrongly reached the second registration would
// show it in eax.
u32 second_factory(const Guid*, GuestAddress) { return 0x12345; }

TEST_F(Com, CoCreateInstanceServesHostClasses) {
    factory_vtable = vtable;
    com_register_class(kClsidHost, test_factory);
    com_register_class(kClsidHost, second_factory);  // the first registration wins
    const GuestAddress ppv = word();
    // The arguments are class id, outer object, context, interface id and out pointer, in the
    // order of the COM function.
    const ShimCall c =
        call("CoCreateInstance", {put_guid(kClsidHost), 0, 1, put_guid(kIidTest), ppv});
    EXPECT_EQ(c.eax, kSOk);
    EXPECT_EQ(factory_ppv, ppv);
    EXPECT_EQ(factory_saw_in_ppv, 0u);
    ASSERT_NE(factory_iid, nullptr);
    EXPECT_TRUE(guid_equal(factory_iid_copy, kIidTest));
    const GuestAddress object = guest_read32(ppv);
    EXPECT_EQ(com_object_type(object), &kTestType);

    // No IID and no out pointer reach the factory as none.
    EXPECT_EQ(call("CoCreateInstance", {put_guid(kClsidHost), 0, 1, 0, 0}).eax, kEPointer);
    EXPECT_EQ(factory_iid, nullptr);
    EXPECT_EQ(factory_ppv, 0u);
}

TEST_F(Com, HostClassesPastSixteenAreDropped) {
    // Makes one class more than fits, told apart by data2. The ids numbered 0 to kMaxHostClasses -
    // 1 are found and the last one is dropped without an error to the caller.
    for (u32 i = 0; i < kMaxHostClasses + 1; ++i) {
        Guid clsid = kClsidHost;
        clsid.data2 = static_cast<u16>(i);
        com_register_class(clsid, second_factory);
    }
    Guid last = kClsidHost;
    last.data2 = kMaxHostClasses - 1;
    EXPECT_EQ(com_find_class(last), second_factory);
    last.data2 = kMaxHostClasses;
    EXPECT_EQ(com_find_class(last), nullptr);
}

// A class nobody registered and a null class id both give the same error and a log line, while an
// unreadable id is a bad argument and logs nothing. The out word is cleared in all three cases.
TEST_F(Com, CoCreateInstanceWithoutAClass) {
    const struct {
        const char* what;
        GuestAddress rclsid;
        u32 hr;
        const char* log;
    } cases[] = {
        {"unknown class", put_guid(kClsidGuest), kRegdbEClassNotReg,
         "[ole32] CoCreateInstance({C1A55002-0000-0000-C000-000000000046}): no such class on "
         "this host\n"},
        {"null class", 0, kRegdbEClassNotReg,
         "[ole32] CoCreateInstance((null)): no such class on this host\n"},
        {"unreadable class", kNeverCommitted, kEInvalidArg, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GuestAddress ppv = word();
        testing::internal::CaptureStderr();
        const ShimCall r = call("CoCreateInstance", {c.rclsid, 0, 1, put_guid(kIidTest), ppv});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(r.eax, c.hr);
        EXPECT_EQ(guest_read32(ppv), 0u);
    }
    // The class is unknown here as well, but the unusable out pointer decides the result.
    EXPECT_EQ(call("CoCreateInstance", {put_guid(kClsidGuest), 0, 1, 0, kNeverCommitted}).eax,
              kEPointer);
}

// A class object as the guest makes one, its methods played by shims.
struct FakeClass {
    u32 add_refs = 0;
    u32 releases = 0;
    u32 factory_releases = 0;
    u32 creates = 0;
    u32 qi_hr = kSOk;
    // Makes QueryInterface report success yet store a null factory.
    bool qi_answers_null = false;
    Guid qi_iid{};
    u32 create_args[3] = {};
    GuestAddress factory = 0;
};
FakeClass fake;

// Argument 1 is the object, so the interface id is argument 2 and the out pointer argument 3. The
// factory address is stored only for a scripted success without the null flag; otherwise 0 is.
void Fake_QueryInterface() {
    guid_read(shim_arg(2), &fake.qi_iid);
    guest_write32(shim_arg(3), fake.qi_hr == kSOk && !fake.qi_answers_null ? fake.factory : 0);
    shim_return(fake.qi_hr, 3);
}
void Fake_AddRef() {
    ++fake.add_refs;
    shim_return(fake.add_refs, 1);
}
// Splits the count by object, so a test can see that creation gives back the factory and leaves
// the registered class object alone.
void Fake_Release() {
    if (shim_arg(1) == fake.factory) {
        ++fake.factory_releases;
    } else {
        ++fake.releases;
    }
    shim_return(0, 1);
}
// Skips the object in argument 1 and keeps arguments 2 to 4: outer object, interface id, out
// pointer. The value stored through the last is a marker, not an address of a real object.
void Fake_CreateInstance() {
    ++fake.creates;
    for (u32 i = 0; i < 3; ++i) fake.create_args[i] = shim_arg(2 + i);
    if (shim_arg(4)) guest_write32(shim_arg(4), 0xFACE0B1E);
    shim_return(kSOk, 4);
}

// The slots follow the order of IClassFactory, so CreateInstance is in slot 3, where a caller of
// that interface looks for it.
const ShimTable fake_methods[] = {
    {"Fake::QueryInterface", Fake_QueryInterface},
    {"Fake::AddRef", Fake_AddRef},
    {"Fake::Release", Fake_Release},
    {"Fake::CreateInstance", Fake_CreateInstance},
    {nullptr, nullptr},
};

// Adds a class object and a factory played by the shims. The global record is reset before the
// factory address is stored, since the reset would otherwise wipe it.
class GuestClasses : public Com {
protected:
    void SetUp() override {
        Com::SetUp();
        fake = FakeClass{};
        const GuestAddress methods = com_make_vtable(fake_methods);
        class_object = com_make_object(methods, 8);
        fake.factory = com_make_object(methods, 8);
    }

    // Registers the fixture's class object under the given id; a pcookie of 0 is accepted and
    // means that no cookie is reported.
    u32 register_class(const Guid& clsid, GuestAddress pcookie) {
        return call("CoRegisterClassObject", {put_guid(clsid), class_object, 1, 0, pcookie}).eax;
    }

    GuestAddress class_object = 0;
};

TEST_F(GuestClasses, RegisteredClassesAreCreatedThroughTheirFactories) {
    const GuestAddress cookie = word();
    EXPECT_EQ(register_class(kClsidGuest, cookie), kSOk);
    EXPECT_EQ(guest_read32(cookie), 0x100u);
    EXPECT_EQ(fake.add_refs, 1u);

    const GuestAddress riid = put_guid(kIidTest);
    const GuestAddress ppv = word();
    scratch_alloc(4);  // the area exists, so its mark is a real one
    // Creation may use scratch memory for its own arguments; an equal mark afterwards shows that
    // it gave all of it back.
    const u32 mark = scratch_mark();
    EXPECT_EQ(call("CoCreateInstance", {put_guid(kClsidGuest), 0x0E0E0E0E, 1, riid, ppv}).eax,
              kSOk);
    EXPECT_EQ(scratch_mark(), mark);
    EXPECT_TRUE(guid_equal(fake.qi_iid, kIidIClassFactory));
    EXPECT_EQ(fake.creates, 1u);
    // The guest's arguments are passed on unchanged; the interface id is even the same guest
    // address, not a copy.
    EXPECT_EQ(fake.create_args[0], 0x0E0E0E0Eu);
    EXPECT_EQ(fake.create_args[1], riid);
    EXPECT_EQ(fake.create_args[2], ppv);
    EXPECT_EQ(guest_read32(ppv), 0xFACE0B1Eu);
    // The factory obtained for this creation is released once, while the registration keeps its
    // reference to the class object.
    EXPECT_EQ(fake.factory_releases, 1u);
    EXPECT_EQ(fake.releases, 0u);

    // A second registration gets the next cookie; revoking releases the
    // class object once and only once.
    const GuestAddress cookie2 = word();
    EXPECT_EQ(register_class(kClsidHost, cookie2), kSOk);
    EXPECT_EQ(guest_read32(cookie2), 0x101u);
    EXPECT_EQ(call("CoRevokeClassObject", {0x100}).eax, kSOk);
    EXPECT_EQ(fake.releases, 1u);
    EXPECT_EQ(call("CoRevokeClassObject", {0x100}).eax, kCoEObjNotReg);
    EXPECT_EQ(fake.releases, 1u);
    // With its only registration revoked the class is unknown again, although the other class is
    // still registered.
    EXPECT_EQ(call("CoCreateInstance", {put_guid(kClsidGuest), 0, 1, riid, word()}).eax,
              kRegdbEClassNotReg);
}

// A failing query passes its own error on, and a success without a factory is turned into
// kENoInterface. In both cases nothing is created or released, as there is no factory to call.
TEST_F(GuestClasses, AFactoryThatCannotBeHadEndsTheCreation) {
    register_class(kClsidGuest, 0);
    const struct {
        const char* what;
        u32 qi_hr;
        bool null_factory;
        u32 hr;
    } cases[] = {
        {"QueryInterface fails", kENoInterface, false, kENoInterface},
        {"QueryInterface answers no factory", kSOk, true, kENoInterface},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.qi_hr = c.qi_hr;
        fake.qi_answers_null = c.null_factory;
        const GuestAddress ppv = word();
        EXPECT_EQ(
            call("CoCreateInstance", {put_guid(kClsidGuest), 0, 1, put_guid(kIidTest), ppv}).eax,
            c.hr);
        EXPECT_EQ(guest_read32(ppv), 0u);
        EXPECT_EQ(fake.creates, 0u);
        EXPECT_EQ(fake.factory_releases, 0u);
    }
}

TEST_F(GuestClasses, RegistrationRefusesBadArgumentsAndAFullTable) {
    EXPECT_EQ(call("CoRegisterClassObject", {0, class_object, 1, 0, 0}).eax, kEInvalidArg);
    EXPECT_EQ(call("CoRegisterClassObject", {put_guid(kClsidGuest), 0, 1, 0, 0}).eax, kEInvalidArg);
    // Arguments are refused before a reference is taken, so the class object has nothing to undo.
    EXPECT_EQ(fake.add_refs, 0u);

    // The same class id is registered each time: duplicates are accepted, and each takes an entry
    // of its own.
    for (u32 i = 0; i < 512; ++i) ASSERT_EQ(register_class(kClsidGuest, 0), kSOk);
    const GuestAddress cookie = word();
    testing::internal::CaptureStderr();
    EXPECT_EQ(register_class(kClsidGuest, cookie), kEOutOfMemory);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ole32] CoRegisterClassObject: more than 512 classes\n");
    // A refused registration leaves the cookie word alone and, as the next line shows, takes no
    // 513th reference.
    EXPECT_EQ(guest_read32(cookie), kUntouched);
    EXPECT_EQ(fake.add_refs, 512u);
    // A freed entry is taken again, with a fresh cookie.
    EXPECT_EQ(call("CoRevokeClassObject", {0x100 + 7}).eax, kSOk);
    EXPECT_EQ(register_class(kClsidGuest, cookie), kSOk);
    // Cookies 0x100 to 0x2FF went to the first 512 registrations, so this one gets 0x300. The
    // refused attempt used up none, and the revoked 0x107 does not come back with its entry.
    EXPECT_EQ(guest_read32(cookie), 0x100u + 512);
}

}  // namespace
