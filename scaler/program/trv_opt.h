// The sleep-levels panel SLEEP (how much the polling loop sleeps while idle
// and while measuring) and the option panel OPT (the data directory, kept in
// the registry, where the start-up setup and the log live).
#pragma once

namespace qv {

// PR_SLEEP from an idle and a measuring level (bits 2-3 idle, 0-1 measuring).
int sleep_packed(int idle, int meas);
void show_sleep_levels();
// Takes dir as the new data directory: 0 when taken, 1 when it is the
// present one (nothing changes), -1 when it does not fit or the registry
// refuses it (the directory is still used for this run). auto.set and the
// log are copied there; an existing file there is replaced only when the
// user agrees.
int take_data_dir(const char* dir);

void InitSleepCallback(int menu_bar, int item, void* data, int panel);
int Sleep_Callback(int panel, int event, void* data, int d1, int d2);
int SleepControlCallback(int panel, int control, int event, void* data, int d1, int d2);
void InitOptionCallback(int menu_bar, int item, void* data, int panel);
int OptionCallback(int panel, int control, int event, void* data, int d1, int d2);

}  // namespace qv
