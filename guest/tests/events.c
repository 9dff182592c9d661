/* Events: the B0 event calls on flag-mode and callback-mode events, run the
 * same through the BIOS's own kernel code and through the runtime's
 * emulation of these calls; every result is kept in the mailbox, and the
 * EvCB array itself is the rest of the RAM that must come out identical.
 * Mailbox results: 0 first handle, 1 second handle, 2..9 the return values
 * in the order of the checks below, 10 callback calls, 11 callback a0,
 * 12 callback a1, 13 handles opened until full, 14 the full return value,
 * 15..17 EvCB status words at three points.  Check count: MB_CHECKS_EVENTS. */
#include "kernel.h"
#include "mailbox.h"

#define CLASS_FLAG  0xF0000011
#define SPEC_FLAG   0x0004
#define CLASS_CB    0xF2000002
#define SPEC_CB     0x0002

static volatile u32 s_calls, s_cb_a0, s_cb_a1;

static u32 on_event(u32 cls, u32 spec)
{
    s_calls++;
    s_cb_a0 = cls;
    s_cb_a1 = spec;
    return 0;
}

static volatile u32 *evcb(u32 handle)
{
    return (volatile u32 *)(KW(0x120) + (handle & 0xFFFF) * 28);
}

int main(void)
{
    u32 n = 0, r = 2;
    mb_start(MB_ID_EVENTS);
#define RESULT(expr, want) do { u32 v_ = (expr); mb_result(r++, v_); mb_check(n++, v_ == (want)); } while (0)

    /* Flag mode: disabled, enabled, delivered, tested once. */
    u32 h1 = OpenEvent(CLASS_FLAG, SPEC_FLAG, EV_MODE_FLAG, 0);
    mb_result(0, h1);
    mb_check(n++, h1 == 0xF1000000);
    mb_check(n++, evcb(h1)[0] == CLASS_FLAG && evcb(h1)[1] == EV_DISABLED && evcb(h1)[2] == SPEC_FLAG &&
                      evcb(h1)[3] == EV_MODE_FLAG && evcb(h1)[4] == 0);
    RESULT(TestEvent(h1), 0);
    RESULT(EnableEvent(h1), 1);
    RESULT(TestEvent(h1), 0);
    DeliverEvent(CLASS_FLAG, SPEC_FLAG + 1);          /* other spec: nothing */
    mb_check(n++, evcb(h1)[1] == EV_ENABLED);
    DeliverEvent(CLASS_FLAG, SPEC_FLAG);
    mb_result(15, evcb(h1)[1]);
    mb_check(n++, evcb(h1)[1] == EV_READY);
    RESULT(TestEvent(h1), 1);
    RESULT(TestEvent(h1), 0);

    /* Callback mode: the callback runs with (class, spec), status unchanged. */
    u32 h2 = OpenEvent(CLASS_CB, SPEC_CB, EV_MODE_CALLBACK, on_event);
    mb_result(1, h2);
    mb_check(n++, h2 == 0xF1000001);
    DeliverEvent(CLASS_CB, SPEC_CB);                  /* still disabled */
    mb_check(n++, s_calls == 0);
    EnableEvent(h2);
    DeliverEvent(CLASS_CB, SPEC_CB);
    DeliverEvent(CLASS_CB, SPEC_CB);
    mb_result(10, s_calls);
    mb_result(11, s_cb_a0);
    mb_result(12, s_cb_a1);
    mb_check(n++, s_calls == 2 && s_cb_a0 == CLASS_CB && s_cb_a1 == SPEC_CB);
    mb_result(16, evcb(h2)[1]);
    mb_check(n++, evcb(h2)[1] == EV_ENABLED);

    /* Disabled events are not delivered; closed ones stay free. */
    RESULT(DisableEvent(h1), 1);
    DeliverEvent(CLASS_FLAG, SPEC_FLAG);
    mb_check(n++, evcb(h1)[1] == EV_DISABLED);
    RESULT(CloseEvent(h1), 1);
    RESULT(EnableEvent(h1), 1);
    mb_result(17, evcb(h1)[1]);
    mb_check(n++, evcb(h1)[1] == 0);

    /* Fill the array: the freed block 0 is reused first, then 2..15. */
    u32 opened = 0, h = 0;
    while (opened < 32 && (h = OpenEvent(CLASS_FLAG, opened, EV_MODE_FLAG, 0)) != 0xFFFFFFFF) {
        if (opened == 0)
            mb_check(n++, h == 0xF1000000);
        opened++;
    }
    mb_result(13, opened);
    mb_result(14, h);
    mb_check(n++, opened == 15 && h == 0xFFFFFFFF && KW(0x124) == 16 * 28);
    for (u32 i = 0; i < 16; i++)
        CloseEvent(0xF1000000 | i);
    mb_done(n, MB_CHECKS_EVENTS);
    return 0;
}
