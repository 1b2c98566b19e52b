// Photon streams: single photons from the records that a module delivers in
// its FIFO modes, read from a set of numbered photon files or from buffers in
// memory that the caller fills (with data of its own or straight from a
// module's FIFO). The records below are exchanged with callers whole, so
// their layouts are fixed and checked at compile time.
//
// Macro times of raw 17-bit two-TDC streams whose clock is 82305 fs or more
// count twice the clock that the stream information reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Status codes of the stream functions besides the driver's common ones.
inline constexpr int16_t kZpnStreamsFull = -39;     // 32 streams are open
inline constexpr int16_t kZpnStreamKind = -50;      // a stream of the other kind
inline constexpr int16_t kZpnStreamTooLarge = -51;  // more than the stream may hold
inline constexpr int16_t kZpnBufListFull = -52;     // the buffer list cannot grow
inline constexpr int16_t kZpnNoStart = -53;         // the start was not met in the data
inline constexpr int16_t kZpnNoStop = -54;          // the data ended before the stop

inline constexpr int kZpnMaxStreams = 32;
inline constexpr int kZpnStreamNameSize = 264;

// Stream-type bits.
inline constexpr uint16_t kStHeader = 0x1;       // files begin with header words
inline constexpr uint16_t kStTdc1 = 0x2;         // first TDC (channels 1-8)
inline constexpr uint16_t kStTdc2 = 0x4;         // second TDC (channels 9-16)
inline constexpr uint16_t kStInputOpt = 0x8;     // channel numbers shifted by 2
inline constexpr uint16_t kStSpecial4 = 0x80;    // fourth special channel
inline constexpr uint16_t kStTwoTdc = 0x100;     // two-TDC record format
inline constexpr uint16_t kStMarkers = 0x200;    // markers / special channels 1-3
inline constexpr uint16_t kStRaw = 0x400;        // raw records
inline constexpr uint16_t kStBuffered = 0x1000;  // buffered stream
inline constexpr uint16_t kStRelease = 0x2000;   // release buffers once read

#pragma pack(push, 1)
// One decoded photon, 14 bytes, no gaps.
struct _CountingPhoton {
  uint64_t mtime;       // macro time in clock ticks from the start of the data
  uint16_t micro_time;  // 4095 - ADC (255 - ADC for FIFO type 3); 0 for two-TDC data
  uint16_t rout_chan;   // routing or input channel; 0 for markers
  uint16_t flags;       // 0x1 invalid, 0x2 gap before, bits 12-15 markers / special channels
};
#pragma pack(pop)
static_assert(sizeof(_CountingPhoton) == 14);
static_assert(offsetof(_CountingPhoton, micro_time) == 8);
static_assert(offsetof(_CountingPhoton, rout_chan) == 10);
static_assert(offsetof(_CountingPhoton, flags) == 12);

// The public record of a stream, natural alignment, 688 bytes.
struct _CountingStreamInfo {
  int16_t fifo_type;
  uint16_t stream_type;
  int32_t mt_clock;  // 0.1 ns; femtoseconds for FIFO types 8 and 10
  int16_t rout_chan;
  int16_t read_mask;
  int16_t no_of_files;
  int16_t file_index;
  char base_name[kZpnStreamNameSize];
  char cur_file_name[kZpnStreamNameSize];
  int16_t first_file_no;
  int16_t cur_no;
  uint32_t gap_count;
  uint64_t total_size;
  uint64_t processed;
  uint64_t file_pos;
  uint64_t invalid_count;
  uint64_t photon_count;
  uint64_t marker_count[4];
  uint32_t start_offset;
  int16_t no_of_buf;
  int16_t read_buf_count;
  uint32_t buf_pos;
  uint32_t start_or_mask;
  uint32_t start_and_mask;
  uint32_t stop_or_mask;
  uint32_t stop_and_mask;
  int16_t start_found;
  int16_t stop_found;
  double start_time;
  double stop_time;
  double stream_time;
  uint32_t start_seen;
  uint32_t stop_seen;
};
static_assert(offsetof(_CountingStreamInfo, stream_type) == 2);
static_assert(offsetof(_CountingStreamInfo, mt_clock) == 4);
static_assert(offsetof(_CountingStreamInfo, rout_chan) == 8);
static_assert(offsetof(_CountingStreamInfo, read_mask) == 10);
static_assert(offsetof(_CountingStreamInfo, no_of_files) == 12);
static_assert(offsetof(_CountingStreamInfo, file_index) == 14);
static_assert(offsetof(_CountingStreamInfo, base_name) == 16);
static_assert(offsetof(_CountingStreamInfo, cur_file_name) == 280);
static_assert(offsetof(_CountingStreamInfo, first_file_no) == 544);
static_assert(offsetof(_CountingStreamInfo, cur_no) == 546);
static_assert(offsetof(_CountingStreamInfo, gap_count) == 548);
static_assert(offsetof(_CountingStreamInfo, total_size) == 552);
static_assert(offsetof(_CountingStreamInfo, processed) == 560);
static_assert(offsetof(_CountingStreamInfo, file_pos) == 568);
static_assert(offsetof(_CountingStreamInfo, invalid_count) == 576);
static_assert(offsetof(_CountingStreamInfo, photon_count) == 584);
static_assert(offsetof(_CountingStreamInfo, marker_count) == 592);
static_assert(offsetof(_CountingStreamInfo, start_offset) == 624);
static_assert(offsetof(_CountingStreamInfo, no_of_buf) == 628);
static_assert(offsetof(_CountingStreamInfo, read_buf_count) == 630);
static_assert(offsetof(_CountingStreamInfo, buf_pos) == 632);
static_assert(offsetof(_CountingStreamInfo, start_or_mask) == 636);
static_assert(offsetof(_CountingStreamInfo, start_and_mask) == 640);
static_assert(offsetof(_CountingStreamInfo, stop_or_mask) == 644);
static_assert(offsetof(_CountingStreamInfo, stop_and_mask) == 648);
static_assert(offsetof(_CountingStreamInfo, start_found) == 652);
static_assert(offsetof(_CountingStreamInfo, stop_found) == 654);
static_assert(offsetof(_CountingStreamInfo, start_time) == 656);
static_assert(offsetof(_CountingStreamInfo, stop_time) == 664);
static_assert(offsetof(_CountingStreamInfo, stream_time) == 672);
static_assert(offsetof(_CountingStreamInfo, start_seen) == 680);
static_assert(offsetof(_CountingStreamInfo, stop_seen) == 684);
static_assert(sizeof(_CountingStreamInfo) == 688);

struct LStr;

// The same record with the two names as LabVIEW string handles, which the
// driver resizes and fills.
struct _CountingStreamInfoLV {
  int16_t fifo_type;
  uint16_t stream_type;
  int32_t mt_clock;
  int16_t rout_chan;
  int16_t read_mask;
  int16_t no_of_files;
  int16_t file_index;
  LStr** base_name;
  LStr** cur_file_name;
  int16_t first_file_no;
  int16_t cur_no;
  uint32_t gap_count;
  uint64_t total_size;
  uint64_t processed;
  uint64_t file_pos;
  uint64_t invalid_count;
  uint64_t photon_count;
  uint64_t marker_count[4];
  uint32_t start_offset;
  int16_t no_of_buf;
  int16_t read_buf_count;
  uint32_t buf_pos;
  uint32_t start_or_mask;
  uint32_t start_and_mask;
  uint32_t stop_or_mask;
  uint32_t stop_and_mask;
  int16_t start_found;
  int16_t stop_found;
  double start_time;
  double stop_time;
  double stream_time;
  uint32_t start_seen;
  uint32_t stop_seen;
};
static_assert(offsetof(_CountingStreamInfoLV, base_name) == 16);
static_assert(offsetof(_CountingStreamInfoLV, cur_file_name) == 24);
static_assert(offsetof(_CountingStreamInfoLV, first_file_no) == 32);
static_assert(offsetof(_CountingStreamInfoLV, gap_count) == 36);
static_assert(offsetof(_CountingStreamInfoLV, total_size) == 40);
static_assert(offsetof(_CountingStreamInfoLV, marker_count) == 80);
static_assert(offsetof(_CountingStreamInfoLV, start_offset) == 112);
static_assert(offsetof(_CountingStreamInfoLV, buf_pos) == 120);
static_assert(offsetof(_CountingStreamInfoLV, start_found) == 140);
static_assert(offsetof(_CountingStreamInfoLV, start_time) == 144);
static_assert(offsetof(_CountingStreamInfoLV, stream_time) == 160);
static_assert(offsetof(_CountingStreamInfoLV, stop_seen) == 172);
static_assert(sizeof(_CountingStreamInfoLV) == 176);

// ---- Opening, closing --------------------------------------------------------
// A set of photon files named by its first file; files_to_use <= 0: all.
int16_t ZPN_init_phot_stream(int16_t fifo_type, const char* file_name, int16_t files_to_use,
                             int16_t stream_type, int16_t read_mask);
int16_t ZPN_close_phot_stream(int16_t handle);
int16_t ZPN_get_phot_stream_info(int16_t handle, _CountingStreamInfo* info);
// 0, an error, or the LabVIEW error of a name's copy.
int16_t ZPN_LV_get_phot_stream_info(int16_t handle, _CountingStreamInfoLV* info);

// ---- Decoding ----------------------------------------------------------------
// The next photon of a file stream: 0, 2 at the end of the data, or an error.
int16_t ZPN_get_photon(int16_t handle, _CountingPhoton* photon);

// Buffered streams.
int16_t ZPN_init_buf_stream(int16_t fifo_type, int16_t stream_type, int16_t read_mask,
                            uint32_t mt_clock, uint32_t start_offset);
// 1 to 0x4000002 bytes, copied.
int16_t ZPN_add_data_to_stream(int16_t handle, const void* data, uint32_t bytes);
int16_t ZPN_get_stream_buffer_size(int16_t handle, uint16_t buf_no, uint32_t* bytes);
// *bytes: in, room in data; out, bytes copied. release: the buffer is freed.
int16_t ZPN_get_buffer_from_stream(int16_t handle, uint16_t buf_no, uint32_t* bytes, char* data,
                                   int16_t release);
int16_t ZPN_stream_reset(int16_t handle);
// Up to *count photons (at most 1,000,000): 0 after a full batch, 1 when the
// stop condition was met, 2 at the end of the data, or an error.
int16_t ZPN_get_photons_from_stream(int16_t handle, _CountingPhoton* photons, int32_t* count);

// Up to *count 16-bit words of the module's FIFO (32..63: the second TDC of
// a two-TDC module) into the stream; *count becomes the words read. A
// positive status of the FIFO read is kept as a mark at the end of the data.
int16_t ZPN_read_fifo_to_stream(int16_t handle, int16_t mod_no, uint32_t* count);
// Raw data from the front of the stream, *count in units of 2 bytes (3 for
// FIFO type 2); the copy ends at a FIFO mark, whose code is the result.
int16_t ZPN_get_data_from_stream(int16_t handle, void* data, uint32_t* count);
int16_t ZPNstd_read_fifo_to_stream(int32_t handle, int32_t mod_no, uint32_t* count);
int16_t ZPNstd_get_data_from_stream(int32_t handle, void* data, uint32_t* count);

// Start and stop conditions of a buffered stream: a time in seconds and
// channel masks (any of, all of).
int16_t ZPN_stream_start_condition(int16_t handle, double start_time, uint32_t start_or_mask,
                                   uint32_t start_and_mask);
int16_t ZPN_stream_stop_condition(int16_t handle, double stop_time, uint32_t stop_or_mask,
                                  uint32_t stop_and_mask);
int16_t ZPNstd_stream_start_condition(int32_t handle, double start_time, uint32_t start_or_mask,
                                      uint32_t start_and_mask);
int16_t ZPNstd_stream_stop_condition(int32_t handle, double stop_time, uint32_t stop_or_mask,
                                     uint32_t stop_and_mask);

int16_t ZPNstd_init_buf_stream(int32_t fifo_type, int32_t stream_type, int32_t read_mask,
                               uint32_t mt_clock, uint32_t start_offset);
int16_t ZPNstd_add_data_to_stream(int32_t handle, const void* data, uint32_t bytes);
int16_t ZPNstd_get_stream_buffer_size(int32_t handle, int32_t buf_no, uint32_t* bytes);
int16_t ZPNstd_get_buffer_from_stream(int32_t handle, int32_t buf_no, uint32_t* bytes, char* data,
                                      int32_t release);
int16_t ZPNstd_stream_reset(int32_t handle);
int16_t ZPNstd_get_photons_from_stream(int32_t handle, _CountingPhoton* photons, int32_t* count);

// ---- Module queries -----------------------------------------------------------
// FIFO type, stream type, macro-time clock and header word of a module's
// FIFO data (32..63: the second TDC of a two-TDC module); null outputs are
// skipped.
int16_t ZPN_get_fifo_init_vars(int16_t mod_no, int16_t* fifo_type, int16_t* stream_type,
                               int32_t* mt_clock, uint32_t* header);
// Start offset (TDC ticks) of TDC 0 or 1 of a two-TDC module.
int16_t ZPN_get_start_offset(int16_t mod_no, int16_t tdc, uint32_t* offset);
int16_t ZPNstd_get_fifo_init_vars(int32_t mod_no, int16_t* fifo_type, int16_t* stream_type,
                                  int32_t* mt_clock, uint32_t* header);
int16_t ZPNstd_get_start_offset(int32_t mod_no, int32_t tdc, uint32_t* offset);
int16_t ZPNstd_get_detector_info(int32_t det_id, int16_t* id_found, char* file_name);

int16_t ZPNstd_init_phot_stream(int32_t fifo_type, const char* file_name, int32_t files_to_use,
                                int32_t stream_type, int32_t read_mask);
int16_t ZPNstd_close_phot_stream(int32_t handle);
int16_t ZPNstd_get_phot_stream_info(int32_t handle, _CountingStreamInfo* info);
int16_t ZPNstd_get_photon(int32_t handle, _CountingPhoton* photon);

}  // namespace qv
