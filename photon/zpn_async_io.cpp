#include "photon/zpn_async_io.h"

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

// The request's completion and that of its taking back.
constexpr uint64_t kTagRequest = 1;
constexpr uint64_t kTagCancel = 2;
// Room for the request and its taking back.
constexpr unsigned kRingEntries = 4;

template <typename T>
T* at_offset(void* base, uint32_t off) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + off);
}

}  // namespace

ZpnAsyncIo::~ZpnAsyncIo() {
  if (pending_) {
    int32_t res;
    (void)settle(&res);  // the buffer is free again; the result is not wanted
    pending_ = false;
  }
  close_ring();
}

bool ZpnAsyncIo::open() {
  if (ring_ >= 0) return true;
  io_uring_params p;
  std::memset(&p, 0, sizeof p);
  const long fd = syscall(__NR_io_uring_setup, kRingEntries, &p);
  if (fd < 0) return false;
  ring_ = static_cast<int>(fd);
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
  return start(Request{false, fd, into, bytes, at});
}

bool ZpnAsyncIo::start_write(int fd, const void* from, size_t bytes, uint64_t at) {
  return start(Request{true, fd, const_cast<void*>(from), bytes, at});
}

bool ZpnAsyncIo::start(const Request& rq) {
  if (pending_ || rq.bytes > UINT32_MAX || rq.at > static_cast<uint64_t>(LLONG_MAX)) return false;
  if (!write_fn_) {
    if (ring_ < 0) return false;
    if (!submit(rq.write ? IORING_OP_WRITE : IORING_OP_READ, rq.fd,
                reinterpret_cast<uintptr_t>(rq.buf), static_cast<uint32_t>(rq.bytes), rq.at,
                kTagRequest))
      return false;
  }
  rq_ = rq;
  pending_ = true;
  complete_ = false;
  return true;
}

bool ZpnAsyncIo::submit(uint8_t op, int fd, uint64_t addr, uint32_t len, uint64_t off,
                        uint64_t tag) {
  // This thread alone fills the ring; the kernel reads its tail only inside
  // io_uring_enter.
  const unsigned tail = *sq_tail_;
  const unsigned idx = tail & *sq_mask_;
  io_uring_sqe* e = static_cast<io_uring_sqe*>(sqes_) + idx;
  std::memset(e, 0, sizeof *e);
  e->opcode = op;
  e->fd = fd;
  e->addr = addr;
  e->len = len;
  e->off = off;
  e->user_data = tag;
  // A read or write goes to the kernel's workers at once: tried right away,
  // a read from the page cache or a write into it would be copied on this
  // thread during the submission.
  if (op != IORING_OP_ASYNC_CANCEL) e->flags = IOSQE_ASYNC;
  sq_array_[idx] = idx;
  __atomic_store_n(sq_tail_, tail + 1, __ATOMIC_RELEASE);
  const long n = syscall(__NR_io_uring_enter, ring_, 1u, 0u, 0u, nullptr, 0);
  if (n == 1) return true;
  // Not taken: the entry goes again.
  __atomic_store_n(sq_tail_, tail, __ATOMIC_RELEASE);
  return false;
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

bool ZpnAsyncIo::busy() {
  if (!pending_) return false;
  if (write_fn_) return true;
  Done d;
  while (!complete_ && reap(&d)) {
    if (d.tag != kTagRequest) continue;
    complete_ = true;
    result_ = d.res;
  }
  return !complete_;
}

bool ZpnAsyncIo::settle(int32_t* res) {
  if (write_fn_) return false;
  if (busy()) {
    // Taken back if the kernel has not begun it; otherwise it completes.
    bool cancel_seen = !submit(IORING_OP_ASYNC_CANCEL, -1, kTagRequest, 0, 0, kTagCancel);
    Done d;
    for (;;) {
      while (reap(&d)) {
        if (d.tag == kTagRequest) {
          complete_ = true;
          result_ = d.res;
        } else if (d.tag == kTagCancel) {
          cancel_seen = true;
        }
      }
      if (complete_ && cancel_seen) break;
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
  return write_fn_ ? write_fn_(rq_.fd, rq_.buf, rq_.bytes, at)
                   : pwrite(rq_.fd, rq_.buf, rq_.bytes, at);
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
