// File histories: the directory history of the file-select popup, default
// extensions, the opened-file history in the registry and in a list
// control, its filtered form, and the initial file names.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/ident_testutil.h"
#include "common/qv_apps.h"
#include "common/qv_hist.h"
#include "common/qv_register.h"
#include "platform/rt/rt_registry.h"
#include "platform/rt/ui/rt_ui.h"

#if QV_TEST_HEADLESS

namespace {

using namespace qv;

// The fixture reads and writes both keys directly. kDialog holds folders as FileDir1, FileDir2 and
// so on, while kOpened holds a count and numbered paths for each kind of file. Both belong to the
// TRV program, so the calls under test must be given QV_APP_TRV for Dirs and Opened to see their
// effect.
const char kDialog[] = "Software\\QV\\TRV\\FileDialog";
const char kOpened[] = "Software\\QV\\TRV\\OpenedFiles";

// Fixture with a panel and a ring control. The opened-file history exists twice, in the registry
// and in the ring, and the tests compare the two through Opened and Items.
class HistTest : public qv_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    panel_ = NewPanel(0, "Load", 10, 10, 300, 400);
    ring_ = NewCtrl(panel_, CTRL_RING, "History", 20, 20);
  }
  // Replaces the stored folders. An empty string leaves a gap: {"/prog", "", "/b"} writes FileDir1
  // and FileDir3 only. The key is removed first so that no folder of an earlier table row
  // survives.
  void SetDirs(const std::vector<std::string>& dirs) {
    RegRemoveKey(HKEY_CURRENT_USER, kDialog);
    for (size_t i = 0; i < dirs.size(); ++i)
      if (!dirs[i].empty())
        Put(HKEY_CURRENT_USER, kDialog, ("FileDir" + std::to_string(i + 1)).c_str(), dirs[i]);
    // This global goes with the stored folders and must be set along with them. Gaps count too, so
    // the example above gives 3.
    file_dialog_dir_count = static_cast<int>(dirs.size());
  }
  std::vector<std::string> Dirs(int n = 8) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i)
      out.push_back(Get(HKEY_CURRENT_USER, kDialog, ("FileDir" + std::to_string(i)).c_str()));
    while (!out.empty() && out.back() == "<none>") out.pop_back();
    return out;
  }
  // Reads the count and then that many paths, so entries stored beyond the count are not seen. For
  // the kind "TXT" the values are NoOfTXTEntries, TXTFilePath1, TXTFilePath2 and so on.
  std::vector<std::string> Opened(const char* kind = "SDT") {
    std::vector<std::string> out;
    uint32_t n = 0;
    // Without a readable count there is no history of this kind, which is an empty result and not
    // a test failure.
    if (RegReadULong(HKEY_CURRENT_USER, kOpened, (std::string("NoOf") + kind + "Entries").c_str(),
                     &n) != 0)
      return out;
    for (uint32_t i = 1; i <= n; ++i)
      out.push_back(Get(HKEY_CURRENT_USER, kOpened,
                        (std::string(kind) + "FilePath" + std::to_string(i)).c_str()));
    return out;
  }
  std::vector<std::string> Items() {
    std::vector<std::string> out;
    int n = 0;
    GetNumListItems(panel_, ring_, &n);
    for (int i = 0; i < n; ++i) {
      std::string label;
      GetLabelFromIndex(panel_, ring_, i, &label);
      out.push_back(label);
    }
    return out;
  }
  // Chooses `path` in the history popup; the result of the call.
  int Choose(const std::string& path, const char* types = "*.sdt", int button = VAL_SAVE_BUTTON,
             int restrict_ext = 0, char* out = nullptr) {
    // The answer has to be queued before the call, because the popup takes it in place of a user's
    // choice.
    AnswerNextFileSelect(path);
    char buf[260];
    return FileSelectPopupWithHistory(QV_APP_TRV, dir_.path().c_str(), "*", types, "Save", button,
                                      0, restrict_ext, 1, 0, out ? out : buf, 0);
  }
  // The temporary stream is destroyed at the end of its statement, so the text is on disk before
  // the path is handed to the code under test.
  std::string File(const std::string& name, const std::string& text = "x") {
    const std::string path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }

  int panel_ = 0;
  int ring_ = 0;
};

// ---------------------------------------------------------------- directory history

TEST_F(HistTest, DirectoryHistoryTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    V before;
    std::string chosen_dir;
    V after;
    int count_after;
  };
  // Slot 1 is the program folder and keeps its place. A chosen folder goes to slot 2 and the ones
  // before its old place move down by one. With seven folders stored, "/n" enters at slot 2, "/a"
  // to "/e" move to slots 3 to 7, "/f" drops out and the count stays 7.
  const Case cases[] = {
      {"fourth moves to second", {"/prog", "/a", "/b", "/c"}, "/c", {"/prog", "/c", "/a", "/b"}, 4},
      {"first never moves", {"/prog", "/a", "/b"}, "/prog", {"/prog", "/a", "/b"}, 3},
      {"second stays", {"/prog", "/a", "/b"}, "/a", {"/prog", "/a", "/b"}, 3},
      {"new one", {"/prog", "/a", "/b", "/c"}, "/n", {"/prog", "/n", "/a", "/b", "/c"}, 5},
      {"new one after the program folder", {"/prog"}, "/n", {"/prog", "/n"}, 2},
      {"new one drops the oldest",
       {"/prog", "/a", "/b", "/c", "/d", "/e", "/f"},
       "/n",
       {"/prog", "/n", "/a", "/b", "/c", "/d", "/e"},
       7},
      {"entry 2 missing: nothing changes", {"/prog", "", "/b"}, "/n", {"/prog", "<none>", "/b"}, 3},
      {"case tells folders apart", {"/prog", "/Data"}, "/data", {"/prog", "/data", "/Data"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetDirs(c.before);
    // The result 2 stands for a chosen file that does not exist yet; an existing one gives 1 and a
    // cancel gives 0. The history takes the folder, not the file name.
    EXPECT_EQ(Choose(c.chosen_dir + "/run.sdt"), 2);
    EXPECT_EQ(Dirs(), c.after);
    EXPECT_EQ(file_dialog_dir_count, c.count_after);
  }
  // A new folder is also offered in the popups for the rest of the run.
  const std::vector<std::string> h = GetFilePopupDirHistory();
  // Only the presence of "/n" is checked, since the popup list is shared by all rows of the table
  // and its order depends on them.
  EXPECT_NE(std::find(h.begin(), h.end(), "/n"), h.end());
}

TEST_F(HistTest, CancelLeavesEverything) {
  // The count and the registry are prepared as for a successful choice, so only the cancel can be
  // what keeps the history unchanged.
  SetDirs({"/prog", "/a"});
  CancelNextFileSelect();
  char path[260];
  EXPECT_EQ(FileSelectPopupWithHistory(QV_APP_TRV, "/", "*", "*.sdt", "Load", VAL_LOAD_BUTTON, 0, 0,
                                       1, 0, path, 0),
            0);
  EXPECT_EQ(Dirs(), (std::vector<std::string>{"/prog", "/a"}));
}

TEST_F(HistTest, DefaultExtension) {
  SetDirs({"/prog"});
  struct Case {
    std::string chosen;
    const char* types;
    int button;
    int restrict_ext;
    std::string result;
  };
  const std::string d = dir_.path();
  // When saving, the first type of the list is appended unless the name already ends in it.
  // Another extension is kept, so "run1.txt" becomes "run1.txt.sdt". Upper or lower case makes no
  // difference to the comparison. Loading leaves the name alone, and "*.*" offers no extension to
  // add.
  const Case cases[] = {
      {d + "/run1", "*.sdt", VAL_SAVE_BUTTON, 0, d + "/run1.sdt"},
      {d + "/run1.txt", "*.sdt", VAL_SAVE_BUTTON, 0, d + "/run1.txt.sdt"},
      {d + "/run1.SDT", "*.sdt", VAL_OK_BUTTON, 0, d + "/run1.SDT"},
      {d + "/run1", "*.sdt", VAL_LOAD_BUTTON, 0, d + "/run1"},
      {d + "/run1", "*.*", VAL_SAVE_BUTTON, 0, d + "/run1"},
      {d + "/run1", "*.set;*.sdt", VAL_SAVE_BUTTON, 0, d + "/run1.set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen + " " + c.types);
    char out[260];
    EXPECT_EQ(Choose(c.chosen, c.types, c.button, c.restrict_ext, out), 2);
    EXPECT_EQ(std::string(out), c.result);
  }
  // The spec shown gets the default extension unless it has one already.
  const std::vector<UiPopupRequest> log = HeadlessPopupLog();
  ASSERT_FALSE(log.empty());
  // Choose passes "*" as the spec, so "*.sdt" in the first logged request was built from the list
  // of types.
  EXPECT_EQ(log[0].file_spec, "*.sdt");
  // An existing file gives 1.
  const std::string existing = File("there.sdt");
  char out[260];
  EXPECT_EQ(Choose(existing, "*.sdt", VAL_OK_BUTTON, 0, out), 1);
  EXPECT_EQ(std::string(out), existing);
}

// ---------------------------------------------------------------- opened files

TEST_F(HistTest, KindWords) {
  // The kind is what follows the dot, in upper case and cut to three characters: ".text" gives
  // "TEX". It becomes part of the registry value names, so a change here would make stored
  // histories unreachable.
  const std::pair<const char*, const char*> cases[] = {
      {"*.sdt", "SDT"}, {".set", "SET"}, {"a.text", "TEX"}, {"noext", ""}, {"*.Sd", "SD"}};
  for (auto [ext, kind] : cases) {
    char k[8];
    filehist_kind(ext, k, sizeof k);
    EXPECT_STREQ(k, kind) << ext;
  }
}

TEST_F(HistTest, OpenedFilesInRegistryAndList) {
  using V = std::vector<std::string>;
  struct Step {
    const char* open;
    V expect;
  };
  // The steps build on each other: each starts from the history the one before it left. A row
  // added or moved changes the expectations of the rows below it.
  const Step steps[] = {
      {"/d/a.sdt", {"/d/a.sdt"}},
      {"/d/b.sdt", {"/d/b.sdt", "/d/a.sdt"}},
      {"/d/c.sdt", {"/d/c.sdt", "/d/b.sdt", "/d/a.sdt"}},
      {"/d/a.sdt", {"/d/a.sdt", "/d/c.sdt", "/d/b.sdt"}},  // the third moves to the top
      {"/d/a.sdt", {"/d/a.sdt", "/d/c.sdt", "/d/b.sdt"}},  // the first stays
      {"/d/A.sdt", {"/d/A.sdt", "/d/a.sdt", "/d/c.sdt", "/d/b.sdt"}},
      {"/d/e.sdt", {"/d/e.sdt", "/d/A.sdt", "/d/a.sdt", "/d/c.sdt", "/d/b.sdt"}},
      {"/d/f.sdt", {"/d/f.sdt", "/d/e.sdt", "/d/A.sdt", "/d/a.sdt", "/d/c.sdt", "/d/b.sdt"}},
      {"/d/g.sdt",
       {"/d/g.sdt", "/d/f.sdt", "/d/e.sdt", "/d/A.sdt", "/d/a.sdt", "/d/c.sdt", "/d/b.sdt"}},
      {"/d/h.sdt",  // the eighth drops the oldest
       {"/d/h.sdt", "/d/g.sdt", "/d/f.sdt", "/d/e.sdt", "/d/A.sdt", "/d/a.sdt", "/d/c.sdt"}},
      {"/d/e.sdt",
       {"/d/e.sdt", "/d/h.sdt", "/d/g.sdt", "/d/f.sdt", "/d/A.sdt", "/d/a.sdt", "/d/c.sdt"}},
  };
  create_filehistlist(QV_APP_TRV, panel_, ring_, "*.sdt");
  EXPECT_TRUE(Items().empty());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.open);
    // The last argument 1 restricts the history to files with the extension of the spec.
    update_filehistlist(QV_APP_TRV, panel_, ring_, "*.sdt", s.open, 1);
    EXPECT_EQ(Opened(), s.expect);
    EXPECT_EQ(Items(), s.expect);
    // Starting from -1 makes sure that the index 0 was really read from the control. The newest
    // file must be the selected one.
    int idx = -1;
    GetCtrlIndex(panel_, ring_, &idx);
    EXPECT_EQ(idx, 0);
  }
  // Another extension is ignored when restricted, kept under its own kind when not.
  update_filehistlist(QV_APP_TRV, panel_, ring_, "*.sdt", "/d/x.set", 1);
  // The front is still the file of the last step, so the .set file did not enter the .sdt history.
  EXPECT_EQ(Opened().front(), "/d/e.sdt");
  // A fresh list is built from the registry, with positions as values.
  ClearListCtrl(panel_, ring_);
  create_filehistlist(QV_APP_TRV, panel_, ring_, "*.sdt");
  // Index 10 is the last row of the table and has to follow when rows are added.
  EXPECT_EQ(Items(), steps[10].expect);
  int value = 0;
  GetValueFromIndex(panel_, ring_, 2, &value);
  // The values count from 1, so the item at index 2 carries 3.
  EXPECT_EQ(value, 3);
  // An empty entry is skipped; a count above seven is read as seven.
  Put(HKEY_CURRENT_USER, kOpened, "SDTFilePath2", "");
  ASSERT_EQ(RegWriteULong(HKEY_CURRENT_USER, kOpened, "NoOfSDTEntries", 1000), 0);
  create_filehistlist(QV_APP_TRV, panel_, ring_, "*.sdt");
  // Seven entries are read and the blank second one is left out, which gives 6. The control was
  // not cleared before, so the call must also replace the old items.
  EXPECT_EQ(Items().size(), 6u);
}

TEST_F(HistTest, FilteredHistoryKeepsOnlySettingsFilesOfTheKind) {
  const std::string good1 = File("g1.txt", "[GRT100] settings\n");
  // The title counts in either case, and after blank lines and indentation.
  const std::string good2 = File("g2.txt", "\n  grt100\n");
  const std::string other = File("o.txt", "[TRV300]\n");
  // A file of another kind is refused with 0 and must not reach the registry either.
  EXPECT_EQ(
      update_filehistlist_filtered(QV_APP_TRV, panel_, ring_, "*.txt", other.c_str(), 1, "GRT100"),
      0);
  EXPECT_TRUE(Opened("TXT").empty());
  EXPECT_GE(
      update_filehistlist_filtered(QV_APP_TRV, panel_, ring_, "*.txt", good1.c_str(), 1, "GRT100"),
      0);
  EXPECT_GE(
      update_filehistlist_filtered(QV_APP_TRV, panel_, ring_, "*.txt", good2.c_str(), 1, "GRT100"),
      0);
  EXPECT_EQ(Items(), (std::vector<std::string>{good2, good1}));
  // A file that changed: gone from the list, kept in the registry.
  std::ofstream(good1) << "[TRV300]\n";
  const std::string good3 = File("g3.txt", "GRT100\n");
  update_filehistlist_filtered(QV_APP_TRV, panel_, ring_, "*.txt", good3.c_str(), 1, "GRT100");
  EXPECT_EQ(Items(), (std::vector<std::string>{good3, good2}));
  EXPECT_EQ(Opened("TXT"), (std::vector<std::string>{good3, good2, good1}));
  // A missing file is refused with the same 0 as one of another kind.
  EXPECT_EQ(update_filehistlist_filtered(QV_APP_TRV, panel_, ring_, "*.txt",
                                         (dir_ / "none.txt").c_str(), 1, "GRT100"),
            0);
}

// ---------------------------------------------------------------- initial names

TEST_F(HistTest, InitialFileNames) {
  char name[260] = "*.sdt";
  // Only a name with a wildcard is replaced by the newest file of the history. On -1 the name must
  // stay as it was.
  EXPECT_EQ(InitFilenameFromList(QV_APP_TRV, panel_, ring_, name, "*.sdt"), -1);  // no history
  EXPECT_STREQ(name, "*.sdt");
  EXPECT_EQ(InitFilenameFromRegistry(QV_APP_TRV, name, "*.sdt"), -1);
  update_filehistlist(QV_APP_TRV, panel_, ring_, "*.sdt", "/d/old.sdt", 0);
  update_filehistlist(QV_APP_TRV, panel_, ring_, "*.sdt", "/d/new.sdt", 0);

  EXPECT_EQ(InitFilenameFromList(QV_APP_TRV, panel_, ring_, name, "*.sdt"), 0);
  EXPECT_STREQ(name, "/d/new.sdt");
  EXPECT_EQ(InitFilenameFromList(QV_APP_TRV, panel_, ring_, name, "*.sdt"), -1);  // no wildcard

  // Here the registry form differs from the list form: a finished name counts as success and is
  // kept, even with another extension.
  std::strcpy(name, "auto.set");
  EXPECT_EQ(InitFilenameFromRegistry(QV_APP_TRV, name, "*.sdt"), 0);
  EXPECT_STREQ(name, "auto.set");
  std::strcpy(name, "*");
  EXPECT_EQ(InitFilenameFromRegistry(QV_APP_TRV, name, "*.sdt"), 0);
  EXPECT_STREQ(name, "/d/new.sdt");
  // With the newest entry blank, the search must go on to the next one.
  Put(HKEY_CURRENT_USER, kOpened, "SDTFilePath1", "");
  std::strcpy(name, "*");
  EXPECT_EQ(InitFilenameFromRegistry(QV_APP_TRV, name, "*.sdt"), 0);
  EXPECT_STREQ(name, "/d/old.sdt");
  // A name that does not fit the caller's buffer is not handed out cut.
  char small[6] = "*";
  // The six bytes of the buffer cannot take "/d/old.sdt", which needs eleven with its terminator.
  EXPECT_EQ(InitFilenameFromRegistry(QV_APP_TRV, small, "*.sdt", sizeof small), -1);
  EXPECT_STREQ(small, "*");
}

TEST_F(HistTest, InitialSettingsFileSkipsFilesOfAnotherKind) {
  const std::string good = File("good.txt", "[GRT100]\n");
  const std::string bad = File("bad.txt", "[TRV300]\n");
  // The unfiltered update does not look into the files, so both enter the list and the wrong one
  // ends up on top.
  update_filehistlist(QV_APP_TRV, panel_, ring_, "*.txt", good.c_str(), 0);
  update_filehistlist(QV_APP_TRV, panel_, ring_, "*.txt", bad.c_str(), 0);
  char name[260] = "*.txt";
  EXPECT_EQ(InitFilenameFromListFiltered(QV_APP_TRV, panel_, ring_, name, "*.txt", "GRT100"), 0);
  EXPECT_EQ(std::string(name), good);
  // The filtered call has also removed the unsuitable file from the control, not just passed over
  // it.
  EXPECT_EQ(Items(), std::vector<std::string>{good});
  // Now no listed file has the title any more, so the call fails and the wildcard stays in the
  // name.
  std::ofstream(good) << "[TRV300]\n";
  std::strcpy(name, "*.txt");
  EXPECT_EQ(InitFilenameFromListFiltered(QV_APP_TRV, panel_, ring_, name, "*.txt", "GRT100"), -1);
  EXPECT_STREQ(name, "*.txt");
}

}  // namespace

#endif  // QV_TEST_HEADLESS
