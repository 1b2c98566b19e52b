// The headless view: draws nothing, answers popups and file dialogs from the
// script (ui_script.h), and offers tests a short way to answer the next
// popups from C++.
//
//   qv::InstallHeadlessView();
//   qv::AnswerNextPopup(2, "Overwrite");   // next popup: button 2, its title
//                                          // or text must contain "Overwrite"
//   ... code that calls ConfirmPopup / GenericMessagePopup ...
//   EXPECT_TRUE(qv::UiScriptFailures().empty());
//
// A popup that no answer is waiting for is a failure: the popup call returns
// UIE_UNEXPECTED_POPUP (ConfirmPopup and GenericMessagePopup return 0) and
// the failure is recorded (or, in a process run under QV_UI_SCRIPT, the
// program ends with a message and a non-zero status).
#pragma once

#include <string>
#include <vector>

#include "platform/rt/ui/ui_view.h"

namespace qv {

// Installs the headless view (once; later calls return the same view) and
// the script runner's popup responder and poll hook.
UiView* InstallHeadlessView();
// Removes it again (tests): the model keeps its panels.
void RemoveHeadlessView();
bool HeadlessViewInstalled();

// The monitors the headless view reports (default: one of 1920 x 1080).
void SetHeadlessMonitors(const std::vector<UiMonitor>& monitors);

// Answers queued as script steps, played in order with the other steps.
// `expect` (may be empty) lists words that the popup's title or text must
// all contain, without regard to case.
void AnswerNextPopup(int button, const std::string& expect = "");
void AnswerNextPrompt(const std::string& text, const std::string& expect = "");
void CancelNextPrompt(const std::string& expect = "");
// The file popup gets `path`; the result is 1 when the file exists, else 2.
void AnswerNextFileSelect(const std::string& path, const std::string& expect = "");
void CancelNextFileSelect(const std::string& expect = "");
void AnswerNextDirSelect(const std::string& path, const std::string& expect = "");
void CancelNextDirSelect(const std::string& expect = "");

// Every popup the headless view was asked for, answered or not.
std::vector<UiPopupRequest> HeadlessPopupLog();
void ClearHeadlessPopupLog();
// Number of Notify calls seen (tests of the seam).
long HeadlessNotifyCount();

}  // namespace qv
