/* The demo's physics: a few hundred objects thrown from the gem, falling
 * under gravity, bouncing off the floor, the walls and the cubes (spheres
 * here), drawn towards the player, and thrown again when they come to
 * rest.  Integer arithmetic in 1/16 world units; the same inputs give the
 * same motion on every run. */
#include "game.h"

#define ONE      16
#define FLOOR    (256 * ONE)
#define WALL     (1000 * ONE)
#define GRAVITY  3

static u32 s_seed;

static u32 rnd(void)
{
    s_seed = s_seed * 1103515245u + 12345u;
    return s_seed >> 8;
}

static void launch(body *b)
{
    b->x = ((s32)(rnd() & 127) - 64) * ONE;
    b->y = -100 * ONE;
    b->z = ((s32)(rnd() & 127) - 64) * ONE;
    b->vx = (s32)(rnd() & 255) - 128;
    b->vy = -(s32)(rnd() & 127) - 96;
    b->vz = (s32)(rnd() & 255) - 128;
}

void physics_init(body *bodies, u32 count)
{
    s_seed = 0x2545F491;
    for (u32 i = 0; i < count; i++) {
        launch(&bodies[i]);
        /* Spread the first throws over the first frames. */
        bodies[i].y += (s32)(i % 40) * 40 * ONE;
    }
}

/* Obstacles: the four cubes and the gem, spheres of radius r (world units). */
static const s32 s_obstacles[5][4] = {
    {-600, 166, -600, 130}, {600, 166, -600, 130}, {600, 166, 600, 130}, {-600, 166, 600, 130}, {0, -80, 0, 200}};

static void collide(body *b, s32 ox, s32 oy, s32 oz, s32 r)
{
    s32 dx = (b->x >> 4) - ox, dy = (b->y >> 4) - oy, dz = (b->z >> 4) - oz;
    if (dx > r || dx < -r || dy > r || dy < -r || dz > r || dz < -r)
        return;
    s32 d2 = dx * dx + dy * dy + dz * dz;
    if (d2 >= r * r || d2 == 0)
        return;
    /* Reflect the velocity off the sphere's surface and push out along dx, dy, dz. */
    s32 dot = ((b->vx * dx + b->vy * dy + b->vz * dz) << 4) / d2;
    if (dot < 0) {
        b->vx -= (2 * dot * dx) >> 4;
        b->vy -= (2 * dot * dy) >> 4;
        b->vz -= (2 * dot * dz) >> 4;
    }
    b->x += dx;
    b->y += dy;
    b->z += dz;
}

void physics_step(body *bodies, u32 count, s32 player_x, s32 player_z, u32 kick, u32 frame)
{
    for (u32 i = 0; i < count; i++) {
        body *b = &bodies[i];
        b->vy += GRAVITY;
        /* A pull towards the player, and a throw upwards on a kick. */
        b->vx += (player_x * ONE - b->x) >> 12;
        b->vz += (player_z * ONE - b->z) >> 12;
        if (kick && ((i + frame) & 3) == 0)
            b->vy -= 120;
        b->x += b->vx;
        b->y += b->vy;
        b->z += b->vz;
        if (b->y > FLOOR) {
            b->y = FLOOR;
            b->vy = -(b->vy * 3) / 4;
            b->vx = b->vx * 7 / 8;
            b->vz = b->vz * 7 / 8;
        }
        if (b->x > WALL || b->x < -WALL) {
            b->x = b->x > 0 ? WALL : -WALL;
            b->vx = -b->vx;
        }
        if (b->z > WALL || b->z < -WALL) {
            b->z = b->z > 0 ? WALL : -WALL;
            b->vz = -b->vz;
        }
        for (u32 o = 0; o < 5; o++)
            collide(b, s_obstacles[o][0], s_obstacles[o][1], s_obstacles[o][2], s_obstacles[o][3]);
        /* The next sixteen in the list push each other apart (the bulk of the
         * frame's CPU work: the game leaves little of a frame idle). */
        for (u32 k = 1; k <= 16; k++) {
            body *n = &bodies[(i + k) % count];
            s32 dx = (b->x - n->x) >> 4, dz = (b->z - n->z) >> 4;
            if (dx < 24 && dx > -24 && dz < 24 && dz > -24 && (b->y - n->y) >> 4 < 24) {
                b->vx += dx >> 2;
                b->vz += dz >> 2;
            }
        }
        s32 speed = (b->vx < 0 ? -b->vx : b->vx) + (b->vy < 0 ? -b->vy : b->vy) + (b->vz < 0 ? -b->vz : b->vz);
        if (b->y >= FLOOR - ONE && speed < 6)
            launch(b);
    }
}
