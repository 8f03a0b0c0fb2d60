// Deflate on every core: the input is cut into blocks that worker threads
// compress at once, each with the 32 KiB before it as preset dictionary and
// ended on a byte boundary, so the blocks written in order make one ordinary
// raw deflate stream that every inflater reads. The bytes depend only on the
// input and the level, never on the number of threads or on timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "error.h"

namespace arcadel {

// Input per block. Larger blocks lose less to the restarts; memory in use is
// a few blocks per thread.
constexpr size_t deflateBlockSize = size_t(1) << 20;

// The processors this process may run on (its affinity: taskset, start /affinity), at least one.
unsigned allowedCpus();

// Threads worth starting here: one per allowed processor, at least one, at most a few.
unsigned workerThreads();

// Reads up to n bytes; got == 0 without error at the end of the input.
using BlockReader = std::function<Err(uint8_t* buf, size_t n, size_t& got)>;
// Takes output bytes, in order; they are the writer's to change (to encrypt
// them in place) until it returns.
using BlockWriter = std::function<Err(uint8_t* data, size_t n)>;
// Sees input bytes, in order.
using BlockSink = std::function<Err(const uint8_t* data, size_t n)>;

// Compresses everything in reads into one raw deflate stream handed to
// writes, in order, from the calling thread (reads are made from it too).
// inputs, when given, sees every byte read, in order, on a thread of its own
// while the blocks are compressed (on the calling thread for an input of one
// block): a fingerprint of the input costs the calling thread nothing.
// raw: bytes read. On any error (read, write, compression, inputs) every
// thread has ended before it returns. threads 0 means workerThreads().
Err deflateParallel(const BlockReader& reads, const BlockWriter& writes, int level, unsigned threads, int64_t& raw,
                    const BlockSink& inputs = {});

// The most bytes that deflateParallel makes of raw bytes (a block that does
// not compress is stored).
uint64_t deflateParallelBound(uint64_t raw);

}  // namespace arcadel
