// Detector FPGA bitstream files: listing the ".bit" files of the settings
// folder by the detector id in their names, choosing one for an id, and
// loading a module's detector FPGA.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/plx_dma.h"
#include "common/qv_file.h"
#include "photon/driver/zpn_bit_parse.h"
#include "photon/driver/zpn_hard.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

using namespace zpnreg;

// Keeps a table of the bitstream files in the settings folder, resolves a detector id to one of
// them, and brings a module's detector FPGA into line with its records. The listing fills
// bit_list, fname_list and NoOfBitFiles in g_zpn, and the search reads those, so list first.
// Loading does not consult the table: it takes id and path from the detector slot for the current
// mode. It then reloads the chip if needed and sets the control and FPGA registers from the
// version read back.
void list_bit_files() {
  auto& z = g_zpn;
  // Entry 0 is a placeholder, so real entries count from 1. A folder that cannot be opened leaves
  // just this entry and a count of 0.
  z.bit_list.assign(1, 0);
  z.fname_list.assign(1, std::string());
  z.bit_list.reserve(257);
  z.fname_list.reserve(257);
  z.NoOfBitFiles = 0;
  std::string dir = z.ini_dir;
  if (dir.empty()) dir = ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (zpn_has_bit_extension(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting keeps the indices repeatable and decides which of two files
  // with the same id is found first.
  std::sort(names.begin(), names.end());
  std::string prefix;
  if (z.ini_dir[0] != '\0') {
    prefix = z.ini_dir;
    if (prefix.back() != '/') prefix.push_back('/');
  }
  for (const std::string& name : names) {
    int32_t id = 0;
    if (!zpn_bit_file_id(name.c_str(), &id)) continue;
    std::string full = prefix;
    full.append(name);
    // Paths that would not fit a kZpnPathSize buffer with their terminator are left out rather
    // than cut short.
    if (full.size() >= static_cast<size_t>(kZpnPathSize)) continue;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    z.bit_list.push_back(id);
    z.fname_list.push_back(full);
    ++z.NoOfBitFiles;
  }
}

// Returns the table index or -1. The id is also an output: it becomes the full id of the chosen
// file, even if that file has since vanished and -1 is returned.
int16_t find_detector_bit_file(int16_t* id, char* name) {
  auto& z = g_zpn;
  if (!id) return -1;
  const int32_t want = *id;
  const int32_t count =
      std::min<int32_t>(z.NoOfBitFiles, static_cast<int32_t>(z.bit_list.size()) - 1);
  int found = -1;
  // An id below 100 names a family and picks its highest member: 3 covers 300 to 399, so with 301
  // and 307 listed it yields 307.
  if (want < 100) {
    const int32_t family = want * 100;
    int32_t best = -1;
    for (int32_t i = 1; i <= count; ++i) {
      const int32_t b = z.bit_list[i];
      if (b < family || b > family + 99) continue;
      if (b - family > best) {
        best = b - family;
        found = i;
      }
    }
  } else {
    for (int32_t i = 1; i <= count && found < 0; ++i)
      if (z.bit_list[i] == want) found = i;
  }
  if (found < 0) return -1;
  *id = static_cast<int16_t>(z.bit_list[found]);
  int64_t size = 0;
  if (!FileExists64(z.fname_list[found].c_str(), &size)) return -1;
  if (name) StringCopyMax(name, z.fname_list[found].c_str(), kZpnPathSize);
  return static_cast<int16_t>(found);
}

uint16_t zpn_fpga_port(int m) {
  const CountingData* d = g_zpn.zpndata[m].get();
  return static_cast<uint16_t>((d ? d->base_adr : 0) + xport::kPortOffset);
}

int16_t load_detector_fpga(int m) {
  auto& z = g_zpn;
  CountingData* d = z.zpndata[m].get();
  _CountingPrivData* p = z.zpn_priv[m].get();
  if (!d || !p) return XIL_NOT_CONFIGURED;
  const bool image = d->mode == 4;
  const ZpnDetectorSlot& slot = z.det_slots[image ? 1 : 0];
  const int32_t det = slot.id;
  // For id 312 the image code is 3 * 16 | 12 = 60, otherwise just 12.
  const int code = image ? ((det / 100) * 16) | ((det % 100) & 0xF) : (det % 100) & 0xF;
  const uint16_t port = zpn_fpga_port(m);
  // The DMA path in Xconfigure_from_buffer uses this global handle, so it must be set before
  // configuring.
  hndl54 = z.zpn_hPlx54[m];
  if (Xread_reg(port, kFpgaId) != code) {
    const int r = Xconfigure_from_file(port, slot.file, 1);
    if (r != 0) return static_cast<int16_t>(r);
  }
  const int version = Xread_reg(port, kFpgaVersion);
  if (version < 0) return static_cast<int16_t>(version);

  uint16_t r54 = static_cast<uint16_t>(INPW(m, kDetControl) & 0x1FC0);
  if (!image) {
    r54 |= 0x8000;
    if (d->x_axis_type != 0) r54 |= 0x4000;
  }
  if (d->mode == 3) r54 |= 0x2000;
  // The low six bits carry version + 1, wrapping to 0: version 5 gives 6, 63 gives 0.
  r54 = static_cast<uint16_t>(r54 | (((version & 0x3F) + 1) & 0x3F));
  OUTW(m, kDetControl, r54);

  if (image) {
    // Must come first, as it may shrink the image and change the kImgXBits used below.
    write_image_size(m);
    const int r2 = Xread_reg(port, kFpgaImage);
    const int keep = r2 < 0 ? 0 : r2 & 0x80;
    Xwrite_reg(port, kFpgaImage,
               static_cast<uint8_t>(keep | (p->scan_settings[kImgXBits] & 0x0F) |
                                    ((d->adc_sample_delay & 0x7) << 4)));
  } else {
    const int r3 = Xread_reg(port, kFpgaAxis);
    const int v = r3 < 0 ? 0 : r3;
    uint8_t n = static_cast<uint8_t>(v & ~4);
    // Type 3 gives 4 | 2 = 6 in the low three bits; type 0 only clears bit 2.
    if (d->x_axis_type != 0) n = static_cast<uint8_t>((v & 0xF8) | 4 | ((d->x_axis_type - 1) & 3));
    Xwrite_reg(port, kFpgaAxis, n);
  }
  return static_cast<int16_t>(version);
}

}  // namespace qv
