#include "parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace arcadel {

namespace {

// What deflate can look back at: the dictionary a block starts with.
constexpr size_t windowSize = 32768;
// Beyond this many threads the blocks in flight would cost more memory than
// the time they save.
constexpr unsigned maxThreads = 8;

// Bytes whose growth is not zero-filled: a block's buffers are filled anew for
// every block, and clearing a MiB for each would cost what the fingerprint does.
class Bytes {
 public:
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  // What was there stays (up to n).
  void resize(size_t n) {
    if (n > capacity_) {
      std::unique_ptr<uint8_t[]> more(new uint8_t[n]);
      if (size_ > 0) std::memcpy(more.get(), bytes_.get(), size_);
      bytes_ = std::move(more);
      capacity_ = n;
    }
    size_ = n;
  }
  void assign(const uint8_t* p, size_t n) {
    resize(n);
    if (n > 0) std::memcpy(bytes_.get(), p, n);
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0, capacity_ = 0;
};

struct Block {
  Bytes input;  // the previous block's last bytes, then the block itself
  size_t dictLen = 0;
  bool last = false;
  Bytes output;
  Err err;
  bool done = false;
  Err seenErr;  // of the caller's sink of the input
  bool seen = false;
};

// A stored deflate block holds at most this many bytes.
constexpr size_t storedMax = 65535;
// Blocks from this size on are looked at first (below it deflate costs
// little): sampleCount pieces of sampleLen bytes, spread over the block.
constexpr size_t trialMin = 65536;
constexpr size_t sampleCount = 16;
constexpr size_t sampleLen = 2048;

// The length of n bytes as stored deflate blocks.
size_t storedLength(size_t n) { return n + 5 * std::max<size_t>(1, (n + storedMax - 1) / storedMax); }

// The block as stored deflate blocks: a header byte (the final bit for the end
// of the stream, type 00, the rest of the byte left empty), the length and its
// complement, the bytes. It starts and ends on a byte boundary.
void storeBlock(Block& b) {
  const uint8_t* in = b.input.data() + b.dictLen;
  size_t left = b.input.size() - b.dictLen;
  b.output.resize(storedLength(left));
  uint8_t* out = b.output.data();
  do {
    size_t n = std::min(left, storedMax);
    *out++ = b.last && n == left ? 1 : 0;
    out[0] = uint8_t(n), out[1] = uint8_t(n >> 8);
    out[2] = uint8_t(~n), out[3] = uint8_t(~n >> 8);
    std::memcpy(out + 4, in, n);
    out += 4 + n;
    in += n;
    left -= n;
  } while (left > 0);
}

// Whether samples of the block have their bytes spread as evenly as random
// data has: random or already compressed data, which deflate would only copy
// after all its work. The measure is the chance that two bytes drawn from the
// samples are equal (the sum of the squared counts): 1/256 for random bytes,
// far more for anything deflate makes smaller. Integers only, so that every
// build decides alike.
bool samplesLookRandom(const Block& b) {
  size_t len = b.input.size() - b.dictLen;
  if (len < trialMin) return false;
  uint32_t counts[256] = {};
  const uint8_t* in = b.input.data() + b.dictLen;
  for (size_t i = 0; i < sampleCount; i++) {
    const uint8_t* p = in + i * ((len - sampleLen) / (sampleCount - 1));
    for (size_t k = 0; k < sampleLen; k++) counts[p[k]]++;
  }
  uint64_t squares = 0;
  for (uint32_t c : counts) squares += uint64_t(c) * c;
  const uint64_t n = sampleCount * sampleLen;
  // Up to 1.1 times the chance of random bytes (about 7.86 bits of entropy a byte).
  return squares * 256 * 10 <= n * n * 11;
}

// One block compressed with its dictionary and ended on a byte boundary: a
// sync flush (an empty stored block, no final bit), or for the last block the
// end of the stream. The first block, without dictionary, and a last block
// are exactly what plain deflate makes of the same bytes, unless they do not
// compress: a block that deflate would make longer than its stored form is
// stored (samples tell most such blocks before deflate is run).
Err compressBlock(z_stream& zs, Block& b) {
  if (samplesLookRandom(b)) {
    storeBlock(b);
    return {};
  }
  if (deflateReset(&zs) != Z_OK) return newError("deflate: error interno");
  if (b.dictLen > 0 && deflateSetDictionary(&zs, b.input.data(), uInt(b.dictLen)) != Z_OK)
    return newError("deflate: error interno");
  size_t len = b.input.size() - b.dictLen;
  b.output.resize(deflateBound(&zs, uLong(len)) + 64);
  zs.next_in = b.input.data() + b.dictLen;
  zs.avail_in = uInt(len);
  zs.next_out = b.output.data();
  zs.avail_out = uInt(b.output.size());
  int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    int r = deflate(&zs, flush);
    if (r == Z_STREAM_ERROR) return newError("deflate: error interno");
    if (b.last ? r == Z_STREAM_END : zs.avail_in == 0 && zs.avail_out > 0) break;
    if (zs.avail_out == 0) {
      size_t used = b.output.size();
      b.output.resize(used * 2);
      zs.next_out = b.output.data() + used;
      zs.avail_out = uInt(b.output.size() - used);
    }
  }
  b.output.resize(b.output.size() - zs.avail_out);
  if (b.output.size() > storedLength(len)) storeBlock(b);
  return {};
}

struct Deflater {
  z_stream zs{};
  bool ok = false;
  explicit Deflater(int level) { ok = deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&zs);
  }
  Err compress(Block& b) { return ok ? compressBlock(zs, b) : newError("deflate: sin memoria"); }
};

// Worker threads that compress the blocks handed to them; the owner waits
// for each block in order. Every thread has ended once the pool is destroyed.
class Pool {
 public:
  Pool(unsigned threads, int level) {
    for (unsigned i = 0; i < threads; i++) workers_.emplace_back([this, level] { work(level); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  void submit(Block* b) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      todo_.push_back(b);
    }
    wake_.notify_one();
  }
  void wait(Block* b) {
    std::unique_lock<std::mutex> lock(mu_);
    finished_.wait(lock, [b] { return b->done; });
  }

 private:
  void work(int level) {
    Deflater d(level);
    for (;;) {
      Block* b;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return stop_ || !todo_.empty(); });
        if (stop_) return;
        b = todo_.front();
        todo_.pop_front();
      }
      Err e = d.compress(*b);
      {
        std::lock_guard<std::mutex> lock(mu_);
        b->err = e;
        b->done = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, finished_;
  std::deque<Block*> todo_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// A thread that hands each block's input to the caller's sink, in order,
// while the workers compress the same blocks. It has ended once destroyed.
class InputFollower {
 public:
  explicit InputFollower(const BlockSink& sink) : sink_(sink), thread_([this] { follow(); }) {}
  ~InputFollower() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void add(Block* b) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      todo_.push_back(b);
    }
    wake_.notify_one();
  }
  // Until the sink has seen b.
  void wait(Block* b) {
    std::unique_lock<std::mutex> lock(mu_);
    seen_.wait(lock, [b] { return b->seen; });
  }

 private:
  void follow() {
    for (;;) {
      Block* b;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return stop_ || !todo_.empty(); });
        if (stop_) return;
        b = todo_.front();
        todo_.pop_front();
      }
      Err e = sink_(b->input.data() + b->dictLen, b->input.size() - b->dictLen);
      {
        std::lock_guard<std::mutex> lock(mu_);
        b->seenErr = e;
        b->seen = true;
      }
      seen_.notify_all();
    }
  }

  const BlockSink& sink_;
  std::mutex mu_;
  std::condition_variable wake_, seen_;
  std::deque<Block*> todo_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

// Reads until n bytes came or the input ended.
Err readBlock(const BlockReader& reads, Bytes& buf, size_t from, size_t n, size_t& got) {
  got = 0;
  buf.resize(from + n);
  while (got < n) {
    size_t k = 0;
    if (Err e = reads(buf.data() + from + got, n - got, k)) return e;
    if (k == 0) break;
    got += k;
  }
  buf.resize(from + got);
  return {};
}

}  // namespace

unsigned workerThreads() { return std::clamp(allowedCpus(), 1u, maxThreads); }

uint64_t deflateParallelBound(uint64_t raw) {
  // Every block is at most its stored form; an empty stream is 2 bytes.
  return raw + 5 * (raw / storedMax + raw / deflateBlockSize + 2);
}

Err deflateParallel(const BlockReader& reads, const BlockWriter& writes, int level, unsigned threads, int64_t& raw,
                    const BlockSink& inputs) {
  raw = 0;
  if (threads == 0) threads = workerThreads();
  threads = std::min(threads, maxThreads);
  // Declared before the threads: on every way out the workers and the
  // follower end before the blocks they may be working on go away.
  std::deque<std::unique_ptr<Block>> inflight, spare;
  std::vector<uint8_t> tail;  // the last bytes read, the next block's dictionary
  // The block read ahead: the one before it is the last when it comes back empty.
  auto next = std::make_unique<Block>();
  // Without workers the blocks are compressed here, one after the other. They
  // start only once a second block is there: most files of an included folder
  // fit in one block, and starting threads for each costs more than it saves.
  // The follower of the input starts with them.
  std::unique_ptr<Pool> pool;
  std::unique_ptr<InputFollower> follower;
  Deflater here(level);
  size_t window = 1;
  size_t got = 0;
  if (Err e = readBlock(reads, next->input, 0, deflateBlockSize, got)) return e;
  bool ended = false;
  for (;;) {
    while (!ended && inflight.size() < window) {
      std::unique_ptr<Block> b = std::move(next);
      raw += int64_t(b->input.size() - b->dictLen);
      // The next block's dictionary: this block's end (with the one before it if short).
      const uint8_t* end = b->input.data() + b->input.size();
      size_t len = b->input.size() - b->dictLen;
      if (len >= windowSize) tail.clear();
      tail.insert(tail.end(), end - std::min(len, windowSize), end);
      if (tail.size() > windowSize) tail.erase(tail.begin(), tail.end() - std::ptrdiff_t(windowSize));
      if (!spare.empty()) {
        next = std::move(spare.front());
        spare.pop_front();
      } else {
        next = std::make_unique<Block>();
      }
      next->input.assign(tail.data(), tail.size());
      next->dictLen = tail.size();
      next->done = next->seen = false;
      next->err = next->seenErr = {};
      if (Err e = readBlock(reads, next->input, next->dictLen, deflateBlockSize, got)) return e;
      b->last = ended = got == 0;
      if (!pool && !ended && threads > 1) {
        pool = std::make_unique<Pool>(threads, level);
        if (inputs) follower = std::make_unique<InputFollower>(inputs);
        // Two blocks per thread in flight, so workers keep busy while blocks are read and written.
        window = 2 * size_t(threads);
      }
      if (follower) {
        follower->add(b.get());
      } else if (inputs) {
        if (Err e = inputs(b->input.data() + b->dictLen, b->input.size() - b->dictLen)) return e;
      }
      if (pool) {
        pool->submit(b.get());
      } else {
        b->err = here.compress(*b);
        b->done = true;
      }
      inflight.push_back(std::move(b));
    }
    if (inflight.empty()) return {};
    std::unique_ptr<Block> b = std::move(inflight.front());
    inflight.pop_front();
    if (pool) pool->wait(b.get());
    Err e = b->err;
    if (!e) e = writes(b->output.data(), b->output.size());
    if (follower) {
      follower->wait(b.get());
      if (!e) e = b->seenErr;
    }
    if (e) return e;
    spare.push_back(std::move(b));
  }
}

}  // namespace arcadel
