// Inside the "linux" kit backend: the holder notes. VFIO gives an IOMMU
// group to one program at a time; the program that holds one leaves a note
// in the shared folder (<holder_dir>/qv-vfio-group-N: its pid, its name and
// the group's cards it holds), so that another program refused the busy
// group can name who holds it. The folder is every user's (/tmp): no open
// there blocks or follows a link, a note is used only when it is a plain
// file of the right owner, and a program removes only the note it wrote.
#pragma once

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

#include "platform/kit/linux_sysfs.h"

namespace qv::kit {

class HolderNotes {
 public:
  explicit HolderNotes(SysView& view) : view_(view) {}

  // This program took or let go a card of group g: the note says so.
  void Opened(int g, const std::string& card) { Write(g, card, ""); }
  void Closed(int g, const std::string& card) { Write(g, "", card); }
  // This program let the group go: its note goes.
  void Dropped(int g);

  // The program another program's note names for group g ("trv (pid 4711)")
  // and the cards it holds ("0000:02:03.0 0000:02:05.0"); false when no
  // live holder can be named.
  bool Holder(int g, std::string* program, std::string* cards);

 private:
  // The file of a note this program wrote.
  struct Written {
    dev_t dev;
    ino_t ino;
  };
  std::string Path(int g) const;
  void Write(int g, const std::string& opened, const std::string& closed);
  bool ReadShared(const std::string& path, size_t limit, std::string* text, struct stat* st);

  SysView& view_;
  std::map<int, std::set<std::string>> cards_;
  std::map<int, Written> written_;
};

}  // namespace qv::kit
