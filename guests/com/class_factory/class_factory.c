// A class object of the guest's own: an IClassFactory with hand-made method
// tables, registered with CoRegisterClassObject, whose counters are made by
// CoCreateInstance. Every object must be released exactly once, and the
// factory's count must come back to where it started.
#include "../com_guest.h"

// Runs a COM class from registration to revocation, with the guest supplying both the factory and
// the objects. CoCreateInstance finds the registered factory and calls through its method table;
// factory_create takes a slot from a static pool, and counter_query decides whether the caller
// gets it. The structs tally queries, releases, creations and destructions, and guest_main prints
// them so that a lost or doubled reference shows. The factory must be registered before a creation
// can succeed, and creation is tried again after it is revoked.
static const GUID CLSID_Counter = {
    0x5A1E0001, 0x2B2B, 0x4C4C, {0x8D, 0x8D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
static const GUID IID_ICounter = {
    0x5A1E0002, 0x2B2B, 0x4C4C, {0x8D, 0x8D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
// Differs from the counter's IDs only in data1, and neither query method answers to it.
static const GUID IID_Missing = {
    0x5A1E00FF, 0x2B2B, 0x4C4C, {0x8D, 0x8D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};

// ICounter: IUnknown, then Add.
typedef struct Counter Counter;
// The order is the binary interface: callers pick a method by its position, so the three of
// IUnknown come first and self is the first argument.
typedef struct {
    HRESULT(WINAPI* QueryInterface)(Counter* self, const GUID* iid, void** out);
    ULONG(WINAPI* AddRef)(Counter* self);
    ULONG(WINAPI* Release)(Counter* self);
    int(WINAPI* Add)(Counter* self, int amount);
} CounterMethods;

// The table pointer has to stay the first field, because a COM caller reads it from the start of
// the object.
struct Counter {
    const CounterMethods* methods;
    ULONG refs;
    int total;
    // Set by factory_create and cleared by the last release; it alone decides whether a slot can
    // be reused.
    int in_use;
    int destroyed;  // times the count reached 0
};

typedef struct Factory Factory;
// Follows IClassFactory's order, since CoCreateInstance calls these by position.
typedef struct {
    HRESULT(WINAPI* QueryInterface)(Factory* self, const GUID* iid, void** out);
    ULONG(WINAPI* AddRef)(Factory* self);
    ULONG(WINAPI* Release)(Factory* self);
    HRESULT(WINAPI* CreateInstance)(Factory* self, void* outer, const GUID* iid, void** out);
    HRESULT(WINAPI* LockServer)(Factory* self, BOOL lock);
} FactoryMethods;

struct Factory {
    const FactoryMethods* methods;
    ULONG refs;
    int queries;
    int releases;
    int creations;
};

#define POOL 4
static Counter pool[POOL];

// A match hands out self with a reference added, which the caller must release. A refusal clears
// out and leaves the count alone.
static HRESULT WINAPI counter_query(Counter* self, const GUID* iid, void** out) {
    if (guid_same(iid, &IID_IUnknown) || guid_same(iid, &IID_ICounter)) {
        *out = self;
        self->methods->AddRef(self);
        return S_OK;
    }
    *out = 0;
    return E_NOINTERFACE;
}

static ULONG WINAPI counter_add_ref(Counter* self) { return ++self->refs; }

// The last release only marks the slot free. The memory is static, so guest_main can still read
// destroyed afterwards.
static ULONG WINAPI counter_release(Counter* self) {
    // refs is unsigned, so one release too many would wrap to a huge count instead of going
    // negative.
    CHECK(self->refs > 0);
    if (--self->refs == 0) {
        self->destroyed++;
        self->in_use = 0;
    }
    return self->refs;
}

static int WINAPI counter_add(Counter* self, int amount) { return self->total += amount; }

static const CounterMethods counter_methods = {counter_query, counter_add_ref, counter_release,
                                               counter_add};

static HRESULT WINAPI factory_query(Factory* self, const GUID* iid, void** out) {
    self->queries++;
    if (guid_same(iid, &IID_IUnknown) || guid_same(iid, &IID_IClassFactory)) {
        *out = self;
        self->methods->AddRef(self);
        return S_OK;
    }
    *out = 0;
    return E_NOINTERFACE;
}

static ULONG WINAPI factory_add_ref(Factory* self) { return ++self->refs; }

// Nothing is freed at zero, as the factory is static; the count and tally are all that change.
static ULONG WINAPI factory_release(Factory* self) {
    self->releases++;
    CHECK(self->refs > 0);
    return --self->refs;
}

// Each failure leaves out null. An outer object is refused before the pool is searched, so it uses
// no slot and adds no creation.
static HRESULT WINAPI factory_create(Factory* self, void* outer, const GUID* iid, void** out) {
    *out = 0;
    if (outer) return CLASS_E_NOAGGREGATION;
    Counter* c = 0;
    for (int i = 0; i < POOL && !c; i++)
        if (!pool[i].in_use) c = &pool[i];
    // The out of memory code, returned when all four slots are in use.
    if (!c) return (HRESULT)0x8007000E;
    // Counted before the interface is asked for, so a refused IID still adds one.
    self->creations++;
    c->methods = &counter_methods;
    // The count goes 1, 2, 1 when the interface is granted and 1, 0 when it is refused. destroyed
    // is not reset here, so it adds up over a slot's reuses.
    c->refs = 1;
    c->total = 0;
    c->in_use = 1;
    // The usual shape: the new object answers for the interface asked, and
    // the creator's own reference goes, so a refused IID frees it at once.
    HRESULT hr = c->methods->QueryInterface(c, iid, out);
    c->methods->Release(c);
    return hr;
}

static HRESULT WINAPI factory_lock(Factory* self, BOOL lock) {
    (void)self;
    (void)lock;
    return S_OK;
}

static const FactoryMethods factory_methods = {factory_query, factory_add_ref, factory_release,
                                               factory_create, factory_lock};

// Starts with one reference, the guest's own, which is the count to get back to after revoking.
static Factory factory = {&factory_methods, 1, 0, 0, 0};

// Keeps the low byte of each character, enough for ASCII, and stops at 63; a GUID's 38 characters
// fit.
static void print_wide(const OLECHAR* text) {
    char narrow[64];
    int n = 0;
    while (text[n] && n < 63) {
        narrow[n] = (char)text[n];
        n++;
    }
    narrow[n] = 0;
    guest_print("%s", narrow);
}

int guest_main(void) {
    CHECK_EQ(CoInitialize(0), S_OK);

    OLECHAR text[40];
    // 38 characters with braces and dashes, plus the terminator.
    CHECK_EQ(StringFromGUID2(&CLSID_Counter, text, 40), 39);
    guest_print("class ");
    print_wide(text);
    guest_print("\n");
    GUID parsed;
    CHECK_EQ(CLSIDFromString(text, &parsed), S_OK);
    CHECK(guid_same(&parsed, &CLSID_Counter));

    // Starts non-null so that the printed pointer shows whether the failed call cleared it.
    void* out = (void*)1;
    HRESULT hr = CoCreateInstance(&CLSID_Counter, 0, CLSCTX_INPROC_SERVER, &IID_ICounter, &out);
    guest_print("before registration: 0x%08lX, out %p\n", (unsigned long)hr, out);

    DWORD cookie = 0;
    hr = CoRegisterClassObject(&CLSID_Counter, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                               &cookie);
    guest_print("registered: 0x%08lX, cookie 0x%lX, factory count %lu\n", (unsigned long)hr,
                (unsigned long)cookie, factory.refs);

    Counter* a = 0;
    Counter* b = 0;
    CHECK_EQ(CoCreateInstance(&CLSID_Counter, 0, CLSCTX_INPROC_SERVER, &IID_ICounter, (void**)&a),
             S_OK);
    // Asks for IUnknown but keeps a Counter pointer. That works because counter_query returns the
    // same object for both interfaces.
    CHECK_EQ(CoCreateInstance(&CLSID_Counter, 0, CLSCTX_INPROC_SERVER, &IID_IUnknown, (void**)&b),
             S_OK);
    if (!a || !b) return guest_checks_failed();
    CHECK(a != b);
    a->methods->Add(a, 5);
    guest_print("first counter: 5 + 7 = %d\n", a->methods->Add(a, 7));
    b->methods->Add(b, 40);
    guest_print("second counter: 40 + 2 = %d, count %lu\n", b->methods->Add(b, 2), b->refs);
    CHECK_EQ(a->methods->Release(a), 0ul);
    CHECK_EQ(b->methods->Release(b), 0ul);
    guest_print("released: destroyed %d and %d times\n", a->destroyed, b->destroyed);

    Counter* refused = (Counter*)1;
    hr = CoCreateInstance(&CLSID_Counter, 0, CLSCTX_INPROC_SERVER, &IID_Missing, (void**)&refused);
    int destroyed = 0;
    // With a in slot 0 and b in slot 1 both released, the refused object takes slot 0 again: 2 + 1
    // makes 3.
    for (int i = 0; i < POOL; i++) destroyed += pool[i].destroyed;
    guest_print("missing interface: 0x%08lX, out %p, %d objects destroyed in all\n",
                (unsigned long)hr, (void*)refused, destroyed);

    // Any non-null outer will do, since factory_create tests only for its presence.
    hr = CoCreateInstance(&CLSID_Counter, &factory, CLSCTX_INPROC_SERVER, &IID_ICounter, &out);
    guest_print("aggregation: 0x%08lX\n", (unsigned long)hr);

    guest_print("factory: %d creations, %d queries, %d releases, count %lu\n", factory.creations,
                factory.queries, factory.releases, factory.refs);

    // Ends the registration, and with it whatever references it held on the factory.
    CHECK_EQ(CoRevokeClassObject(cookie), S_OK);
    guest_print("revoked: factory count %lu, again 0x%08lX\n", factory.refs,
                (unsigned long)CoRevokeClassObject(cookie));
    hr = CoCreateInstance(&CLSID_Counter, 0, CLSCTX_INPROC_SERVER, &IID_ICounter, &out);
    guest_print("after revoking: 0x%08lX\n", (unsigned long)hr);

    BSTR s = SysAllocString(text);
    CHECK(s != 0);
    if (s) {
        // A BSTR keeps its length in bytes just before the text, without the terminator: 38
        // characters give 76.
        guest_print("BSTR of %lu bytes: ", ((const DWORD*)s)[-1]);
        print_wide(s);
        guest_print("\n");
        SysFreeString(s);
    }

    CoUninitialize();
    return guest_checks_failed();
}
