// Reads and writes of a file that the kernel carries out beside the calling
// thread, through its submission ring: the caller starts one, goes on with
// its own work and takes the result where it needs it. Every line of this
// code runs on the caller's thread; the kernel does the copying and the file
// system's work of a request in its own context. Where the system offers no
// ring, or a request cannot be queued, the caller does the I/O itself.
//
// The ring belongs to the process that made it. A child made by fork()
// shares the ring's memory and requests with its parent: a submission, a
// cancel or a completion taken there would take the parent's from it (the
// parent would then wait for ever for a completion the child consumed). So
// in any other process the object never touches the ring: a request still
// pending there is carried out with pread(2) / pwrite(2) by wait(), new
// requests are refused (the caller does its I/O itself), and the object lets
// go of its own mapping and descriptor only, which leaves the parent's ring
// as it was.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qv {

class ZpnAsyncIo {
 public:
  // Carries out a write that was not given to the kernel (see set_write).
  using WriteFn = ssize_t (*)(int fd, const void* data, size_t bytes, off_t at);

  ZpnAsyncIo() = default;
  ~ZpnAsyncIo();
  ZpnAsyncIo(const ZpnAsyncIo&) = delete;
  ZpnAsyncIo& operator=(const ZpnAsyncIo&) = delete;

  // Makes the ring (in a process other than the one that made the ring
  // held, a new one of its own); false where the system has none (or grants
  // none).
  bool open();
  // Test seam: with a function set, requests are not given to the kernel;
  // each stays pending until wait() carries it out here, a write with the
  // function (as with a request the kernel had not begun yet).
  void set_write(WriteFn fn) { write_fn_ = fn; }

  // Starts a read of bytes at `at` into `into`, or a write from `from`; the
  // buffer is the kernel's until wait() returns. false when the request
  // cannot be queued (nothing is pending then); one request at a time.
  bool start_read(int fd, void* into, size_t bytes, uint64_t at);
  // sync_from >= 0: once the write has completed whole, the file's bytes
  // from there to its end start on their way to the disk as well
  // (sync_file_range(2), SYNC_FILE_RANGE_WRITE), as part of the request.
  bool start_write(int fd, const void* from, size_t bytes, uint64_t at, int64_t sync_from = -1);

  bool pending() const { return pending_; }
  // A request is pending and not complete yet.
  bool busy();
  // The pending request's result as pread(2) / pwrite(2) give it: bytes, or
  // -1 with errno set; 0 with nothing pending. Waits for the kernel where it
  // is at the request; one it has not begun is taken back and done here, so
  // that a busy machine holds nothing up.
  ssize_t wait();

 private:
  struct Request {
    bool write = false;
    int fd = -1;
    void* buf = nullptr;
    size_t bytes = 0;
    uint64_t at = 0;
    int64_t sync_from = -1;
  };
  struct Done {
    uint64_t tag;
    int32_t res;
  };

  bool start(const Request& rq);
  // Fills the next free entry; push() hands the entries filled over.
  void prep(uint8_t op, int fd, uint64_t addr, uint32_t len, uint64_t off, uint64_t tag,
            uint8_t flags, uint32_t op_flags);
  // The number of the entries filled that the kernel took (the others are
  // given up).
  unsigned push();
  bool reap(Done* d);
  // Notes a completion of the pending request's.
  void note(const Done& d);
  // Waits until the kernel is done with the pending request's buffer; true
  // when it completed there (its result in *res), false when it was taken
  // back before the kernel began it.
  bool settle(int32_t* res);
  ssize_t do_here() const;
  void close_ring();
  // The ring was made by another process (this one is a child made by
  // fork()): it must not be touched here.
  bool foreign() const;
  // A foreign ring let go of without a word to the kernel: this process's
  // mapping and descriptor only; a request pending is forgotten.
  void let_go();

  int ring_ = -1;
  pid_t owner_ = 0;  // the process that made the ring
  bool pending_ = false;
  bool complete_ = false;   // the pending request's completion has been reaped
  int32_t result_ = 0;      // its result then
  bool sync_open_ = false;  // the write-back's completion is still to come
  unsigned filled_ = 0;     // entries filled and not yet pushed
  Request rq_;
  WriteFn write_fn_ = nullptr;
  // The ring's shared memory.
  void* sq_map_ = nullptr;
  size_t sq_map_len_ = 0;
  void* cq_map_ = nullptr;
  size_t cq_map_len_ = 0;
  void* sqes_ = nullptr;
  size_t sqes_len_ = 0;
  unsigned* sq_tail_ = nullptr;
  unsigned* sq_mask_ = nullptr;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned* cq_mask_ = nullptr;
  void* cqes_ = nullptr;
};

}  // namespace qv
