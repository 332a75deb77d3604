// The backend's allocator settings, read by jemalloc when it starts. Linked into the backend program
// and into the benchmarks that run the backend's code in their own process (qv_allocator), so that
// their figures are those of the allocator that ships.
//
// The arenas: were each allocating thread given an arena of its own, the worker pool's threads,
// taking turns at store loads and syncs, would each keep their own high-water mark, and the backend
// would grow by tens of megabytes per identical round of load without settling: every thread but the
// event loop shares two arenas. The event loop allocates from an arena of its own (own_loop_arena in
// main.cpp): sharing one with a worker, it waited for that worker's allocations (a sync's thousands
// of records, a store's document) whenever the scheduler paused the worker mid-way, and a heartbeat
// then took up to a hundred milliseconds more than the machine's load alone explains. Freed pages go
// back to the system within about a second, by jemalloc's own thread, also while the backend is idle.
extern "C" {
const char* malloc_conf = "narenas:2,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
