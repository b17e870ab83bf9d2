/* A whole status handler that needs no library at all (no DT_NEEDED): the export
 * "CreateDeployStatusHandler" hands out one static handler object whose slots, in the contract's
 * order, accept every report. Built without the C library and without the sanitizers in every
 * build, it is the library users build as "plain C": the system loader's trace mode lists no
 * object for it ("statically linked"), though it maps what the process preloads. */
#include <stdint.h>

typedef struct Handler Handler;
typedef struct {
    int32_t (*queryInterface)(Handler* self, const void* iid, void** object);
    uint32_t (*addRef)(Handler* self);
    uint32_t (*release)(Handler* self);
    uint16_t (*reports[4])(Handler* self, const void* status);
    uint16_t (*onlineReports[4])(Handler* self, const uint16_t* uri, const void* status);
    uint16_t (*requestExternalReboot)(Handler* self);
} Slots;
struct Handler {
    const Slots* slots;
};

static const int32_t kPointerMissing = (int32_t)0x80004003; /* E_POINTER */

static int32_t QueryInterface(Handler* self, const void* iid, void** object) {
    (void)iid;
    if (object == 0) return kPointerMissing;
    *object = self;
    return 0;
}
static uint32_t AddRef(Handler* self) {
    (void)self;
    return 2;
}
static uint32_t Release(Handler* self) {
    (void)self;
    return 1;
}
static uint16_t Report(Handler* self, const void* status) {
    (void)self;
    (void)status;
    return 0;
}
static uint16_t ReportOnline(Handler* self, const uint16_t* uri, const void* status) {
    (void)self;
    (void)uri;
    (void)status;
    return 0;
}
static uint16_t RequestExternalReboot(Handler* self) {
    (void)self;
    return 0;
}

static const Slots kSlots = {QueryInterface, AddRef, Release, {Report, Report, Report, Report},
                             {ReportOnline, ReportOnline, ReportOnline, ReportOnline}, RequestExternalReboot};
static Handler handler = {&kSlots};

__attribute__((visibility("default"))) int32_t CreateDeployStatusHandler(const void* iid, void** object) {
    (void)iid;
    if (object == 0) return kPointerMissing;
    *object = &handler;
    return 0;
}
