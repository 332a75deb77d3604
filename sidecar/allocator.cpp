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
// Blocks of up to 64 KiB are kept per thread for reuse (jemalloc's own limit is 32 KiB): libssh takes
// a zeroed block of a packet's size (up to 32 KiB and its header) for every packet it sends, and
// jemalloc zeroes a larger block that it takes from its arena by handing its pages back to the
// system, which costs every core running a thread of ours a TLB flush and the packet a page fault
// per 4 KiB: an upload spent a third of its I/O thread's time there.
extern "C" {
const char* malloc_conf = "narenas:2,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,tcache_max:65536";
}
