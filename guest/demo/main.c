/* The demo game: boots, decodes its clip, reads its data file from the
 * disc, finds its XA music and starts its CD-DA track, builds its font and
 * samples, loads its progress from memory card 1, then runs one frame a vertical
 * blank: pads, game logic, physics on the guest thread, the picture.
 * Modes: the title; the attract run (scripted input) after the title has
 * waited without input; play after START.  After an attract run with no
 * pad answering on either port the game ends (main returns: crt0 jumps to
 * address 0), otherwise it goes back to the title.  The attract run
 * streams a channel of the XA music from its frame DEMO_XA_AT (the CD-DA
 * track again after it); leaving the run early stops it.  SELECT in play
 * saves.
 * Vertical-blank and root counter 2 interrupts reach the handler through
 * the BIOS's priority chain. */
#include "game.h"

static body s_bodies[DEMO_OBJECTS];
static u8 s_data[2048] __attribute__((aligned(4)));
static char s_subtitle[DEMO_DATA_TEXT + 1];

/* The subtitle from the disc's data file; null without a disc or file. */
static const char *load_data_file(void)
{
    u32 size = 0;
    if (cd_load_file(DEMO_DATA_NAME, s_data, sizeof s_data, &size) != 0 || size < 8 + DEMO_DATA_TEXT)
        return 0;
    for (u32 i = 0; i < 8; i++)
        if (s_data[i] != (u8)DEMO_DATA_MAGIC[i])
            return 0;
    for (u32 i = 0; i < DEMO_DATA_TEXT; i++)
        s_subtitle[i] = (char)s_data[8 + i];
    s_subtitle[DEMO_DATA_TEXT] = 0;
    return s_subtitle;
}
static volatile u32 s_vblanks;

static u32 on_interrupt(void)
{
    u32 pending = I_STAT & I_MASK;
    if (pending & IRQ_VBLANK) {
        s_vblanks++;
        STATUS[DS_VBLANKS] = s_vblanks;
    }
    if (pending & IRQ_TIMER2)
        audio_timer_tick();
    return 0;
}

static struct int_rp s_irq = {0, 0, on_interrupt, 0};

/* ---- the physics thread: one step each time the main thread yields to it */
#define MAIN_THREAD 0xFF000000u
static u32 s_thread_stack[1024] __attribute__((aligned(8)));
static struct {
    s32 player_x, player_z;
    u32 kick, frame, quit;
} s_step;

/* Ends by returning from its entry when asked to quit: the kernel then
 * resumes the thread that switched to it last. */
static void physics_thread(void)
{
    while (!s_step.quit) {
        physics_step(s_bodies, DEMO_OBJECTS, s_step.player_x, s_step.player_z, s_step.kick, s_step.frame);
        STATUS[DS_THREAD_RUNS]++;
        ChangeThread(MAIN_THREAD);
    }
}

/* ---- the attract run's input: from its frame on, until the next entry */
static const struct {
    u16 frame, buttons;
    u8 rx, lx, ly;
} s_script[] = {
    {0, 0, 0x80, 0x80, 0x80},         {20, PAD_RIGHT, 0x80, 0x80, 0x80},
    {70, PAD_UP | PAD_CROSS, 0x80, 0x80, 0x80}, {72, PAD_UP, 0x80, 0x80, 0x80},
    {120, 0, 0xF0, 0x80, 0x80},        {180, PAD_LEFT | PAD_DOWN, 0x80, 0x80, 0x80},
    {230, PAD_CROSS, 0x80, 0x80, 0x80}, {232, 0, 0x80, 0x20, 0x30},
    {300, PAD_L1, 0x80, 0x80, 0xE0},   {360, PAD_CROSS, 0x10, 0x80, 0x80},
    {362, 0, 0x10, 0xD0, 0x80},        {420, PAD_R1 | PAD_UP, 0x80, 0x80, 0x80},
    {470, PAD_CROSS, 0x80, 0x80, 0x80}, {472, 0, 0x80, 0x80, 0x80},
};

static void script_input(u32 t, pad_state *p)
{
    u32 k = 0;
    while (k + 1 < sizeof s_script / sizeof s_script[0] && s_script[k + 1].frame <= t)
        k++;
    p->id = 0x73;
    p->buttons = s_script[k].buttons;
    p->rx = s_script[k].rx;
    p->ry = 0x80;
    p->lx = s_script[k].lx;
    p->ly = s_script[k].ly;
}

/* Stick offset with a dead zone, -8..8. */
static s32 stick(u32 v)
{
    s32 d = (s32)v - 0x80;
    return d > 24 || d < -24 ? d / 16 : 0;
}

static s32 clamp(s32 v, s32 lo, s32 hi) { return v < lo ? lo : v > hi ? hi : v; }

/* Waits for the next vertical blank, counting the polls (idle time). The
 * count runs down from a large start, one register down by one a poll: the
 * loop form the runtime's idle skip may advance over. */
#define POLLS_START 0x7FFFFFFFu
static void wait_vblank(void)
{
    u32 seen = s_vblanks, left = POLLS_START;
    while (s_vblanks == seen)
        left--;
    STATUS[DS_IDLE_POLLS] += POLLS_START - left;
}

int main(void)
{
    for (u32 i = 0; i < DS_WORDS; i++)
        STATUS[i] = 0;
    STATUS[DS_MAGIC] = DEMO_MAGIC;

    EnterCriticalSection();
    SysEnqIntRP(0, &s_irq);
    gfx_init();
    STATUS[DS_MDEC_OK] = (u32)clip_decode();
    const char *subtitle = load_data_file();
    STATUS[DS_DATA_FILE] = subtitle != 0;
    audio_init();
    if (subtitle) {
        cd_xa_locate(DEMO_XA_NAME);
        STATUS[DS_CDDA] = cd_play_track(DEMO_CDDA_TRACK) == 0;
    }
    pad_init();
    I_STAT = ~(IRQ_VBLANK | IRQ_TIMER2);
    I_MASK = IRQ_VBLANK | IRQ_TIMER2;
    ExitCriticalSection();

    view v = {DEMO_MODE_TITLE, 0, 0, 0, 0, 0, 0, 0, subtitle};
    u32 saved_score;
    s32 sx, sz;
    u32 syaw;
    if (card_load(&saved_score, &sx, &sz, &syaw) == 0) {
        v.score = saved_score;
        v.player_x = sx;
        v.player_z = sz;
        v.yaw = syaw;
        v.note = NOTE_LOADED;
        v.note_frames = 120;
        STATUS[DS_LOADED] = 1;
        STATUS[DS_LOADED_SCORE] = saved_score;
        STATUS[DS_LOADED_X] = (u32)sx;
        STATUS[DS_LOADED_Z] = (u32)sz;
    }
    physics_init(s_bodies, DEMO_OBJECTS);
    u32 thread = OpenThread(physics_thread, (u32)&s_thread_stack[1024 - 4], 0);

    u32 mode_frames = 0, last_buttons = 0;
    for (;;) {
        pad_state p1, p2, in;
        pad_read(0, &p1);
        pad_read(1, &p2);
        STATUS[DS_PAD1_ID] = p1.id;
        STATUS[DS_PAD2_ID] = p2.id;
        u32 live = p1.buttons | p2.buttons;
        in = p1.id != 0xFF ? p1 : p2;
        in.buttons = live;
        if (p1.id != 0x73 && p2.id == 0x73) {
            in.rx = p2.rx; in.ry = p2.ry; in.lx = p2.lx; in.ly = p2.ly;
        }

        if (v.mode == DEMO_MODE_TITLE) {
            if (live & PAD_START) {
                v.mode = DEMO_MODE_PLAY;
                mode_frames = 0;
            } else if (live) {
                mode_frames = 0;
            } else if (++mode_frames >= DEMO_TITLE_FRAMES) {
                v.mode = DEMO_MODE_ATTRACT;
                mode_frames = 0;
            }
        } else if (v.mode == DEMO_MODE_ATTRACT) {
            if (live || mode_frames >= DEMO_ATTRACT_FRAMES) {
                STATUS[DS_ATTRACT_RUNS]++;
                cd_xa_stop();
                if (!live && p1.id == 0xFF && p2.id == 0xFF)
                    break;
                v.mode = DEMO_MODE_TITLE;
                mode_frames = 0;
            } else {
                if (mode_frames == DEMO_XA_AT && cd_xa_play(DEMO_XA_CHANNEL, DEMO_CDDA_TRACK) == 0)
                    STATUS[DS_XA_START] = v.frame;
                script_input(mode_frames++, &in);
            }
        }

        u32 pressed = in.buttons & ~last_buttons;
        last_buttons = in.buttons;
        u32 kick = 0;
        if (v.mode == DEMO_MODE_PLAY || v.mode == DEMO_MODE_ATTRACT) {
            s32 dx = stick(in.lx) * 2, dz = -stick(in.ly) * 2;
            if (in.buttons & PAD_RIGHT) dx += 12;
            if (in.buttons & PAD_LEFT) dx -= 12;
            if (in.buttons & PAD_UP) dz += 12;
            if (in.buttons & PAD_DOWN) dz -= 12;
            v.player_x = clamp(v.player_x + dx, -900, 900);
            v.player_z = clamp(v.player_z + dz, -900, 900);
            s32 turn = stick(in.rx) * 4;
            if (in.buttons & PAD_L1) turn -= 24;
            if (in.buttons & PAD_R1) turn += 24;
            v.yaw = (v.yaw + (u32)turn) & 4095;
            if (pressed & PAD_CROSS) {
                kick = 1;
                v.score++;
            }
        }
        if (v.mode == DEMO_MODE_PLAY && (pressed & PAD_SELECT)) {
            int r = card_save(v.score, v.player_x, v.player_z, v.yaw);
            if (r == 0) {
                STATUS[DS_SAVES]++;
                STATUS[DS_SAVED_SCORE] = v.score;
                STATUS[DS_SAVED_X] = (u32)v.player_x;
                STATUS[DS_SAVED_Z] = (u32)v.player_z;
            } else {
                STATUS[DS_SAVE_FAILS]++;
            }
            v.note = r == 0 ? NOTE_SAVED : NOTE_SAVE_FAILED;
            v.note_frames = 90;
        }

        s_step.player_x = v.player_x;
        s_step.player_z = v.player_z;
        s_step.kick = kick;
        s_step.frame = v.frame;
        ChangeThread(thread);

        gfx_frame(&v, s_bodies, DEMO_OBJECTS);
        cd_service(v.frame);
        if (v.note_frames)
            v.note_frames--;
        v.frame++;

        u32 sum = 0;
        for (u32 i = 0; i < DEMO_OBJECTS; i++)
            sum += (u32)(s_bodies[i].x + s_bodies[i].y + s_bodies[i].z);
        STATUS[DS_MODE] = v.mode;
        STATUS[DS_FRAME] = v.frame;
        STATUS[DS_SCORE] = v.score;
        STATUS[DS_PLAYER_X] = (u32)v.player_x;
        STATUS[DS_PLAYER_Z] = (u32)v.player_z;
        STATUS[DS_YAW] = v.yaw;
        STATUS[DS_PHYS_SUM] = sum;

        wait_vblank();
        gfx_flip();
    }

    /* The end: no more interrupts, silence, the thread ended and closed. */
    EnterCriticalSection();
    I_MASK = 0;
    T2_MODE = 0;
    SysDeqIntRP(0, &s_irq);
    ExitCriticalSection();
    SPU(0x18C) = 0x00FF;
    s_step.quit = 1;
    ChangeThread(thread);
    CloseThread(thread);
    return 0;
}
