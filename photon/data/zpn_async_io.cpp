#include "photon/data/zpn_async_io.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qv {

namespace {

// The completions of the request, of its taking back and of the write-back
// after a write.
constexpr uint64_t kTagRequest = 1;
constexpr uint64_t kTagCancel = 2;
constexpr uint64_t kTagSync = 3;
// Room for the request, its write-back and its taking back.
constexpr unsigned kRingEntries = 4;

template <typename T>
T* at_offset(void* base, uint32_t off) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + off);
}

}  // namespace

ZpnAsyncIo::~ZpnAsyncIo() {
  if (foreign()) {
    // The request belongs to the process that made it, which waits for it.
    let_go();
    return;
  }
  if (pending_) {
    int32_t res;
    (void)settle(&res);  // the buffer is free again; the result is not wanted
    pending_ = false;
  }
  close_ring();
}

bool ZpnAsyncIo::foreign() const { return ring_ >= 0 && owner_ != getpid(); }

void ZpnAsyncIo::let_go() {
  pending_ = false;
  filled_ = 0;
  close_ring();  // munmap(2) and close(2) leave the parent's ring untouched
}

bool ZpnAsyncIo::open() {
  if (foreign()) {
    // A request still pending is the parent's to finish.
    if (pending_) return false;
    let_go();
  }
  if (ring_ >= 0) return true;
  io_uring_params p;
  std::memset(&p, 0, sizeof p);
  const long fd = syscall(__NR_io_uring_setup, kRingEntries, &p);
  if (fd < 0) return false;
  ring_ = static_cast<int>(fd);
  owner_ = getpid();
  sq_map_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  cq_map_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (single) sq_map_len_ = cq_map_len_ = std::max(sq_map_len_, cq_map_len_);
  const auto map = [&](size_t len, off_t what) {
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_, what);
    return m == MAP_FAILED ? nullptr : m;
  };
  sq_map_ = map(sq_map_len_, IORING_OFF_SQ_RING);
  cq_map_ = single ? sq_map_ : map(cq_map_len_, IORING_OFF_CQ_RING);
  sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
  sqes_ = map(sqes_len_, IORING_OFF_SQES);
  if (!sq_map_ || !cq_map_ || !sqes_) {
    close_ring();
    return false;
  }
  sq_tail_ = at_offset<unsigned>(sq_map_, p.sq_off.tail);
  sq_mask_ = at_offset<unsigned>(sq_map_, p.sq_off.ring_mask);
  sq_array_ = at_offset<unsigned>(sq_map_, p.sq_off.array);
  cq_head_ = at_offset<unsigned>(cq_map_, p.cq_off.head);
  cq_tail_ = at_offset<unsigned>(cq_map_, p.cq_off.tail);
  cq_mask_ = at_offset<unsigned>(cq_map_, p.cq_off.ring_mask);
  cqes_ = at_offset<void>(cq_map_, p.cq_off.cqes);
  return true;
}

void ZpnAsyncIo::close_ring() {
  if (sqes_) munmap(sqes_, sqes_len_);
  if (cq_map_ && cq_map_ != sq_map_) munmap(cq_map_, cq_map_len_);
  if (sq_map_) munmap(sq_map_, sq_map_len_);
  sqes_ = sq_map_ = cq_map_ = nullptr;
  if (ring_ >= 0) ::close(ring_);
  ring_ = -1;
}

bool ZpnAsyncIo::start_read(int fd, void* into, size_t bytes, uint64_t at) {
  return start(Request{false, fd, into, bytes, at, -1});
}

bool ZpnAsyncIo::start_write(int fd, const void* from, size_t bytes, uint64_t at,
                             int64_t sync_from) {
  return start(Request{true, fd, const_cast<void*>(from), bytes, at, sync_from});
}

bool ZpnAsyncIo::start(const Request& rq) {
  if (pending_ || rq.bytes > UINT32_MAX || rq.at > static_cast<uint64_t>(LLONG_MAX)) return false;
  sync_open_ = false;
  if (!write_fn_) {
    if (ring_ < 0 || foreign()) return false;
    // A read or write goes to the kernel's workers at once: tried right
    // away, a read from the page cache or a write into it would be copied on
    // this thread during the submission.
    const bool sync = rq.write && rq.sync_from >= 0;
    prep(rq.write ? IORING_OP_WRITE : IORING_OP_READ, rq.fd, reinterpret_cast<uintptr_t>(rq.buf),
         static_cast<uint32_t>(rq.bytes), rq.at, kTagRequest,
         IOSQE_ASYNC | (sync ? IOSQE_IO_LINK : 0), 0);
    // The write-back follows only a write that completed whole.
    if (sync)
      prep(IORING_OP_SYNC_FILE_RANGE, rq.fd, 0, 0, static_cast<uint64_t>(rq.sync_from), kTagSync,
           IOSQE_ASYNC, SYNC_FILE_RANGE_WRITE);
    const unsigned took = push();
    if (took == 0) return false;
    sync_open_ = took == 2;
  }
  rq_ = rq;
  pending_ = true;
  complete_ = false;
  return true;
}

void ZpnAsyncIo::prep(uint8_t op, int fd, uint64_t addr, uint32_t len, uint64_t off, uint64_t tag,
                      uint8_t flags, uint32_t op_flags) {
  // This thread alone fills the ring; the kernel reads its tail only inside
  // io_uring_enter.
  const unsigned idx = (*sq_tail_ + filled_) & *sq_mask_;
  io_uring_sqe* e = static_cast<io_uring_sqe*>(sqes_) + idx;
  std::memset(e, 0, sizeof *e);
  e->opcode = op;
  e->flags = flags;
  e->fd = fd;
  e->addr = addr;
  e->len = len;
  e->off = off;
  e->user_data = tag;
  e->rw_flags = op_flags;  // the same field as the write-back's flags
  sq_array_[idx] = idx;
  ++filled_;
}

unsigned ZpnAsyncIo::push() {
  const unsigned tail = *sq_tail_, n = filled_;
  filled_ = 0;
  __atomic_store_n(sq_tail_, tail + n, __ATOMIC_RELEASE);
  const long took = syscall(__NR_io_uring_enter, ring_, n, 0u, 0u, nullptr, 0);
  const unsigned t = took > 0 ? static_cast<unsigned>(took) : 0;
  // Entries not taken are given up.
  if (t < n) __atomic_store_n(sq_tail_, tail + t, __ATOMIC_RELEASE);
  return t;
}

bool ZpnAsyncIo::reap(Done* d) {
  const unsigned head = *cq_head_;
  if (head == __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE)) return false;
  const io_uring_cqe* c = static_cast<const io_uring_cqe*>(cqes_) + (head & *cq_mask_);
  d->tag = c->user_data;
  d->res = c->res;
  __atomic_store_n(cq_head_, head + 1, __ATOMIC_RELEASE);
  return true;
}

void ZpnAsyncIo::note(const Done& d) {
  if (d.tag == kTagRequest) {
    complete_ = true;
    result_ = d.res;
  } else if (d.tag == kTagSync) {
    sync_open_ = false;
  }
}

bool ZpnAsyncIo::busy() {
  if (!pending_) return false;
  if (write_fn_) return true;
  if (foreign()) return false;  // wait() carries it out here
  Done d;
  while ((!complete_ || sync_open_) && reap(&d)) note(d);
  return !complete_ || sync_open_;
}

bool ZpnAsyncIo::settle(int32_t* res) {
  // Another process's request is done here again: a read reads the same
  // bytes into this process's buffer, a write writes the same bytes to the
  // same place.
  if (write_fn_ || foreign()) return false;
  if (busy()) {
    // Taken back if the kernel has not begun it (its write-back with it);
    // otherwise it completes.
    prep(IORING_OP_ASYNC_CANCEL, -1, kTagRequest, 0, 0, kTagCancel, 0, 0);
    bool cancel_seen = push() != 1;
    Done d;
    for (;;) {
      while (reap(&d)) {
        note(d);
        if (d.tag == kTagCancel) cancel_seen = true;
      }
      if (complete_ && !sync_open_ && cancel_seen) break;
      if (syscall(__NR_io_uring_enter, ring_, 0u, 1u, IORING_ENTER_GETEVENTS, nullptr, 0) < 0 &&
          errno != EINTR)
        sched_yield();
    }
  }
  *res = result_;
  // A request that failed in the kernel's hands (taken back, or refused by
  // an older kernel) is done here, so its result is the system call's own.
  return result_ >= 0;
}

ssize_t ZpnAsyncIo::do_here() const {
  const off_t at = static_cast<off_t>(rq_.at);
  if (!rq_.write) return pread(rq_.fd, rq_.buf, rq_.bytes, at);
  const ssize_t n = write_fn_ ? write_fn_(rq_.fd, rq_.buf, rq_.bytes, at)
                              : pwrite(rq_.fd, rq_.buf, rq_.bytes, at);
  if (rq_.sync_from >= 0 && n == static_cast<ssize_t>(rq_.bytes))
    (void)sync_file_range(rq_.fd, static_cast<off_t>(rq_.sync_from), 0, SYNC_FILE_RANGE_WRITE);
  return n;
}

ssize_t ZpnAsyncIo::wait() {
  if (!pending_) return 0;
  int32_t res;
  const bool done = settle(&res);
  pending_ = false;
  if (!done) return do_here();
  return res;
}

}  // namespace qv
