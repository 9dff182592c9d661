/* The game-like workload with its objects in the pages of its code. */
#define GAME_DATA_IN_CODE 1
#include "game_frame.c"
