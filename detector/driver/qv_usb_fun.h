// The USB accessory device manager: one table of 16 slots (0..7 the FTDI
// devices of the last search of an FTDI class, 8..15 the laser units),
// search by device class, connect, disconnect, reconnect, parameters, error
// texts and the access modes of the families.
//
// Results are 16-bit statuses; a failing call also leaves its code in
// usb_err. The tables are process-wide and unlocked: callers use the layer
// from one thread.
#pragma once

#include <cstdint>

#include "detector/driver/qv_usb_device.h"
#include "grt_types.h"

namespace qv {

using ::GRTUSBdata;

struct QVUSBDevInfo {
  int16_t dev_kind;
  int16_t present;      // 1 when state is not 0
  int16_t connection;   // -1 held elsewhere, 1 connected, 0 not
  int16_t init_status;  // 0 ok, -1 not connected, -2 held elsewhere, -3 bad user block
  int16_t ident;        // identity word: user_eep bytes 2 and 3
};
static_assert(sizeof(QVUSBDevInfo) == 10);

struct SdelPara {
  float delay;           // the applied sync delay
  int16_t active_input;  // 0 or 1
};

constexpr int kUsbSlots = 16;
constexpr int kUsbClassSlots = 8;

extern QVUsbDevice usb_dev[kUsbSlots];
extern QVUSBDevInfo usb_dev_info[kUsbSlots];
extern SdelPara sdel_para[kUsbClassSlots];
// Per-slot parameter records of the USB detector-control driver; they move
// with their module when a search gives it another slot.
extern GRTUSBdata* grtusb_data[kUsbClassSlots];
extern int16_t usb_err;
extern int16_t usb_connected_devs;
extern long num_arduino_devs;

// Access mode of every kind other than 5 and 6 (0 hardware, else simulation).
extern unsigned short QVUSB_mode;
extern int QV_show_debug_msg;

// Sums of a 16-byte user block: 0 when its 8-bit sum is 0x55, else 1; and
// the last byte set so that it is.
int check_byte_sum(const uint8_t* block);
void set_byte_sum(uint8_t* block);

int16_t QVUSB_find_devices(int16_t dev_class);
int16_t QVUSB_connect_device(int16_t dev_no);
int16_t QVUSB_disconnect_device(int16_t dev_no);
int16_t QVUSB_reconnect_device(int16_t dev_no);
int16_t QVUSB_test_if_active(int16_t dev_no, int16_t* numARDdev);
int16_t QVUSB_get_init_status(int16_t dev_no, int16_t* ini_status);
int16_t QVUSB_get_device_info(int16_t dev_no, QVUSBDevInfo* dev_info);
int16_t QVUSB_get_device_data(int16_t dev_no, QVUsbDevice* dev_data);
int16_t QVUSB_get_parameter(int16_t dev_no, int16_t par_id, float* value);
int16_t QVUSB_set_parameter(int16_t dev_no, int16_t par_id, float value);
int16_t QVUSB_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);

int16_t QVUSBstd_find_devices(int16_t dev_class);
int16_t QVUSBstd_connect_device(int16_t dev_no);
int16_t QVUSBstd_disconnect_device(int16_t dev_no);
int16_t QVUSBstd_reconnect_device(int16_t dev_no);
int16_t QVUSBstd_test_if_active(int16_t dev_no, int16_t* numARDdev);
int16_t QVUSBstd_get_init_status(int16_t dev_no, int16_t* ini_status);
int16_t QVUSBstd_get_device_info(int16_t dev_no, QVUSBDevInfo* dev_info);
int16_t QVUSBstd_get_device_data(int16_t dev_no, QVUsbDevice* dev_data);
int16_t QVUSBstd_get_parameter(int16_t dev_no, int16_t par_id, float* value);
int16_t QVUSBstd_set_parameter(int16_t dev_no, int16_t par_id, float value);
int16_t QVUSBstd_get_error_string(int16_t error_id, char* dest_string, int16_t max_length);

void Set_QVUSB_mode(unsigned short mode, int show_debug_msg);
void Set_RFZ_mode(unsigned short mode, int show_debug_msg);
void Set_KJD_mode(unsigned short mode, int show_debug_msg);

// Clears every table, count and usb_err (as at load).
void QVUSB_reset_tables();
// The library's policy: reset the tables at the first search after load.
void QVUSB_reset_at_first_search(bool on);

}  // namespace qv
