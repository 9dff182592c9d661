// Hand-over point of the native-overlay loader's start-up to data shards:
// data shards are not part of the core yet, so no shard folder is set or
// made. Data shards replace this definition when they arrive.
#include "psx-runtime/core/interp.h"

extern "C" void ds_init(const char*, const char*) {}
