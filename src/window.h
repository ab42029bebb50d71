// The plain-language status report and the message box that shows it.
#pragma once

#include <string>

#include "core/time.h"
#include "state.h"

// The two conditions that make the report worrying.
bool failedAttempt(const Status& st);
bool spaceCut(const Status& st);

std::string when(Time t, Time now);
std::string statusText(Time now, const Status& st);

// What the message box shows, computed apart from showing it.
struct WindowContent {
  std::string text;
  std::string caption;
  bool warning = false;
  unsigned style = 0;  // MB_OK | MB_ICONWARNING/MB_ICONINFORMATION | MB_SETFOREGROUND
};
WindowContent windowContent(Time now, const WithError<Status>& loaded);

void showWindow();
