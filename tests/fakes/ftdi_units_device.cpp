/*
 * Simulates two USB-driven switching units for tests. Both turn written bytes into line levels,
 * note when a line rises, and switch an element when that line ends a pulse of at least 20 ms of
 * suite time. One takes raw bit-bang bytes; the other collects checksummed frames, runs them as
 * commands and feeds port changes to the pulse check. The factories at the end build each model
 * from its JSON options.
 */
#include "tests/fakes/ftdi_units_device.h"

namespace qv::fakes {

using namespace qv::ftdi;

namespace {

// The 1e-9 margin keeps a pulse of exactly 20 ms from failing through rounding when two times are
// subtracted.
constexpr double kPulse = 0.020 - 1e-9;  // a switching pulse holds its line 20 ms

// UM232H line -> element.
constexpr int kUnitElementOfLine[7] = {1, 2, 3, 6, 5, 4, 8};

// Command board (port, line) -> element and whether the line switches on.
struct ElementLine {
  int port, line, element;
  bool on;
};
constexpr ElementLine kBoardLines[] = {
    {4, 0, 1, false}, {4, 1, 1, true},  {4, 2, 2, false}, {4, 3, 2, true},  {4, 4, 3, false},
    {4, 5, 3, true},  {1, 2, 4, false}, {1, 3, 4, true},  {1, 0, 5, false}, {1, 1, 5, true},
    {4, 6, 6, false}, {4, 7, 6, true},  {2, 0, 8, false}, {2, 1, 8, true}};

}  // namespace

// Bytes outside the two bit-bang modes are dropped. All bytes of one call share one time, so a
// line raised and lowered within a single call has length 0 and switches nothing.
void SyncDelayUnit::Write(const uint8_t* data, size_t bytes, std::deque<uint8_t>&) {
  if (mode_ != FT_BITMODE_ASYNC_BITBANG && mode_ != FT_BITMODE_SYNC_BITBANG) return;
  const double t = now_();
  for (size_t i = 0; i < bytes; ++i) {
    // Lines outside the output mask keep their previous level.
    const uint8_t b = static_cast<uint8_t>((data[i] & mask_) | (last_ & ~mask_));
    const bool old_off_port = (last_ & 0x80) != 0;
    for (int line = 0; line < 7; ++line) {
      const bool was = (last_ >> line) & 1;
      const bool is = (b >> line) & 1;
      const bool same_port = ((b & 0x80) != 0) == old_off_port;
      // A pulse ends when its line falls or bit 7 selects the other port. The port before this
      // byte decides on or off: 0x01 held 20 ms, then 0x00, switches element 1 on; 0x81, then
      // 0x80, switches it off.
      if (was && (!is || !same_port)) {
        if (t - since_[line] >= kPulse) {
          elements_.on[kUnitElementOfLine[line]] = !old_off_port;
          ++elements_.switches;
        }
      }
      // Repeating a byte does not restart the pulse; a port change does, for lines still high.
      if (is && (!was || !same_port)) since_[line] = t;
    }
    last_ = b;
    log_.emplace_back(t, b);
  }
}

uint8_t SyncDelayUnit::Pins() { return static_cast<uint8_t>(last_ & ~stuck_low_); }

void CommandBoard::Write(const uint8_t* data, size_t bytes, std::deque<uint8_t>& answer) {
  for (size_t i = 0; i < bytes; ++i) {
    frame_.push_back(data[i]);
    const size_t n = frame_[0];
    // A frame is n + 2 bytes and may arrive over several calls, so a partial one stays in frame_.
    // Example: 01 A7 A6 has n = 1 and 01 ^ A7 = A6.
    if (frame_.size() < n + 2) continue;
    uint8_t x = 0;
    for (size_t k = 0; k <= n; ++k) x ^= frame_[k];
    std::vector<uint8_t> payload(frame_.begin() + 1, frame_.begin() + 1 + static_cast<long>(n));
    const bool good = x == frame_[n + 1];
    frame_.clear();
    if (!good) {
      ++refused_;
      if (!silent_) answer.push_back(0xAA);
      continue;
    }
    std::deque<uint8_t> out;
    Execute(payload, out);
    // A silent board still executes the command and counts refusals; just the answer is withheld.
    if (!silent_) answer.insert(answer.end(), out.begin(), out.end());
  }
}

void CommandBoard::Execute(const std::vector<uint8_t>& p, std::deque<uint8_t>& out) {
  auto refuse = [&] {
    ++refused_;
    out.push_back(0xAA);
  };
  if (p.empty()) {
    out.push_back(0x55);
    return;
  }
  const uint8_t c = p[0];
  if (c == 0xA7 && p.size() == 1) {
    out.push_back(0x55);
    for (size_t i = 0; i < 5; ++i)
      out.push_back(i < board_id_.size() ? static_cast<uint8_t>(board_id_[i]) : 0);
  } else if (c >= 0x55 && c <= 0x5E && p.size() == (c % 2 ? 1u : 2u)) {
    // Odd codes read and even codes write, two per port: 0x5D and 0x5E both give port 4.
    const int port = (c - 0x55) / 2;
    out.push_back(0x55);
    if (c % 2) {
      out.push_back(ports_[port]);
    } else {
      const uint8_t old_value = ports_[port];
      ports_[port] = p[1];
      PortChanged(port, old_value, p[1]);
    }
  } else if ((c == 0xA5 && p.size() == 2) || (c == 0xA6 && p.size() == 3)) {
    const int port = (p[1] >> 4) - 10, line = p[1] & 0x0F;
    if (port < 0 || port > 4 || line > 7) return refuse();
    out.push_back(0x55);
    if (c == 0xA5) {
      out.push_back(static_cast<uint8_t>((ports_[port] >> line) & 1));
    } else {
      const uint8_t old_value = ports_[port];
      ports_[port] =
          static_cast<uint8_t>(p[2] ? (old_value | 1 << line) : (old_value & ~(1 << line)));
      PortChanged(port, old_value, ports_[port]);
    }
  } else {
    refuse();
  }
}

void CommandBoard::PortChanged(int port, uint8_t old_value, uint8_t value) {
  const double t = now_();
  for (int line = 0; line < 8; ++line) {
    const bool was = (old_value >> line) & 1, is = (value >> line) & 1;
    if (is && !was) since_[port][line] = t;
    // The switch happens on the falling edge, so a line left high has no effect yet. Lines missing
    // from kBoardLines switch nothing.
    if (was && !is && t - since_[port][line] >= kPulse)
      for (const ElementLine& e : kBoardLines)
        if (e.port == port && e.line == line) {
          elements_.on[e.element] = e.on;
          ++elements_.switches;
        }
  }
}

namespace {

std::unique_ptr<FakeModel> MakeSyncDelay(FakeModelHost& host, std::string* error) {
  const nlohmann::json& d = host.Options();
  uint64_t stuck_low = 0;
  if (d.contains("stuck_low") && !DescriptionNumber(d["stuck_low"], 0xFF, &stuck_low)) {
    *error = host.Where() + ": \"stuck_low\" must be a line mask 0..0xFF";
    return nullptr;
  }
  // The clock lambda holds the host by reference, so the host must outlive the model.
  return std::make_unique<SyncDelayUnit>([&host] { return host.Now(); },
                                         static_cast<uint8_t>(stuck_low));
}

std::unique_ptr<FakeModel> MakeCommandBoard(FakeModelHost& host, std::string* error) {
  const nlohmann::json& d = host.Options();
  std::string board_id = "QV001";
  if (!DescriptionText(d, "board_id", 5, &board_id, error, host.Where())) return nullptr;
  bool silent = false;
  if (d.contains("silent")) {
    // Checked first because get<bool>() throws on another JSON type.
    if (!d["silent"].is_boolean()) {
      *error = host.Where() + ": \"silent\" must be true or false";
      return nullptr;
    }
    silent = d["silent"].get<bool>();
  }
  return std::make_unique<CommandBoard>([&host] { return host.Now(); }, board_id, silent);
}

}  // namespace

void RegisterFtdiUnitModels() {
  RegisterFakeModel("sync_delay", &MakeSyncDelay);
  RegisterFakeModel("command_board", &MakeCommandBoard);
}

}  // namespace qv::fakes
