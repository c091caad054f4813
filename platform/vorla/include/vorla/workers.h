#pragma once
// The library's worker threads (the parallel parts of the reconstruction and
// the calibrations run on them).

namespace tamo_vision {

// Starts the worker threads now, on the calling thread. A thread inherits
// the processor affinity of the thread that creates it: a caller that is
// about to pin a thread to one processor and call the library from it calls
// this first (from a thread that may run anywhere), or the workers would all
// share that one processor. Idempotent; cheap once the workers run.
void startWorkers();

}  // namespace tamo_vision
